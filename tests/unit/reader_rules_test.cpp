// The reader's rules over a stand-in backend: moves, drops, exclusions, the de-duplication
// of entries reported from listings, roots that go and come back, the departure still to
// be read, the mount table. Real directories, no kernel watch: each case queues the
// backend's records itself, so the rules are stepped record by record whatever backend
// brings the records in the daemon. The inotify tests (watcher_test, reader_lag_test)
// keep testing the kernel's records.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "../support/fake_backend.hpp"
#include "../support/kit.hpp"
#include "event_loop.hpp"
#include "registration.hpp"
#include "watch/watcher.hpp"

namespace kwol {
namespace {

using testkit::FakeBackend;

// A record as a case writes it: the directory whose watch brings it, by its path below the
// test's directory ("." the test's directory itself), looked up when the record is queued.
struct Rec {
  std::string dir;
  std::uint32_t mask;
  std::string name;
  std::uint32_t cookie = 0;
};

// One step of a case: the records are queued (a read per batch), the entries listed are
// reported from a listing, then the disk is changed ("mkdir d", "touch f", "mv a b", "rm p"
// for a file or an empty directory), then the reader handles whatever the backend holds.
struct Phase {
  std::vector<std::vector<Rec>> reads;
  std::vector<std::string> disk;
  std::vector<std::string> listed = {};  // reported from a listing before the records are read
  // The mount points the mount table holds now, when the step is a change of mounts.
  std::optional<std::vector<std::string>> mounts = std::nullopt;
  // The disk changed further when the reader first asks for a watch at a path: the path,
  // then the steps.
  std::vector<std::string> midway = {};
};

struct Case {
  const char* name;
  std::vector<std::string> made;      // before the watches: "d/" a directory, else a file
  std::vector<std::string> watched;   // watched before the first step; the first is the root
  std::vector<std::string> excluded;  // patterns left out
  std::vector<Phase> phases;
  // What the reader handed over: "kinds path (origin)" per event, each line of its own
  // work as text and argument, "error text"; paths begin at the test's directory, "B".
  std::vector<std::string> said;
  // What the reader asked of the backend after the first watches.
  std::vector<std::string> asked;
};

std::ostream& operator<<(std::ostream& os, const Case& c) {
  return os << c.name;
}

constexpr std::uint32_t D = kIsDir;

const Case kCases[] = {
    {"AWatchedDirectoryMovedWithinKeepsItsWatchesUnderTheNewPaths",
     {"r/sub/", "r/sub/in/"},
     {"r", "r/sub", "r/sub/in"},
     {},
     {{{{{"r", kMovedFrom | D, "sub", 7},
         {"r", kMovedTo | D, "new", 7},
         {"r/sub", kMoveSelf, ""},
         {"r/sub/in", kCreated, "f"}}},
       {"mv r/sub r/new", "touch r/new/in/f"}}},
     // The move's own records name the old path; what follows it, the new one. Nothing
     // below a directory moved within is reported again.
     {"rename B/r/sub", "创建文件 : B/r/new", "notify 创建文件 B/r/new", "添加监控 : B/r/new",
      "添加监控 : B/r/new/in", "rename B/r/sub", "create B/r/new/in/f (made)"},
     {"watch B/r/new", "watch B/r/new/in"}},
    {"ADirectoryMovedWithinBringsTheEntriesOfItsDirectoriesNotWatchedYet",
     {"r/sub/", "r/sub/fresh/", "r/sub/fresh/f"},
     {"r", "r/sub"},
     {},
     {{{{{"r", kMovedFrom | D, "sub", 7}, {"r", kMovedTo | D, "new", 7}, {"r/sub", kMoveSelf, ""}}},
       {"mv r/sub r/new"}}},
     // fresh's own creation was reported in sub; what it holds, read by no watch, was not.
     {"rename B/r/sub", "创建文件 : B/r/new", "notify 创建文件 B/r/new", "添加监控 : B/r/new",
      "添加监控 : B/r/new/fresh", "创建文件 : B/r/new/fresh/f", "notify 创建文件 B/r/new/fresh/f",
      "rename B/r/sub"},
     {"watch B/r/new", "watch B/r/new/fresh"}},
    {"ADirectoryMovedOutOfTheTreesTakesItsWatchesAndWhatTheyStillReport",
     {"r/sub/", "r/sub/in/", "out/"},
     {"r", "r/sub", "r/sub/in"},
     {},
     {{{{{"r", kMovedFrom | D, "sub", 3}, {"r/sub", kMoveSelf, ""}, {"r/sub/in", kCreated, "f"}}},
       {"mv r/sub out/sub", "touch out/sub/in/f"}}},
     {"rename B/r/sub", "rename B/r/sub"},
     {"unwatch B/r/sub", "unwatch B/r/sub/in"}},
    {"ADirectoryMovedInFromOutsideIsWatchedWithoutItsEntries",
     {"r/", "out/in/", "out/in/old"},
     {"r"},
     {},
     {{{{{"r", kMovedTo | D, "in", 5}}}, {"mv out/in r/in"}}},
     // Its arrival is a creation; what it holds is not new.
     {"创建文件 : B/r/in", "notify 创建文件 B/r/in", "添加监控 : B/r/in"},
     {"watch B/r/in"}},
    {"ADirectoryMadeAndMovedBeforeItsWatchHoldsOnlyNewEntries",
     {"r/"},
     {"r"},
     {},
     {{{{{"r", kMovedFrom | D, "tmp", 4}, {"r", kMovedTo | D, "fresh", 4}}},
       {"mkdir r/fresh", "touch r/fresh/f"}}},
     // Moved from where no watch had seen it: made, as what it holds.
     {"rename B/r/tmp", "创建文件 : B/r/fresh", "notify 创建文件 B/r/fresh", "添加监控 : B/r/fresh",
      "创建文件 : B/r/fresh/f", "notify 创建文件 B/r/fresh/f"},
     {"watch B/r/fresh"}},
    {"RecordsOfEntriesGoneAgainAreDroppedButRemovalsAndTheirWatchesEndsAreNot",
     {"r/", "r/f", "r/sub/"},
     {"r", "r/sub"},
     {},
     {{{{{"r", kCreated, "gone"},
         {"r", kDelete, "gone"},
         {"r", kModified, "f"},
         {"r", kAttributes, "f"},
         {"r/sub", kDeleteSelf, ""},
         {"r/sub", kWatchEnded, ""},
         {"r/sub", kCreated, "late"}}},
       {"rm r/sub"}}},
     // A watch that ended reports nothing more, under any path.
     {"remove B/r/gone", "write B/r/f", "chmod B/r/f", "remove B/r/sub"},
     {}},
    {"AnOverflowIsAnErrorOfTheBackendsText",
     {"r/"},
     {"r"},
     {},
     {{{{{".", kQueueOverflow, ""}}}, {}}},
     {"error the fake queue overflowed"},
     {}},
    {"ALeftOutPathIsAsOneOutsideTheTreesADirectoryPatternByTheRecordsFlag",
     {"r/", "r/.a.swp", "r/cache/", "r/sub/", "r/sub/cache"},
     {"r", "r/sub"},
     {"*.swp", "cache/"},
     {{{{{"r", kModified, ".a.swp"}, {"r", kCreated | D, "cache"}, {"r/sub", kModified, "cache"}}},
       {}}},
     // "cache/" leaves out directories only: the file of that name is reported.
     {"write B/r/sub/cache"},
     {}},
    {"AnEntryReportedFromAListingIsNotReportedAgainUnlessAnotherStandsThere",
     {"r/", "r/f", "r/g", "r/h"},
     {"r"},
     {},
     {{{{{"r", kCreated, "f"}, {"r", kCreated, "g"}, {"r", kCreated, "h"}}},
       {"touch r/g2", "mv r/g2 r/g"},
       {"B/r/f", "B/r/g"}}},
     {"create B/r/g (made)", "create B/r/h (made)"},
     {}},
    {"ADirectoryThatALaterRecordTakesAwayIsNotWatchedAtItsPath",
     {"r/", "r/a/"},
     {"r"},
     {},
     // Read while the walk is under way: the departure is still in the backend's queue.
     {{{{{"r", kCreated | D, "a"}}, {{"r", kMovedFrom | D, "a", 8}}}, {}}},
     // Its creation is said; its watch is not placed for what stands there now.
     {"创建文件 : B/r/a", "notify 创建文件 B/r/a", "rename B/r/a"},
     {"watch B/r/a", "unwatch B/r/a"}},
    {"ADirectoryWhoseParentALaterRecordTakesAwayIsNotWatchedAtItsPath",
     {"r/A/sub/", "r/A/sub/f", "r/B/sub/", "r/B/sub/g"},
     {"r", "r/A", "r/A/sub", "r/B", "r/B/sub"},
     {},
     // A swaps with B while the reader walks A at its new name T: what stands at T/sub
     // then is B's, which a later record brings there.
     {{{{{"r", kMovedFrom | D, "A", 1}, {"r", kMovedTo | D, "T", 1}, {"r/A", kMoveSelf, ""}},
        {{"r", kMovedFrom | D, "T", 2},
         {"r", kMovedTo | D, "C", 2},
         {"r/A", kMoveSelf, ""},
         {"r", kMovedFrom | D, "B", 3},
         {"r", kMovedTo | D, "T", 3},
         {"r/B", kMoveSelf, ""}}},
       {"mv r/A r/T"},
       {},
       std::nullopt,
       {"r/T/sub", "mv r/T r/C", "mv r/B r/T"}}},
     // B's sub is not taken for A's (its entries not reported as made, A's sub keeping its
     // watch): each record's directory is watched where its record puts it.
     {"rename B/r/A", "创建文件 : B/r/T", "notify 创建文件 B/r/T", "添加监控 : B/r/T",
      "rename B/r/A", "rename B/r/T", "创建文件 : B/r/C", "notify 创建文件 B/r/C",
      "添加监控 : B/r/C", "添加监控 : B/r/C/sub", "rename B/r/T", "rename B/r/B",
      "创建文件 : B/r/T", "notify 创建文件 B/r/T", "添加监控 : B/r/T", "添加监控 : B/r/T/sub",
      "rename B/r/B"},
     {"watch B/r/T", "watch B/r/T/sub", "watch B/r/C", "watch B/r/C/sub", "watch B/r/T",
      "watch B/r/T/sub"}},
    {"ADirectoryNoLaterRecordTakesAwayIsWatched",
     {"r/", "r/a/"},
     {"r"},
     {},
     {{{{{"r", kCreated | D, "a"}}, {{"r", kModified, "a"}}}, {}}},
     {"创建文件 : B/r/a", "notify 创建文件 B/r/a", "添加监控 : B/r/a", "write B/r/a"},
     {"watch B/r/a"}},
    {"ARemovedRootIsAwaitedAndWhatItHoldsWhenBackIsNew",
     {"r/"},
     {"r"},
     {},
     {{{{{"r", kDeleteSelf, ""}, {"r", kWatchEnded, ""}}}, {"rm r"}},
      {{{{".", kCreated | D, "r"}}}, {"mkdir r", "touch r/new"}}},
     {"监控失败 : B/r: the root of this tree was removed; it is watched again once a directory "
      "is there again",
      "remove B/r", "监控 : B/r", "创建文件 : B/r/new", "notify 创建文件 B/r/new"},
     // The wait ends before the root is watched again.
     {"await B", "unwatch B", "watch B/r"}},
    {"ARootRemovedAndMadeAgainBeforeItsRecordsAreReadHoldsNewEntries",
     {"r/"},
     {"r"},
     {},
     {{{{{"r", kDeleteSelf, ""}, {"r", kWatchEnded, ""}}}, {"rm r", "mkdir r", "touch r/new"}}},
     {"监控失败 : B/r: the root of this tree was removed; it is watched again once a directory "
      "is there again",
      "监控 : B/r", "创建文件 : B/r/new", "notify 创建文件 B/r/new", "remove B/r"},
     {"watch B/r"}},
    {"ARootMovedAwayIsAwaitedAndWhatItHoldsWhenBackIsNotNew",
     {"r/", "r/old"},
     {"r"},
     {},
     {{{{{"r", kMoveSelf, ""}}}, {"mv r away"}}, {{{{".", kMovedTo | D, "r"}}}, {"mv away r"}}},
     {"监控失败 : B/r: the root of this tree was moved away; it is watched again once a "
      "directory is there again",
      "rename B/r", "监控 : B/r"},
     {"unwatch B/r", "await B", "unwatch B", "watch B/r"}},
    {"AMountInATreeOrAboveARootIsSaidAndWhatStandsThereIsWatched",
     {"r/", "r/sub/"},
     {"r", "r/sub"},
     {},
     {{{}, {}, {}, std::vector<std::string>{"B/r/sub"}},
      {{}, {}, {}, std::vector<std::string>{}},
      {{}, {}, {}, std::vector<std::string>{"B"}}},
     {"file system mounted : B/r/sub; what stands there now is watched", "监控 : B/r/sub",
      "file system unmounted : B/r/sub; what stands there now is watched", "监控 : B/r/sub",
      "file system mounted : B (above the root B/r); what stands there now is watched",
      "监控 : B/r", "监控 : B/r/sub"},
     {"unwatch B/r/sub", "watch B/r/sub", "unwatch B/r/sub", "watch B/r/sub", "unwatch B/r",
      "unwatch B/r/sub", "watch B/r", "watch B/r/sub"}},
};

class ReaderRules : public testing::TestWithParam<Case> {
 protected:
  std::string at(const std::string& rel) const { return rel == "." ? base : base + "/" + rel; }
  std::string shown(const std::string& text) const {
    std::string out;
    std::size_t from = 0;
    for (std::size_t i = text.find(base); i != std::string::npos; i = text.find(base, from)) {
      out.append(text, from, i - from).append("B");
      from = i + base.size();
    }
    return out.append(text, from, std::string::npos);
  }
  void change(const std::string& step) {
    const std::size_t space = step.find(' ');
    const std::string op = step.substr(0, space), args = step.substr(space + 1);
    const std::size_t second = args.find(' ');
    if (op == "mkdir") {
      ASSERT_EQ(::mkdir(at(args).c_str(), 0755), 0) << step;
    } else if (op == "touch") {
      testkit::writeFile(at(args), "");
    } else if (op == "mv") {
      ASSERT_EQ(
          std::rename(at(args.substr(0, second)).c_str(), at(args.substr(second + 1)).c_str()), 0)
          << step;
    } else if (op == "rm") {
      ASSERT_EQ(std::remove(at(args).c_str()), 0) << step;
    } else {
      FAIL() << "no such step: " << step;
    }
  }
  std::string render(const WatcherItem& item) const {
    if (auto* error = std::get_if<Error>(&item)) return std::string("error ").append(error->text);
    if (auto* batch = std::get_if<OutputBatch>(&item)) {
      std::string lines;
      for (const OutputLine& l : batch->lines) {
        if (!lines.empty()) lines += "\n";
        // A notification's text is its label; a line's, the text before its argument.
        if (l.kind == OutputLine::Kind::Notification) lines.append("notify ");
        lines.append(l.text)
            .append(l.kind == OutputLine::Kind::Notification ? " " : "")
            .append(shown(l.arg));
      }
      return lines;
    }
    const ChangeEvent& ev = std::get<ChangeEvent>(item);
    std::string kinds;
    const std::pair<std::uint32_t, const char*> names[] = {{kCreate, "create"},
                                                           {kWrite, "write"},
                                                           {kRemove, "remove"},
                                                           {kRename, "rename"},
                                                           {kChmod, "chmod"}};
    for (const auto& [kind, name] : names)
      if (ev.kinds & kind) kinds.append(kinds.empty() ? "" : "+").append(name);
    std::string text = kinds;
    text.append(" ").append(shown(ev.path));
    if (ev.kinds & kCreate)
      text += ev.origin == Origin::Made      ? " (made)"
              : ev.origin == Origin::MovedIn ? " (moved in)"
                                             : " (moved within)";
    return text;
  }

  testkit::TempDir tmp;
  std::string base = tmp.path();
};

TEST_P(ReaderRules, HandsOverWhatTheRecordsSay) {
  const Case& c = GetParam();
  auto owned = std::make_unique<FakeBackend>();
  FakeBackend& fake = *owned;
  auto created =
      ChangeWatcher::create(std::move(owned), ReaderThread::None, readerWork(handleCreate));
  ASSERT_TRUE(created.ok()) << created.error().text;
  ChangeWatcher& w = *created.value();
  ExcludeSet patterns;
  for (const std::string& p : c.excluded) patterns.add(ExcludePattern::compile(p).value());
  ExcludeFilter filter(std::move(patterns));
  ASSERT_EQ(filter.addRoot(at(c.watched.front())), nullptr);
  if (!c.excluded.empty()) w.setExclusions(&filter);
  w.mountsChanged({});  // the mount table as the cases write it: nothing mounted
  for (const std::string& m : c.made) {
    if (m.back() == '/') {
      testkit::makeDirs(at(m.substr(0, m.size() - 1)));
    } else {
      testkit::writeFile(at(m), "");
    }
  }
  for (const std::string& d : c.watched) ASSERT_TRUE(w.addWatch(at(d))) << d;
  w.rootWatched(at(c.watched.front()));
  const std::size_t setUp = fake.calls().size();

  std::vector<std::string> said;
  for (const Phase& phase : c.phases) {
    for (const auto& read : phase.reads) {
      std::vector<FakeBackend::Record> records;
      for (const Rec& r : read)
        records.push_back(
            {r.mask & kQueueOverflow ? -1 : fake.handleOf(at(r.dir)), r.mask, r.name, r.cookie});
      fake.queue(std::move(records));
    }
    for (const std::string& l : phase.listed) w.reportedFromListing(at(l.substr(2)));
    for (const std::string& step : phase.disk) change(step);
    if (!phase.midway.empty())
      fake.beforeWatch(at(phase.midway.front()), [this, &phase] {
        for (std::size_t i = 1; i < phase.midway.size(); ++i) change(phase.midway[i]);
      });
    if (phase.mounts) {
      std::vector<std::string> now;
      for (const std::string& m : *phase.mounts) now.push_back(m == "B" ? base : at(m.substr(2)));
      w.mountsChanged(std::move(now));
    }
    while (w.handlePending()) {
    }
    while (std::optional<WatcherItem> item = w.tryReceive()) {
      const std::string text = render(*item);
      for (std::size_t from = 0;;) {
        const std::size_t end = text.find('\n', from);
        said.push_back(text.substr(from, end == std::string::npos ? end : end - from));
        if (end == std::string::npos) break;
        from = end + 1;
      }
    }
  }
  EXPECT_EQ(said, c.said);
  const std::vector<std::string> asked(fake.calls().begin() + static_cast<long>(setUp),
                                       fake.calls().end());
  std::vector<std::string> askedShown;
  for (const std::string& a : asked) askedShown.push_back(shown(a));
  EXPECT_EQ(askedShown, c.asked);
}

INSTANTIATE_TEST_SUITE_P(Table, ReaderRules, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kwol
