// The notifier's start end to end: what the started program finds whatever the daemon was
// started with, and starts the system refuses.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <memory>

#include "harness.hpp"

namespace kwol::e2e {
namespace {

using NotifierStart = WatchedTree;

std::vector<std::string> environmentOf(pid_t pid) {
  std::string raw = readFile("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> vars;
  for (size_t at = 0; at < raw.size();) {
    size_t end = raw.find('\0', at);
    vars.push_back(raw.substr(at, end - at));
    at = end + 1;
  }
  return vars;
}

// A daemon started in a session of its own by a parent that left signals ignored (real-time
// ones among them), standard input on another device than the null one, and descriptors
// open that are not close-on-exec, one of them far up, in another working directory: the
// notifier gets none of the signals or descriptors, and the daemon's working directory,
// process group and environment.
TEST_F(NotifierStart, NotifierGetsNothingOfWhatTheDaemonInherited) {
  if (access("/usr/bin/setsid", X_OK) != 0 || access("/bin/bash", X_OK) != 0)
    GTEST_SKIP() << "needs setsid and bash to start the daemon";
  std::string cwd = t / "elsewhere";
  makeDirs(cwd);
  const std::string script =
      "trap '' HUP INT QUIT PIPE TERM USR1 USR2 ALRM TTIN TTOU WINCH RTMIN+3 RTMAX; "
      "exec 0</dev/zero 7</dev/null 8>>/dev/null 900</dev/zero; exec \"$@\"";
  ASSERT_NO_FATAL_FAILURE(
      start({}, {.env = {{"KWOL_E2E_PROBE", "two words\tand a tab"}},
                 .cwd = cwd,
                 .wrapper = {"/usr/bin/setsid", "/bin/bash", "-c", script, "bash"}}));
  // What the daemon itself was given, so that the test shows the setting took.
  std::string status = readFile("/proc/" + std::to_string(daemon->pid()) + "/status");
  ASSERT_EQ(status.find("SigIgn:\t0000000000000000"), std::string::npos) << status;
  std::string fd900 = "/proc/" + std::to_string(daemon->pid()) + "/fd/900";
  ASSERT_EQ(access(fd900.c_str(), F_OK), 0);
  // Its standard input is not the null device, so the notifier's shows the daemon's doing.
  char input[64] = {};
  std::string fd0 = "/proc/" + std::to_string(daemon->pid()) + "/fd/0";
  ASSERT_GT(readlink(fd0.c_str(), input, sizeof input - 1), 0);
  ASSERT_STREQ(input, "/dev/zero");

  writeFile(tree + "/a", "");
  ASSERT_TRUE(waitNotified(1));
  std::vector<Record> records = readRecords(recs);
  const Record& r = records.front();
  ASSERT_EQ(r.argv.size(), 9u);
  EXPECT_EQ(r.argv[0], kNotifier);
  ASSERT_EQ(r.fds.size(), 3u) << testing::PrintToString(r.fds);
  EXPECT_EQ(r.fds.at(0), "/dev/null");
  EXPECT_EQ(r.fds.at(1).rfind("pipe:", 0), 0u) << r.fds.at(1);
  EXPECT_EQ(r.fds.at(2), "/dev/null");
  EXPECT_EQ(r.sigBlocked, "0000000000000000");
  EXPECT_EQ(r.sigIgnored, "0000000000000000");
  EXPECT_EQ(r.cwd, cwd);
  EXPECT_EQ(r.pgrp, daemon->pid());  // setsid made it the leader of its own group
  EXPECT_EQ(r.env, environmentOf(daemon->pid()));
  bool probe =
      std::find(r.env.begin(), r.env.end(), "KWOL_E2E_PROBE=two words\tand a tab") != r.env.end();
  EXPECT_TRUE(probe) << testing::PrintToString(r.env);
}

// A user of its own, which no process of the machine runs as, so that nothing else counts
// against its limit.
const uid_t kUser = unusedUid();

// Tasks (processes and threads) of kUser, the count the kernel holds against the limit.
rlim_t tasksOfUser() {
  rlim_t n = 0;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      std::string status = readFile(std::string("/proc/") + e->d_name + "/status");
      std::size_t uid = status.find("\nUid:\t");
      std::size_t threads = status.find("\nThreads:\t");
      if (uid == std::string::npos || threads == std::string::npos) continue;
      if (static_cast<uid_t>(std::stoul(status.substr(uid + 6))) == kUser)
        n += std::stoul(status.substr(threads + 10));
    }
    closedir(d);
  }
  return n;
}

// Processes of kUser that only sleep, killed and collected with the object.
class Sleepers {
 public:
  void add() {
    std::string user = "--reuid=" + std::to_string(kUser),
                group = "--regid=" + std::to_string(kUser);
    const char* argv[] = {"/usr/bin/setpriv", user.c_str(), group.c_str(), "--clear-groups",
                          "/bin/sleep",       "600",        nullptr};
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) == 0)
      pids_.push_back(pid);
  }
  ~Sleepers() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

// With no process left to the daemon's user, the start is refused: the failure is reported
// like any other, and the daemon goes on once processes can be had again. Root is exempt
// from the limit, so the daemon runs as another user, under a limit of its own.
TEST_F(NotifierStart, StartRefusedForWantOfProcessesIsReportedAndTheDaemonGoesOn) {
  if (!realRoot() || access("/usr/bin/setpriv", X_OK) != 0 || access("/usr/bin/prlimit", X_OK) != 0)
    GTEST_SKIP() << "needs root, setpriv and prlimit to run the daemon as another user";
  ASSERT_EQ(tasksOfUser(), 0u) << "user " << kUser << " is in use on this machine";
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(recs.c_str(), 0777), 0);
  ASSERT_EQ(chmod((kHome + "/log").c_str(), 0777), 0);
  constexpr rlim_t kLimit = 24;
  ASSERT_NO_FATAL_FAILURE(
      start({}, {.wrapper = {"/usr/bin/prlimit", "--nproc=" + std::to_string(kLimit),
                             "/usr/bin/setpriv", "--reuid=" + std::to_string(kUser),
                             "--regid=" + std::to_string(kUser), "--clear-groups"}}));
  writeFile(tree + "/first", "");
  ASSERT_TRUE(waitNotified(1));
  ASSERT_TRUE(eventually([&] { return children() == 0; }));

  // Take every process the limit leaves.
  {
    Sleepers sleepers;
    rlim_t have = tasksOfUser();
    ASSERT_LT(have, kLimit);
    for (rlim_t i = have; i < kLimit; ++i) sleepers.add();
    ASSERT_TRUE(eventually([&] { return tasksOfUser() == kLimit; })) << tasksOfUser();
    writeFile(tree + "/refused", "");
    ASSERT_TRUE(daemon->waitOut("Error:The command is err, resource temporarily unavailable\n"))
        << daemon->out();
  }
  std::string out = daemon->out();
  std::size_t message = out.find(" 创建文件 " + tree + "/refused\n");
  ASSERT_NE(message, std::string::npos) << out;
  EXPECT_LT(message, out.find("Error:The command is err, resource temporarily unavailable\n"));
  EXPECT_EQ(readRecords(recs).size(), 1u);

  writeFile(tree + "/after", "");
  ASSERT_TRUE(waitNotified(2));
  EXPECT_TRUE(daemon->running());
  EXPECT_EQ(count(daemon->out(), "Error:The command is err,"), 1u) << daemon->out();
}

}  // namespace
}  // namespace kwol::e2e
