// Change handling end to end: real changes in a real tree, the daemon's lines, and what the
// recording notifier saw.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "harness.hpp"

namespace kwol::e2e {
namespace {

using Events = WatchedTree;

TEST_F(Events, FileChangesAreLoggedAndNotifiedOncePerFlag) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::string f = tree + "/a.txt";
  int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);  // create
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(waitNotified(1));
  ASSERT_EQ(write(fd, "x", 1), 1);  // write
  close(fd);
  ASSERT_TRUE(waitNotified(2));
  chmod(f.c_str(), 0600);  // chmod
  ASSERT_TRUE(waitNotified(3));
  rename(f.c_str(), (tree + "/b.txt").c_str());  // rename: old path, then the new one
  ASSERT_TRUE(waitNotified(5));
  unlink((tree + "/b.txt").c_str());  // remove
  ASSERT_TRUE(waitNotified(6));

  EXPECT_EQ(notified(), (std::multiset<std::string>{
                            "创建文件 " + f, "写入文件 " + f, "修改权限 " + f, "重命名文件 " + f,
                            "创建文件 " + tree + "/b.txt", "删除文件 " + tree + "/b.txt"}));
  std::string out = daemon->out();
  const std::regex changeLine(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[ALRT\] \[event_loop\.cpp:\d+\] )");
  for (const char* text : {"创建文件 :  ", "写入文件 :  ", "修改权限 :  ", "重命名文件 :  "}) {
    auto lines = linesWith(out, std::string("] ") + text + f);
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_TRUE(std::regex_search(lines[0], changeLine)) << lines[0];
  }
  EXPECT_EQ(linesWith(out, "] 写入文件 :  " + f).size(), 1u);
  EXPECT_EQ(linesWith(out, "] 删除文件 :  " + tree + "/b.txt").size(), 1u);
  // The message line and the invocation line of every notification; the secret never shows.
  EXPECT_EQ(linesWith(out, kNotifier + " -c \"" + settings.ipaddr).size(), 6u);
  EXPECT_EQ(out.find(settings.corpsecret), std::string::npos);
}

TEST_F(Events, DirectoriesGetWatchesWhenCreatedAndLoseThemWhenRemoved) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::string d = tree + "/newdir";
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  ASSERT_TRUE(daemon->waitOut("添加监控 :  " + d + "\n"));
  writeFile(d + "/inner.txt", "");  // reported: the new directory is watched
  ASSERT_TRUE(daemon->waitOut("创建文件 :  " + d + "/inner.txt\n"));
  unlink((d + "/inner.txt").c_str());
  ASSERT_EQ(rmdir(d.c_str()), 0);
  // One Remove from the parent's watch, one from the directory's own.
  ASSERT_TRUE(eventually([&] { return count(daemon->out(), "删除文件 :  " + d + "\n") == 2; }));
  EXPECT_EQ(count(daemon->out(), "删除监控"), 0u);
  // The removed directory's watch is gone: a new one at the same path is watched afresh.
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  ASSERT_TRUE(eventually([&] { return count(daemon->out(), "添加监控 :  " + d + "\n") == 2; }));
  writeFile(d + "/again", "");
  ASSERT_TRUE(daemon->waitOut("创建文件 :  " + d + "/again\n"));
}

TEST_F(Events, DirectoryMovedWithinTheTreeIsWatchedUnderItsNewPath) {
  makeDirs(tree + "/old");
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(rename((tree + "/old").c_str(), (tree + "/new").c_str()), 0);
  ASSERT_TRUE(daemon->waitOut("添加监控 :  " + tree + "/new\n"));
  ASSERT_TRUE(daemon->waitOut("重命名文件 :  " + tree + "/old\n"));
  writeFile(tree + "/new/f", "");
  // With one loop, events are handled in the kernel's order: the rename of the old path
  // came first, so the watch added under the new path is in place.
  ASSERT_TRUE(daemon->waitOut("创建文件 :  " + tree + "/new/f\n")) << daemon->out();
}

TEST_F(Events, NotifierGetsExactArgumentsAndNothingElse) {
  ASSERT_NO_FATAL_FAILURE(start({.dirs = {},
                                 .ipaddr = "host one",
                                 .appid = "",
                                 .corpid = "c o r p",
                                 .corpsecret = "s;e$c`r\"et"}));
  const std::string name = "we ird \"q\" $HOME `id` ;x\nline two";
  writeFile(tree + "/" + name, "");
  // Creating can add other changes, whose notifiers may record first: wait for the Create.
  std::vector<Record> records;
  std::vector<Record>::iterator it;
  ASSERT_TRUE(eventually([&] {
    records = readRecords(recs);
    it = std::find_if(records.begin(), records.end(), [](const Record& r) {
      return r.argv.size() > 2 && r.argv[2].find("创建文件") != std::string::npos;
    });
    return it != records.end();
  }));
  const Record& r = *it;
  ASSERT_EQ(r.argv.size(), 9u);
  EXPECT_EQ(r.argv[0], kNotifier);
  EXPECT_EQ(r.argv[1], "-c");
  EXPECT_TRUE(std::regex_match(
      r.argv[2],
      std::regex(R"(host one \d\d:\d\d:\d\d 创建文件 )" +
                 std::regex_replace(tree + "/", std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                 R"(we ird "q" \$HOME `id` ;x\nline two)")))
      << r.argv[2];
  EXPECT_EQ(std::vector<std::string>(r.argv.begin() + 3, r.argv.end()),
            (std::vector<std::string>{"-i", "", "-p", "c o r p", "-s", "s;e$c`r\"et"}));
  ASSERT_EQ(r.fds.size(), 3u);
  EXPECT_EQ(r.fds.at(0), "/dev/null");
  EXPECT_EQ(r.fds.at(1).rfind("pipe:", 0), 0u) << r.fds.at(1);
  EXPECT_EQ(r.fds.at(2), "/dev/null");
  EXPECT_EQ(r.sigBlocked, "0000000000000000");
  EXPECT_EQ(r.sigIgnored, "0000000000000000");  // the daemon's ignored SIGPIPE is not passed on
  char cwd[4096];
  EXPECT_EQ(r.cwd, getcwd(cwd, sizeof cwd));
  // The invocation line quotes the message and masks the secret.
  std::string out = daemon->out();
  EXPECT_NE(out.find(" -i  -p c o r p -s ******\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("s;e$c`r"), std::string::npos);
}

TEST_F(Events, EditedSettingsTakeEffectAtTheNextChange) {
  ASSERT_NO_FATAL_FAILURE(start());
  writeFile(tree + "/one", "");
  ASSERT_TRUE(waitNotified(1));
  Settings s = settings;
  s.ipaddr = "198.51.100.7";
  s.appid = "app-new";
  // Replaced atomically, as administrators are told to.
  writeFile(kConfig + ".new", configText(s));
  ASSERT_EQ(rename((kConfig + ".new").c_str(), kConfig.c_str()), 0);
  ASSERT_EQ(mkdir((tree + "/two").c_str(), 0755), 0);
  ASSERT_TRUE(eventually([&] {
    for (const Record& r : readRecords(recs))
      if (r.argv.size() == 9 && r.argv[2].rfind("198.51.100.7 ", 0) == 0 && r.argv[4] == "app-new")
        return true;
    return false;
  }));
}

TEST_F(Events, ConfigurationGoneAfterStartEndsTheDaemonAtTheNextChange) {
  // Registration reads the file once more (dirname2, which ends the list) after the first
  // tree's lines: a first change fully notified shows that the readings have gone on.
  ASSERT_NO_FATAL_FAILURE(start());
  writeFile(tree + "/probe", "");
  ASSERT_TRUE(daemon->waitOut(" 创建文件 " + tree + "/probe\n")) << daemon->out();
  ASSERT_EQ(unlink(kConfig.c_str()), 0);
  writeFile(tree + "/after", "");
  EXPECT_EQ(daemon->waitExit(), 1);
  EXPECT_NE(daemon->err().find("Fail to find " + kConfig + ": open " + kConfig +
                               ": no such file or directory\n"),
            std::string::npos);
  // The change line was logged; its message line never came.
  EXPECT_NE(daemon->out().find("创建文件 :  " + tree + "/after"), std::string::npos);
  EXPECT_EQ(daemon->out().find(" 创建文件 " + tree + "/after"), std::string::npos);
}

TEST_F(Events, MissingNotifierIsReportedAndTheDaemonGoesOn) {
  ASSERT_EQ(unlink(kNotifier.c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(start());
  writeFile(tree + "/first", "");
  ASSERT_TRUE(daemon->waitOut("Error:The command is err, no such file or directory\n"));
  std::string out = daemon->out();
  EXPECT_NE(out.find(" 创建文件 " + tree + "/first\n" + kNotifier + " -c \""), std::string::npos)
      << out;
  installRecorder(recs);
  writeFile(tree + "/second", "");
  ASSERT_TRUE(waitNotified(1));
  EXPECT_TRUE(daemon->running());
}

std::size_t openDescriptors(pid_t pid) {
  std::size_t n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

TEST_F(Events, NotifiersAreReapedAndTheirPipesClosed) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (int i = 0; i < 5; ++i) writeFile(tree + "/warm" + std::to_string(i), "");
  ASSERT_TRUE(waitNotified(5));
  ASSERT_TRUE(eventually([&] { return childProcesses(daemon->pid()) == 0; }));
  const std::size_t baseline = openDescriptors(daemon->pid());
  for (int i = 0; i < 300; ++i) {
    int fd = open((tree + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    close(fd);
  }
  ASSERT_TRUE(waitNotified(305));
  EXPECT_TRUE(eventually([&] { return childProcesses(daemon->pid()) == 0; }))
      << childProcesses(daemon->pid()) << " children left";
  EXPECT_TRUE(eventually([&] { return openDescriptors(daemon->pid()) <= baseline; }))
      << openDescriptors(daemon->pid()) << " descriptors, " << baseline << " before";
}

TEST_F(Events, QueueOverflowEndingTheLastLoopEndsTheDaemonWithStatus3) {
  ASSERT_EQ(unlink(kNotifier.c_str()), 0);  // keeps each notification cheap
  ASSERT_NO_FATAL_FAILURE(start());
  long queued = std::stol(readFile("/proc/sys/fs/inotify/max_queued_events"));
  ASSERT_GT(queued, 0);
  ASSERT_LT(queued, 1 << 20) << "queue too large to overflow in a test";
  // Stopped, the daemon reads nothing: the kernel's queue fills and overflows.
  ASSERT_EQ(kill(daemon->pid(), SIGSTOP), 0);
  ASSERT_TRUE(eventually([&] { return allThreadsStopped(daemon->pid()); }));
  for (long i = 0; i < queued + 100; ++i) {
    int fd = open((tree + "/q" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    close(fd);
  }
  ASSERT_EQ(kill(daemon->pid(), SIGCONT), 0);
  EXPECT_EQ(daemon->waitExit(std::chrono::seconds(120)), 3);
  EXPECT_EQ(linesWith(daemon->out(), "[EROR] [event_loop.cpp:").size(), 1u);
  EXPECT_NE(daemon->err().find("no event loop is left"), std::string::npos) << daemon->err();
}

// Notifiers that do not end (a messaging server that hangs) while changes keep coming.
class SlowNotifiers : public Events {
 protected:
  void SetUp() override {
    Events::SetUp();
    if (IsSkipped()) return;
    writeFile(hold, "");
    ASSERT_EQ(chmod(recs.c_str(), 0777), 0);
    ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  }
  void TearDown() override { unlink(hold.c_str()); }

  // Makes n files, lets the held notifiers go once held of them have started (0: as many
  // as the waiting line says run), and checks that every change was notified, none dropped.
  void burst(int n, std::size_t held) {
    for (int i = 0; i < n; ++i) writeFile(tree + "/f" + std::to_string(i), "");
    ASSERT_TRUE(daemon->waitOut("[WARN]")) << daemon->out();
    if (held == 0) {
      std::smatch m;
      std::string out = daemon->out();
      ASSERT_TRUE(std::regex_search(out, m, std::regex("通知等待 :  notifiers running: (\\d+)")));
      held = std::stoul(m[1]);
    }
    ASSERT_TRUE(waitNotified(held));
    EXPECT_EQ(readRecords(recs).size(), held);  // the rest wait
    EXPECT_EQ(linesWith(daemon->out(), "[WARN]").size(), 1u);
    unlink(hold.c_str());
    EXPECT_TRUE(waitNotified(static_cast<std::size_t>(n))) << readRecords(recs).size() << "\n"
                                                           << daemon->out();
    // Once the notifiers have ended, the notifications go on. (Should the burst meet the
    // limit again after the release, that is one more pair of lines.)
    std::string out;
    EXPECT_TRUE(eventually([&] {
      out = daemon->out();
      return count(out, "通知继续 :  ") == count(out, "[WARN] [notify/notifier.cpp:");
    })) << out;
    // Each waiting line has its going-on line before the next waiting line.
    std::vector<std::string> pairs;
    for (const std::string& line : linesWith(out, "[notify/notifier.cpp:"))
      if (line.find("通知等待 :  ") != std::string::npos ||
          line.find("通知继续 :  ") != std::string::npos)
        pairs.push_back(line.find("通知等待") != std::string::npos ? "wait" : "go on");
    for (std::size_t i = 0; i < pairs.size(); ++i)
      EXPECT_EQ(pairs[i], i % 2 == 0 ? "wait" : "go on") << "line " << i << "\n" << out;
    // Notifications go on only once the load is down to a quarter of where they waited, so
    // a new wait needs at least the other three quarters of held started after it: one
    // pair for the first held, and one at most for each such share of the rest.
    const std::size_t share = held - held / 4;
    EXPECT_LE(pairs.size() / 2, 1 + (static_cast<std::size_t>(n) - held) / share) << out;
    EXPECT_LT(out.rfind("[WARN]"), out.rfind("[INFO] [notify/notifier.cpp:"));
    EXPECT_NE(out.find("通知继续 :  notifications go on (notifiers running: "), std::string::npos);
    EXPECT_EQ(count(out, "Error:"), 0u) << out;
    EXPECT_EQ(readRecords(recs).size(), static_cast<std::size_t>(n));
    EXPECT_TRUE(daemon->running()) << daemon->err();
  }

  const std::string hold = kNotifier + ".hold";
};

// The soft limit on descriptors is raised to the hard one at start: a burst of slow
// notifiers has the whole of what the system allows, not a shell's 1024.
TEST_F(Events, TheSoftLimitOnDescriptorsIsRaisedToTheHardOne) {
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs prlimit";
  ASSERT_NO_FATAL_FAILURE(start({}, {.wrapper = {"/usr/bin/prlimit", "--nofile=256:4096"}}));
  const std::vector<std::string> limit =
      linesWith(readFile("/proc/" + std::to_string(daemon->pid()) + "/limits"), "Max open files");
  ASSERT_EQ(limit.size(), 1u);
  std::istringstream fields(limit[0].substr(std::string("Max open files").size()));
  long soft = 0, hard = 0;
  fields >> soft >> hard;
  EXPECT_EQ(soft, 4096) << limit[0];
  EXPECT_EQ(hard, 4096) << limit[0];
}

// With 64 descriptors, the daemon's own, a lookup's, a rotation's and half of the rest are
// kept from the notifiers: as many as the other half holds can run at once, two
// descriptors each, and the notifications after them wait.
TEST_F(SlowNotifiers, DescriptorReserveMakesNotificationsWaitAndNoneIsDropped) {
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs prlimit";
  ASSERT_NO_FATAL_FAILURE(start({}, {.wrapper = {"/usr/bin/prlimit", "--nofile=64:64"}}));
  burst(40, 0);
  // The daemon's own descriptors, counted once it is idle: every notifier collected, and
  // start-up over (right after the tree's line its walk and a settings lookup may still
  // hold one each).
  ASSERT_TRUE(eventually([&] { return children() == 0; }));
  auto open = [&] {
    return static_cast<int>(std::distance(
        std::filesystem::directory_iterator("/proc/" + std::to_string(daemon->pid()) + "/fd"),
        std::filesystem::directory_iterator()));
  };
  int own = open();
  ASSERT_TRUE(eventually([&] {
    const int before = own;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    own = open();
    return own == before;
  }));
  std::smatch m;
  std::string out = daemon->out();
  ASSERT_TRUE(std::regex_search(
      out, m,
      std::regex("通知等待 :  notifiers running: (\\d+), holding (\\d+) of 64 descriptors "
                 "\\((\\d+) kept in reserve\\); notifications wait for earlier ones to end")))
      << out;
  const int running = std::stoi(m[1]), held = std::stoi(m[2]), reserve = std::stoi(m[3]);
  EXPECT_EQ(held, 2 * running);
  // Its own, a lookup's and a rotation's, and half of what is left beside one starting
  // notifier, by hand for each count of its own that a daemon may have.
  const std::map<int, int> reserveFor{{4, 34},  {5, 35},  {6, 35},  {7, 36},  {8, 36},  {9, 37},
                                      {10, 37}, {11, 38}, {12, 38}, {13, 39}, {14, 39}, {15, 40},
                                      {16, 40}, {17, 41}, {18, 41}, {19, 42}, {20, 42}, {21, 43},
                                      {22, 43}, {23, 44}, {24, 44}};
  ASSERT_TRUE(reserveFor.count(own)) << own << " descriptors of its own";
  EXPECT_EQ(reserve, reserveFor.at(own)) << own << " descriptors of its own";
  // Never past the budget, and waiting only when one more would not fit in it (the budget
  // may be odd or even: a notifier holds 2).
  EXPECT_LE(held, 64 - reserve) << "more were started than the budget allows";
  EXPECT_GT(held + 2, 64 - reserve) << "one more would have fitted";
}

// The daemon's threads, from /proc.
int threadsOf(pid_t pid) {
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("\nThreads:");
  return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 9);
}

// Run as a user of its own, with a limit on processes (threads count) of its threads (the
// reaper's among them) and two notifiers: the third notifier is refused for want of processes,
// waits for an earlier one to end and is started then. With no room for any notifier, the failure
// is reported as it comes.
TEST_F(SlowNotifiers, NotifierRefusedForWantOfProcessesWaitsForAnEarlierOne) {
  if (!realRoot() || access("/usr/bin/setpriv", X_OK) != 0 || access("/usr/bin/prlimit", X_OK) != 0)
    GTEST_SKIP() << "needs root, setpriv and prlimit to run the daemon as a user of its own";
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer's runtime starts a thread of its own when it sees fit, so the
  // count of threads that the limit is made of does not hold.
  GTEST_SKIP() << "the thread sanitizer's runtime starts threads of its own at any time";
#endif
  const std::string uid = std::to_string(unusedUid());
  auto asUser = [&](int nproc) {
    std::vector<std::string> w{"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid,
                               "--clear-groups"};
    if (nproc > 0) w.insert(w.begin(), {"/usr/bin/prlimit", "--nproc=" + std::to_string(nproc)});
    return w;
  };
  // Whatever of the user's is still there (the notifiers of a daemon stopped, until they are
  // collected) counts against the limit of the next daemon: it starts once there is none.
  auto userGone = [&] {
    return eventually([&] {
      DIR* d = opendir("/proc");
      if (!d) return false;
      bool found = false;
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        const std::string status = readFile(std::string("/proc/") + e->d_name + "/status");
        const std::size_t at = status.find("\nUid:\t");
        if (at != std::string::npos && status.compare(at + 6, uid.size() + 1, uid + "\t") == 0)
          found = true;
      }
      closedir(d);
      return !found;
    });
  };
  // The threads of a daemon that has registered its tree and notified nothing yet (a
  // sanitizer's runtime may add one of its own).
  ASSERT_NO_FATAL_FAILURE(start({}, {.wrapper = asUser(0)}));
  // The loop's thread starts right after the tree's lines: main, the reader, the signal
  // thread, the reaper and the loop.
  ASSERT_TRUE(eventually([&] { return threadsOf(daemon->pid()) >= 5; }));
  const int threads = threadsOf(daemon->pid());
  daemon->stop();

  ASSERT_TRUE(userGone());
  ASSERT_NO_FATAL_FAILURE(start({}, {.wrapper = asUser(threads + 2)}));
  burst(6, 2);
  EXPECT_NE(daemon->out().find("通知等待 :  the system refuses a new notifier (resource "
                               "temporarily unavailable) while 2 run"),
            std::string::npos)
      << daemon->out();
  daemon->stop();

  removeTree(recs);
  makeDirs(recs);
  ASSERT_EQ(chmod(recs.c_str(), 0777), 0);
  ASSERT_TRUE(userGone());
  ASSERT_NO_FATAL_FAILURE(start({}, {.wrapper = asUser(threads)}));
  writeFile(tree + "/alone", "");
  EXPECT_TRUE(daemon->waitOut("Error:The command is err, resource temporarily unavailable\n"))
      << daemon->out();
  EXPECT_EQ(linesWith(daemon->out(), "[WARN]").size(), 0u);
}

}  // namespace
}  // namespace kwol::e2e
