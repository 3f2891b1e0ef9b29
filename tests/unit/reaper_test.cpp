#include "notify/reaper.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include "support.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "notify/limits.hpp"
#include "notify/start.hpp"
#include "sedmsg.hpp"

namespace kwol {
namespace {

// The process's notifier, with the default options, as the daemon makes it before its first
// tree.
Notifier& processNotifier() {
  return Notifier::setUp(NotifierOptions{});
}

using namespace testing_support;

using namespace std::chrono_literals;

const std::string kStub = KWOL_NOTIFIER_STUB;

// Child processes of this process, exited or not, found by their parent in /proc: looking
// does not reap them, so the reaper's work is left alone.
size_t childCount() {
  size_t n = 0;
  std::string self = std::to_string(::getpid());
  DIR* d = ::opendir("/proc");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    int fd = ::open(("/proc/" + std::string(e->d_name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    ssize_t len = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (len <= 0) continue;
    std::string stat(buf, static_cast<size_t>(len));
    // "pid (comm) state ppid ...": comm may hold anything, so parse after its last ')'.
    size_t at = stat.rfind(')');
    if (at == std::string::npos || at + 4 >= stat.size()) continue;
    size_t ppidStart = at + 4, ppidEnd = stat.find(' ', ppidStart);
    if (stat.substr(ppidStart, ppidEnd - ppidStart) == self) ++n;
  }
  ::closedir(d);
  return n;
}

bool idle(Reaper& r) {
  Reaper::Counts c = r.counts();
  return c.pipes == 0 && c.children() == 0;
}

// Idle and every child gone from /proc.
bool allCollected(Reaper& r) {
  return idle(r) && childCount() == 0;
}

// Standard output to /dev/null for the life of the object: the dispatch prints two lines
// per notification.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~QuietStdout() {
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

const NotifierSettings kSettings{"192.0.2.1", "app", "corp", "secret"};

// Starts the stand-in on a pipe of its own; the caller hands both to a reaper.
std::pair<pid_t, UniqueFd> startStub() {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
  std::string message = "m";
  char* const argv[] = {const_cast<char*>(kStub.c_str()), message.data(), nullptr};
  Result<pid_t> child = startNotifier(kStub.c_str(), argv, writeEnd.get());
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().text);
  return {child.ok() ? child.value() : -1, std::move(readEnd)};
}

// Starts /bin/sh -c script on a pipe of its own, like startStub.
std::pair<pid_t, UniqueFd> startShell(const std::string& script) {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
  std::string sh = "/bin/sh", c = "-c", text = script;
  char* const argv[] = {sh.data(), c.data(), text.data(), nullptr};
  Result<pid_t> child = startNotifier(sh.c_str(), argv, writeEnd.get());
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().text);
  return {child.ok() ? child.value() : -1, std::move(readEnd)};
}

TEST(ProcessReaper, ManyDispatchesLeaveNoDescriptorAndNoChild) {
  QuietStdout quiet;
  // The first few start the reaper and settle whatever it keeps for good.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(dispatch(processNotifier(), kStub, kSettings, "创建文件", "/d/f").ok());
  ASSERT_TRUE(waitFor([] { return allCollected(processNotifier().reaper()); }));
  size_t baseline = openFdCount();

  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(
        dispatch(processNotifier(), kStub, kSettings, "写入文件", "/d/f" + std::to_string(i)).ok());
  EXPECT_TRUE(waitFor([] { return allCollected(processNotifier().reaper()); }))
      << "pipes " << processNotifier().reaper().counts().pipes << ", children " << childCount();
  EXPECT_EQ(openFdCount(), baseline);
}

TEST(ProcessReaper, ConcurrentDispatchesAreAllCollected) {
  QuietStdout quiet;
  ASSERT_TRUE(dispatch(processNotifier(), kStub, kSettings, "创建文件", "/d/f").ok());
  ASSERT_TRUE(waitFor([] { return allCollected(processNotifier().reaper()); }));
  size_t baseline = openFdCount();

  std::vector<std::thread> loops;
  for (int t = 0; t < 4; ++t)
    loops.emplace_back([t] {
      for (int i = 0; i < 25; ++i)
        EXPECT_TRUE(
            dispatch(processNotifier(), kStub, kSettings, "删除文件", "/t" + std::to_string(t))
                .ok());
    });
  for (std::thread& l : loops) l.join();
  EXPECT_TRUE(waitFor([] { return allCollected(processNotifier().reaper()); }));
  EXPECT_EQ(openFdCount(), baseline);
}

TEST(ProcessReaper, NotifierPrintingMoreThanAPipeHoldsIsDrainedAndReaped) {
  QuietStdout quiet;
  ::setenv("KWOL_STUB_FLOOD", "1048576", 1);
  Result<pid_t> child = dispatch(processNotifier(), kStub, kSettings, "创建文件", "/d/big");
  ::unsetenv("KWOL_STUB_FLOOD");
  ASSERT_TRUE(child.ok());
  EXPECT_TRUE(waitFor([] { return allCollected(processNotifier().reaper()); }));
}

// A reaper with its own thread, asleep without a deadline when a child comes that hangs: the
// adoption must wake it for the child's time limit, as no end of the child will.
TEST(StartedReaper, EndsAHangingChildAdoptedWhileItSleeps) {
  struct Reported {
    std::mutex mutex;
    std::vector<Reaper::Failure> failures;
  };
  // Never destroyed, like the process reaper: its thread runs for good.
  auto* reported = new Reported;
  auto* reaper =
      new Reaper(Reaper::ChildWatch::Pidfd, Reaper::Wiring{[reported](const Reaper::Failure& f) {
                                                             std::lock_guard lock(reported->mutex);
                                                             reported->failures.push_back(f);
                                                           },
                                                           nullptr, std::chrono::milliseconds(1000),
                                                           std::chrono::milliseconds(500)});
  ASSERT_TRUE(reaper->start().ok());
  auto [pid, out] = startShell("exec sleep 600");  // prints nothing: no output wakes the reaper
  ASSERT_GT(pid, 0);
  reaper->adopt(pid, std::move(out), "hangs");
  EXPECT_TRUE(waitFor([&] {
    std::lock_guard lock(reported->mutex);
    return !reported->failures.empty();
  }));
  std::lock_guard lock(reported->mutex);
  ASSERT_EQ(reported->failures.size(), 1u);
  EXPECT_EQ(reported->failures[0].message, "hangs");
  EXPECT_EQ(reported->failures[0].endedAfterMs, 1000);
  EXPECT_TRUE(waitFor([&] { return idle(*reaper); }));
}

// A reaper of the test's own, stepped by hand, in both ways of noticing exits.
class SteppedReaper : public ::testing::TestWithParam<Reaper::ChildWatch> {
 protected:
  // Steps the reaper until done holds (asked after each step) or the deadline passes. The
  // steps run on a thread of their own, so that a step that blocks fails the test within
  // the deadline; such a thread cannot be left behind (it holds the reaper), so the process
  // then stops, saying so.
  bool stepUntil(Reaper& r, const std::function<bool()>& done) {
    std::atomic<bool> stop{false}, held{false}, ended{false};
    std::thread steps([&] {
      while (!stop && !held) {
        r.runOnce(20);
        if (done()) held = true;
      }
      ended = true;
    });
    waitFor([&] { return held.load(); });
    stop = true;
    if (!waitFor([&] { return ended.load(); }, std::chrono::seconds(5))) {
      std::fprintf(stderr, "FAILED: a step of the reaper blocked for more than 5 s\n");
      std::abort();
    }
    steps.join();
    return held;
  }
  // Steps the reaper until it is idle and no child is left, or the deadline passes.
  bool stepUntilCollected(Reaper& r) {
    return stepUntil(r, [&] { return allCollected(r); });
  }
};

// Children collected, each with its pipe closed: many at once, each waited for through its
// pipe's end alone (no pidfd, no polling); one that floods its pipe, drained; one without a
// pipe (its line meets a closed pipe), reaped all the same.
TEST_P(SteppedReaper, CollectsChildrenAndClosesTheirPipes) {
  ASSERT_TRUE(openNullDevices().ok());  // the process's, for good
  struct Case {
    const char* name;
    int children;
    const char* flood;  // KWOL_STUB_FLOOD, or none
    bool piped;
  } cases[] = {
      {"twenty at once", 20, nullptr, true},
      {"one flooding its pipe", 1, "1048576", true},
      {"one without a pipe", 1, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reaper reaper(GetParam());
    ASSERT_TRUE(reaper.open().ok());
    size_t baseline = openFdCount();
    if (c.flood) ::setenv("KWOL_STUB_FLOOD", c.flood, 1);
    for (int i = 0; i < c.children; ++i) {
      auto [pid, out] = startStub();
      ASSERT_GT(pid, 0);
      if (!c.piped) out.reset();
      reaper.adopt(pid, std::move(out));
    }
    ::unsetenv("KWOL_STUB_FLOOD");
    Reaper::Counts counts = reaper.counts();
    EXPECT_EQ(counts.children(), static_cast<size_t>(c.children));
    EXPECT_EQ(counts.piped, c.piped ? static_cast<size_t>(c.children) : 0u);
    EXPECT_EQ(counts.pipes, c.piped ? static_cast<size_t>(c.children) : 0u);
    EXPECT_TRUE(stepUntilCollected(reaper)) << "children " << childCount();
    EXPECT_EQ(openFdCount(), baseline);
  }
}

// Children that fail are reported once each, with their wait status and message; children
// that succeed are not.
TEST_P(SteppedReaper, ReportsEachFailedChildWithItsMessage) {
  std::vector<Reaper::Failure> reported;
  Reaper reaper(GetParam(), [&](const Reaper::Failure& f) { reported.push_back(f); });
  ASSERT_TRUE(reaper.open().ok());
  struct Case {
    const char* env;    // variable for the stand-in, or nullptr
    const char* value;  //
    std::string message;
  } cases[] = {
      {nullptr, nullptr, "exits 0"},
      {"KWOL_STUB_EXIT", "7", "exits 7"},
      {"KWOL_STUB_EXIT", "0", "exits 0 on purpose"},
      {"KWOL_STUB_SIGNAL", "9", "killed by SIGKILL"},
      {"KWOL_STUB_EXIT", "255", "exits 255"},
      {"KWOL_STUB_SIGNAL", "15", "killed by SIGTERM"},
  };
  std::map<pid_t, std::string> started;
  for (const Case& c : cases) {
    if (c.env) ::setenv(c.env, c.value, 1);
    auto [pid, out] = startStub();
    if (c.env) ::unsetenv(c.env);
    ASSERT_GT(pid, 0);
    started[pid] = c.message;
    reaper.adopt(pid, std::move(out), c.message);
  }
  ASSERT_TRUE(stepUntilCollected(reaper));

  std::map<std::string, int> got;  // message -> wait status
  for (const Reaper::Failure& f : reported) {
    EXPECT_EQ(started[f.pid], f.message);
    EXPECT_TRUE(got.emplace(f.message, f.status).second) << "reported twice: " << f.message;
  }
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(WIFEXITED(got["exits 7"]) && WEXITSTATUS(got["exits 7"]) == 7);
  EXPECT_TRUE(WIFEXITED(got["exits 255"]) && WEXITSTATUS(got["exits 255"]) == 255);
  EXPECT_TRUE(WIFSIGNALED(got["killed by SIGKILL"]) && WTERMSIG(got["killed by SIGKILL"]) == 9);
  EXPECT_TRUE(WIFSIGNALED(got["killed by SIGTERM"]) && WTERMSIG(got["killed by SIGTERM"]) == 15);
}

// Each child costs the limits two descriptors and one running notifier until the reaper has
// let go of each: what it reports adds up to exactly that, a child without a pipe included,
// and one whose output cannot go into the set (a device without polling: the reaper closes
// it and watches the child's exit instead). The same whether the adopter adds the pipes to
// the set (the step asleep) or leaves them to the step (awake between its waits).
TEST_P(SteppedReaper, ReportsEveryDescriptorAndChildItLetsGo) {
  NotifierLimits limits(100, 0, {}, [] { return std::int64_t{1} << 20; });
  Reaper reaper(GetParam(), Reaper::Wiring{{}, &limits});
  ASSERT_TRUE(reaper.open().ok());
  ASSERT_TRUE(openNullDevices().ok());  // the process's, for good
  size_t baseline = openFdCount();
  for (unsigned round : {1u, 2u}) {
    SCOPED_TRACE(round == 1 ? "adopted before any step" : "adopted after a step, which is awake");
    for (int i = 0; i < 6; ++i) {
      limits.begin();
      auto [pid, out] = startStub();
      ASSERT_GT(pid, 0);
      limits.started();
      if (i == 5) out.reset();
      if (i == 4) out.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      reaper.adopt(pid, std::move(out));
    }
    EXPECT_EQ(limits.load().running, 6u);
    EXPECT_TRUE(stepUntilCollected(reaper));
    reaper.runOnce(0);  // hands what the last step let go of to the limits
    NotifierLimits::Load load = limits.load();
    EXPECT_EQ(load.running, 0u);
    EXPECT_EQ(load.descriptors, 0);
    EXPECT_EQ(load.ended, 6u * round);
    EXPECT_EQ(openFdCount(), baseline);
  }
}

// A child still running at its time limit gets SIGTERM, and SIGKILL after the grace when it
// ignores that; both are reported as ended after their time. One that ends in time is not
// touched and not reported.
TEST_P(SteppedReaper, EndsChildrenPastTheirTimeLimit) {
  std::vector<Reaper::Failure> reported;
  Reaper reaper(GetParam(),
                Reaper::Wiring{[&](const Reaper::Failure& f) { reported.push_back(f); }, nullptr,
                               std::chrono::milliseconds(3000), std::chrono::milliseconds(500)});
  ASSERT_TRUE(reaper.open().ok());
  struct Case {
    const char* name;
    bool hangs, ignoresTerm;
    int signal;  // 0: not reported
  } cases[] = {
      {"ends in time", false, false, 0},
      {"hangs", true, false, SIGTERM},
      {"hangs and ignores SIGTERM", true, true, SIGKILL},
  };
  std::map<std::string, const Case*> byMessage;
  for (const Case& c : cases) {
    if (c.hangs) ::setenv("KWOL_STUB_SLEEP_MS", "600000", 1);
    if (c.ignoresTerm) ::setenv("KWOL_STUB_IGNORE_TERM", "1", 1);
    auto [pid, out] = startStub();
    ::unsetenv("KWOL_STUB_SLEEP_MS");
    ::unsetenv("KWOL_STUB_IGNORE_TERM");
    ASSERT_GT(pid, 0);
    reaper.adopt(pid, std::move(out), c.name);
    byMessage[c.name] = &c;
  }
  ASSERT_TRUE(stepUntilCollected(reaper));
  ASSERT_EQ(reported.size(), 2u);
  for (const Reaper::Failure& f : reported) {
    const Case& c = *byMessage.at(f.message);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.endedAfterMs, 3000);
    EXPECT_TRUE(WIFSIGNALED(f.status) && WTERMSIG(f.status) == c.signal) << f.status;
  }
}

// A child's exit and its pipe's end need not come together: one that closes its output
// and runs on is watched by its exit from then on; one that exits while a process it left
// behind holds its output is collected all the same, and its pipe closed when that ends.
TEST_P(SteppedReaper, CollectsChildrenWhosePipeEndsBeforeOrAfterThem) {
  std::vector<Reaper::Failure> reported;
  NotifierLimits limits(100, 0, {}, [] { return std::int64_t{1} << 20; });
  Reaper reaper(GetParam(),
                Reaper::Wiring{[&](const Reaper::Failure& f) { reported.push_back(f); }, &limits});
  ASSERT_TRUE(reaper.open().ok());
  TempDir dir;
  const std::string hold = dir.path() + "/hold";
  writeFile(hold, "");
  const std::string wait = "while [ -e '" + hold + "' ]; do sleep 0.02; done";
  for (const std::string& script : {"exec >&-; " + wait + "; exit 4", "(" + wait + ") & exit 3"}) {
    limits.begin();
    auto [pid, out] = startShell(script);
    ASSERT_GT(pid, 0);
    limits.started();
    reaper.adopt(pid, std::move(out), script);
  }
  // The first is watched by its exit and the second collected, while both hold on.
  auto step = [&](auto done) { return stepUntil(reaper, [&] { return done(reaper.counts()); }); };
  EXPECT_TRUE(step([&](const Reaper::Counts& c) {
    return c.children() == 1 && c.piped == 0 && c.pipes == 1 && reported.size() == 1;
  })) << "children "
      << reaper.counts().children() << ", pipes " << reaper.counts().pipes;
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(WEXITSTATUS(reported[0].status), 3);
  EXPECT_EQ(childCount(), 1u);
  ASSERT_EQ(::unlink(hold.c_str()), 0);
  EXPECT_TRUE(stepUntilCollected(reaper));
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(WEXITSTATUS(reported[1].status), 4);
  reaper.runOnce(0);
  EXPECT_EQ(limits.load().running, 0u);
  EXPECT_EQ(limits.load().descriptors, 0);
}

// The clock a reaper reckons its deadlines by, stepped by the test: a deadline falls due when
// the test says so, however slow the machine.
std::atomic<std::int64_t> steppedNs{0};
Reaper::Clock::time_point steppedNow() {
  return Reaper::Clock::time_point(std::chrono::nanoseconds(steppedNs.load()));
}
void stepClockTo(std::chrono::milliseconds at) {
  steppedNs = std::chrono::nanoseconds(at).count();
}

// The time limit and the grace are the ones the reaper was given, reckoned from the child's
// adoption: SIGTERM when the limit is reached and not before; SIGKILL for one that ignores
// it, the grace later and not before.
TEST_P(SteppedReaper, SignalsAtItsTimeLimitAndAgainAfterItsGrace) {
  stepClockTo(1000s);
  std::vector<Reaper::Failure> reported;
  Reaper reaper(GetParam(), Reaper::Wiring{[&](const Reaper::Failure& f) { reported.push_back(f); },
                                           nullptr, 3000ms, 700ms, &steppedNow});
  ASSERT_TRUE(reaper.open().ok());
  for (bool ignoresTerm : {false, true}) {
    ::setenv("KWOL_STUB_SLEEP_MS", "600000", 1);
    if (ignoresTerm) ::setenv("KWOL_STUB_IGNORE_TERM", "1", 1);
    auto [pid, out] = startStub();
    ::unsetenv("KWOL_STUB_SLEEP_MS");
    ::unsetenv("KWOL_STUB_IGNORE_TERM");
    ASSERT_GT(pid, 0);
    reaper.adopt(pid, std::move(out), ignoresTerm ? "ignores SIGTERM" : "hangs");
  }
  auto children = [&] { return reaper.counts().children(); };
  // A few steps at each moment: what falls due then is done by the first.
  auto stepsAt = [&](std::chrono::milliseconds at) {
    stepClockTo(at);
    int steps = 0;
    return stepUntil(reaper, [&] { return ++steps == 3; });
  };
  ASSERT_TRUE(stepsAt(1000s + 2999ms));
  EXPECT_EQ(children(), 2u) << "signalled before the time limit";
  stepClockTo(1000s + 3000ms);
  ASSERT_TRUE(stepUntil(reaper, [&] { return children() == 1; })) << "no SIGTERM at the time limit";
  ASSERT_TRUE(stepsAt(1000s + 3699ms));
  EXPECT_EQ(children(), 1u) << "SIGKILL before the grace";
  stepClockTo(1000s + 3700ms);
  ASSERT_TRUE(stepUntilCollected(reaper)) << "no SIGKILL at the end of the grace";
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0].message, "hangs");
  EXPECT_TRUE(WIFSIGNALED(reported[0].status) && WTERMSIG(reported[0].status) == SIGTERM);
  EXPECT_EQ(reported[1].message, "ignores SIGTERM");
  EXPECT_TRUE(WIFSIGNALED(reported[1].status) && WTERMSIG(reported[1].status) == SIGKILL);
  for (const Reaper::Failure& f : reported) EXPECT_EQ(f.endedAfterMs, 3000);
}

// Whether the calling thread's task tid sits in an epoll wait now.
bool inEpollWait(pid_t tid) {
  const std::string line = readFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
  const long nr = std::strtol(line.c_str(), nullptr, 10);
  if (line.empty() || nr < 0) return false;
#ifdef SYS_epoll_wait
  if (nr == SYS_epoll_wait) return true;
#endif
  return nr == SYS_epoll_pwait;
}

// A step asleep until a moment between a new child's time limit and its first look at its
// pipe is woken by that child's adoption: a time limit shorter than that look comes first.
TEST(ReaperAsleep, IsWokenForAChildWhoseTimeLimitFallsDueBeforeItWakes) {
  stepClockTo(5000s);
  Reaper reaper(Reaper::ChildWatch::Pidfd, Reaper::Wiring{{}, nullptr, 100ms, 100ms, &steppedNow});
  ASSERT_TRUE(reaper.open().ok());
  std::atomic<pid_t> tid{0};
  std::atomic<bool> woken{false};
  std::thread step([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    reaper.runOnce(60000);  // asleep until 5060 s by its clock, or woken
    woken = true;
  });
  ASSERT_TRUE(waitFor([&] { return tid != 0 && inEpollWait(tid); }));
  // Adopted at 5059.5 s: its time limit falls due at 5059.6 s, before the step wakes; its
  // first look at its pipe (a second after adoption) would fall due after.
  stepClockTo(5059500ms);
  auto [pid, out] = startShell("exec sleep 600");  // prints nothing: no output wakes the step
  ASSERT_GT(pid, 0);
  reaper.adopt(pid, std::move(out), "hangs");
  const bool wokenInTime = waitFor([&] { return woken.load(); }, 10s);
  pid_t waker = -1;
  if (!wokenInTime) {
    auto [other, itsOut] = startStub();  // one adopted without a pipe always wakes the step
    waker = other;
    reaper.adopt(other, UniqueFd());
  }
  step.join();
  EXPECT_TRUE(wokenInTime) << "the adoption left the step asleep past the child's time limit";
  for (pid_t child : {pid, waker}) {
    if (child <= 0) continue;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Watch, SteppedReaper,
                         ::testing::Values(Reaper::ChildWatch::Pidfd, Reaper::ChildWatch::Poll),
                         [](const auto& info) {
                           return info.param == Reaper::ChildWatch::Pidfd ? "Pidfd" : "Poll";
                         });

}  // namespace
}  // namespace kwol
