// The catch-up: what changes while the daemon is stopped, killed or deaf after an overflow
// is reported once it watches again, as late changes, and nothing else is.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "harness.hpp"

namespace kwol::e2e {
namespace {

// Runs the daemon, ends it, changes the trees while nothing watches and starts it again on the
// same listing file, then compares the late lines it prints with the changes made. SetUp gives the
// listing its place, withListing puts that path into the settings, and a test calls
// startAndCatchUp, stopCleanly and startAndCatchUp in that order, since the first run has to leave
// a listing for the second to compare with. The kill, overflow and full-disk tests leave this
// order to reach the cases where a listing is old, records are lost or the listing cannot be
// saved.
class CatchUp : public WatchedTree {
 protected:
  // The base comes first because it provides the paths used here. A skip in it only returns from
  // its own SetUp, so it is asked for again. The state directory lies beside the tree, not in it,
  // so saving the listing is no change in the watched tree.
  void SetUp() override {
    WatchedTree::SetUp();
    if (IsSkipped()) return;
    listing = t.path() + "/state/listing";
    makeDirs(t.path() + "/state");
  }

  // Appends to the settings instead of replacing them and ends its line with a newline, so callers
  // can add further lines after it.
  Settings withListing(Settings s = {}) const {
    s.more += "listing_file = " + listing + "\n";
    return s;
  }

  // Starts the daemon and waits for its catch-up's summary.
  void startAndCatchUp(Settings s) {
    // A fatal assertion leaves only this helper, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_NO_FATAL_FAILURE(start(s));
    // The summary is awaited on a first start too, where it comes without a listing to compare.
    ASSERT_TRUE(daemon->waitOut("catch-up : ")) << daemon->out() << daemon->err();
  }

  // Ends the daemon as systemctl stop does, and waits for it.
  void stopCleanly() {
    // SIGTERM, unlike SIGKILL, lets the daemon save its listing before it ends; the next start
    // depends on that. Any status but -1 passes.
    ASSERT_EQ(kill(daemon->pid(), SIGTERM), 0);
    ASSERT_NE(daemon->waitStatus(std::chrono::seconds(60)), -1) << daemon->out();
  }

  // The late change lines of the daemon's output, as "text path".
  std::vector<std::string> lateLines() const {
    std::vector<std::string> late;
    for (const std::string& l : linesWith(daemon->out(), "(补报) :  ")) {
      // Skips the bracketed fields before the text. In "[ALRT] [a.cpp:12] text" the search starts
      // at 7, past the level's own bracket, finds the closing one at 16, and the text begins at
      // 18.
      const std::size_t at = l.find("] ", l.find("[ALRT]") + 7);
      late.push_back(l.substr(at + 2));
    }
    // The order in which late changes are printed is not tested; the expected lines are sorted
    // likewise.
    std::sort(late.begin(), late.end());
    return late;
  }

  // Gives an empty string when no summary was printed, so that a test fails on its search instead
  // of reading the back of an empty vector.
  std::string summary() const {
    std::vector<std::string> s = linesWith(daemon->out(), "catch-up : ");
    return s.empty() ? "" : s.back();
  }

  std::string listing;
};

// One kind of change. The paths in its commands and lines are written with the placeholders T/ and
// OUT/, which expand replaces once the test's directories are known.
struct WhileStopped {
  const char* name;
  const char* before;  // shell commands in the tree before the first start
  const char* change;  // while the daemon is stopped; OUT is the directory outside the trees
  std::vector<std::string> late;  // "text :  path" below the tree T, sorted
  const char* counts;             // the summary's counts
};

// A removed or moved-in tree is expected entry by entry: d, d/e and d/e/f make 3 removed. A
// renamed directory is one line for the whole, and a write inside it is reported under the new
// name.
const WhileStopped kWhileStopped[] = {
    {"FileMade",
     "",
     "echo a > new.txt",
     {"创建文件(补报) :  T/new.txt"},
     "1 made, 0 removed, 0 written, 0 changed in mode or owner, 0 renamed"},
    {"FileWritten",
     "echo a > f",
     "echo bb >> f",
     {"写入文件(补报) :  T/f"},
     "0 made, 0 removed, 1 written, 0 changed in mode or owner, 0 renamed"},
    {"FileRemoved",
     "echo a > f",
     "rm f",
     {"删除文件(补报) :  T/f"},
     "0 made, 1 removed, 0 written, 0 changed in mode or owner, 0 renamed"},
    {"RenamedWithin",
     "echo a > f",
     "mv f g",
     {"重命名文件(补报) :  T/f -> T/g"},
     "0 made, 0 removed, 0 written, 0 changed in mode or owner, 1 renamed"},
    {"RenamedBetween",
     "mkdir d1 d2 && echo a > d1/f",
     "mv d1/f d2/f",
     {"重命名文件(补报) :  T/d1/f -> T/d2/f"},
     "0 made, 0 removed, 0 written, 0 changed in mode or owner, 1 renamed"},
    {"ModeChanged",
     "echo a > f && chmod 644 f",
     "chmod 600 f",
     {"修改权限(补报) :  T/f"},
     "0 made, 0 removed, 0 written, 1 changed in mode or owner, 0 renamed"},
    {"TreeRemoved",
     "mkdir -p d/e && echo a > d/e/f",
     "rm -rf d",
     {"删除文件(补报) :  T/d", "删除文件(补报) :  T/d/e", "删除文件(补报) :  T/d/e/f"},
     "0 made, 3 removed, 0 written, 0 changed in mode or owner, 0 renamed"},
    {"TreeMovedIn",
     "mkdir -p OUT/m/x && echo a > OUT/m/x/f",
     "mv OUT/m T/m",
     {"创建文件(补报) :  T/m", "创建文件(补报) :  T/m/x", "创建文件(补报) :  T/m/x/f"},
     "3 made, 0 removed, 0 written, 0 changed in mode or owner, 0 renamed"},
    {"DirectoryRenamedWithAChangeInside",
     "mkdir -p d/e && echo a > d/e/f",
     "mv d r && echo more >> r/e/f",
     {"写入文件(补报) :  T/r/e/f", "重命名文件(补报) :  T/d -> T/r"},
     "0 made, 0 removed, 1 written, 0 changed in mode or owner, 1 renamed"},
    {"LeftOutPathChanged",
     "echo a > a.swp",
     "echo b >> a.swp && echo c > b.swp",
     {},
     "nothing changed"},
    {"NothingChanged", "mkdir -p d && echo a > d/f", "true", {}, "nothing changed"},
};

class ChangesWhileStopped : public CatchUp, public testing::WithParamInterface<WhileStopped> {};

// Turns "mv OUT/m T/m" into "mv /x/outside/m /x/tree/m" when the directories are /x/outside and
// /x/tree.
std::string expand(std::string text, const std::string& tree, const std::string& outside) {
  for (std::size_t at; (at = text.find("OUT/")) != std::string::npos;) text.replace(at, 3, outside);
  for (std::size_t at = 0; (at = text.find("T/", at)) != std::string::npos;) {
    // T/ stands for the tree only at the start of the text or after a space; elsewhere it is the
    // end of some other name and is stepped over.
    if (at > 0 && text[at - 1] != ' ') {
      at += 2;
      continue;
    }
    text.replace(at, 1, tree);
    // Goes on behind the inserted path, so that its own text is not searched.
    at += tree.size();
  }
  return text;
}

TEST_P(ChangesWhileStopped, AreReportedLateOnceAndNothingElse) {
  const WhileStopped& row = GetParam();
  Settings s = withListing();
  s.excludes = {"*.swp"};
  // Run before the first start, so what it makes belongs to the first listing and causes no live
  // line.
  if (*row.before) sh(tree, expand(std::string(row.before), tree, outside));
  ASSERT_NO_FATAL_FAILURE(startAndCatchUp(s));
  // Shows that the first run had nothing to compare with.
  EXPECT_NE(daemon->out().find("none yet"), std::string::npos) << daemon->out();
  ASSERT_NO_FATAL_FAILURE(stopCleanly());
  ASSERT_TRUE(exists(listing));

  sh(tree, expand(std::string(row.change), tree, outside));
  ASSERT_NO_FATAL_FAILURE(startAndCatchUp(s));
  std::vector<std::string> want;
  for (const std::string& l : row.late) want.push_back(expand(l, tree, outside));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lateLines(), want) << daemon->out();
  EXPECT_NE(summary().find(row.counts), std::string::npos) << summary();
  // Late lines carry the same level as live ones, so an equal total leaves no room for a live one.
  EXPECT_EQ(count(daemon->out(), "[ALRT]"), want.size()) << "no live line: " << daemon->out();
  // A late change is notified as one, with the time of the listing it dates from.
  ASSERT_TRUE(waitNotified(want.size()));
  for (const std::string& n : notified()) EXPECT_NE(n.find("(补报) "), std::string::npos) << n;
  EXPECT_EQ(notified().size(), want.size());
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Kinds, ChangesWhileStopped, testing::ValuesIn(kWhileStopped),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CatchUp, AnOwnerChangedWhileStoppedIsReported) {
  if (geteuid() != 0 || !realRoot()) GTEST_SKIP() << "chown needs root";
  writeFile(tree + "/f", "a");
  ASSERT_NO_FATAL_FAILURE(startAndCatchUp(withListing()));
  ASSERT_NO_FATAL_FAILURE(stopCleanly());
  // Contents and name stay as they were; the expected text is the one a changed mode gets.
  ASSERT_EQ(chown((tree + "/f").c_str(), 4242, 4242), 0);
  ASSERT_NO_FATAL_FAILURE(startAndCatchUp(withListing()));
  EXPECT_EQ(lateLines(), std::vector<std::string>{"修改权限(补报) :  " + tree + "/f"});
}

TEST_F(CatchUp, ARootThatIsALinkWrittenWithItsSlashIsFollowedAsRegistrationFollowsIt) {
  const std::string link = t.path() + "/link";
  ASSERT_EQ(symlink(tree.c_str(), link.c_str()), 0);
  Settings s = withListing();
  const std::string last = t.path() + "/last";  // the harness waits for the last tree's line
  makeDirs(last);
  // The root is given with its slash, yet the late line must name the file through the link, with
  // a single slash and not by the link's target.
  s.dirs = {link + "/", last};
  writeFile(tree + "/f", "a");
  ASSERT_NO_FATAL_FAILURE(start(s));
  ASSERT_TRUE(daemon->waitOut("catch-up : ")) << daemon->out();
  ASSERT_NO_FATAL_FAILURE(stopCleanly());
  // The new text has another length, so the change does not hang on timestamps alone.
  writeFile(tree + "/f", "longer");
  ASSERT_NO_FATAL_FAILURE(start(s));
  ASSERT_TRUE(daemon->waitOut("catch-up : ")) << daemon->out();
  EXPECT_EQ(lateLines(), std::vector<std::string>{"写入文件(补报) :  " + link + "/f"})
      << daemon->out();
}

TEST_F(CatchUp, AfterAKillTheChangesSinceTheLastIntervalsListingAreReportedAndNoneBefore) {
  Settings s = withListing();
  s.more += "listing_interval = 10\n";
  ASSERT_NO_FATAL_FAILURE(startAndCatchUp(s));
  struct stat first {};
  ASSERT_EQ(stat(listing.c_str(), &first), 0);
  writeFile(tree + "/before", "a");  // reported live, then in the interval's listing
  ASSERT_TRUE(reported("创建文件", tree + "/before"));
  // A new modification time is the sign of a new listing. Nanoseconds are compared too, because
  // two listings may be written within one second.
  ASSERT_TRUE(eventually(
      [&] {
        struct stat now {};
        return stat(listing.c_str(), &now) == 0 && (now.st_mtim.tv_sec != first.st_mtim.tv_sec ||
                                                    now.st_mtim.tv_nsec != first.st_mtim.tv_nsec);
      },
      std::chrono::seconds(60)))
      << "no listing written at the interval";
  daemon->stop();  // SIGKILL: no listing at the end
  writeFile(tree + "/after", "b");
  ASSERT_NO_FATAL_FAILURE(startAndCatchUp(s));
  EXPECT_EQ(lateLines(), std::vector<std::string>{"创建文件(补报) :  " + tree + "/after"})
      << daemon->out();
}

TEST_F(CatchUp, ABadListingIsSaidAndNothingIsReported) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> spoil;
  };
  const Case cases[] = {
      {"a damaged byte",
       [](const std::string& f) {
         std::string bytes = readFile(f);
         // XOR with a nonzero value is sure to change the byte while the length stays the same, so
         // the size cannot give the damage away.
         bytes[bytes.size() / 2] ^= 0x5a;
         writeFile(f, bytes);
       }},
      {"cut", [](const std::string& f) { ASSERT_EQ(truncate(f.c_str(), 20), 0); }},
      {"another format", [](const std::string& f) { writeFile(f, "not a listing at all\n"); }},
  };
  writeFile(tree + "/f", "a");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(startAndCatchUp(withListing()));
    ASSERT_NO_FATAL_FAILURE(stopCleanly());
    c.spoil(listing);
    writeFile(tree + "/g", "b");  // made while stopped, but the listing cannot show it
    ASSERT_NO_FATAL_FAILURE(startAndCatchUp(withListing()));
    EXPECT_EQ(linesWith(daemon->out(), "[WARN]").size(), 1u) << daemon->out();
    EXPECT_NE(daemon->out().find("nothing is compared"), std::string::npos) << daemon->out();
    EXPECT_EQ(lateLines(), std::vector<std::string>{}) << daemon->out();
    ASSERT_NO_FATAL_FAILURE(stopCleanly());
    // Done after the stop, which saves a listing again: the next case must begin with f alone in
    // the tree and no listing.
    unlink((tree + "/g").c_str());
    unlink(listing.c_str());
  }
}

TEST_F(CatchUp, AListingOfOtherTreesOrExclusionsReportsNothingOfWhatItDoesNotCover) {
  const std::string other = t.path() + "/other";
  makeDirs(other);
  writeFile(other + "/x", "a");
  writeFile(tree + "/a.log", "a");
  // The first listing knows neither other/x, whose tree is not watched, nor a.log, which is
  // excluded, although both exist already.
  Settings first = withListing();
  first.dirs = {tree};
  first.excludes = {"*.log"};
  ASSERT_NO_FATAL_FAILURE(startAndCatchUp(first));
  ASSERT_NO_FATAL_FAILURE(stopCleanly());
  // A new tree, and a part newly kept: neither is reported entry by entry.
  Settings second = withListing();
  second.dirs = {tree, other};
  ASSERT_NO_FATAL_FAILURE(startAndCatchUp(second));
  EXPECT_EQ(lateLines(), std::vector<std::string>{}) << daemon->out();
  EXPECT_NE(daemon->out().find("written for other trees; not compared, as new: " + other),
            std::string::npos)
      << daemon->out();
  EXPECT_NE(daemon->out().find("written with other exclusions"), std::string::npos)
      << daemon->out();
  ASSERT_NO_FATAL_FAILURE(stopCleanly());
  // The fresh listing covers both: a change in the new tree is now caught up.
  writeFile(other + "/y", "b");
  ASSERT_NO_FATAL_FAILURE(startAndCatchUp(second));
  EXPECT_EQ(lateLines(), std::vector<std::string>{"创建文件(补报) :  " + other + "/y"})
      << daemon->out();
}

TEST_F(CatchUp, NotificationsAreBoundedAndSummedUp) {
  Settings s = withListing();
  s.more += "late_notifications = 3\n";
  ASSERT_NO_FATAL_FAILURE(startAndCatchUp(s));
  ASSERT_NO_FATAL_FAILURE(stopCleanly());
  for (int i = 0; i < 10; ++i) writeFile(tree + "/n" + std::to_string(i), "x");
  ASSERT_NO_FATAL_FAILURE(startAndCatchUp(s));
  EXPECT_EQ(lateLines().size(), 10u) << daemon->out();  // every one is in the log
  // Ten late files with a limit of 3 give 3 single notifications and one sum that accounts for the
  // other 7.
  ASSERT_TRUE(waitNotified(4));
  std::size_t single = 0, sums = 0;
  for (const std::string& n : notified()) {
    if (n.starts_with("创建文件(补报) ")) ++single;
    if (n.starts_with("补报汇总 ")) {
      ++sums;
      EXPECT_NE(n.find("10 made"), std::string::npos) << n;
      EXPECT_NE(n.find("7 not notified one by one"), std::string::npos) << n;
    }
  }
  EXPECT_EQ(single, 3u);
  EXPECT_EQ(sums, 1u);
}

TEST_F(CatchUp, AfterAnOverflowTheLostChangesAreReportedAndTheLoopGoesOn) {
  ASSERT_EQ(unlink(kNotifier.c_str()), 0);  // keeps each notification cheap
  ASSERT_NO_FATAL_FAILURE(startAndCatchUp(withListing()));
  const long queued = std::stol(readFile("/proc/sys/fs/inotify/max_queued_events"));
  ASSERT_GT(queued, 0);
  ASSERT_LT(queued, 1 << 20) << "queue too large to overflow in a test";
  // Stopped, the daemon reads nothing: the kernel's queue fills and overflows.
  ASSERT_EQ(kill(daemon->pid(), SIGSTOP), 0);
  // The signal does not stop all threads at once, and one still reading would go on emptying the
  // queue.
  ASSERT_TRUE(eventually([&] { return allThreadsStopped(daemon->pid()); }));
  // Each file made queues at least one record, so with a limit of 16384 the 16484 files are sure
  // to overflow it.
  const long made = queued + 100;
  for (long i = 0; i < made; ++i) {
    int fd = open((tree + "/q" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    close(fd);
  }
  makeDirs(tree + "/late/inner");  // after the overflow: no record, no watch
  ASSERT_EQ(kill(daemon->pid(), SIGCONT), 0);
  ASSERT_TRUE(daemon->waitOut("(after the kernel's queue overflowed)", std::chrono::seconds(120)))
      << daemon->err();
  EXPECT_EQ(linesWith(daemon->out(), "[EROR] [event_loop.cpp:").size(), 1u);
  // Every file reported once: live before the overflow, late after it.
  std::map<std::string, int> creations;  // path: its live and late creation lines
  // The two labels cannot match the same line, since the live one has a space where the late one
  // has its parenthesis.
  for (const std::string label : {"创建文件 :  ", "创建文件(补报) :  "})
    for (const std::string& l : linesWith(daemon->out(), label))
      ++creations[l.substr(l.find(label) + label.size())];
  for (long i = 0; i < made; ++i) {
    const std::string p = tree + "/q" + std::to_string(i);
    // A count of 0 would be a lost file, 2 one reported both live and late; a path missing from
    // the map reads as 0.
    ASSERT_EQ(creations[p], 1) << p;
  }
  // The newline keeps longer paths that begin the same way out of the count.
  EXPECT_EQ(count(daemon->out(), "创建文件(补报) :  " + tree + "/late/inner\n"), 1u);
  // The loop goes on, and the directories the kernel did not tell of are watched.
  ASSERT_TRUE(daemon->running());
  writeFile(tree + "/late/inner/live", "x");
  EXPECT_TRUE(reported("创建文件", tree + "/late/inner/live")) << daemon->out();
}

TEST_F(CatchUp, AStateDirectoryThatCannotBeWrittenIsSaidOnceAndWatchingGoesOn) {
  // Mounted over the state directory alone, so the tree can still be written while the listing
  // cannot.
  SmallFileSystem full(t.path() + "/state", "64k");
  if (!full.mounted()) GTEST_SKIP() << "cannot mount a small file system here";
  full.fill();
  Settings s = withListing();
  s.more += "listing_interval = 10\n";
  ASSERT_NO_FATAL_FAILURE(startAndCatchUp(s));
  EXPECT_TRUE(daemon->waitOut("listing not written : ")) << daemon->out();
  writeFile(tree + "/f", "a");
  EXPECT_TRUE(reported("创建文件", tree + "/f"));
  full.makeRoom();
  EXPECT_TRUE(daemon->waitOut("the listing is saved again", std::chrono::seconds(60)))
      << daemon->out();
  // Counted only after saving works again, so failed attempts at later intervals would show here
  // as further lines.
  EXPECT_EQ(linesWith(daemon->out(), "listing not written : ").size(), 1u);
}

}  // namespace
}  // namespace kwol::e2e
