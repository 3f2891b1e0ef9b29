// The reader far behind the disk: the records of a workload are read only after all of it
// has happened, as when the reader is starved of processor time. The reader then sees a
// path that names another directory than the records it is reading; what it says and how
// it keeps its watches must still follow the records, never the disk of a later moment.
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "../support/kit.hpp"
#include "event_loop.hpp"
#include "recording_actions.hpp"
#include "registration.hpp"
#include "watch/watcher.hpp"

namespace kwol {
namespace {

// What the reader handed over: each reported path with its label or kind, in order.
struct Said {
  std::vector<std::string> created;  // paths reported as made
  std::vector<std::string> all;      // every reported path
};

Said takeAll(ChangeWatcher& w) {
  Said said;
  while (std::optional<WatcherItem> item = w.tryReceive()) {
    if (auto* ev = std::get_if<ChangeEvent>(&*item)) {
      said.all.push_back(ev->path);
      if (ev->kinds & kCreate) said.created.push_back(ev->path);
    } else if (auto* batch = std::get_if<OutputBatch>(&*item)) {
      for (const OutputLine& l : batch->lines) {
        said.all.push_back(l.arg);
        if (l.text == "创建文件 : ") said.created.push_back(l.arg);
      }
    }
  }
  return said;
}

void stepAll(ChangeWatcher& w) {
  while (w.handlePending()) {
  }
}

class ReaderBehindTheDisk : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    auto created = ChangeWatcher::create(ReaderThread::None, readerWork(handleCreate));
    ASSERT_TRUE(created.ok()) << created.error().text;
    w = std::move(created.value());
  }
  void mkdirs(std::initializer_list<const char*> dirs) {
    for (const char* d : dirs) ASSERT_EQ(::mkdir((dir + "/" + d).c_str(), 0755), 0) << d;
  }
  void files(std::initializer_list<const char*> names) {
    for (const char* f : names) testkit::writeFile(dir + "/" + f, "x");
  }
  void watch(std::initializer_list<const char*> dirs) {
    ASSERT_TRUE(w->addWatch(dir));
    w->rootWatched(dir);
    for (const char* d : dirs) ASSERT_TRUE(w->addWatch(dir + "/" + d)) << d;
  }
  void move(const std::string& from, const std::string& to) {
    ASSERT_EQ(std::rename((dir + "/" + from).c_str(), (dir + "/" + to).c_str()), 0)
        << from << " -> " << to;
  }
  // A file made now in each directory is reported under that directory's path: the watch
  // of every directory is in place and carries the path the directory has.
  void expectEveryDirectoryReportsUnderItsPath() {
    std::vector<std::string> dirs{dir};
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
      if (e.is_directory()) dirs.push_back(e.path().string());
    std::vector<std::string> expected;
    for (const std::string& d : dirs) {
      const std::string f = d + "/probe";
      testkit::writeFile(f, "");
      expected.push_back(f);
    }
    stepAll(*w);
    const Said said = takeAll(*w);
    std::set<std::string> made(said.created.begin(), said.created.end());
    for (const std::string& f : expected) EXPECT_TRUE(made.count(f)) << f << " was not reported";
    for (const std::string& p : said.created)
      EXPECT_NE(p.find("/probe"), std::string::npos) << "reported as made: " << p;
  }
  testkit::TempDir tmp;
  std::string dir = tmp.path();
  std::unique_ptr<ChangeWatcher> w;
};

// mv A T; mv B A; mv T B, round after round, with two filled directories: nothing that
// existed is reported as made, no report lacks its path, and both stay watched.
TEST_P(ReaderBehindTheDisk, FilledDirectoriesSwappedStayTrue) {
  mkdirs({"A", "A/sub", "B", "B/sub"});
  files({"A/f1", "A/f2", "A/sub/g1", "B/f1", "B/f2", "B/sub/g1"});
  watch({"A", "A/sub", "B", "B/sub"});
  for (int round = 0; round < GetParam(); ++round) {
    move("A", "T");
    move("B", "A");
    move("T", "B");
  }
  stepAll(*w);
  const Said said = takeAll(*w);
  const std::set<std::string> tops{dir + "/A", dir + "/B", dir + "/T"};
  for (const std::string& p : said.created)
    EXPECT_TRUE(tops.count(p)) << "an entry that existed was reported as made: " << p;
  for (const std::string& p : said.all) EXPECT_FALSE(p.empty()) << "a report without its path";
  expectEveryDirectoryReportsUnderItsPath();
}

// A rotation (rm -rf r3; mv r2 r3; mv r1 r2; mv r0 r1; mkdir r0) behind the disk: only the
// new r0 is made.
TEST_P(ReaderBehindTheDisk, RotationsStayTrue) {
  mkdirs({"r0", "r1", "r2", "r0/s", "r1/s", "r2/s"});
  files({"r0/f", "r1/f", "r2/f"});
  watch({"r0", "r1", "r2", "r0/s", "r1/s", "r2/s"});
  for (int round = 0; round < GetParam(); ++round) {
    (void)!std::system(("rm -rf '" + dir + "/r3'").c_str());
    move("r2", "r3");
    move("r1", "r2");
    move("r0", "r1");
    mkdirs({"r0"});
  }
  stepAll(*w);
  const Said said = takeAll(*w);
  const std::set<std::string> tops{dir + "/r0", dir + "/r1", dir + "/r2", dir + "/r3"};
  for (const std::string& p : said.created)
    EXPECT_TRUE(tops.count(p)) << "an entry that existed was reported as made: " << p;
  for (const std::string& p : said.all) EXPECT_FALSE(p.empty()) << "a report without its path";
  expectEveryDirectoryReportsUnderItsPath();
}

// A directory moved out of the trees, its entries changed there before the reader has read
// its move: the records its watch gave meanwhile belong to no watched path, and none is
// reported (least of all under a path made of the bare name).
TEST(ReaderBehind, RecordsOfADirectoryThatLeftTheTreesAreNotReported) {
  testkit::TempDir tmp, outside;
  const std::string dir = tmp.path();
  auto created = ChangeWatcher::create(ReaderThread::None, readerWork(handleCreate));
  ASSERT_TRUE(created.ok()) << created.error().text;
  ChangeWatcher& w = *created.value();
  ASSERT_EQ(::mkdir((dir + "/A").c_str(), 0755), 0);
  testkit::writeFile(dir + "/A/f", "x");
  ASSERT_TRUE(w.addWatch(dir));
  ASSERT_TRUE(w.addWatch(dir + "/A"));
  const std::string away = outside.path() + "/A";
  ASSERT_EQ(std::rename((dir + "/A").c_str(), away.c_str()), 0);
  ASSERT_EQ(std::rename((away + "/f").c_str(), (away + "/g").c_str()), 0);
  ASSERT_EQ(::unlink((away + "/g").c_str()), 0);
  stepAll(w);
  const Said said = takeAll(w);
  // The move out, from its parent's watch and from its own.
  EXPECT_EQ(said.all, (std::vector<std::string>{dir + "/A", dir + "/A"}));
}

// A root that went comes back whatever stood at its path meanwhile, and is registered with
// its lines once a directory of its own is there: steps are shell commands run in the
// root's parent, each read by the reader before the next.
struct RootCycle {
  const char* name;
  std::vector<const char*> steps;
};
void PrintTo(const RootCycle& cycle, std::ostream* os) {
  *os << cycle.name;
}
class RootReturns : public testing::TestWithParam<RootCycle> {};

TEST_P(RootReturns, AfterWhateverStoodThere) {
  testkit::TempDir tmp, other;
  const std::string parent = tmp.path();
  const std::string root = parent + "/R";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  auto created = ChangeWatcher::create(ReaderThread::None, readerWork(handleCreate));
  ASSERT_TRUE(created.ok()) << created.error().text;
  ChangeWatcher& w = *created.value();
  ASSERT_TRUE(w.addWatch(root));
  w.rootWatched(root);
  const std::string env = "cd '" + parent + "' && OTHER='" + other.path() + "' && ";
  for (const char* step : GetParam().steps) {
    ASSERT_EQ(std::system((env + step).c_str()), 0) << step;
    stepAll(w);
  }
  std::vector<std::string> watchedLines;
  while (std::optional<WatcherItem> item = w.tryReceive())
    if (auto* batch = std::get_if<OutputBatch>(&*item))
      for (const OutputLine& l : batch->lines)
        if (l.text == "监控 : ") watchedLines.push_back(l.arg);
  EXPECT_EQ(watchedLines, (std::vector<std::string>{root, root + "/s1", root + "/s1/s2"}));
  for (const std::string& d : {root, root + "/s1", root + "/s1/s2"})
    EXPECT_TRUE(w.watchEntry(d)) << d << " is not watched";
}

INSTANTIATE_TEST_SUITE_P(
    Cycles, RootReturns,
    testing::Values(RootCycle{"ThroughALink",
                              {"rm -rf R && ln -s \"$OTHER\" R", "rm R && mkdir -p R/s1/s2"}},
                    RootCycle{"ThroughAFile", {"rm -rf R && touch R", "rm R && mkdir -p R/s1/s2"}},
                    RootCycle{"ThroughALinkThenAFile",
                              {"rm -rf R && ln -s \"$OTHER\" R", "rm R && touch R",
                               "rm R && ln -s . R", "rm R && mkdir -p R/s1/s2"}},
                    RootCycle{"ThroughALinkAtOnce",
                              {"rm -rf R && ln -s \"$OTHER\" R && rm R && mkdir -p R/s1/s2"}}),
    [](const testing::TestParamInfo<RootCycle>& info) { return info.param.name; });

// A file made, then replaced by a directory with a file in it, before the reader reads the
// file's creation: the reader settles that Create (its record names no directory), and the
// directory's own record brings the watch work. The loop's step then writes the file's lines
// only, so that what the directory holds is reported once.
TEST(ReaderBehind, ACreateTheReaderSettledIsNotWalkedByTheLoop) {
  testkit::TempDir tmp;
  const std::string dir = tmp.path();
  auto created = ChangeWatcher::create(ReaderThread::None, readerWork(handleCreate));
  ASSERT_TRUE(created.ok()) << created.error().text;
  ChangeWatcher& w = *created.value();
  ASSERT_TRUE(w.addWatch(dir));
  const std::string f = dir + "/f";
  testkit::writeFile(f, "x");
  ASSERT_EQ(::unlink(f.c_str()), 0);
  ASSERT_EQ(::mkdir(f.c_str(), 0755), 0);
  testkit::writeFile(f + "/x", "x");
  stepAll(w);
  RecordingActions loop;
  while (std::optional<WatcherItem> item = w.tryReceive()) EXPECT_TRUE(handleItem(loop, *item));
  EXPECT_EQ(std::count(loop.done.begin(), loop.done.end(), "ALRT 创建文件 : |" + f + "/x"), 1)
      << testing::PrintToString(loop.done);
  EXPECT_EQ(std::count(loop.done.begin(), loop.done.end(), "ALRT 创建文件 : |" + f), 2)
      << "the file's Create and the directory's";
}

// Reading the kernel comes first: while the records of one read are handled, what the
// kernel queued meanwhile is taken into memory, so that its small queue does not overflow
// behind a busy reader; the records are still handled in the kernel's order.
TEST(ReaderBehind, TheKernelsQueueIsTakenIntoMemoryWhileARecordsWorkIsDone) {
  testkit::TempDir tmp;
  const std::string dir = tmp.path();
  auto created = ChangeWatcher::create(ReaderThread::None);
  ASSERT_TRUE(created.ok()) << created.error().text;
  ChangeWatcher& w = *created.value();
  ASSERT_TRUE(w.addWatch(dir));
  constexpr int kFiles = 6000;  // some 200 KiB of records: several reads' worth
  std::vector<std::string> made;
  for (int i = 0; i < kFiles; ++i) {
    made.push_back(dir + "/f" + std::to_string(i));
    testkit::writeFile(made.back(), "");
  }
  ASSERT_GT(w.kernelQueuedBytes(), 65536u);
  ASSERT_TRUE(w.handlePending());  // one read's records
  EXPECT_EQ(w.kernelQueuedBytes(), 0u) << "the kernel's queue was left to fill";
  stepAll(w);
  std::vector<std::string> reported;
  while (std::optional<WatcherItem> item = w.tryReceive())
    if (auto* ev = std::get_if<ChangeEvent>(&*item); ev && (ev->kinds & kCreate))
      reported.push_back(ev->path);
  EXPECT_EQ(reported, made) << "not every creation, or not in the kernel's order";
}

INSTANTIATE_TEST_SUITE_P(Rounds, ReaderBehindTheDisk, testing::Values(1, 2, 5, 20));

}  // namespace
}  // namespace kwol
