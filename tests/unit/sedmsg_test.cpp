#include "sedmsg.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <limits.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include "support.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.hpp"
#include "notify/reaper.hpp"

namespace kwol {
namespace {

// The process's notifier, with the default options, as the daemon makes it before its first
// tree.
Notifier& processNotifier() {
  return Notifier::setUp(NotifierOptions{});
}

using namespace testing_support;

using namespace std::chrono_literals;

// The build supplies this path as a string macro, and the file does not compile without it. The
// recorded argument lists are expected to start with exactly this text.
const std::string kStub = KWOL_NOTIFIER_STUB;

bool reaperIdle() {
  Reaper::Counts c = processNotifier().reaper().counts();
  return c.pipes == 0 && c.children() == 0;
}

using Record = NotifierRecord;

// Runs one dispatch of the stand-in, which records into a fresh file; returns the record
// and what the dispatch printed.
struct Dispatched {
  Record record;
  std::string printed;
};

Dispatched recordedDispatch(const std::string& dir, const NotifierSettings& s,
                            std::string_view label, std::string_view path) {
  static int serial = 0;
  std::string file = dir + "/record" + std::to_string(++serial);
  ::setenv("KWOL_STUB_RECORD", file.c_str(), 1);
  Dispatched run;
  {
    StdoutCapture capture(dir);
    Result<pid_t> child = dispatch(processNotifier(), kStub, s, label, path);
    capture.restore();
    EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().text);
    run.printed = capture.text();
  }
  ::unsetenv("KWOL_STUB_RECORD");
  EXPECT_TRUE(waitFor([&] { return ::access(file.c_str(), F_OK) == 0; }));
  run.record = parseNotifierRecord(readFile(file));
  return run;
}

// Accepts HH:MM:SS with two digits in each field. The real clock is used in the dispatch tests, so
// they can check only the form of the time and not its value.
bool isTimeOfDay(std::string_view t) {
  if (t.size() != 8 || t[2] != ':' || t[5] != ':') return false;
  for (size_t i : {0, 1, 3, 4, 6, 7})
    if (t[i] < '0' || t[i] > '9') return false;
  // Comparing as text equals comparing as numbers here, because both sides are two digits by now:
  // "24" > "23" is refused. Seconds go up to 60 to allow for a leap second.
  return t.substr(0, 2) <= "23" && t.substr(3, 2) <= "59" && t.substr(6, 2) <= "60";
}

// The date fields of LocalTime do not show in the message: {2024, 5, 7, 14, 3, 9} gives only
// 14:03:09, each part padded to two digits. An empty address still leaves its separating space,
// and a line break, quotes or a byte that is not valid UTF-8 pass through unchanged.
TEST(NotificationMessage, JoinsHostTimeLabelAndPath) {
  struct Case {
    const char* name;
    std::string ipaddr;
    LocalTime time;
    std::string label, path, expected;
  } cases[] = {
      {"plain",
       "192.0.2.10",
       {2024, 5, 7, 14, 3, 9},
       "创建文件",
       "/data/site/a.txt",
       "192.0.2.10 14:03:09 创建文件 /data/site/a.txt"},
      {"empty ipaddr: leading space",
       "",
       {2024, 5, 7, 0, 0, 0},
       "删除文件",
       "/d/x",
       " 00:00:00 删除文件 /d/x"},
      {"last second of the day",
       "h",
       {2024, 12, 31, 23, 59, 59},
       "修改权限",
       "/p",
       "h 23:59:59 修改权限 /p"},
      {"bytes passed on",
       "web 01",
       {2024, 1, 1, 9, 5, 1},
       "重命名文件",
       "/d/a b\n\"$`;\xff",
       "web 01 09:05:01 重命名文件 /d/a b\n\"$`;\xff"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(notificationMessage(c.ipaddr, c.time, c.label, c.path), c.expected) << c.name;
}

TEST(InvocationLine, ShowsTheCommandWithTheSecretMasked) {
  // The function is not given the secret at all, so the mask has a fixed width that tells nothing
  // about the real length.
  EXPECT_EQ(invocationLine(kNotifierPath, "h 01:02:03 写入文件 /a", "app", "corp"),
            "/usr/local/kwol_fsnotify/sbin/kwol_sendmail -c \"h 01:02:03 写入文件 /a\" -i app "
            "-p corp -s ******\n");
  // Empty values keep their option and both spaces around them, hence the double spaces after -i
  // and -p.
  EXPECT_EQ(invocationLine("/bin/n", "m", "", ""), "/bin/n -c \"m\" -i  -p  -s ******\n");
}

// The status or signal, after the time limit when the notifier was ended for it (0: not),
// and the message.
TEST(NotifierFailureText, NamesTheStatusOrSignalTheTimeLimitAndTheMessage) {
  const std::string m = "h 10:00:00 创建文件 /d/a b";
  struct Case {
    int waitStatus;
    std::int64_t endedAfterMs;
    std::string expected;
  } cases[] = {
      {7 << 8, 0, "the notifier ended with exit status 7: " + m},
      {255 << 8, 0, "the notifier ended with exit status 255: " + m},
      {SIGKILL, 0, "the notifier was killed by signal 9 (SIGKILL): " + m},
      {SIGSEGV | 0x80, 0, "the notifier was killed by signal 11 (SIGSEGV): " + m},
      {SIGTERM, 60000,
       "the notifier was ended after its time limit of 60 s (killed by signal 15 (SIGTERM)): " + m},
      {0, 1500,
       "the notifier was ended after its time limit of 1500 ms (ended with exit status 0): " + m},
  };
  for (const Case& c : cases)
    EXPECT_EQ(notifierFailureText(c.waitStatus, m, c.endedAfterMs), c.expected);
}

// An empty string means the option is not set and gives the default silently; a bad value gives
// the same default plus a warning. Each option is judged on its own, and the limits themselves are
// accepted: 86400 passes, 86401 falls back to 60. Zero is a valid timeout but not a valid maximum.
TEST(NotifierOptions, TakesWholeNumbersInRangeAndWarnsOfTheRest) {
  struct Case {
    std::string maxNotifiers, timeout;
    std::size_t max;
    long seconds;
    std::vector<std::string> warnings;
  } cases[] = {
      {"", "", 128, 60, {}},
      {"64", "0", 64, 0, {}},
      {"1", "86400", 1, 86400, {}},
      {"65536", "5", 65536, 5, {}},
      {"0",
       "86401",
       128,
       60,
       {"max_notifiers = 0: not a whole number from 1 to 65536; 128 is used",
        "notifier_timeout = 86401: not a whole number from 0 to 86400; 60 is used"}},
      {"12 ",
       "-1",
       128,
       60,
       {"max_notifiers = 12 : not a whole number from 1 to 65536; 128 is used",
        "notifier_timeout = -1: not a whole number from 0 to 86400; 60 is used"}},
      {"abc",
       "1.5",
       128,
       60,
       {"max_notifiers = abc: not a whole number from 1 to 65536; 128 is used",
        "notifier_timeout = 1.5: not a whole number from 0 to 86400; 60 is used"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxNotifiers + "|" + c.timeout);
    std::vector<std::string> warnings;
    NotifierOptions o = notifierOptions(c.maxNotifiers, c.timeout, warnings);
    EXPECT_EQ(o.maxNotifiers, c.max);
    EXPECT_EQ(o.timeout.count(), c.seconds);
    // The whole list is compared, so the order (maximum first, then timeout) and the absence of
    // further warnings count too. The value is quoted as given: "12 " keeps its trailing space in
    // the text.
    EXPECT_EQ(warnings, c.warnings);
  }
}

TEST(Dispatch, PrintsTheMessageLineAndTheInvocationLine) {
  TempDir tmp;
  std::string dir = tmp.path();
  NotifierSettings s{"192.0.2.10", "app 1", "corp", "S3cr3t-value"};
  std::string path = "/data/site/two\nlines.txt";
  Dispatched run = recordedDispatch(dir, s, "创建文件", path);

  // The message as the notifier received it: the printed lines must show exactly it.
  ASSERT_EQ(run.record.argv.size(), 9u);
  // The nine arguments are the program, then -c, -i, -p and -s, each followed by its value, so
  // index 2 is the message.
  const std::string& message = run.record.argv[2];
  // An ASSERT, because the fixed offsets below rely on it. The address has 10 bytes and the space
  // makes 11, so the time fills bytes 11 to 18 and the rest starts at 19. The label's four
  // characters count as 12 bytes in UTF-8.
  ASSERT_EQ(message.size(),
            s.ipaddr.size() + 1 + 8 + 1 + std::string("创建文件").size() + 1 + path.size());
  EXPECT_EQ(message.substr(0, 11), "192.0.2.10 ");
  EXPECT_TRUE(isTimeOfDay(message.substr(11, 8))) << message;
  EXPECT_EQ(message.substr(19), " 创建文件 " + path);
  EXPECT_EQ(run.printed,
            message + "\n" + kStub + " -c \"" + message + "\" -i app 1 -p corp -s ******\n");
  // Looks for the start of the secret only, so a shortened secret in the output would be noticed
  // as well.
  EXPECT_EQ(run.printed.find("S3cr3t"), std::string::npos);
}

// The values would be split, dropped or expanded if a shell or a joined command string came
// between dispatch and the child. An exact argument list shows that none does: a line break stays
// inside one argument, and an empty value still takes up its own place.
TEST(Dispatch, PassesEachValueAsOneUnchangedArgument) {
  TempDir tmp;
  std::string dir = tmp.path();
  struct Case {
    const char* name;
    NotifierSettings settings;
    std::string path;
  } cases[] = {
      {"plain", {"10.0.0.1", "wx01", "corp1", "secret1"}, "/data/a.txt"},
      {"empty values stay empty arguments", {"", "", "", ""}, "/data/b"},
      {"values with spaces", {"host one", "app id", "corp id", "s e c"}, "/data/c"},
      {"shell characters and a line break",
       {"h", "a;b", "$(id)", "`x`"},
       "/data/x y/\"q\" $HOME `id`; rm -rf /\nnext line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dispatched run = recordedDispatch(dir, c.settings, "写入文件", c.path);
    const std::vector<std::string>& argv = run.record.argv;
    ASSERT_EQ(argv.size(), 9u);
    std::string message = argv[2];
    EXPECT_EQ(message.substr(0, c.settings.ipaddr.size() + 1), c.settings.ipaddr + " ");
    // Only the eight bytes of the time are taken from the received message, as they cannot be
    // known beforehand; all other text is built from the case itself.
    std::vector<std::string> expected = {kStub,
                                         "-c",
                                         c.settings.ipaddr + " " +
                                             message.substr(c.settings.ipaddr.size() + 1, 8) +
                                             " 写入文件 " + c.path,
                                         "-i",
                                         c.settings.appid,
                                         "-p",
                                         c.settings.corpid,
                                         "-s",
                                         c.settings.corpsecret};
    EXPECT_EQ(argv, expected);
    EXPECT_EQ(run.printed.substr(0, message.size() + 1), message + "\n");
    // An empty string is found at position 0 of any text, so the search below would fail for the
    // case with empty values.
    if (!c.settings.corpsecret.empty()) {
      EXPECT_EQ(run.printed.find(c.settings.corpsecret), std::string::npos);
    }
  }
}

// The state the child must have whatever the daemon inherited: /dev/null, the pipe and
// /dev/null as 0, 1 and 2 and nothing else; no signal blocked or ignored; the daemon's
// working directory, process group and environment.
void expectPlainChild(const Record& r) {
  ASSERT_EQ(r.fds.size(), 3u) << ::testing::PrintToString(r.fds);
  EXPECT_EQ(r.fds.at(0), "/dev/null");
  EXPECT_EQ(r.modes.at(0), "r");
  // Only the start of the link text is compared, since the number in the brackets differs from
  // pipe to pipe.
  EXPECT_EQ(r.fds.at(1).substr(0, 6), "pipe:[");
  EXPECT_EQ(r.modes.at(1), "w");
  EXPECT_EQ(r.fds.at(2), "/dev/null");
  EXPECT_EQ(r.modes.at(2), "w");
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(r.cwd, cwd);
  EXPECT_EQ(r.pgrp, ::getpgrp());
  EXPECT_EQ(r.envValue("KWOL_STUB_PROBE"), "a value\twith space");
  // Sixteen hexadecimal digits hold one bit for each of 64 signals, so all zeros means that no
  // signal is in the set.
  EXPECT_EQ(r.sigBlocked, "0000000000000000");
  EXPECT_EQ(r.sigIgnored, "0000000000000000");
}

// Exists so that SIGUSR1 has a handler, which is a different case from being ignored: exec resets
// handlers by itself but keeps ignored signals ignored.
void onUsr1(int) {}

TEST(Dispatch, ChildGetsNullDevicesThePipeAndPlainSignals) {
  TempDir tmp;
  std::string dir = tmp.path();
  ::setenv("KWOL_STUB_PROBE", "a value\twith space", 1);
  // As in the daemon: SIGPIPE ignored. Also as a daemon started by a careless parent:
  // other signals ignored (real-time ones among them), one with a handler, one blocked in
  // the dispatching thread, and descriptors that are not close-on-exec, one of them far
  // up. None of it may reach the notifier.
  std::vector<int> ignored = {SIGHUP,  SIGINT,  SIGQUIT, SIGPIPE,  SIGUSR2,      SIGALRM,
                              SIGTERM, SIGTTIN, SIGTTOU, SIGWINCH, SIGRTMIN + 2, SIGRTMAX};
  struct sigaction ignore {
  }, handle{};
  ignore.sa_handler = SIG_IGN;
  handle.sa_handler = onUsr1;
  // old[i] keeps the previous action of ignored[i]; the restoring loop at the end relies on the
  // two lists having the same order.
  std::vector<struct sigaction> old(ignored.size());
  for (size_t i = 0; i < ignored.size(); ++i) ::sigaction(ignored[i], &ignore, &old[i]);
  struct sigaction oldUsr1 {};
  ::sigaction(SIGUSR1, &handle, &oldUsr1);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGRTMIN + 4);
  ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);
  int leaked = ::open("/dev/zero", O_RDONLY);
  // dup2 never passes on close-on-exec, so this copy would survive an exec like the first one.
  // Number 900 lies far above the descriptors in normal use, to catch a clean-up that stops after
  // the low numbers.
  int leakedHigh = ::dup2(leaked, 900);

  sigset_t before;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &before);

  Dispatched run = recordedDispatch(dir, NotifierSettings{"h", "a", "c", "s"}, "创建文件", "/x");

  // The dispatching thread keeps its own mask.
  sigset_t after;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
  for (int sig = 1; sig <= SIGRTMAX; ++sig) {
    // With glibc SIGRTMIN is 34, so this leaves out 32 and 33, which the threading code keeps for
    // itself.
    if (sig >= 32 && sig < SIGRTMIN) continue;  // the C library's own
    EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << sig;
  }
  ::close(leakedHigh);
  ::close(leaked);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGUSR1, &oldUsr1, nullptr);
  for (size_t i = 0; i < ignored.size(); ++i) ::sigaction(ignored[i], &old[i], nullptr);
  ::unsetenv("KWOL_STUB_PROBE");
  // These checks wait until everything has been put back, because a failing ASSERT leaves the test
  // at once and later tests would otherwise run with ignored signals and open descriptors.
  ASSERT_GE(leaked, 3);
  ASSERT_EQ(leakedHigh, 900);
  expectPlainChild(run.record);
}

// A daemon started with standard input and standard error closed: the pipe then takes
// their numbers, and must still end up as the child's standard output.
TEST(Dispatch, ChildGetsItsStandardDescriptorsWhenTheDaemonHasNone) {
  TempDir tmp;
  std::string dir = tmp.path();
  ASSERT_TRUE(processNotifier().reaper().start().ok());  // its own descriptors are made first
  ::setenv("KWOL_STUB_PROBE", "a value\twith space", 1);
  int savedIn = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  int savedErr = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  ::close(0);
  ::close(2);
  // The capture holds 1; the pipe gets 0 and 2.
  Dispatched run = recordedDispatch(dir, NotifierSettings{"h", "a", "c", "s"}, "创建文件", "/x");
  // The reaper holds the read end (0 or 2) until the notifier has gone.
  EXPECT_TRUE(waitFor(reaperIdle));
  ::dup2(savedIn, 0);
  ::dup2(savedErr, 2);
  ::close(savedIn);
  ::close(savedErr);
  ::unsetenv("KWOL_STUB_PROBE");
  expectPlainChild(run.record);
}

TEST(Dispatch, StartFailureIsPrintedAndLeavesNothingOpen) {
  TempDir tmp;
  std::string dir = tmp.path();
  std::string plainFile = dir + "/not-executable";
  ::close(::open(plainFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  struct Case {
    std::string program, failure;
  } cases[] = {
      {dir + "/missing", "no such file or directory"},
      {plainFile, "permission denied"},
      {dir, "permission denied"},  // a directory
  };
  (void)processNotifier();  // what the process keeps for good: reaper, null devices
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    ASSERT_TRUE(waitFor(reaperIdle));  // earlier notifiers' pipes closed
    size_t fdsBefore = openFdCount();
    StdoutCapture capture(dir);
    Result<pid_t> child = dispatch(processNotifier(), c.program,
                                   NotifierSettings{"h", "a", "c", "s"}, "删除文件", "/p");
    capture.restore();
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().text, c.failure);
    std::string out = capture.text();
    std::string message = out.substr(0, out.find('\n'));
    EXPECT_EQ(out, message + "\n" + c.program + " -c \"" + message + "\" -i a -p c -s ******\n" +
                       "Error:The command is err, " + c.failure + "\n");
    EXPECT_EQ(openFdCount(), fdsBefore);
  }
}

TEST(Dispatch, PipeFailureIsPrintedAndStartsNothing) {
  TempDir tmp;
  std::string dir = tmp.path();
  // What the process keeps for good (the reaper, the queue's thread, the null devices), set
  // up before the limit: a thread started under it could not be checked by the sanitizers,
  // which need descriptors of their own.
  (void)processNotifier();
  ASSERT_TRUE(processNotifier().reaper().start().ok());
  ASSERT_TRUE(waitFor(reaperIdle));
  StdoutCapture capture(dir);
  // Leave exactly one free descriptor number: a pipe needs two.
  int lowestFree = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  ::close(lowestFree);
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  Result<pid_t> child =
      dispatch(processNotifier(), kStub, NotifierSettings{"h", "a", "c", "s"}, "删除文件", "/p");
  ::setrlimit(RLIMIT_NOFILE, &old);
  capture.restore();
  ASSERT_FALSE(child.ok());
  std::string out = capture.text();
  std::string tail = "Error:can not obtain stdout pipe for command:too many open files\n";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3);
  EXPECT_TRUE(reaperIdle());
}

// A pipe the system refuses for want of descriptors while a notifier runs, though the
// limits left room for it (the descriptors went elsewhere): the notification waits for that
// notifier to end and is started then, never reported as failed.
TEST(Dispatch, PipeRefusedWhileANotifierRunsWaitsForItsEnd) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the undefined-behaviour checks test memory through a pipe of their own, "
                  "which the descriptors taken here refuse";
#endif
  TempDir tmp;
  std::string dir = tmp.path();
  (void)processNotifier();
  ASSERT_TRUE(processNotifier().reaper().start().ok());
  ASSERT_TRUE(waitFor(reaperIdle));
  ::setenv("KWOL_STUB_SLEEP_MS", "600000", 1);  // runs until it is killed below
  Result<pid_t> running =
      dispatch(processNotifier(), kStub, NotifierSettings{"h", "a", "c", "s"}, "删除文件", "/a");
  ::unsetenv("KWOL_STUB_SLEEP_MS");
  ASSERT_TRUE(running.ok()) << running.error().text;
  ASSERT_GT(running.value(), 0);
  const std::string file = dir + "/record";
  ::setenv("KWOL_STUB_RECORD", file.c_str(), 1);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit wide = old;
  wide.rlim_cur = std::min<rlim_t>(old.rlim_max, 4096);  // room in the limits' budget
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &wide), 0);
  std::string printed;
  {
    StdoutCapture capture(dir);
    std::vector<int> taken;  // every free descriptor but one: a pipe needs two
    for (int fd; (fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;) taken.push_back(fd);
    ASSERT_FALSE(taken.empty());
    ::close(taken.back());
    taken.pop_back();
    Result<pid_t> refused =
        dispatch(processNotifier(), kStub, NotifierSettings{"h", "a", "c", "s"}, "删除文件", "/b");
    for (int fd : taken) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_TRUE(refused.ok()) << refused.error().text;
    // Gone to the queue, whose thread starts it after an end: the loop goes on meanwhile.
    if (refused.ok()) {
      EXPECT_EQ(refused.value(), 0) << "the dispatch waited for the running notifier itself";
    }
    ::kill(running.value(), SIGKILL);
    EXPECT_TRUE(waitFor([&] { return ::access(file.c_str(), F_OK) == 0; }))
        << "the refused notification was not started after the running one ended";
    EXPECT_TRUE(waitFor(reaperIdle));
    capture.restore();
    printed = capture.text();
  }
  ::unsetenv("KWOL_STUB_RECORD");
  EXPECT_EQ(printed.find("Error:"), std::string::npos) << printed;
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2) << printed;
}

// A final line break ends the last line and does not start an empty one: "a\nb\n" gives "a" and
// "b". Empty lines in between are kept, and text without a closing line break still yields its
// last line.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// The whole call with the real lookups and the fixed notifier path, which does not exist
// here: each call prints its two lines and the start failure, with the settings as the
// file held them at that call.
TEST(Sedmsg, TakesTheSettingsFromTheFileAtEachCall) {
  std::string program(kNotifierPath);
  if (::access(program.c_str(), F_OK) == 0)
    GTEST_SKIP() << "a notifier is installed at " << program << "; it is not started from tests";
  TempDir tmp;
  std::string dir = tmp.path();
  std::string config = dir + "/config.ini";
  writeFile(config,
            "[topicArr]\nipaddr = 192.0.2.7\nappid = a1\ncorpid = c1\ncorpsecret = TopSecret\n");
  setConfigFile(config);
  (void)processNotifier();  // as main sets it up before the first tree

  StdoutCapture capture(dir);
  sedmsg("创建文件", "/data/a");
  writeFile(config, "[topicArr]\nipaddr = 192.0.2.8\nappid = a2\ncorpid =\ncorpsecret = Other\n");
  sedmsg("删除文件", "/data/b");
  capture.restore();

  std::vector<std::string> lines = splitLines(capture.text());
  ASSERT_EQ(lines.size(), 6u) << capture.text();
  struct Expected {
    std::string head, tail, options;
  } calls[] = {{"192.0.2.7 ", " 创建文件 /data/a", "-i a1 -p c1 -s ******"},
               {"192.0.2.8 ", " 删除文件 /data/b", "-i a2 -p  -s ******"}};
  for (int i = 0; i < 2; ++i) {
    const std::string& message = lines[3 * i];
    EXPECT_EQ(message.substr(0, calls[i].head.size()), calls[i].head);
    EXPECT_TRUE(isTimeOfDay(message.substr(calls[i].head.size(), 8))) << message;
    EXPECT_EQ(message.substr(calls[i].head.size() + 8), calls[i].tail);
    EXPECT_EQ(lines[3 * i + 1], program + " -c \"" + message + "\" " + calls[i].options);
    EXPECT_EQ(lines[3 * i + 2], "Error:The command is err, no such file or directory");
  }
  EXPECT_EQ(capture.text().find("TopSecret"), std::string::npos);
  EXPECT_EQ(capture.text().find("Other"), std::string::npos);
}

}  // namespace
}  // namespace kwol
