// The catch-up's settings and its report of late changes.
#include "catch_up.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "recording_actions.hpp"

namespace kwol {
namespace {

// Checks how the catch-up's setting strings become options and how late changes become reports.
// The first test runs catchUpOptions over a table of strings and counts its warnings. The others
// hand reportLate a list of changes and a RecordingActions, then compare the recorded lines whole
// and in order. The budget and the counts go in as variables that the call updates, so each test
// starts with its own.
TEST(CatchUpOptions, ValuesInRangeAreTakenOthersLeaveTheDefaultWithAWarning) {
  struct Row {
    const char* file;
    const char* interval;
    const char* late;
    const char* wantFile;
    long long wantInterval;
    std::size_t wantLate;
    std::size_t warnings;
  };
  // The interval may be 10 to 86400 and the late count 0 to 100000. Rows two and three sit on
  // those bounds; row five is one past them, with 9 and 100001, and so gets two warnings and both
  // defaults. Doubled and trailing slashes are dropped from the file's path.
  const Row rows[] = {
      {"", "", "", "", 600, 20, 0},  // unset: no listing, the defaults
      {"/var/lib/x/listing", "10", "0", "/var/lib/x/listing", 10, 0, 0},
      {"/var/lib/x//listing/", "86400", "100000", "/var/lib/x/listing", 86400, 100000, 0},
      {"state/listing", "", "", "", 600, 20, 1},  // relative: no listing
      {"/l", "9", "100001", "/l", 600, 20, 2},
      {"/l", "60s", "-1", "/l", 600, 20, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.file) + " " + r.interval + " " + r.late);
    std::vector<std::string> warnings;
    CatchUpOptions o = catchUpOptions(r.file, r.interval, r.late, warnings);
    EXPECT_EQ(o.file, r.wantFile);
    EXPECT_EQ(o.interval.count(), r.wantInterval);
    EXPECT_EQ(o.lateNotifications, r.wantLate);
    EXPECT_EQ(warnings.size(), r.warnings);
  }
  std::vector<std::string> warnings;
  (void)catchUpOptions("/l", "5", "", warnings);
  // Ends the test on a wrong count, since the next line would index an empty vector.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "listing_interval = 5: not a whole number from 10 to 86400; 600 is used");
}

TEST(ReportLate, EachKindHasItsLateTextAndTheFirstOnesAreNotifiedWithTheirTime) {
  RecordingActions act;
  const std::vector<LateChange> changes = {
      {LateKind::Made, "a/new", "", EntryType::File},
      {LateKind::Written, "w", "", EntryType::File},
      {LateKind::Removed, "gone", "", EntryType::Directory},
      {LateKind::Renamed, "b/to", "a/from", EntryType::File},
      {LateKind::Modes, "", "", EntryType::Directory},  // the root itself
  };
  // Two notifications for five changes: a/new and w use them up, so the last three give only their
  // ALRT line. The counts still take in all five.
  std::size_t budget = 2;
  LateCounts counts;
  reportLate(act, "/srv/t", changes, "2027-01-04 16:55:02", budget, counts);
  const std::vector<std::string> want = {
      "ALRT 创建文件(补报) : |/srv/t/a/new",
      "notify 创建文件(补报)|/srv/t/a/new (since 2027-01-04 16:55:02)",
      "ALRT 写入文件(补报) : |/srv/t/w",
      "notify 写入文件(补报)|/srv/t/w (since 2027-01-04 16:55:02)",
      "ALRT 删除文件(补报) : |/srv/t/gone",
      "ALRT 重命名文件(补报) : |/srv/t/a/from -> /srv/t/b/to",
      "ALRT 修改权限(补报) : |/srv/t",
  };
  EXPECT_EQ(act.done, want);
  EXPECT_EQ(budget, 0u);
  EXPECT_EQ(lateCountsText(counts),
            "1 made, 1 removed, 1 written, 1 changed in mode or owner, 1 renamed");
}

TEST(ReportLate, OnlyTheSameKindReportedLiveAtThePathIsLeftOut) {
  // Reported live: the file's creation, the directory's removal, a rename's departure.
  const std::set<std::string> live = {"0/srv/t/f", "2/srv/t/d", "4/srv/t/r1"};
  // The key is the action's number followed directly by the full path, so both must match for a
  // change to be left out. The rename is found under its old path, r1, not under r2.
  SeenLive seen = [&](Action a, const std::string& path) {
    return live.count(std::to_string(static_cast<int>(a)) + path) > 0;
  };
  RecordingActions act;
  const std::vector<LateChange> changes = {
      {LateKind::Made, "f", "", EntryType::File},          // live: left out
      {LateKind::Modes, "f", "", EntryType::File},         // another kind: lost, reported
      {LateKind::Removed, "d", "", EntryType::Directory},  // live: left out
      {LateKind::Made, "d2", "", EntryType::Directory},
      {LateKind::Renamed, "r2", "r1", EntryType::File},  // its departure was live: left out
  };
  std::size_t budget = 0;
  LateCounts counts;
  reportLate(act, "/srv/t", changes, "x", budget, counts, seen);
  const std::vector<std::string> want = {
      "ALRT 修改权限(补报) : |/srv/t/f",
      "ALRT 创建文件(补报) : |/srv/t/d2",
  };
  EXPECT_EQ(act.done, want);
  // The three changes left out are not counted either.
  EXPECT_EQ(counts.total(), 2u);
}

TEST(ReportLate, BelowTheRootSlashPathsBeginWithTwoSlashesAsLiveOnes) {
  RecordingActions act;
  std::size_t budget = 0;
  LateCounts counts;
  // The root "/", a joining slash and "etc/x" make "//etc/x". With a budget of 0 there is no
  // notify line beside the ALRT one.
  reportLate(act, "/", {{LateKind::Made, "etc/x", "", EntryType::File}}, "x", budget, counts);
  EXPECT_EQ(act.done, std::vector<std::string>{"ALRT 创建文件(补报) : |//etc/x"});
}

}  // namespace
}  // namespace kwol
