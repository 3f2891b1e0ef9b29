/*
 * Runs the real daemon as a child process and lets tests compare what it printed with what a
 * recording notifier saw. main first puts a tmpfs over /usr/local in a private mount namespace, so
 * the fixed configuration, log and notifier paths can be written without touching the host. A
 * fixture then lays out a tree and installs the recorder, and start() writes the configuration,
 * spawns the daemon and waits for its registration line. From there the helpers poll three
 * sources: the captured output files, the recorder's directory and /proc. Sending SIGSTOP and
 * waiting for all threads to stop lets a batch of changes queue up before the daemon reads any.
 */
#include "harness.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace kwol::e2e {

namespace {

// Set as the last step of enterPrivateMounts, so a failure at any earlier step leaves it false
// while the tests still run.
bool gFixedPaths = false;
// Root outside any user namespace of the harness's own: what may run the daemon as another
// user, which a namespace's root may not.
bool gRealRoot = false;

// Sends the text in one write, because the kernel takes an id map as a single write; a short write
// counts as failure.
bool writeProc(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// Called once, while the test process still has a single thread.
void enterPrivateMounts() {
  // The ids are read before unshare: inside a new user namespace without a map, getuid and getgid
  // give the overflow id instead.
  uid_t uid = getuid();
  gRealRoot = uid == 0;
  gid_t gid = getgid();
  if (unshare(CLONE_NEWNS) != 0) {
    // Without root, a user namespace grants the mount rights inside it.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return;
    // An unprivileged process may write gid_map only after setgroups has been denied.
    writeProc("/proc/self/setgroups", "deny");
    // "0 1000 1" makes user 1000 outside root inside, for a range of one id. No other user exists
    // in the namespace, hence the separate gRealRoot.
    if (!writeProc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeProc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return;
  }
  // The copied mounts may still share events with the host's; without this the tmpfs below could
  // show up there too.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
  if (mount("kwol-e2e", "/usr/local", "tmpfs", 0, "mode=0755") != 0) return;
  for (const char* d : {"/usr/local/kwol_fsnotify", "/usr/local/kwol_fsnotify/conf",
                        "/usr/local/kwol_fsnotify/log", "/usr/local/kwol_fsnotify/sbin"})
    if (mkdir(d, 0755) != 0) return;
  gFixedPaths = true;
}

}  // namespace

// Finds a user id that no process in /proc holds, so that a per-user process limit counts the
// daemon alone. The search runs through 61000 to 65533 and wraps: process 12345 starts at 61345,
// and reaching 65534 sets 60999, which the loop's increment turns into 61000.
uid_t unusedUid() {
  std::set<uid_t> used;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      std::string status = readFile(std::string("/proc/") + e->d_name + "/status");
      // The match is six characters long, so at + 6 is the first of the ids.
      std::size_t at = status.find("\nUid:\t");
      if (at == std::string::npos) continue;
      // Real, effective, saved and file-system ids: any of them counts.
      std::istringstream ids(status.substr(at + 6, status.find('\n', at + 6) - at - 6));
      for (unsigned long id; ids >> id;) used.insert(static_cast<uid_t>(id));
    }
    closedir(d);
  }
  // Start from a number of this test process's own, so that tests run side by side by
  // different runners pick different users.
  for (uid_t uid = 61000 + static_cast<uid_t>(getpid()) % 4000;; ++uid)
    if (uid < 65534 && !used.count(uid))
      return uid;
    else if (uid >= 65534)
      uid = 60999;
}

bool realRoot() {
  return gRealRoot;
}

bool haveFixedPaths() {
  return gFixedPaths;
}

// Numbers the keys from 1, so the first directory becomes dirname1. Values are written without
// quoting, and s.more goes in last, as it is.
std::string configText(const Settings& s) {
  std::string t = "[topicArr]\n";
  for (size_t i = 0; i < s.dirs.size(); ++i)
    t += "dirname" + std::to_string(i + 1) + " = " + s.dirs[i] + "\n";
  for (size_t i = 0; i < s.excludes.size(); ++i)
    t += "exclude" + std::to_string(i + 1) + " = " + s.excludes[i] + "\n";
  t += "ipaddr = " + s.ipaddr + "\nappid = " + s.appid + "\ncorpid = " + s.corpid +
       "\ncorpsecret = " + s.corpsecret + "\n" + s.more;
  return t;
}

// Puts the recorder in the notifier's place by rename, which works even while an earlier copy is
// executing; writing over a running binary would be refused. The .where file beside it holds the
// directory for the records.
void installRecorder(const std::string& dir) {
  std::string bin = readFile(kRecorder);
  ASSERT_FALSE(bin.empty());
  writeFile(kNotifier + ".tmp", bin, 0755);
  ASSERT_EQ(rename((kNotifier + ".tmp").c_str(), kNotifier.c_str()), 0);
  writeFile(kNotifier + ".where", dir + "\n");
}

bool allThreadsStopped(pid_t pid) {
  std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(task.c_str());
  if (!d) return false;
  bool all = true;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string stat = readFile(task + "/" + e->d_name + "/stat");
    // The state letter follows the command name, which may itself contain parentheses: in "12 (a)
    // b) T" only the last one ends the name.
    auto end = stat.rfind(')');
    if (end == std::string::npos || stat.compare(end + 2, 1, "T") != 0) all = false;
  }
  closedir(d);
  return all;
}

// Counts the "inotify wd:" lines of the daemon's inotify descriptor, one per watch. A result of -1
// means that no such descriptor was found, 0 that it holds no watch.
long kernelWatches(pid_t pid) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(fds.c_str());
  if (!d) return -1;
  long n = -1;
  while (dirent* e = readdir(d)) {
    // readlink adds no terminator, so the buffer is zeroed and its last byte kept out of reach.
    char target[64] = {};
    std::string link = fds + "/" + e->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
    if (std::string(target) != "anon_inode:inotify") continue;
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + e->d_name);
    n = 0;
    for (std::string line; std::getline(info, line);)
      if (line.rfind("inotify wd:", 0) == 0) ++n;
  }
  closedir(d);
  return n;
}

// A child that has ended stays listed until it is waited for, so a count of 0 also shows that the
// daemon has reaped its notifiers.
std::size_t childProcesses(pid_t pid) {
  // Each thread's list is read while children come and go, which can list one twice:
  // they are counted by pid.
  std::set<long> pids;
  std::string task = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(task.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::istringstream kids(readFile(task + "/" + e->d_name + "/children"));
      for (long child; kids >> child;) pids.insert(child);
    }
    closedir(d);
  }
  return pids.size();
}

void FreshLogDir::SetUp() {
  WatchedTree::SetUp();
  // A skip inside the base SetUp returns from that function alone, so it has to be checked again
  // here.
  if (IsSkipped()) return;
  removeTree(kLogDir);
  makeDirs(kLogDir);
}

// Prepares the directories and the notifier but leaves the daemon unstarted, so a test can fill
// the tree or change the notifier first.
void WatchedTree::SetUp() {
  KWOL_REQUIRE_FIXED_PATHS();
  tree = t / "tree";
  outside = t / "outside";
  recs = t / "recs";
  for (const std::string& d : {tree, outside, recs}) makeDirs(d);
  installRecorder(recs);
}

// Keeps the settings as used, since notified() needs the address to strip it from messages. With
// no directories given, the fixture's own tree is watched.
void WatchedTree::start(Settings s, const Launch& how) {
  if (s.dirs.empty()) s.dirs = {tree};
  settings = s;
  writeFile(kConfig, configText(s));
  // Assignment alone would construct the new daemon before destroying the old one, and both would
  // run for a moment.
  daemon.reset();  // one daemon at a time
  daemon = std::make_unique<Daemon>(std::vector<std::string>{}, how.env, how.cwd, how.wrapper);
  // A daemon that has ended will never say it: no use waiting for the deadline then.
  const std::string line = "监控 :  " + s.dirs.back() + "\n";
  (void)eventually(
      [&] { return daemon->out().find(line) != std::string::npos || !daemon->running(); });
  ASSERT_NE(daemon->out().find(line), std::string::npos) << daemon->out() << daemon->err();
}

void WatchedTree::sh(const std::string& dir, const std::string& command) {
  std::string line = "cd '" + dir + "' && " + command;
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

// All changes of the command reach the kernel's queue before the daemon handles the first, so they
// must fit in that queue. kill returns before the threads have halted, hence the wait. A failing
// command returns from sh alone, so SIGCONT is still sent.
void WatchedTree::shWhileStopped(const std::string& dir, const std::string& command) {
  ASSERT_EQ(kill(daemon->pid(), SIGSTOP), 0);
  ASSERT_TRUE(eventually([&] { return allThreadsStopped(daemon->pid()); }));
  sh(dir, command);
  ASSERT_EQ(kill(daemon->pid(), SIGCONT), 0);
}

// The newline ends the match at the full path: /t/a is not taken for /t/ab.
bool WatchedTree::reported(const std::string& text, const std::string& path) {
  return daemon->waitOut(text + " :  " + path + "\n");
}

std::size_t WatchedTree::times(const std::string& text, const std::string& path) const {
  return count(daemon->out(), text + " :  " + path + "\n");
}

// n is a running total for the records directory, not the number of new notifications since the
// last call.
bool WatchedTree::waitNotified(std::size_t n) const {
  return eventually([&] { return readRecords(recs).size() >= n; });
}

// Returns a multiset because notifiers run side by side and may record in any order, while
// duplicates must still show.
std::multiset<std::string> WatchedTree::notified() const {
  std::multiset<std::string> out;
  const std::regex head("^" + settings.ipaddr + R"( \d\d:\d\d:\d\d )");
  for (const std::string& m : recordedMessages(recs)) {
    EXPECT_TRUE(std::regex_search(m, head)) << m;
    // The 10 covers a space, the eight characters of HH:MM:SS and another space: "host 12:34:56 x"
    // loses 4 + 10 characters and leaves "x".
    out.insert(m.substr(settings.ipaddr.size() + 10));
  }
  return out;
}

SmallFileSystem::SmallFileSystem(std::string dir, const std::string& size) : dir_(std::move(dir)) {
  mounted_ =
      mount("kwol-small", dir_.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) == 0;
  if (!mounted_) ADD_FAILURE() << "cannot mount a tmpfs over " << dir_ << ": " << strerror(errno);
}

SmallFileSystem::~SmallFileSystem() {
  // A lazy unmount succeeds even while a process still has files open there.
  if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
}

// Leaves no room for even one more byte of data. Partial writes keep the loops going; they end
// when write fails.
void SmallFileSystem::fill() {
  std::string block(4096, 'f');
  int fd = open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  // Whole pages first, then single bytes into whatever a partial page leaves.
  while (write(fd, block.data(), block.size()) > 0) {
  }
  while (write(fd, block.data(), 1) > 0) {
  }
  close(fd);
}

void SmallFileSystem::makeRoom() {
  ASSERT_EQ(unlink((dir_ + "/filler").c_str()), 0) << strerror(errno);
}

std::vector<Record> readRecords(const std::string& dir) {
  return testkit::readNotifierRecords(dir);
}

// argv[2] is the text after -c. Records with fewer arguments are left out, so the result can be
// shorter than readRecords.
std::vector<std::string> recordedMessages(const std::string& dir) {
  std::vector<std::string> m;
  for (const Record& r : readRecords(dir))
    if (r.argv.size() > 2) m.push_back(r.argv[2]);
  return m;
}

// Builds the environment and arguments as strings first and takes pointers to them afterwards;
// adding to envStore or argStore after that could leave the pointers dangling.
Daemon::Daemon(std::vector<std::string> args, std::map<std::string, std::string> env,
               const std::string& cwd, std::vector<std::string> wrapper) {
  // The output files exist before the start, so that their device and inode are known.
  writeFile(dir_ / "stdout", "");
  writeFile(dir_ / "stderr", "");
  auto journal = env.find("JOURNAL_STREAM");
  // The daemon's stdout is identified as device:inode, for example 38:1205, which is known only
  // once the file exists.
  if (journal != env.end() && journal->second == kThisStdout) {
    struct stat st;
    if (stat((dir_ / "stdout").c_str(), &st) == 0)
      journal->second = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Inherited variables that env also names are dropped, so the test's value is the only one.
    if (!env.count(kv.substr(0, kv.find('=')))) envStore.push_back(kv);
  }
  for (auto& [k, v] : env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStore = wrapper;
  argStore.push_back(kDaemon);
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStore) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  // The test runner may have left descriptors open that are not close-on-exec: the daemon
  // starts with 0, 1 and 2 only, as under a supervisor.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // posix_spawn does not search PATH, so the first word must be a path. Wrappers such as prlimit
  // exec their command, so pid_ becomes the daemon's own.
  int rc = posix_spawn(&pid_, argStore[0].c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    // Marks a daemon that never started: running() then says no and stop() sends no signal, which
    // kill would deliver far and wide for -1.
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << kDaemon << ": " << strerror(rc);
  }
}

Daemon::~Daemon() {
  stop();
}

std::string Daemon::out() const {
  return readFile(dir_ / "stdout");
}
std::string Daemon::err() const {
  return readFile(dir_ / "stderr");
}

// Searches the output from its beginning, so a line printed earlier satisfies it at once; waiting
// for a repeat takes count().
bool Daemon::waitOut(const std::string& text, std::chrono::milliseconds deadline) {
  return eventually([&] { return out().find(text) != std::string::npos; }, deadline);
}

// Also collects the exit status, which waitpid hands out once. After that reaped_ answers, so the
// pid, which the kernel may reuse, is not asked about again.
bool Daemon::running() {
  if (pid_ < 0 || reaped_) return false;
  int st;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    rawStatus_ = st;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return false;
  }
  return true;
}

// Gives -1 both for a missed deadline and for death by a signal; waitStatus tells them apart.
int Daemon::waitExit(std::chrono::milliseconds deadline) {
  eventually([&] { return !running(); }, deadline);
  return reaped_ ? status_ : -1;
}

// Returns the undecoded wait status: on Linux, exit code 3 reads 768 and a SIGKILL reads 9.
int Daemon::waitStatus(std::chrono::milliseconds deadline) {
  eventually([&] { return !running(); }, deadline);
  return reaped_ ? rawStatus_ : -1;
}

// SIGKILL also ends a daemon held by SIGSTOP, and the blocking wait leaves no zombie behind. The
// output files stay readable.
void Daemon::stop() {
  if (running()) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
    reaped_ = true;
  }
}

// Steps on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

std::vector<std::string> linesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (line.find(needle) != std::string::npos) out.push_back(line);
    // A last line without a newline has been tested by now, so a line still being written can
    // match.
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

}  // namespace kwol::e2e

int main(int argc, char** argv) {
  // Must come before anything that could start a thread: unshare refuses a new user namespace to a
  // multithreaded process.
  kwol::e2e::enterPrivateMounts();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
