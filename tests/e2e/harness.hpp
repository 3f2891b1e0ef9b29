// End-to-end harness: runs the built daemon for real, in a private mount namespace where a
// tmpfs covers /usr/local, so the fixed installation paths are the test's own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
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

// True when the test process was started by root itself: inside the user namespace that
// the harness makes for another user, euid 0 grants no right to become another user.
bool realRoot();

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
using testkit::writeFile;

struct Settings {
  std::vector<std::string> dirs;
  std::vector<std::string> excludes = {};  // exclude1, exclude2, ...
  std::string ipaddr = "192.0.2.10";
  std::string appid = "app-1";
  std::string corpid = "corp-2";
  std::string corpsecret = "s3cr3t-value";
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
  bool running();
  void stop();
  pid_t pid() const { return pid_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
};

// True when every thread of pid is in the stopped state: none can read events any more.
bool allThreadsStopped(pid_t pid);

// Counts occurrences of needle in hay.
std::size_t count(const std::string& hay, const std::string& needle);
// The lines of text that contain needle.
std::vector<std::string> linesWith(const std::string& text, const std::string& needle);

}  // namespace kwol::e2e
