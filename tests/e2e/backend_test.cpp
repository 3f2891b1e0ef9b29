// The setting backend: a tree watched by a file system mark gives the lines a tree watched
// with a kernel watch per directory gives when it misses nothing, with no kernel watch; a
// tree that cannot have the mark is watched as ever, and a line says why.
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"

namespace kwol::e2e {
namespace {

class Backend : public WatchedTree {
 protected:
  // A tmpfs of the test's own at mountAt (the tree, and what the test needs beside it, on one
  // file system), the directories made, then the daemon with backend = fanotify, watching the
  // tree with the mark. Skips where root, the tmpfs or the mark cannot be had: the caller
  // returns when IsSkipped().
  void startWithTheMark(const std::string& mountAt, const std::vector<std::string>& dirs = {}) {
    if (!realRoot()) GTEST_SKIP() << "a file system mark needs root";
    fs_.emplace(mountAt, "16m");
    if (!fs_->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    for (const std::string& d : dirs) makeDirs(d);
    Settings s;
    s.more = "backend = fanotify\n";
    ASSERT_NO_FATAL_FAILURE(start(s));
    if (daemon->out().find("watched with inotify :  " + tree) != std::string::npos)
      GTEST_SKIP() << "the mark was refused here: " << linesWith(daemon->out(), "watched with")[0];
    ASSERT_TRUE(daemon->waitOut("watched with fanotify :  " + tree + "\n")) << daemon->out();
  }

  // The lines of the daemon's output from the first that names path on, as "text path".
  std::vector<std::string> changeLines() const {
    std::vector<std::string> lines;
    for (const std::string& l : linesWith(daemon->out(), "[ALRT]"))
      lines.push_back(l.substr(l.find("] ", l.find("[ALRT]") + 7) + 2));
    return lines;
  }

  std::optional<SmallFileSystem> fs_;
};

TEST_F(Backend, ATreeOnAFileSystemThatAllowsTheMarkIsWatchedWithoutKernelWatches) {
  ASSERT_NO_FATAL_FAILURE(startWithTheMark(tree));
  if (IsSkipped()) return;
  EXPECT_EQ(kernelWatches(daemon->pid()), 0);
  // A directory made and filled at once: its entries and the file's write are seen from the
  // first instant, without waiting for its watch.
  sh(tree, "mkdir -p a/b && echo x > a/b/f");
  ASSERT_TRUE(reported("写入文件", tree + "/a/b/f")) << daemon->out();
  const std::vector<std::string> want = {
      "创建文件 :  " + tree + "/a",     "添加监控 :  " + tree + "/a",
      "创建文件 :  " + tree + "/a/b",   "添加监控 :  " + tree + "/a/b",
      "创建文件 :  " + tree + "/a/b/f", "写入文件 :  " + tree + "/a/b/f",
  };
  EXPECT_EQ(changeLines(), want) << daemon->out();
  sh(tree, "mv a/b/f a/g && rm -r a");
  ASSERT_TRUE(reported("删除文件", tree + "/a")) << daemon->out();
  EXPECT_EQ(times("重命名文件", tree + "/a/b/f"), 1u) << daemon->out();
  EXPECT_EQ(times("创建文件", tree + "/a/g"), 1u) << daemon->out();
  EXPECT_EQ(kernelWatches(daemon->pid()), 0);
}

TEST_F(Backend, DirectoriesMadeFilledAndRemovedBeforeTheyAreReadAreReportedWithTheirFullPaths) {
  ASSERT_NO_FATAL_FAILURE(startWithTheMark(tree));
  if (IsSkipped()) return;
  constexpr int kCycles = 100;
  // Read after every cycle has ended: each directory is gone when its records are handled.
  ASSERT_NO_FATAL_FAILURE(shWhileStopped(
      tree, "for i in $(seq " + std::to_string(kCycles) +
                "); do mkdir -p a$i/b/c/d && touch a$i/b/c/d/f && rm -rf a$i; done"));
  ASSERT_TRUE(reported("删除文件", tree + "/a" + std::to_string(kCycles))) << daemon->out();
  for (int i = 1; i <= kCycles; ++i) {
    const std::string f = tree + "/a" + std::to_string(i) + "/b/c/d/f";
    EXPECT_EQ(times("创建文件", f), 1u) << f;
    EXPECT_EQ(times("删除文件", f), 1u) << f;
  }
}

TEST_F(Backend, ADirectoryMovedOutAndBackIsNamedByThePathsItHadAndNothingElse) {
  // The tree and the directory outside it, on one file system.
  ASSERT_NO_FATAL_FAILURE(startWithTheMark(t.path(), {tree + "/r1/sub", outside}));
  if (IsSkipped()) return;
  sh(tree, "touch r1/sub/f1 && mv r1 r2 && touch r2/sub/f2 && mv r2 '" + outside +
               "/r' && touch '" + outside + "/r/sub/f3' && mv '" + outside +
               "/r' r3 && touch r3/sub/f4");
  ASSERT_TRUE(reported("创建文件", tree + "/r3/sub/f4")) << daemon->out();
  EXPECT_EQ(times("创建文件", tree + "/r2/sub/f2"), 1u) << daemon->out();
  EXPECT_EQ(times("创建文件", tree + "/r3"), 1u) << daemon->out();
  // Moved in from outside: its arrival is its report, not a rename under its new path.
  EXPECT_EQ(times("重命名文件", tree + "/r3"), 0u) << daemon->out();
  EXPECT_EQ(count(daemon->out(), outside), 0u) << daemon->out();
}

// The wait for a root's return is a kernel watch on the nearest directory above it, also
// when the tree itself is watched by the mark: the records of that watch are the ones that
// end the wait, and the tree comes back with the mark and no kernel watch left behind.
TEST_F(Backend, ARootOfAMarkedTreeRemovedAndMadeAgainIsRegisteredAgain) {
  // The tree and the directory above it, on one file system.
  ASSERT_NO_FATAL_FAILURE(startWithTheMark(t.path(), {tree + "/a"}));
  if (IsSkipped()) return;
  sh(t.path(), "rm -rf tree");
  ASSERT_TRUE(daemon->waitOut("监控失败 :  " + tree + ": the root of this tree was removed"))
      << daemon->out();
  sh(t.path(), "mkdir -p tree/b");
  ASSERT_TRUE(eventually([&] { return count(daemon->out(), "监控 :  " + tree + "/b\n") == 1; }))
      << daemon->out();
  sh(tree, "mkdir -p b/c && echo x > b/c/later");
  ASSERT_TRUE(reported("写入文件", tree + "/b/c/later")) << daemon->out();
  EXPECT_EQ(times("添加监控", tree + "/b/c"), 1u) << daemon->out();
  EXPECT_EQ(kernelWatches(daemon->pid()), 0);
}

TEST_F(Backend, ATreeThatCannotHaveTheMarkIsWatchedWithInotifyAndALineSaysWhy) {
  if (!realRoot() || access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "needs root and setpriv to run the daemon without CAP_SYS_ADMIN";
  Settings s;
  s.more = "backend = fanotify\n";
  Launch how;
  how.wrapper = {"/usr/bin/setpriv", "--inh-caps=-sys_admin", "--bounding-set=-sys_admin", "--"};
  ASSERT_NO_FATAL_FAILURE(start(s, how));
  const std::vector<std::string> said = linesWith(daemon->out(), "watched with inotify :  ");
  ASSERT_EQ(said.size(), 1u) << daemon->out();
  EXPECT_NE(said[0].find("[WARN]"), std::string::npos) << said[0];
  EXPECT_NE(said[0].find(tree + ": a file system mark needs the CAP_SYS_ADMIN capability"),
            std::string::npos)
      << said[0];
  writeFile(tree + "/f", "x");
  EXPECT_TRUE(reported("创建文件", tree + "/f")) << daemon->out();
  EXPECT_GT(kernelWatches(daemon->pid()), 0);
}

TEST_F(Backend, AnUnknownValueIsSaidAndInotifyWatches) {
  Settings s;
  s.more = "backend = fast\n";
  ASSERT_NO_FATAL_FAILURE(start(s));
  EXPECT_TRUE(daemon->waitOut(
      "backend setting :  backend = fast: not one of inotify, fanotify, auto; inotify is used"))
      << daemon->out();
  EXPECT_GT(kernelWatches(daemon->pid()), 0);
}

}  // namespace
}  // namespace kwol::e2e
