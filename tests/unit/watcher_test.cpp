#include "watch/watcher.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include "../support/kit.hpp"

#include <sys/inotify.h>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <vector>

namespace kwol {
namespace {

// The kernel's watches of this process's inotify instances: the inode each one watches.
std::multiset<unsigned long> kernelWatchedInodes() {
  std::multiset<unsigned long> inodes;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(fd.path(), ec) != "anon_inode:inotify") continue;
    std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      const std::size_t at = line.find(" ino:");
      if (line.rfind("inotify wd:", 0) == 0 && at != std::string::npos)
        inodes.insert(std::stoul(line.substr(at + 5), nullptr, 16));
    }
  }
  return inodes;
}

unsigned long inodeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// No reader thread: the tests that step the reader by hand are its only caller, and no
// record the kernel queues meanwhile is read behind their back.
class WatcherTest : public testing::Test {
 protected:
  void SetUp() override {
    auto created = ChangeWatcher::create(ReaderThread::None);
    ASSERT_TRUE(created.ok()) << created.error().text;
    w = std::move(created.value());
  }
  testkit::TempDir tmp;
  std::string dir = tmp.path();
  std::unique_ptr<ChangeWatcher> w;
};

TEST_F(WatcherTest, AddWatchCleansThePathAndWidensAnExistingEntry) {
  ASSERT_TRUE(w->addWatch(dir + "//./"));
  auto first = w->watchEntry(dir);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->mask, 0xFC6u);
  EXPECT_EQ(*w->pathEntry(static_cast<int>(first->wd)), dir);

  ASSERT_TRUE(w->addWatch(dir));
  auto second = w->watchEntry(dir);
  EXPECT_EQ(second->mask, 0x20000FC6u);
  EXPECT_EQ(second->wd, first->wd);  // the kernel keeps one watch per directory

  Status missing = w->addWatch(dir + "/nosuch");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "no such file or directory");
  EXPECT_FALSE(w->watchEntry(dir + "/nosuch"));
}

TEST_F(WatcherTest, RemoveWatchDeletesBothEntriesBeforeAskingTheKernel) {
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  ASSERT_TRUE(w->addWatch(dir + "/sub"));
  int wd = static_cast<int>(w->watchEntry(dir + "/sub")->wd);
  ASSERT_TRUE(w->removeWatch(dir + "/./sub/"));
  EXPECT_FALSE(w->watchEntry(dir + "/sub"));
  EXPECT_FALSE(w->pathEntry(wd));
  EXPECT_FALSE(w->removeWatch(dir + "/sub"));  // no entry any more

  // A second path for the same directory shares its watch: the kernel's watch goes only
  // with the last path that holds it.
  ASSERT_EQ(symlink((dir + "/sub").c_str(), (dir + "/link").c_str()), 0);
  ASSERT_TRUE(w->addWatch(dir + "/sub"));
  ASSERT_TRUE(w->addWatch(dir + "/link"));
  const int shared = static_cast<int>(w->watchEntry(dir + "/sub")->wd);
  EXPECT_EQ(static_cast<int>(w->watchEntry(dir + "/link")->wd), shared);
  ASSERT_TRUE(w->removeWatch(dir + "/link"));
  EXPECT_EQ(w->pathEntry(shared), dir + "/sub");  // events now carry the path that remains
  EXPECT_TRUE(w->removeWatch(dir + "/sub"));      // the kernel still had the watch
  EXPECT_FALSE(w->pathEntry(shared));
  EXPECT_FALSE(w->removeWatch(dir + "/sub"));
}

// A directory replaced at a watched path before the records of the replacement are read
// (here no reader reads them) gets a descriptor of its own when the path is watched again.
// The old directory's kernel watch, held by no path now, goes: it would hold one of the
// user's watches for nothing, as long as the old directory lasts.
TEST_F(WatcherTest, AWatchOfANewDirectoryAtAPathDropsTheOldDirectorysKernelWatch) {
  const std::string sub = dir + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  ASSERT_TRUE(w->addWatch(sub));
  const int old = static_cast<int>(w->watchEntry(sub)->wd);
  ASSERT_EQ(kernelWatchedInodes(), std::multiset<unsigned long>{inodeOf(sub)});
  ASSERT_EQ(rename(sub.c_str(), (dir + "/was-sub").c_str()), 0);
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  ASSERT_TRUE(w->addWatch(sub));
  const int now = static_cast<int>(w->watchEntry(sub)->wd);
  EXPECT_NE(now, old);
  EXPECT_EQ(w->pathEntry(now), sub);
  EXPECT_FALSE(w->pathEntry(old));
  EXPECT_EQ(kernelWatchedInodes(), std::multiset<unsigned long>{inodeOf(sub)});
}

// The reader's records are stepped by hand: what one record hands over is queued at once,
// so a test takes it without waiting and fails at once when nothing came.
TEST_F(WatcherTest, SelfDeletionRecordForgetsTheWatchAndIsHandedOver) {
  ASSERT_TRUE(w->addWatch(dir));
  int wd = static_cast<int>(w->watchEntry(dir)->wd);
  w->handleRecord(RawRecord{wd, IN_DELETE_SELF, ""});
  std::optional<WatcherItem> item = w->tryReceive();
  ASSERT_TRUE(item) << "the self-deletion was not handed over";
  ASSERT_TRUE(std::holds_alternative<ChangeEvent>(*item));
  EXPECT_EQ(std::get<ChangeEvent>(*item).path, dir);
  EXPECT_EQ(std::get<ChangeEvent>(*item).kinds, static_cast<std::uint32_t>(kRemove));
  EXPECT_FALSE(w->watchEntry(dir));
  EXPECT_FALSE(w->pathEntry(wd));
  EXPECT_FALSE(w->tryReceive());
}

TEST_F(WatcherTest, OverflowIsDeliveredAsAnErrorAndItsRecordDropped) {
  // Overflow record: no descriptor, no name, no flag. Its empty path does not exist, so
  // after the error nothing else is handed over.
  w->handleRecord(RawRecord{-1, IN_Q_OVERFLOW, ""});
  std::optional<WatcherItem> item = w->tryReceive();
  ASSERT_TRUE(item) << "the overflow was not handed over";
  ASSERT_TRUE(std::holds_alternative<Error>(*item));
  EXPECT_NE(std::get<Error>(*item).text.find("overflow"), std::string::npos);
  EXPECT_FALSE(w->tryReceive()) << "the overflow record itself was handed over";
}

TEST_F(WatcherTest, EventsForVanishedPathsAreDroppedUnlessTheyReportARemoval) {
  ASSERT_TRUE(w->addWatch(dir));
  int wd = static_cast<int>(w->watchEntry(dir)->wd);
  w->handleRecord(RawRecord{wd, IN_CREATE, "gone"});  // path gone: dropped
  EXPECT_FALSE(w->tryReceive());
  w->handleRecord(RawRecord{wd, IN_DELETE, "gone"});  // a removal: kept
  std::optional<WatcherItem> item = w->tryReceive();
  ASSERT_TRUE(item) << "the removal was dropped";
  ASSERT_TRUE(std::holds_alternative<ChangeEvent>(*item));
  EXPECT_EQ(std::get<ChangeEvent>(*item).path, dir + "/gone");
  // The kernel's notice that it dropped the watch (an unmount does it without any other
  // record): dropped, and the tables forget the descriptor.
  w->handleRecord(RawRecord{wd, IN_IGNORED, ""});
  EXPECT_FALSE(w->tryReceive());
  EXPECT_FALSE(w->watchEntry(dir));
  EXPECT_FALSE(w->pathEntry(wd));
}

TEST_F(WatcherTest, AMovedWatchedDirectoryKeepsItsWatchesUnderTheNewPaths) {
  // The move's records are crafted ("new" stands for the moved directory's new name).
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir + "/new").c_str(), 0755), 0);
  ASSERT_TRUE(w->addWatch(dir));
  ASSERT_TRUE(w->addWatch(dir + "/sub"));
  const int parent = static_cast<int>(w->watchEntry(dir)->wd);
  const int sub = static_cast<int>(w->watchEntry(dir + "/sub")->wd);
  w->handleRecord(RawRecord{parent, IN_MOVED_FROM | IN_ISDIR, "sub", 9});
  w->handleRecord(RawRecord{parent, IN_MOVED_TO | IN_ISDIR, "new", 9});
  w->handleRecord(RawRecord{sub, IN_MOVE_SELF | IN_ISDIR, ""});
  w->handleRecord(RawRecord{sub, IN_DELETE, "f"});
  std::vector<std::string> got;
  while (auto item = w->tryReceive()) got.push_back(std::get<ChangeEvent>(*item).path);
  // The move's own records name the old path; what follows it, the new one.
  EXPECT_EQ(got,
            (std::vector<std::string>{dir + "/sub", dir + "/new", dir + "/sub", dir + "/new/f"}));
  EXPECT_EQ(w->pathEntry(sub), dir + "/new");
  EXPECT_FALSE(w->watchEntry(dir + "/sub"));
}

TEST_F(WatcherTest, ALeftOutPathIsAsOneOutsideTheTrees) {
  ExcludeSet patterns;
  patterns.add(ExcludePattern::compile("cache").value());
  patterns.add(ExcludePattern::compile("*.swp").value());
  ExcludeFilter filter(std::move(patterns));
  ASSERT_EQ(filter.addRoot(dir), nullptr);
  w->setExclusions(&filter);
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir + "/back").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir + "/cache").c_str(), 0755), 0);
  testkit::writeFile(dir + "/.a.swp", "");
  ASSERT_TRUE(w->addWatch(dir));
  ASSERT_TRUE(w->addWatch(dir + "/sub"));
  const int parent = static_cast<int>(w->watchEntry(dir)->wd);
  const int sub = static_cast<int>(w->watchEntry(dir + "/sub")->wd);
  w->handleRecord(RawRecord{parent, IN_MODIFY, ".a.swp"});
  w->handleRecord(RawRecord{parent, IN_CREATE | IN_ISDIR, "cache"});
  // Renamed to a left-out name: a move out, whose watches go with its old path's Rename.
  w->handleRecord(RawRecord{parent, IN_MOVED_FROM | IN_ISDIR, "sub", 9});
  w->handleRecord(RawRecord{parent, IN_MOVED_TO | IN_ISDIR, "cache", 9});
  // Renamed from a left-out name: a move in from outside.
  w->handleRecord(RawRecord{parent, IN_MOVED_FROM | IN_ISDIR, "cache", 10});
  w->handleRecord(RawRecord{parent, IN_MOVED_TO | IN_ISDIR, "back", 10});
  std::vector<ChangeEvent> got;
  while (auto item = w->tryReceive()) got.push_back(std::get<ChangeEvent>(*item));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, dir + "/sub");
  EXPECT_EQ(got[0].kinds, kRename);
  EXPECT_EQ(got[1].path, dir + "/back");
  EXPECT_EQ(got[1].kinds, kCreate);
  EXPECT_EQ(got[1].origin, Origin::MovedIn);
  EXPECT_EQ(w->pathEntry(sub), dir + "/sub");  // not moved to the left-out path
}

}  // namespace
}  // namespace kwol
