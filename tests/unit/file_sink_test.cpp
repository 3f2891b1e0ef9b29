#include "log/file_sink.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

#include <algorithm>

namespace kwol {
namespace {

using namespace testing_support;

unsigned modeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A record of exactly n bytes, line feed included.
std::string record(size_t n, char fill = 'x') {
  return std::string(n - 1, fill) + "\n";
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Lowers one soft resource limit for the life of the object.
class SoftLimit {
 public:
  SoftLimit(int resource, rlim_t value) : resource_(resource) {
    ::getrlimit(resource_, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = value;
    ok_ = ::setrlimit(resource_, &lowered) == 0;
  }
  ~SoftLimit() { ::setrlimit(resource_, &saved_); }
  bool ok() const { return ok_; }

 private:
  int resource_;
  rlimit saved_{};
  bool ok_ = false;
};

class FileSinkTest : public ::testing::Test {
 protected:
  // Moves the log into a fresh directory of its own, for one row of a table.
  void useDirectory(const std::string& name) {
    std::string sub = dir_ + "/" + name;
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    path_ = sub + "/fsnotify.log";
  }

  FileSinkOptions options(std::int64_t maxSize, std::int64_t maxLines = 0) {
    FileSinkOptions o;
    o.path = path_;
    o.maxSize = maxSize;
    o.maxLines = maxLines;
    o.clock = [this] { return now_; };
    o.report = [this](std::string_view line) {
      std::lock_guard hold(reportLock_);
      reports_.emplace_back(line);
    };
    return o;
  }

  std::unique_ptr<FileSink> open(std::int64_t maxSize, std::int64_t maxLines = 0) {
    auto made = FileSink::setUp(options(maxSize, maxLines));
    EXPECT_TRUE(made.ok()) << made.error().text;
    return made ? std::move(made.value()) : nullptr;
  }

  // The rotated name of the current log for a date and a number.
  std::string rotated(const std::string& date, int n) const {
    char number[16];
    std::snprintf(number, sizeof number, "%03d", n);
    return path_.substr(0, path_.size() - 4) + "." + date + "." + number + ".log";
  }

  void write(FileSink& sink, const std::string& rec) {
    Status written = sink.write(rec, Severity::Alrt, now_);
    EXPECT_TRUE(written.ok()) << written.error().text;
  }

  TempDir tmp_;
  std::string dir_ = tmp_.path();
  std::string path_ = dir_ + "/fsnotify.log";
  std::time_t now_ = localTime(2024, 3, 5);
  std::mutex reportLock_;
  std::vector<std::string> reports_;
};

TEST_F(FileSinkTest, RotatesWhenSizeAndRecordReachTheSizeLimit) {
  struct Case {
    size_t second;  // after a first record of 50 bytes, limit 100
    bool rotates;
  } cases[] = {
      {49, false},  // 99 bytes: one short of the limit
      {50, true},   // exactly the limit
      {51, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    useDirectory("row" + std::to_string(c.second));
    auto sink = open(100);
    ASSERT_TRUE(sink);
    write(*sink, record(50, 'a'));
    write(*sink, record(c.second, 'b'));
    if (c.rotates) {
      EXPECT_EQ(readFile(rotated("2024-03-05", 1)), record(50, 'a'));
      EXPECT_EQ(readFile(path_), record(c.second, 'b'));
      EXPECT_EQ(sink->currentSize(), static_cast<std::int64_t>(c.second));
      EXPECT_EQ(sink->currentLines(), 1);
    } else {
      EXPECT_FALSE(exists(rotated("2024-03-05", 1)));
      EXPECT_EQ(readFile(path_), record(50, 'a') + record(c.second, 'b'));
      EXPECT_EQ(sink->currentSize(), 99);
      EXPECT_EQ(sink->currentLines(), 2);
    }
  }
  EXPECT_TRUE(reports_.empty());
}

TEST_F(FileSinkTest, RecordAloneAtTheLimitGoesIntoAFreshFileAndTheNextLineRotatesAgain) {
  auto sink = open(100);
  ASSERT_TRUE(sink);
  write(*sink, record(100, 'L'));
  EXPECT_EQ(readFile(rotated("2024-03-05", 1)), "");  // even the empty file is rotated
  EXPECT_EQ(readFile(path_), record(100, 'L'));
  write(*sink, record(10, 's'));
  EXPECT_EQ(readFile(rotated("2024-03-05", 2)), record(100, 'L'));
  EXPECT_EQ(readFile(path_), record(10, 's'));
}

TEST_F(FileSinkTest, LineLimitCountsWrittenLinesAndTheLinesFoundAtOpening) {
  {
    auto sink = open(0, 3);
    ASSERT_TRUE(sink);
    for (char c : {'1', '2', '3'}) write(*sink, record(5, c));
    EXPECT_FALSE(exists(rotated("2024-03-05", 1)));
    write(*sink, record(5, '4'));  // the file holds 3 lines: rotate first
    EXPECT_EQ(readFile(rotated("2024-03-05", 1)), record(5, '1') + record(5, '2') + record(5, '3'));
    EXPECT_EQ(readFile(path_), record(5, '4'));
  }
  // A restart finds a file already at the limit and rotates before the first line.
  writeFile(path_, "a\nb\nc\n");
  auto sink = open(0, 3);
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink->currentLines(), 3);
  write(*sink, record(5, '5'));
  EXPECT_EQ(readFile(rotated("2024-03-05", 2)), "a\nb\nc\n");
  EXPECT_EQ(readFile(path_), record(5, '5'));
}

TEST_F(FileSinkTest, OpeningCountsBytesAndLineFeedsOfAnExistingFile) {
  struct Case {
    const char* name;
    std::string content;
    std::int64_t lines;
  } cases[] = {
      {"empty", "", 0},
      {"unterminated", "a\nb\nc", 2},
      {"blank lines", "\n\n\n\n", 4},
      {"across blocks", std::string(40000, 'x') + "\n" + std::string(40000, 'y') + "\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path_, c.content);
    auto sink = open(0);
    ASSERT_TRUE(sink);
    EXPECT_EQ(sink->currentLines(), c.lines);
    EXPECT_EQ(sink->currentSize(), static_cast<std::int64_t>(c.content.size()));
    write(*sink, "appended\n");
    EXPECT_EQ(readFile(path_), c.content + "appended\n");
  }
}

TEST_F(FileSinkTest, MessageWithALineFeedCountsOnceWhenWrittenAndTwiceWhenRecounted) {
  {
    auto sink = open(0);
    ASSERT_TRUE(sink);
    write(*sink, "created  /data/a\nb\n");
    EXPECT_EQ(sink->currentLines(), 1);
  }
  auto sink = open(0);
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink->currentLines(), 2);
}

TEST_F(FileSinkTest, WritesOnlyLinesWithinItsThreshold) {
  auto sink = open(0);
  ASSERT_TRUE(sink);
  for (Severity s : {Severity::Emer, Severity::Alrt, Severity::Crit, Severity::Eror, Severity::Info,
                     Severity::Trac}) {
    std::string rec = std::string(severityName(s)) + "\n";
    EXPECT_TRUE(sink->write(rec, s, now_).ok());
  }
  EXPECT_EQ(readFile(path_), "EMER\nALRT\n");
  EXPECT_EQ(sink->currentLines(), 2);
}

TEST_F(FileSinkTest, NumbersCountUpWithinOneDateAndAFreedNumberIsTakenAgain) {
  auto sink = open(20);
  ASSERT_TRUE(sink);
  write(*sink, record(15, '1'));
  write(*sink, record(15, '2'));
  write(*sink, record(15, '3'));
  EXPECT_EQ(readFile(rotated("2024-03-05", 1)), record(15, '1'));
  EXPECT_EQ(readFile(rotated("2024-03-05", 2)), record(15, '2'));
  ASSERT_EQ(::unlink(rotated("2024-03-05", 1).c_str()), 0);
  write(*sink, record(15, '4'));
  EXPECT_EQ(readFile(rotated("2024-03-05", 1)), record(15, '3'));
  EXPECT_FALSE(exists(rotated("2024-03-05", 3)));
  EXPECT_EQ(readFile(path_), record(15, '4'));
  EXPECT_TRUE(reports_.empty());
}

TEST_F(FileSinkTest, AllNumbersTakenLeavesTheFileInPlaceAndTheLineIsWrittenAnyway) {
  auto sink = open(20);
  ASSERT_TRUE(sink);
  for (int n = 1; n <= 999; ++n) {
    if (n == 500) {
      // A dangling link takes its number too: names are looked up without following links.
      ASSERT_EQ(::symlink("nowhere", rotated("2024-03-05", n).c_str()), 0);
    } else {
      writeFile(rotated("2024-03-05", n), "");
    }
  }
  write(*sink, record(15, '1'));
  write(*sink, record(15, '2'));
  write(*sink, record(15, '3'));
  std::string failure =
      rotationFailureLine(path_, "Cannot find free log number to rename " + path_);
  EXPECT_EQ(reports_, (std::vector<std::string>{failure, failure}));  // every line searches again
  EXPECT_EQ(readFile(path_), record(15, '1') + record(15, '2') + record(15, '3'));
  EXPECT_EQ(sink->currentSize(), 45);
  EXPECT_EQ(sink->currentLines(), 3);
}

TEST_F(FileSinkTest, LogRemovedByAnotherProcessIsMadeAgainAtTheNextRotation) {
  auto sink = open(40);
  ASSERT_TRUE(sink);
  write(*sink, record(15, '1'));
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  write(*sink, record(15, '2'));  // into the removed file, through the open handle
  EXPECT_FALSE(exists(path_));
  write(*sink, record(15, '3'));
  EXPECT_EQ(reports_, (std::vector<std::string>{rotationFailureLine(
                          path_, "Rotate: lstat " + path_ + ": no such file or directory")}));
  EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"fsnotify.log"}));  // nothing renamed
  EXPECT_EQ(readFile(path_), record(15, '3'));
  EXPECT_EQ(sink->currentLines(), 1);
}

TEST_F(FileSinkTest, RotatedNameCarriesTheOpeningDateUnlessTheDayOfMonthComesAgain) {
  struct Case {
    const char* name;
    std::time_t opened;
    std::time_t line;
    const char* date;
  } cases[] = {
      {"same day", localTime(2024, 3, 5, 8), localTime(2024, 3, 5, 20), "2024-03-05"},
      {"next day", localTime(2024, 3, 5, 23, 59, 59), localTime(2024, 3, 6, 0, 0, 1), "2024-03-05"},
      {"across a month", localTime(2024, 1, 31), localTime(2024, 2, 2), "2024-01-31"},
      {"same day of another month", localTime(2024, 1, 5), localTime(2024, 2, 5), "2024-02-05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dirName = c.name;
    std::replace(dirName.begin(), dirName.end(), ' ', '_');
    useDirectory(dirName);
    now_ = c.opened;
    auto sink = open(20);
    ASSERT_TRUE(sink);
    write(*sink, record(15, '1'));
    EXPECT_TRUE(sink->write(record(15, '2'), Severity::Alrt, c.line).ok());
    EXPECT_EQ(readFile(rotated(c.date, 1)), record(15, '1'));
  }
}

TEST_F(FileSinkTest, LogAndRotatedFilesGetPermissions0664UnderUmask022) {
  mode_t saved = ::umask(022);
  writeFile(path_, "");
  ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
  auto sink = open(20);
  ::umask(saved);
  ASSERT_TRUE(sink);
  EXPECT_EQ(modeOf(path_), 0664u);  // an existing file is set at opening

  saved = ::umask(022);
  ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
  write(*sink, record(15, '1'));
  write(*sink, record(15, '2'));
  ::umask(saved);
  EXPECT_EQ(modeOf(rotated("2024-03-05", 1)), 0664u);  // the rotated file is set by its name
  EXPECT_EQ(modeOf(path_), 0664u);                     // the fresh file despite the mask
}

TEST_F(FileSinkTest, FailedRenameReopensTheSameFileAndEveryLineTriesAgain) {
  // The log name fits in a directory entry but its numbered name does not, so the look-up of
  // the candidate fails (it is taken) and the rename fails.
  path_ = dir_ + "/" + std::string(250, 'n') + ".log";
  auto sink = open(20);
  ASSERT_TRUE(sink);
  write(*sink, record(15, '1'));
  write(*sink, record(15, '2'));
  std::string candidate = rotated("2024-03-05", 1);
  std::string failure = "rename " + path_ + " " + candidate + ": file name too long";
  EXPECT_EQ(reports_, (std::vector<std::string>{renameFailureLine(path_, candidate, failure),
                                                rotationFailureLine(path_, "Rotate: " + failure)}));
  EXPECT_EQ(readFile(path_), record(15, '1') + record(15, '2'));
  EXPECT_EQ(sink->currentLines(), 2);  // counted anew at the reopening, then the line
  EXPECT_EQ(sink->currentSize(), 30);
  reports_.clear();
  write(*sink, record(15, '3'));
  EXPECT_EQ(reports_.size(), 2u);
}

// A rotation that failed is tried again at every line until a reopening (on SIGHUP) finds
// a file of its own at the path: that file is counted anew, and nothing is due any more.
TEST_F(FileSinkTest, ReopenAfterAFailedRotationEndsItsRetries) {
  path_ = dir_ + "/" + std::string(250, 'n') + ".log";  // its numbered name does not fit
  auto sink = open(20);
  ASSERT_TRUE(sink);
  write(*sink, record(15, '1'));
  write(*sink, record(15, '2'));
  ASSERT_EQ(reports_.size(), 2u);  // the rename and the rotation failed
  reports_.clear();
  ASSERT_EQ(::rename(path_.c_str(), (dir_ + "/moved.log").c_str()), 0);  // another tool's
  ASSERT_TRUE(sink->reopen().ok());
  write(*sink, record(15, '3'));
  EXPECT_TRUE(reports_.empty()) << reports_[0];
  EXPECT_EQ(readFile(path_), record(15, '3'));
  EXPECT_EQ(readFile(dir_ + "/moved.log"), record(15, '1') + record(15, '2'));
}

TEST_F(FileSinkTest, FailedOpeningAfterTheRenameLosesTheLineAndTheNextLineOpensAgain) {
  auto sink = open(20);
  ASSERT_TRUE(sink);
  write(*sink, record(15, '1'));
  Status lost;
  {
    SoftLimit noDescriptors(RLIMIT_NOFILE, 0);  // the only open in a rotation is the fresh file
    ASSERT_TRUE(noDescriptors.ok());
    lost = sink->write(record(15, '2'), Severity::Alrt, now_);
  }
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().text, "write " + path_ + ": bad file descriptor");
  EXPECT_EQ(reports_, (std::vector<std::string>{rotationFailureLine(
                          path_, "Rotate StartLogger: open " + path_ + ": too many open files")}));
  EXPECT_EQ(readFile(rotated("2024-03-05", 1)), record(15, '1'));
  EXPECT_FALSE(exists(path_));

  reports_.clear();
  write(*sink, record(15, '3'));  // the counts were kept, so this rotates again
  EXPECT_EQ(reports_, (std::vector<std::string>{rotationFailureLine(
                          path_, "Rotate: lstat " + path_ + ": no such file or directory")}));
  EXPECT_EQ(readFile(path_), record(15, '3'));
  EXPECT_FALSE(exists(rotated("2024-03-05", 2)));
}

// A rotation that fails at any step stays due for every following line, however short:
// the record that made it due may have been the longest, and the cause (a read-only or full
// log directory, no descriptor left) may be gone by the next line.
TEST_F(FileSinkTest, FailedRotationIsTriedAgainByTheNextShorterLine) {
  auto sink = open(100);
  ASSERT_TRUE(sink);
  write(*sink, record(60, '1'));
  {
    SoftLimit noDescriptors(RLIMIT_NOFILE, 0);  // the fresh file cannot be opened
    ASSERT_TRUE(noDescriptors.ok());
    EXPECT_FALSE(sink->write(record(50, '2'), Severity::Alrt, now_).ok());  // 60 + 50 >= 100
    EXPECT_FALSE(sink->write(record(10, '3'), Severity::Alrt, now_).ok());  // 60 + 10 < 100
  }
  const std::string noFile =
      rotationFailureLine(path_, "Rotate StartLogger: open " + path_ + ": too many open files");
  EXPECT_EQ(reports_, (std::vector<std::string>{noFile, noFile}));  // the short line tried too
  reports_.clear();
  write(*sink, record(10, '4'));  // 60 + 10 < 100, and yet this one rotates
  EXPECT_EQ(reports_, (std::vector<std::string>{rotationFailureLine(
                          path_, "Rotate: lstat " + path_ + ": no such file or directory")}));
  EXPECT_EQ(readFile(path_), record(10, '4'));
  reports_.clear();
  write(*sink, record(10, '5'));  // the rotation is over: no further one
  EXPECT_TRUE(reports_.empty());
  EXPECT_EQ(readFile(path_), record(10, '4') + record(10, '5'));
  EXPECT_EQ(readFile(rotated("2024-03-05", 1)), record(60, '1'));
}

// What a rotation by another tool asks for: the file is moved away, the daemon reopens the
// path and counts the file found there; lines written before stay in the moved file.
TEST_F(FileSinkTest, ReopenOpensThePathAfreshAndCountsTheFileAsFound) {
  auto sink = open(0, 0);
  ASSERT_TRUE(sink);
  write(*sink, record(10, '1'));
  ASSERT_EQ(::rename(path_.c_str(), (path_ + ".1").c_str()), 0);
  write(*sink, record(10, '2'));  // still the moved file, through the open handle
  ASSERT_TRUE(sink->reopen().ok());
  EXPECT_EQ(sink->currentLines(), 0);
  EXPECT_EQ(modeOf(path_), 0664u);
  write(*sink, record(10, '3'));
  EXPECT_EQ(readFile(path_ + ".1"), record(10, '1') + record(10, '2'));
  EXPECT_EQ(readFile(path_), record(10, '3'));

  // A file already there (made by the other tool, or left) is appended to and counted.
  ASSERT_EQ(::rename(path_.c_str(), (path_ + ".2").c_str()), 0);
  writeFile(path_, "a\nb\nc\n", 0600);
  ASSERT_TRUE(sink->reopen().ok());
  EXPECT_EQ(sink->currentLines(), 3);
  EXPECT_EQ(sink->currentSize(), 6);
  write(*sink, record(10, '4'));
  EXPECT_EQ(readFile(path_), "a\nb\nc\n" + record(10, '4'));
  EXPECT_TRUE(reports_.empty());
}

TEST_F(FileSinkTest, FailedReopenKeepsTheOldFileAndTheNextLineOpensThePathAgain) {
  auto sink = open(0, 0);
  ASSERT_TRUE(sink);
  write(*sink, record(10, '1'));
  ASSERT_EQ(::rename(path_.c_str(), (path_ + ".1").c_str()), 0);
  {
    SoftLimit noDescriptors(RLIMIT_NOFILE, 0);
    ASSERT_TRUE(noDescriptors.ok());
    Status reopened = sink->reopen();
    ASSERT_FALSE(reopened.ok());
    EXPECT_EQ(reopened.error().text, "open " + path_ + ": too many open files");
    write(*sink, record(10, '2'));  // not lost: the old file is still open
  }
  EXPECT_EQ(reports_, (std::vector<std::string>{
                          reopenFailureLine(path_, "open " + path_ + ": too many open files")}));
  reports_.clear();
  write(*sink, record(10, '3'));
  EXPECT_TRUE(reports_.empty());
  EXPECT_EQ(readFile(path_ + ".1"), record(10, '1') + record(10, '2'));
  EXPECT_EQ(readFile(path_), record(10, '3'));
}

TEST_F(FileSinkTest, FailedWriteKeepsTheCounts) {
  auto sink = open(0);
  ASSERT_TRUE(sink);
  write(*sink, record(10, '1'));
  Status failed;
  {
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    SoftLimit fileSize(RLIMIT_FSIZE, 10);  // the file is already at this size
    ASSERT_TRUE(fileSize.ok());
    failed = sink->write(record(10, '2'), Severity::Alrt, now_);
    std::signal(SIGXFSZ, previous);
  }
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text, "write " + path_ + ": file too large");
  EXPECT_EQ(sink->currentLines(), 1);
  EXPECT_EQ(sink->currentSize(), 10);
  write(*sink, record(10, '3'));
  EXPECT_EQ(readFile(path_), record(10, '1') + record(10, '3'));
}

TEST_F(FileSinkTest, RecordCutShortLeavesNothingBehind) {
  auto sink = open(0);
  ASSERT_TRUE(sink);
  write(*sink, record(10, '1'));
  Status failed;
  {
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    // 3 bytes of the next record fit, then EFBIG: what was written and what was left differ,
    // so cutting back by the wrong one of them shows.
    SoftLimit fileSize(RLIMIT_FSIZE, 13);
    ASSERT_TRUE(fileSize.ok());
    failed = sink->write(record(10, '2'), Severity::Alrt, now_);
    std::signal(SIGXFSZ, previous);
  }
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text, "write " + path_ + ": file too large");
  EXPECT_EQ(readFile(path_), record(10, '1'));
  EXPECT_EQ(sink->currentLines(), 1);
  EXPECT_EQ(sink->currentSize(), 10);
  write(*sink, record(10, '3'));
  EXPECT_EQ(readFile(path_), record(10, '1') + record(10, '3'));
}

TEST_F(FileSinkTest, SetUpFailsWhenTheLogDirectoryIsMissing) {
  path_ = dir_ + "/missing/fsnotify.log";
  auto made = FileSink::setUp(options(100));
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().text, "open " + path_ + ": no such file or directory");
}

TEST_F(FileSinkTest, ConcurrentWritersKeepLinesWholeAndNoneIsLost) {
  auto sink = open(1000);
  ASSERT_TRUE(sink);
  constexpr int kThreads = 4, kLines = 300;
  constexpr size_t kLongest = 58;  // "thread 3 line 299 " and 39 dots and the line feed
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        std::string rec = "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                          std::string(static_cast<size_t>(i % 40), '.') + "\n";
        EXPECT_TRUE(sink->write(rec, Severity::Alrt, now_).ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(reports_.empty());
  std::vector<int> seen(kThreads, 0);
  for (const auto& name : namesIn(dir_)) {
    std::string text = readFile(dir_ + "/" + name);
    // Each task tests for rotation before it takes the lock for its write, so the tasks
    // that tested side by side can take a file past the limit by their records.
    EXPECT_LT(text.size(), 1000u + (kThreads - 1) * kLongest) << name;
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
      end = text.find('\n', at);
      ASSERT_NE(end, std::string::npos) << name;
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(text.c_str() + at, "thread %d line %d", &t, &i), 2) << name;
      ASSERT_EQ(end - at, std::string("thread 0 line ").size() + std::to_string(i).size() + 1 +
                              static_cast<size_t>(i % 40));
      ASSERT_GE(t, 0);
      ASSERT_LT(t, kThreads);
      ++seen[static_cast<size_t>(t)];
    }
  }
  EXPECT_EQ(seen, std::vector<int>(kThreads, kLines));
}

TEST(SplitLogPath, TakesTheExtensionFromTheLastElement) {
  struct Case {
    const char* path;
    const char* base;
    const char* extension;
  } cases[] = {
      {"/usr/local/kwol_fsnotify/log/fsnotify.log", "/usr/local/kwol_fsnotify/log/fsnotify",
       ".log"},
      {"/var/log/fsnotify", "/var/log/fsnotify", ".log"},      // no "." in the name
      {"/var/log.d/fsnotify", "/var/log.d/fsnotify", ".log"},  // a "." only in a directory
      {"/var/log/a.tar.gz", "/var/log/a.tar", ".gz"},
      {"/var/log/.hidden", "/var/log/", ".hidden"},
      {"fsnotify.txt", "fsnotify", ".txt"},
  };
  for (const auto& c : cases) {
    LogPathParts parts = splitLogPath(c.path);
    EXPECT_EQ(parts.base, c.base) << c.path;
    EXPECT_EQ(parts.extension, c.extension) << c.path;
  }
}

TEST(ParsePermission, ReadsOctalText) {
  struct Case {
    const char* text;
    int bits;  // -1: a failure
  } cases[] = {
      {"0664", 0664}, {"664", 0664}, {"0777", 0777}, {"04755", 04755}, {"0", 0},
      {"", -1},       {"0x1", -1},   {"0668", -1},   {"0664 ", -1},    {"-664", -1},
  };
  for (const auto& c : cases) {
    auto parsed = parsePermission(c.text);
    if (c.bits < 0) {
      EXPECT_FALSE(parsed.ok()) << c.text;
    } else {
      ASSERT_TRUE(parsed.ok()) << c.text;
      EXPECT_EQ(parsed.value(), static_cast<unsigned>(c.bits)) << c.text;
    }
  }
}

}  // namespace
}  // namespace kwol
