/*
 * Checks the logging code from its pure text functions up to the whole set-up. The first tests
 * compare severity names, priorities, labels, locations and complete lines with fixed strings. The
 * fixture tests then send lines through a facility or a console sink and read them back from a
 * pipe, a socket or a temporary file, so both content and write boundaries can be compared. The
 * last tests look at standard error while standard output is stalled, and at set-up in a forked
 * child, because that set-up works on process-wide state and descriptors 1 and 2.
 */
#include "log/log.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <syslog.h>

#include "support.hpp"

#include "common/output.hpp"
#include "log/console_sink.hpp"
#include "log/file_sink.hpp"

namespace kwol {
namespace {

using namespace testing_support;

// Fixes the numeric order as well as the names: Emer is 0, Info is 5 and Trac is 7, which is what
// a numeric threshold such as the console's 5 relies on. The first value past the end, 8, gives
// empty text.
TEST(SeverityName, NamesEverySeverity) {
  const char* names[] = {"EMER", "ALRT", "CRIT", "EROR", "WARN", "INFO", "DEBG", "TRAC"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(severityName(static_cast<Severity>(i)), names[i]);
  EXPECT_EQ(severityName(static_cast<Severity>(8)), "");
}

// Each severity by its meaning, in the system's own names: the change reports (ALRT) are
// notices, not alerts; the trace goes out as debug, the lowest there is.
TEST(SyslogPriority, GivesEachSeverityThePriorityOfItsMeaning) {
  struct Case {
    Severity severity;
    int priority;
  } cases[] = {
      {Severity::Emer, LOG_EMERG}, {Severity::Alrt, LOG_NOTICE},  {Severity::Crit, LOG_CRIT},
      {Severity::Eror, LOG_ERR},   {Severity::Warn, LOG_WARNING}, {Severity::Info, LOG_INFO},
      {Severity::Debg, LOG_DEBUG}, {Severity::Trac, LOG_DEBUG},
  };
  for (const Case& c : cases)
    EXPECT_EQ(syslogPriority(c.severity), c.priority) << severityName(c.severity);
  // A value outside the enumeration falls to the lowest priority instead of an urgent one.
  EXPECT_EQ(syslogPriority(static_cast<Severity>(8)), LOG_DEBUG) << "out of range";
}

// The label is whatever stands before " : " in the text of an Alrt line. Other severities, and
// texts with no separator, give an empty label.
TEST(ChangeLabel, IsTheFixedTextOfAChangeLineWithoutItsSeparator) {
  struct Case {
    Severity severity;
    const char* text;
    const char* label;
  } cases[] = {
      {Severity::Alrt, "创建文件 : ", "创建文件"},
      {Severity::Alrt, "删除监控 : ", "删除监控"},
      {Severity::Alrt, " : ", ""},          // nothing before the separator
      {Severity::Alrt, "创建文件", ""},     // no separator
      {Severity::Eror, "监控失败 : ", ""},  // only change lines carry a label
      {Severity::Info, "监控 : ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(changeLabel(c.severity, c.text), c.label) << c.text;
}

// Two steps are checked: everything through the first "src/" is dropped, then "%2e" becomes a dot.
// For "/build/src/event_loop%2ecpp" and 10, the cut leaves "event_loop%2ecpp" and the decoding
// gives "event_loop.cpp:10". An empty file gives empty text, without the colon or the number.
TEST(SourceLocationText, CutsUpToTheFirstSrcAndDecodesDots) {
  struct Case {
    const char* file;
    unsigned line;
    const char* text;
  } cases[] = {
      {"/build/kwol/src/event_loop.cpp", 42, "event_loop.cpp:42"},
      {"/home/src/kwol/src/log/log.cpp", 7, "kwol/src/log/log.cpp:7"},  // only the first "src/"
      {"src/main.cpp", 1, "main.cpp:1"},
      {"/build/mysrc/x.cpp", 3, "x.cpp:3"},  // "src/" inside a longer name counts too
      {"/build/src/event_loop%2ecpp", 10, "event_loop.cpp:10"},
      {"/build/src/a%2eb%2e%2ec", 5, "a.b..c:5"},
      {"/build/src/100%2", 9, "100%2:9"},  // an unfinished "%2e" before the ":" stays
      {"%2esrc/x.cpp", 2, "x.cpp:2"},      // the cut comes before the decoding
      {"event_loop.cpp", 1234567, "event_loop.cpp:1234567"},  // no "src/": the whole path
      {"/opt/kwol/main.cpp", 0, "/opt/kwol/main.cpp:0"},
      {"", 12, ""},  // unknown
  };
  for (const auto& c : cases) EXPECT_EQ(sourceLocationText(c.file, c.line), c.text) << c.file;
}

// A space is put between text and argument on top of the one that ends the text, hence the two
// spaces after the colon in the expected lines. The argument goes in untouched: "%2e", "%s" and a
// line break in it survive, although "%2e" in the file name is decoded.
TEST(ComposeLine, LaysOutTimeSeverityLocationAndMessage) {
  struct Case {
    const char* name;
    Severity severity;
    const char* text;
    const char* arg;
    const char* file;
    const char* line;
  } cases[] = {
      {"change line", Severity::Alrt, "创建文件 : ", "/data/site/a.txt", "/b/src/event_loop.cpp",
       "2024-03-05 07:08:09 [ALRT] [event_loop.cpp:42] 创建文件 :  /data/site/a.txt"},
      {"argument verbatim", Severity::Alrt, "写入文件 : ", "/d/%2e x\n%s%n 名", "/b/src/x%2ecpp",
       "2024-03-05 07:08:09 [ALRT] [x.cpp:42] 写入文件 :  /d/%2e x\n%s%n 名"},
      {"unknown location", Severity::Info, "监控 : ", "/data", "",
       "2024-03-05 07:08:09 [INFO] [] 监控 :  /data"},
      {"error", Severity::Eror, "error : ", "read: bad", "src/a.cpp",
       "2024-03-05 07:08:09 [EROR] [a.cpp:42] error :  read: bad"},
  };
  const std::time_t when = localTime(2024, 3, 5, 7, 8, 9);
  for (const auto& c : cases) {
    // Text already in the string must survive, since composeLine appends to it and does not start
    // afresh. The result has no line break at its end.
    std::string out = "kept|";
    composeLine(out, when, c.severity, c.text, c.arg, c.file, 42);
    EXPECT_EQ(out, std::string("kept|") + c.line) << c.name;
  }
  std::string out;
  composeLine(out, localTime(2009, 11, 28, 23, 59, 58), Severity::Trac, "t ", "a", "f", 1);
  EXPECT_EQ(out, "2009-11-28 23:59:58 [TRAC] [f:1] t  a");
}

TEST(SetupLines, AreTheSettingsOfEachSinkByteForByte) {
  EXPECT_EQ(consoleSetupLine(),
            "console log setup:{\"level\":\"INFO\",\"color\":false,\"LogLevel\":0}\n");
  EXPECT_EQ(fileSetupLine(),
            "file log setup:{\"filename\":\"/usr/local/kwol_fsnotify/log/fsnotify.log\","
            "\"append\":true,\"maxlines\":1000000,\"maxsize\":1,\"daily\":false,"
            "\"maxdays\":-1,\"level\":\"ALRT\",\"permit\":\"0664\",\"LogLevel\":0}\n");
}

// Each line ends in its own line break, so a reporter can write it out as it is. The failure text
// is carried unchanged.
TEST(FailureLines, NameTheSinkAndCarryTheFailure) {
  EXPECT_EQ(setupFailureLine("file", "open /l/f.log: no such file or directory"),
            "file log setup failed: open /l/f.log: no such file or directory; this log output "
            "is ignored\n");
  EXPECT_EQ(sinkFailureLine("file", "write /l/f.log: no space left on device"),
            "log line failed to reach sink \"file\": write /l/f.log: no space left on device\n");
  EXPECT_EQ(rotationFailureLine("/l/f.log", "Rotate: lstat /l/f.log: no such file or directory"),
            "file log rotation failed for \"/l/f.log\": Rotate: lstat /l/f.log: no such file or "
            "directory\n");
  EXPECT_EQ(reopenFailureLine("/l/f.log", "open /l/f.log: read-only file system"),
            "file log reopening failed for \"/l/f.log\": open /l/f.log: read-only file system\n");
  EXPECT_EQ(renameFailureLine("/l/f.log", "/l/f.2024-03-05.001.log", "rename x y: busy"),
            "file log rename of \"/l/f.log\" to \"/l/f.2024-03-05.001.log\" failed: rename x y: "
            "busy\n");
}

// A facility as the daemon sets it up, with the console on a pipe and the log file in a
// temporary directory.
class LogFacilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    // Non-blocking, because console() reads until the pipe is empty while the write end is still
    // open here; a blocking read would wait there for good.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    consoleRead_ = fds[0];
    consoleWrite_ = fds[1];

    FileSinkOptions options;
    options.path = path_;
    // Reports from the file sink and from the facility land in the same vector, so an empty
    // errors_ means that neither complained.
    options.report = [this](std::string_view line) { errors_.emplace_back(line); };
    auto file = FileSink::setUp(std::move(options));
    ASSERT_TRUE(file.ok()) << file.error().text;
    // The clock is read through the fixture, so every line carries the time in now_ and the
    // expected text can be fixed.
    facility_ = std::make_unique<LogFacility>(
        std::make_unique<ConsoleSink>(5, consoleWrite_), std::move(file.value()),
        [this] { return now_; }, [this](std::string_view line) { errors_.emplace_back(line); });
  }

  void TearDown() override {
    // The facility goes first, while the descriptor its console sink writes to is still open.
    facility_.reset();
    ::close(consoleRead_);
    ::close(consoleWrite_);
  }

  // Takes what is in the pipe out of it, so a second call returns only what was written in
  // between.
  std::string console() {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(consoleRead_, buf, sizeof buf)) > 0;)
      text.append(buf, static_cast<size_t>(n));
    return text;
  }

  TempDir tmp_;
  // Initialised from tmp_, which therefore has to stay declared above it; members are initialised
  // in the order of their declaration.
  std::string dir_ = tmp_.path(), path_ = dir_ + "/fsnotify.log";
  int consoleRead_ = -1, consoleWrite_ = -1;
  std::time_t now_ = localTime(2024, 3, 5, 7, 8, 9);
  std::vector<std::string> errors_;
  std::unique_ptr<LogFacility> facility_;
};

TEST_F(LogFacilityTest, EachSinkTakesTheLinesWithinItsThreshold) {
  const std::string here = sourceLocationText(__FILE__, 0);
  const std::string at = here.substr(0, here.size() - 1);  // without the "0"
  // The location in a line is that of the write call, so the writes must stay directly below, one
  // to a source line. lineAt adds 0, 1 and 2 to this number to find the first three.
  unsigned first = __LINE__ + 1;
  facility_->write(Severity::Info, "监控 : ", "/data/site");
  facility_->write(Severity::Alrt, "创建文件 : ", "/data/site/a b%2e.txt");
  facility_->write(Severity::Eror, "error : ", "queue overflow");
  // Debg is 6, past the console's threshold of 5, so this line shows up in neither output.
  facility_->write(Severity::Debg, "debug : ", "never shown");
  auto lineAt = [&](const char* severity, unsigned offset, const std::string& message) {
    return "2024-03-05 07:08:09 [" + std::string(severity) + "] [" + at +
           std::to_string(first + offset) + "] " + message + "\n";
  };
  const std::string change = lineAt("ALRT", 1, "创建文件 :  /data/site/a b%2e.txt");
  EXPECT_EQ(console(), lineAt("INFO", 0, "监控 :  /data/site") + change +
                           lineAt("EROR", 2, "error :  queue overflow"));
  // Only the Alrt line reaches the file. Eror is numbered 3 and the file's level is ALRT, numbered
  // 1, so the error stays on the console.
  EXPECT_EQ(readFile(path_), change);
  EXPECT_TRUE(errors_.empty());
}

// Makes a real write fail by means of the file size limit. The limit applies to regular files and
// not to pipes, so the console still takes the line.
TEST_F(LogFacilityTest, LineThatFailsToReachTheFileIsReportedAndStillShownOnTheConsole) {
  facility_->write(Severity::Alrt, "创建文件 : ", "/a");
  const auto size = static_cast<rlim_t>(readFile(path_).size());
  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit lowered = saved;
  // Only the soft limit is lowered; the hard one stays, so the old value can be put back without
  // privileges.
  lowered.rlim_cur = size;  // the file is already at this size
  // By default SIGXFSZ ends the process. Ignored, it leaves the write to fail with EFBIG, the
  // "file too large" of the expected report. The limit is restored before the signal's handling.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  facility_->write(Severity::Alrt, "创建文件 : ", "/b");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);

  EXPECT_EQ(
      errors_,
      (std::vector<std::string>{sinkFailureLine("file", "write " + path_ + ": file too large")}));
  std::string shown = console();
  EXPECT_NE(shown.find("创建文件 :  /b\n"), std::string::npos) << shown;
  EXPECT_EQ(readFile(path_).find("/b"), std::string::npos);
}

// The console on a sequenced-packet socket: each write arrives as one packet, so the test
// sees where every write began and ended.
class HeldLinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    read_ = fds[0];
    write_ = fds[1];
  }
  void TearDown() override {
    ::close(read_);
    ::close(write_);
  }
  // The writes made so far, one string each.
  std::vector<std::string> writes() {
    std::vector<std::string> got;
    // Must be larger than the longest single write, since a packet that does not fit is cut and
    // its rest is lost. The longest here is PIPE_BUF + 101 bytes.
    std::vector<char> buf(1 << 16);
    for (ssize_t n; (n = ::recv(read_, buf.data(), buf.size(), MSG_DONTWAIT)) > 0;)
      got.emplace_back(buf.data(), static_cast<std::size_t>(n));
    return got;
  }
  // For tests that care about the order of the bytes but not about how they were split into
  // writes.
  std::string written() {
    std::string all;
    for (const std::string& w : writes()) all += w;
    return all;
  }
  int read_ = -1, write_ = -1;
};

// Lines vary in length through i % 97, so a full buffer rarely coincides with the end of a line.
// That brings out a flush that would split a line or exceed PIPE_BUF, the size up to which a pipe
// write is atomic.
TEST_F(HeldLinesTest, ComeOutWholeAndInOrderAPipeBufferAtMostAWriteAndAllOfThemAtTheEnd) {
  ConsoleSink sink(5, write_);
  std::string expected;
  const std::string longLine = std::string(PIPE_BUF + 100, 'L') + "\n";
  constexpr int kLines = 300;
  {
    // Lines are gathered while this object lives. Leaving the block writes out the remainder, so
    // the writes are collected only after it.
    const HeldConsoleLines held;
    for (int i = 0; i < kLines; ++i) {
      const std::string line = "line " + std::to_string(i) + " " + std::string(i % 97, 'x') + "\n";
      sink.write(line, Severity::Info);
      expected += line;
      // At i = 150 there are short lines still held; they have to go out before the long one or
      // the order in expected is broken.
      if (i == kLines / 2) {
        sink.write(longLine, Severity::Info);  // too long to be held: at once, after the rest
        expected += longLine;
      }
    }
    // Not added to expected: the threshold applies to held lines too.
    sink.write("debug: past the threshold\n", Severity::Debg);
  }
  const std::vector<std::string> got = writes();
  std::string all;
  for (const std::string& w : got) {
    EXPECT_EQ(w.back(), '\n') << "a write that ends inside a line";
    if (w != longLine) {
      EXPECT_LE(w.size(), std::size_t{PIPE_BUF});
    }
    all += w;
  }
  EXPECT_EQ(all, expected);
  // The short lines come to 16894 bytes, so with a PIPE_BUF of 4096 a handful of writes is enough,
  // plus the long line. One write per line would give 301, far above the bound of 30.
  EXPECT_LT(got.size(), std::size_t{kLines / 10}) << "lines are not gathered";
}

// Holding must not change the order seen by a reader. Each step leaves something held, triggers a
// write from elsewhere, and checks that the held text came first.
TEST_F(HeldLinesTest, AnyOtherLineAndTheStandardErrorWriteTheHeldOnesFirst) {
  ConsoleSink sink(5, write_);
  const int savedStderr = ::dup(2);
  ASSERT_GE(savedStderr, 0);
  {
    const HeldConsoleLines held;
    sink.write("held 1\n", Severity::Info);
    sink.write("held 2\n", Severity::Info);
    // Another task holds nothing: its line follows those held before it.
    std::thread([this] { ConsoleSink(5, write_).write("other task\n", Severity::Eror); }).join();
    EXPECT_EQ(written(), "held 1\nheld 2\nother task\n");
    // Also one too long to join them in one write.
    sink.write("held 2b\n", Severity::Info);
    // With its line break this is PIPE_BUF + 1 bytes, already over the limit alone, so the held
    // line must go out in a write of its own.
    const std::string longLine = std::string(PIPE_BUF, 'L') + "\n";
    std::thread([&] { ConsoleSink(5, write_).write(longLine, Severity::Eror); }).join();
    EXPECT_EQ(written(), "held 2b\n" + longLine);
    sink.write("held 3\n", Severity::Info);
    // A line to standard error (the last one before a fatal end, often) writes them too.
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(devNull, 0);
    ::dup2(devNull, 2);
    ::close(devNull);
    // Standard error points to /dev/null here, so only the held line can arrive on the socket; the
    // flush goes to the sink's own descriptor.
    writeStderr("standard error line\n");
    ::dup2(savedStderr, 2);
    EXPECT_EQ(written(), "held 3\n");
    sink.write("held 4\n", Severity::Info);
  }
  ::close(savedStderr);
  EXPECT_EQ(written(), "held 4\n");
}

// A task stuck on a standard output nobody reads holds the output lock for as long as that
// lasts; a line to standard error (a fatal end's) must go out all the same.
TEST(StandardError, NeverWaitsForAStalledStandardOutput) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  const std::string page(4096, 'p');
  // Fills the pipe until a write fails for lack of room, which the non-blocking mode turns into an
  // error instead of a wait.
  while (::write(fds[1], page.data(), page.size()) > 0) {
  }
  // Affects the write end only. The read end stays non-blocking, which the draining loop below
  // needs when it finds the pipe empty.
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, 0), 0);  // full, and blocking from now on
  // Serves twice: it holds the stuck thread's id for the look into /proc, and is set back to 0
  // once that thread's line has been read from the pipe.
  std::atomic<pid_t> stuckTid{0};
  std::thread stuck([&] {
    stuckTid = static_cast<pid_t>(::syscall(SYS_gettid));
    writeLocked(fds[1], "stuck line\n");
  });
  // Blocked in write, with the lock held.
  ASSERT_TRUE(eventually([&] {
    // The first field of this file is the number of the system call the thread is blocked in, so
    // SYS_write shows that it has reached the full pipe.
    std::ifstream in("/proc/self/task/" + std::to_string(stuckTid.load()) + "/syscall");
    std::string nr;
    return stuckTid.load() != 0 && (in >> nr) && nr == std::to_string(SYS_write);
  }));
  const int savedStderr = ::dup(2);
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  ::dup2(devNull, 2);
  ::close(devNull);
  std::atomic<bool> done{false};
  std::thread fatal([&] {
    writeStderr("fatal line\n");
    done = true;
  });
  // Taken before the pipe is drained, since draining would also release a writeStderr that did
  // wait. It is judged only at the end, after the threads are joined and standard error is back.
  const bool wentOut = eventually([&] { return done.load(); });
  // Drained: the stuck task goes on, and so does a waiting writeStderr.
  std::vector<char> buf(1 << 16);
  // Goes on until the fatal line is done and the stuck line has been seen, so that both joins
  // below can finish.
  while (!done.load() || stuckTid.load() != 0) {
    ssize_t n = ::read(fds[0], buf.data(), buf.size());
    if (n > 0 && std::string_view(buf.data(), static_cast<std::size_t>(n)).find("stuck line") !=
                     std::string_view::npos)
      stuckTid = 0;
  }
  stuck.join();
  fatal.join();
  ::dup2(savedStderr, 2);
  ::close(savedStderr);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_TRUE(wentOut) << "writeStderr waited for the task stuck on standard output";
}

// The daemon's own set-up, in a child process whose standard output and standard error share
// one pipe, so the order of their lines shows.
TEST(SetupLogging, WritesBothSettingsLinesThenGoesOnWithoutTheMissingLogDirectory) {
  struct stat st;
  // lstat does not follow links, so even a dangling link at this path counts as an installation
  // and skips the test.
  if (::lstat("/usr/local/kwol_fsnotify", &st) == 0)
    GTEST_SKIP() << "an installation exists here; its log file is left alone";
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The location recorded is where logLine is written, inside the lambda, and not where logChange
  // is called. The lambda must stay on the very next source line.
  const unsigned callLine = __LINE__ + 1;
  auto logChange = [] { logLine(Severity::Alrt, "创建文件 : ", "/data/a"); };
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    // Runs in the child only, so the test process keeps its own logging state. The child leaves
    // through _exit, which skips exit handlers and does not flush stdio buffers copied from the
    // parent.
    setupLogging();
    setupLogging();  // a second call changes nothing
    logChange();
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Ends when the child exits, as the parent has closed its own copy of the write end. Reading
  // before waitpid also keeps the child from blocking on a full pipe.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);

  std::string expected = std::string(consoleSetupLine()) + std::string(fileSetupLine()) +
                         setupFailureLine("file",
                                          "open /usr/local/kwol_fsnotify/log/fsnotify.log: no "
                                          "such file or directory");
  // Has to stop the test on a mismatch: with output shorter than expected, the substr below would
  // throw.
  ASSERT_EQ(out.substr(0, expected.size()), expected);
  std::string change = out.substr(expected.size());
  const std::string tail =
      " [ALRT] [" + sourceLocationText(__FILE__, callLine) + "] 创建文件 :  /data/a\n";
  // The child uses the real clock, so only the length of the time is checked. The exact size also
  // shows that the second setupLogging printed nothing and that the change line came out once.
  ASSERT_EQ(change.size(), 19 + tail.size()) << change;  // after "YYYY-MM-DD HH:MM:SS"
  EXPECT_EQ(change.substr(19), tail);
}

}  // namespace
}  // namespace kwol
