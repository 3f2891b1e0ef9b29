#include "watch/watcher.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

namespace kwol {
namespace {

class WatcherTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kwol-watcher.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    auto created = ChangeWatcher::create();
    ASSERT_TRUE(created.ok()) << created.error().text;
    w = std::move(created.value());
  }
  void TearDown() override {
    rmdir((dir + "/sub").c_str());
    rmdir(dir.c_str());
  }
  std::string dir;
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
  unlink((dir + "/link").c_str());
}

TEST_F(WatcherTest, SelfDeletionRecordForgetsTheWatchAndIsHandedOver) {
  ASSERT_TRUE(w->addWatch(dir));
  int wd = static_cast<int>(w->watchEntry(dir)->wd);
  auto taken = std::async(std::launch::async, [&] { return w->receive(); });
  w->handleRecord(RawRecord{wd, 0x400, ""});  // IN_DELETE_SELF
  WatcherItem item = taken.get();
  ASSERT_TRUE(std::holds_alternative<ChangeEvent>(item));
  EXPECT_EQ(std::get<ChangeEvent>(item).path, dir);
  EXPECT_EQ(std::get<ChangeEvent>(item).kinds, static_cast<std::uint32_t>(kRemove));
  EXPECT_FALSE(w->watchEntry(dir));
  EXPECT_FALSE(w->pathEntry(wd));
}

TEST_F(WatcherTest, OverflowIsDeliveredAsAnErrorAndItsRecordDropped) {
  auto taken = std::async(std::launch::async, [&] { return w->receive(); });
  // Overflow record: no descriptor, no name, no flag. Its empty path does not exist, so
  // after the error nothing else is handed over and handleRecord returns.
  w->handleRecord(RawRecord{-1, 0x4000, ""});
  WatcherItem item = taken.get();
  ASSERT_TRUE(std::holds_alternative<Error>(item));
  EXPECT_NE(std::get<Error>(item).text.find("overflow"), std::string::npos);
}

TEST_F(WatcherTest, EventsForVanishedPathsAreDroppedUnlessTheyReportARemoval) {
  ASSERT_TRUE(w->addWatch(dir));
  int wd = static_cast<int>(w->watchEntry(dir)->wd);
  w->handleRecord(RawRecord{wd, 0x100, "gone"});  // create, path gone: dropped
  w->handleRecord(RawRecord{wd, 0x8000, ""});     // IN_IGNORED: dropped
  auto taken = std::async(std::launch::async, [&] { return w->receive(); });
  w->handleRecord(RawRecord{wd, 0x200, "gone"});  // delete: kept
  WatcherItem item = taken.get();
  ASSERT_TRUE(std::holds_alternative<ChangeEvent>(item));
  EXPECT_EQ(std::get<ChangeEvent>(item).path, dir + "/gone");
}

}  // namespace
}  // namespace kwol
