// Every descriptor the daemon holds is close-on-exec: a program that some part of it starts,
// by whatever means, inherits none of them. The test process holds what the daemon holds
// (the watcher's inotify instance and wake-up, the log file, the reaper's set and wake-up, a
// running notifier's output pipe and process handle) and starts a child without closing
// anything itself; the child lists what it got.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include "../support/kit.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "log/file_sink.hpp"
#include "notify/reaper.hpp"
#include "sedmsg.hpp"
#include "watch/watcher.hpp"

extern char** environ;

namespace {

// The process's notifier, with the default options, as the daemon makes it before its first
// tree.
kwol::Notifier& processNotifier() {
  return kwol::Notifier::setUp(kwol::NotifierOptions{});
}

// As the child: prints the descriptors it was started with, then ends.
[[maybe_unused]] const bool kListing = [] {
  if (!std::getenv("KWOL_LIST_FDS")) return false;
  DIR* d = opendir("/proc/self/fd");
  std::string out;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.' && std::atoi(e->d_name) != dirfd(d))
      out += std::string(e->d_name) + " ";
  (void)!write(1, out.data(), out.size());
  _exit(0);
}();

}  // namespace

namespace kwol {
namespace {

// The descriptors that a child would inherit now: those without close-on-exec.
std::string inheritable() {
  std::string out;
  DIR* d = opendir("/proc/self/fd");
  std::vector<int> fds;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.' && std::atoi(e->d_name) != dirfd(d))
      fds.push_back(std::atoi(e->d_name));
  closedir(d);
  std::sort(fds.begin(), fds.end());
  for (int fd : fds)
    if (!(fcntl(fd, F_GETFD) & FD_CLOEXEC)) out += std::to_string(fd) + " ";
  return out;
}

TEST(CloseOnExec, AChildInheritsNoDescriptorOfTheDaemon) {
  // Whatever the test itself was started with (a shell or runner may leak its own) is no
  // descriptor of the daemon's.
  const std::string before = inheritable();
  testkit::TempDir tmp;
  const std::string dir = tmp.path();

  auto watcher = ChangeWatcher::create();
  ASSERT_TRUE(watcher) << watcher.error().text;
  ASSERT_TRUE(watcher.value()->addWatch(dir));
  FileSinkOptions options;
  options.path = dir + "/fsnotify.log";
  auto sink = FileSink::setUp(options);
  ASSERT_TRUE(sink) << sink.error().text;
  // A notifier that keeps running: the shell runs the message, which starts with a command.
  NotifierSettings settings{"exec sleep 5 #", "a", "c", "s"};
  auto notifier = dispatch(processNotifier(), "/bin/sh", settings, "创建文件", "/p");
  ASSERT_TRUE(notifier) << notifier.error().text;
  // Its pipe and process handle in the reaper's set before the child is started.
  ASSERT_TRUE(testkit::eventually([] {
    Reaper::Counts c = processNotifier().reaper().counts();
    return c.children() > 0 && c.pipes > 0;
  })) << "the notifier that holds descriptors of the daemon was not running";

  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  char* argv[] = {self.data(), nullptr};
  std::vector<char*> env;
  std::string mark = "KWOL_LIST_FDS=1";
  env.push_back(mark.data());
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(nullptr);
  pid_t child;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), &actions, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string listed;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) listed.append(buf, n);
  close(out[0]);
  int status;
  waitpid(child, &status, 0);
  kill(notifier.value(), SIGKILL);

  EXPECT_EQ(listed, before) << "descriptors inherited beyond those the test was started with";
}

}  // namespace
}  // namespace kwol
