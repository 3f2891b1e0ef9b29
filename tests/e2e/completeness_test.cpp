// Completeness end to end: directories that appear, move, leave and come back, made by real
// programs, and bursts beyond the kernel's queue. Every change must be reported, under the
// path that exists when it happens. The notifier is absent, which keeps each change cheap;
// what the daemon reports is read from its standard output.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"

namespace kwol::e2e {
namespace {

// The notifier is absent: each change costs a line only.
class Completeness : public WatchedTree {
 protected:
  void SetUp() override {
    WatchedTree::SetUp();
    if (IsSkipped()) return;
    unlink(kNotifier.c_str());
  }
};

TEST_F(Completeness, MkdirPReportsAndWatchesEveryLevel) {
  ASSERT_NO_FATAL_FAILURE(start());
  constexpr int kRounds = 100;
  sh(tree, "i=0; while [ $i -lt " + std::to_string(kRounds) +
               " ]; do mkdir -p n$i/b/c && touch n$i/b/c/f; i=$((i+1)); done");
  for (int i = 0; i < kRounds; ++i) {
    const std::string n = tree + "/n" + std::to_string(i);
    for (const std::string& p : {n, n + "/b", n + "/b/c", n + "/b/c/f"})
      ASSERT_TRUE(reported("创建文件", p)) << p << "\n" << daemon->out();
    for (const std::string& p : {n, n + "/b", n + "/b/c"})
      ASSERT_TRUE(reported("添加监控", p)) << p;
  }
  // Every level is watched: a later change at the bottom is reported.
  sh(tree, "i=0; while [ $i -lt " + std::to_string(kRounds) +
               " ]; do echo x > n$i/b/c/later; i=$((i+1)); done");
  for (int i = 0; i < kRounds; ++i)
    ASSERT_TRUE(reported("创建文件", tree + "/n" + std::to_string(i) + "/b/c/later"));
}

TEST_F(Completeness, TreeMovedInIsWatchedWholeWithoutReportingItsEntries) {
  sh(outside, "mkdir -p src/x/y src/z && touch src/x/y/f src/x/g src/h");
  ASSERT_NO_FATAL_FAILURE(start());
  sh(t.path(), "mv outside/src tree/in");
  ASSERT_TRUE(reported("创建文件", tree + "/in"));
  for (const char* d : {"/in", "/in/x", "/in/x/y", "/in/z"})
    ASSERT_TRUE(reported("添加监控", tree + d)) << d;
  sh(tree, "touch in/x/y/deep in/z/deep");
  ASSERT_TRUE(reported("创建文件", tree + "/in/x/y/deep"));
  ASSERT_TRUE(reported("创建文件", tree + "/in/z/deep"));
  for (const char* e : {"/in/x", "/in/x/y", "/in/x/y/f", "/in/x/g", "/in/h", "/in/z"})
    EXPECT_EQ(times("创建文件", tree + e), 0u) << e;
}

TEST_F(Completeness, DirectoryMovedWithinOutAndBackReportsUnderTheCurrentPathOnly) {
  sh(tree, "mkdir -p d/s/u");
  ASSERT_NO_FATAL_FAILURE(start());
  // Filled at once after the move: the reader may be far ahead of the loop.
  sh(tree, "mv d e && touch e/f0 e/s/f1 e/s/u/f2");
  for (const char* p : {"/e/f0", "/e/s/f1", "/e/s/u/f2"})
    ASSERT_TRUE(reported("创建文件", tree + p)) << p << "\n" << daemon->out();
  ASSERT_TRUE(reported("重命名文件", tree + "/d"));

  sh(t.path(), "mv tree/e outside/e && touch outside/e/s/away");
  ASSERT_TRUE(reported("重命名文件", tree + "/e"));
  // Back in from outside: no watch saw what happened in it before its walk, so the change
  // comes once the walk has watched it.
  sh(t.path(), "mv outside/e tree/back");
  ASSERT_TRUE(reported("添加监控", tree + "/back/s/u"));
  sh(tree, "touch back/s/u/f3");
  ASSERT_TRUE(reported("创建文件", tree + "/back/s/u/f3")) << daemon->out();

  std::string out = daemon->out();
  EXPECT_EQ(count(out, "away"), 0u) << "a change outside every tree was reported";
  EXPECT_EQ(count(out, "创建文件 :  " + tree + "/d/"), 0u) << out;
  EXPECT_EQ(count(out, " :  /"), count(out, " :  " + tree)) << "a path outside the tree";
}

TEST_F(Completeness, DirectoryMadeUnderATemporaryNameAndRenamedIsReportedWhole) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The directory is renamed before the daemon reaches its creation: its entries are
  // reported at the name they end up with.
  shWhileStopped(tree, "mkdir -p tmp.x/y && touch tmp.x/y/f && mv tmp.x final");
  for (const char* p : {"/final", "/final/y", "/final/y/f"})
    ASSERT_TRUE(reported("创建文件", tree + p)) << p << "\n" << daemon->out();
  ASSERT_TRUE(reported("添加监控", tree + "/final/y"));
}

TEST_F(Completeness, DirectoryMovedBeforeItsNewPartsWereRegisteredReportsThemAtTheirNewPaths) {
  ASSERT_NO_FATAL_FAILURE(start());
  sh(tree, "mkdir x");
  ASSERT_TRUE(reported("添加监控", tree + "/x"));
  // x moves while its new subdirectory still waits to be registered: what that holds,
  // before and after the move, is reported under y.
  shWhileStopped(tree, "mkdir x/s && touch x/s/f && mv x y && touch y/s/g");
  for (const char* p : {"/y/s/f", "/y/s/g"})
    ASSERT_TRUE(reported("创建文件", tree + p)) << p << "\n" << daemon->out();
  sh(tree, "touch y/s/later");
  EXPECT_TRUE(reported("创建文件", tree + "/y/s/later"));
}

TEST_F(Completeness, DirectoryMadeAgainWhereAnEntryOutlivedItsWatchIsWatched) {
  sh(tree, "mkdir -p d p/s");
  ASSERT_NO_FATAL_FAILURE(start());
  // Through a link, two paths share one watch; the directory goes and comes back.
  sh(tree, "ln -s d l && rmdir d && mkdir d");
  ASSERT_TRUE(eventually([&] { return times("添加监控", tree + "/d") >= 1; })) << daemon->out();
  sh(tree, "echo hi > d/f && rm d/f");
  ASSERT_TRUE(reported("删除文件", tree + "/d/f")) << daemon->out();
  // A subdirectory whose parent moved away, made again under the old path.
  sh(tree, "mv p q && mkdir -p p/s");
  ASSERT_TRUE(eventually([&] { return times("添加监控", tree + "/p/s") >= 1; })) << daemon->out();
  sh(tree, "echo hi > p/s/f && rm p/s/f");
  ASSERT_TRUE(reported("删除文件", tree + "/p/s/f")) << daemon->out();
  EXPECT_EQ(count(daemon->out(), "删除文件 :  /f"), 0u);
  sh(tree, "touch q/s/g");
  EXPECT_TRUE(reported("创建文件", tree + "/q/s/g"));
}

TEST_F(Completeness, DirectoryMovedBetweenTreesStaysWatchedWithTwoLoops) {
  const std::string other = t / "other";
  makeDirs(other);
  sh(tree, "mkdir -p m/s");
  ASSERT_NO_FATAL_FAILURE(start({.dirs = {tree, other}}));
  const std::vector<std::string> places = {tree + "/m2", other + "/m3", other + "/m4",
                                           tree + "/m5", other + "/m6", tree + "/m7"};
  std::string at = tree + "/m";
  for (std::size_t i = 0; i < places.size(); ++i) {
    sh(t.path(), "mv '" + at + "' '" + places[i] + "' && touch '" + places[i] + "/s/f" +
                     std::to_string(i) + "'");
    at = places[i];
    ASSERT_TRUE(reported("创建文件", at + "/s/f" + std::to_string(i))) << daemon->out();
  }
  sh(at, "touch s/last");
  EXPECT_TRUE(reported("创建文件", at + "/s/last")) << daemon->out();
}

TEST_F(Completeness, BurstLargerThanTheKernelQueueIsReportedWhole) {
  const std::string a = tree + "/a", b = tree + "/b";
  writeFile(a, "");
  writeFile(b, "");
  ASSERT_NO_FATAL_FAILURE(start());
  const long queue = std::stol(readFile("/proc/sys/fs/inotify/max_queued_events"));
  ASSERT_LT(queue, 1 << 18) << "kernel queue too large for a burst in a test";
  // Metadata changes alternating between two files: the cheapest records to make, and the
  // kernel merges none of them. The burst outruns the loop by far more than the kernel
  // holds, so only what the reader keeps in memory saves it.
  const long changes = queue + 4000;
  for (long i = 0; i < changes; ++i)
    ASSERT_EQ(chmod(i % 2 ? b.c_str() : a.c_str(), 0600 | (i & 4 ? 044 : 0)), 0);
  // Every change starts a notifier: the pace is the machine's, so the wait lasts while the
  // lines go on coming.
  std::size_t said = 0;
  ASSERT_TRUE(whileProgressing(
      [&] { return (said = count(daemon->out(), "修改权限 :  ")) >= std::size_t(changes); },
      [&] { return said; }))
      << count(daemon->out(), "修改权限 :  ") << " of " << changes << "\n"
      << daemon->err();
  EXPECT_EQ(count(daemon->out(), "[EROR]"), 0u);
  EXPECT_EQ(times("修改权限", a) + times("修改权限", b), std::size_t(changes));
  EXPECT_TRUE(daemon->running());
}

// A large tree moved in is walked, and watched, the moment its record is read; changes
// elsewhere in the tree go on meanwhile. The kernel's queue is half full when the walk
// begins, and the changes made during the walk would fill it twice over if nothing were
// read meanwhile: making them takes a small part of the time the walk of 20,000
// directories takes.
TEST_F(Completeness, ChangesDuringTheWalkOfALargeTreeMovedInAreAllReported) {
  const std::string a = tree + "/a", b = tree + "/b";
  writeFile(a, "");
  writeFile(b, "");
  sh(outside, "bash -c 'mkdir -p big/d{0..99}/e{0..199}'");  // 20,101 directories
  ASSERT_NO_FATAL_FAILURE(start());
  const long queue = std::stol(readFile("/proc/sys/fs/inotify/max_queued_events"));
  ASSERT_LT(queue, 1 << 18) << "kernel queue too large for a burst in a test";
  auto chmods = [&](long from, long to) {
    for (long i = from; i < to; ++i)
      ASSERT_EQ(chmod(i % 2 ? b.c_str() : a.c_str(), 0600 | (i & 4 ? 044 : 0)), 0);
  };
  const long before = queue / 2, after = queue;
  ASSERT_EQ(kill(daemon->pid(), SIGSTOP), 0);
  ASSERT_TRUE(eventually([&] { return allThreadsStopped(daemon->pid()); }));
  sh(t.path(), "mv outside/big tree/big");
  chmods(0, before);
  ASSERT_EQ(kill(daemon->pid(), SIGCONT), 0);
  chmods(before, before + after);
  // An overflow ends the daemon's only loop, and so the daemon: no use waiting then.
  std::size_t said = 0;
  ASSERT_TRUE(whileProgressing(
      [&] {
        said = count(daemon->out(), "修改权限 :  ");
        return said >= std::size_t(before + after) || !daemon->running();
      },
      [&] { return said; }));
  ASSERT_EQ(count(daemon->out(), "修改权限 :  "), std::size_t(before + after))
      << count(daemon->out(), "修改权限 :  ") << " of " << before + after << "\n"
      << linesWith(daemon->out(), "[EROR]").size() << " error lines";
  EXPECT_EQ(count(daemon->out(), "[EROR]"), 0u);
  EXPECT_EQ(count(daemon->out(), "添加监控 :  " + tree + "/big"), 20101u)
      << linesWith(daemon->out(), "[EROR]").size() << " error lines";
  EXPECT_TRUE(daemon->running());
}

}  // namespace
}  // namespace kwol::e2e
