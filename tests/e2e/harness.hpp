// End-to-end harness: runs the built daemon for real, in a private mount namespace where a
// tmpfs covers /usr/local, so the fixed installation paths are the test's own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/kit.hpp"

namespace kwol::e2e {

inline const std::string kDaemon = KWOL_DAEMON_PATH;
inline const std::string kRecorder = KWOL_RECORDER_PATH;
inline const std::string kHome = "/usr/local/kwol_fsnotify";
inline const std::string kConfig = kHome + "/conf/config.ini";
inline const std::string kLogFile = kHome + "/log/fsnotify.log";
inline const std::string kNotifier = kHome + "/sbin/kwol_sendmail";
inline const std::string kSourceDir = KWOL_SOURCE_DIR;

// True when the test process was started by root itself: inside the user namespace that
// the harness makes for another user, euid 0 grants no right to become another user.
bool realRoot();

// A user id above 60999 that no process of the machine runs as (scanned in /proc), for a
// test that counts or limits the processes of a user of its own.
uid_t unusedUid();

// True when the process runs in its own mount namespace with the tmpfs in place.
bool haveFixedPaths();
#define KWOL_REQUIRE_FIXED_PATHS()                                                     \
  do {                                                                                 \
    if (!::kwol::e2e::haveFixedPaths())                                                \
      GTEST_SKIP() << "needs a private mount namespace (root or user namespaces) for " \
                      "the fixed paths under /usr/local/kwol_fsnotify";                \
  } while (0)

// The shared test kit: temporary directories, files, the deadline wait.
using testkit::eventually;
using testkit::exists;
using testkit::makeDirs;
using testkit::readFile;
using testkit::removeTree;
using testkit::TempDir;
using testkit::whileProgressing;
using testkit::writeFile;

struct Settings {
  std::vector<std::string> dirs = {};
  std::vector<std::string> excludes = {};  // exclude1, exclude2, ...
  std::string ipaddr = "192.0.2.10";
  std::string appid = "app-1";
  std::string corpid = "corp-2";
  std::string corpsecret = "s3cr3t-value";
  std::string more = {};  // lines added to the section as they are
};
std::string configText(const Settings& s);

// One run of the recording notifier.
using Record = testkit::NotifierRecord;

// Installs the recording notifier at the fixed path; its records go to dir.
void installRecorder(const std::string& dir);
std::vector<Record> readRecords(const std::string& dir);
// The message argument (argv[2]) of every record, in no particular order.
std::vector<std::string> recordedMessages(const std::string& dir);

// The daemon, started with the given arguments; standard output and error go to files.
class Daemon {
 public:
  // wrapper, when given, is a command that runs the daemon (such as setpriv with its options).
  // An env entry JOURNAL_STREAM with the value kThisStdout becomes the device and inode of
  // the daemon's standard output, as the service manager sets it for the journal's stream.
  explicit Daemon(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                  const std::string& cwd = "", std::vector<std::string> wrapper = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  std::string out() const;
  std::string err() const;
  // Waits until standard output holds text (or the deadline passes).
  bool waitOut(const std::string& text,
               std::chrono::milliseconds deadline = std::chrono::seconds(30));
  // Waits for the process to end; gives its exit status, or -1 (killed or still running).
  int waitExit(std::chrono::milliseconds deadline = std::chrono::seconds(30));
  // The same, giving the whole wait status (WIFSIGNALED, WTERMSIG, ...), or -1.
  int waitStatus(std::chrono::milliseconds deadline = std::chrono::seconds(30));
  static constexpr const char* kThisStdout = "<this daemon's stdout>";
  bool running();
  void stop();
  pid_t pid() const { return pid_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int status_ = -1;
  int rawStatus_ = -1;
  bool reaped_ = false;
};

// True when every thread of pid is in the stopped state: none can read events any more.
bool allThreadsStopped(pid_t pid);

// The kernel's watches of pid's inotify descriptor, from its fdinfo; -1 when there is none.
long kernelWatches(pid_t pid);

// Children of pid not yet collected (its notifiers, for the daemon).
std::size_t childProcesses(pid_t pid);

// How a daemon is started: variables added to the test's environment, the working directory
// ("" for the test's own) and a command that runs it (such as setpriv with its options).
struct Launch {
  std::map<std::string, std::string> env = {};
  std::string cwd = {};
  std::vector<std::string> wrapper = {};
};

// The fixture of every suite that runs the daemon on a watched tree. In a temporary
// directory t: the tree, a directory outside every tree, and the records of the recording
// notifier, which is installed at its fixed path; the daemon, once started.
class WatchedTree : public testing::Test {
 protected:
  void SetUp() override;

  // Writes the configuration of s (its trees are {tree} when it names none) and starts the
  // daemon, then waits until its last tree is registered. A daemon that does not come up is
  // a fatal failure, so call it as ASSERT_NO_FATAL_FAILURE(start(...)): the test then stops
  // at once instead of waiting out every later deadline.
  void start(Settings s = {}, const Launch& how = {});

  // Runs a shell command line in dir; the test fails when it does.
  static void sh(const std::string& dir, const std::string& command);
  // Runs a shell command line in dir while the daemon is stopped, reading nothing: the
  // kernel keeps the records, and the daemon meets them all at once when it goes on, as a
  // daemon busy elsewhere would.
  void shWhileStopped(const std::string& dir, const std::string& command);

  // Waits for the line "<text> :  <path>"; how many times it came.
  bool reported(const std::string& text, const std::string& path);
  std::size_t times(const std::string& text, const std::string& path) const;

  // Waits until the notifier has recorded n runs.
  bool waitNotified(std::size_t n) const;
  // "label path" of every recorded message, with the host text and time checked and cut.
  std::multiset<std::string> notified() const;
  // Notifiers started and not yet collected.
  std::size_t children() const { return childProcesses(daemon->pid()); }

  TempDir t;
  std::string tree, outside, recs;
  Settings settings;  // of the daemon last started
  std::unique_ptr<Daemon> daemon;
};

// WatchedTree with an empty log directory at its fixed path.
inline const std::string kLogDir = kHome + "/log";
class FreshLogDir : public WatchedTree {
 protected:
  void SetUp() override;
};

// A small tmpfs mounted over dir for the object's life (the test's mount namespace is its
// own), which fill() fills up and makeRoom() frees again. Needs the fixed paths' namespace.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(std::string dir, const std::string& size = "64k");
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }
  // Writes a filler file until not one byte more fits.
  void fill();
  // Removes the filler.
  void makeRoom();

 private:
  std::string dir_;
  bool mounted_ = false;
};

// Counts occurrences of needle in hay.
std::size_t count(const std::string& hay, const std::string& needle);
// The lines of text that contain needle.
std::vector<std::string> linesWith(const std::string& text, const std::string& needle);

}  // namespace kwol::e2e
