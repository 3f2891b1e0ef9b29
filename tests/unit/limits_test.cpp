#include "notify/limits.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/kit.hpp"

namespace kwol {
namespace {

using testkit::eventually;

// Runs work on a thread of its own; join() waits for it within a deadline. A thread that
// would not end cannot be joined or left behind (it holds the test's objects), so the
// process stops there, saying which wait failed, rather than sit until ctest's timeout.
class Bounded {
 public:
  explicit Bounded(std::function<void()> work)
      : thread_([this, work = std::move(work)] {
          work();
          done_ = true;
        }) {}
  ~Bounded() { join("the thread's end"); }
  bool done() const { return done_; }
  void join(const char* what) {
    if (!thread_.joinable()) return;
    if (!eventually([this] { return done_.load(); })) {
      std::fprintf(stderr, "FAILED: %s did not come within 30 s\n", what);
      std::abort();
    }
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(DescriptorReserve, KeepsTheDaemonsOwnAndShrinksWithTheLimit) {
  struct Case {
    const char* name;
    std::int64_t standing, limit, reserve;
  } cases[] = {
      // 13 of its own (10 standing, a lookup, a rotation), then the walks (144) and the margin
      // (64), or half of what is left beside one starting notifier (2).
      {"a large limit: walks and margin in full", 10, 1 << 20, 221},
      {"the usual 1024: the same", 10, 1024, 221},
      {"64: half of what is left (49)", 10, 64, 37},
      {"just above the daemon's own: its own, a lookup, a rotation", 10, 14, 13},
      {"below what it needs itself", 10, 11, 13},
  };
  for (const Case& c : cases)
    EXPECT_EQ(descriptorReserve(c.standing, c.limit), c.reserve) << c.name;
}

// The limit as the daemon's limits ask it: an operator's change on the running process is
// seen, whether it lowers the limit or raises it again, though readings are kept a moment.
TEST(RecentDescriptorLimit, SeesTheLimitSetOnTheRunningProcess) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_EQ(recentDescriptorLimit(), softDescriptorLimit());
  // Below the soft limit, and far above what a test process holds.
  const rlim_t lower = std::min<rlim_t>(old.rlim_cur, 4096) - 7;
  ASSERT_GT(lower, 256u);
  rlimit set = old;
  set.rlim_cur = lower;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &set), 0);
  const bool lowered = eventually([&] { return recentDescriptorLimit() == std::int64_t(lower); });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_TRUE(lowered) << "still " << recentDescriptorLimit() << ", set " << lower;
  EXPECT_TRUE(eventually([&] { return recentDescriptorLimit() == softDescriptorLimit(); }))
      << "still " << recentDescriptorLimit() << " after the limit was raised again";
}

// Limits with loads set up by starts counted in and started, and the lines they say.
class Limits {
 public:
  Limits(std::size_t max, std::int64_t standing, std::int64_t limit)
      : limit_(limit),
        limits_(
            max, standing,
            [this](bool waits, const std::string& text) {
              std::lock_guard lock(mutex_);
              lines_.push_back((waits ? "wait: " : "go on: ") + text);
            },
            [this] { return limit_.load(); }) {}
  void run(int n) {
    for (int i = 0; i < n; ++i) {
      limits_.begin();
      limits_.started();
    }
  }
  NotifierLimits& operator*() { return limits_; }
  NotifierLimits* operator->() { return &limits_; }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::atomic<std::int64_t> limit_;

 private:
  NotifierLimits limits_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A start counted in on another thread: whether it waits, and that it goes through once
// the load has fallen.
TEST(NotifierLimits, StartWaitsExactlyWhenALimitIsReached) {
  struct Case {
    const char* name;
    std::size_t max;
    std::int64_t standing, limit;
    int running;  // notifiers running before the start
    bool waits;
    std::string line;  // the waiting line's argument, when it waits
  } cases[] = {
      {"below the bound", 3, 10, 1 << 20, 2, false, ""},
      {"at the bound", 3, 10, 1 << 20, 3, true,
       "notifiers running: 3, the most that max_notifiers (3) allows; notifications wait for "
       "earlier ones to end"},
      // 40: a reserve of 25, so 15 for notifiers: 7 running hold 14, one more would need 16.
      {"descriptors at the budget", 100, 10, 40, 7, true,
       "notifiers running: 7, holding 14 of 40 descriptors (25 kept in reserve); "
       "notifications wait for earlier ones to end"},
      {"descriptors below the budget", 100, 10, 40, 6, false, ""},
      {"no room at all, none running: one may start", 100, 10, 12, 0, false, ""},
      {"no room at all, one running", 100, 10, 12, 1, true,
       "notifiers running: 1, holding 2 of 12 descriptors (13 kept in reserve); "
       "notifications wait for earlier ones to end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Limits l(c.max, c.standing, 1 << 20);
    l.run(c.running);  // under a large limit, then the case's
    l.limit_ = c.limit;
    std::atomic<bool> through{false};
    Bounded start([&] {
      l->begin();
      through = true;
    });
    if (c.waits) {
      // (Not an ASSERT: the thread must be joined whatever happens.)
      EXPECT_TRUE(eventually([&] { return l->load().waiting == 1 || through; }));
      EXPECT_FALSE(through) << "went through without waiting";
      l->released(2, 1);  // one notifier collected, with its two descriptors
    }
    start.join("the start");
    EXPECT_TRUE(through);
    NotifierLimits::Load load = l->load();
    EXPECT_EQ(load.starting, 1u);
    EXPECT_EQ(load.descriptors, 2 * (c.running - (c.waits ? 1 : 0)) + 2);
    l->started();
    std::vector<std::string> lines = l.lines();
    if (c.waits) {
      ASSERT_GE(lines.size(), 1u);
      EXPECT_EQ(lines[0], "wait: " + c.line);
    } else {
      EXPECT_TRUE(lines.empty()) << lines[0];
    }
  }
}

// Notifications go on, with one line, once none waits and the running ones have fallen to a
// quarter of what made them wait; the rest of a steady stream at the limit says nothing more.
TEST(NotifierLimits, GoingOnIsSaidOnceWhenTheLoadHasFallen) {
  Limits l(8, 10, 1 << 20);
  l.run(8);
  Bounded start([&] {
    l->begin();
    l->started();
  });
  EXPECT_TRUE(eventually([&] { return l->load().waiting == 1; }));
  l->released(2, 1);
  start.join("the start after a notifier ended");
  for (int i = 0; i < 5; ++i) l->released(2, 1);  // 3 running: more than a quarter of 8
  EXPECT_EQ(l.lines().size(), 1u);
  l->released(2, 1);
  ASSERT_EQ(l.lines().size(), 2u);
  EXPECT_EQ(l.lines()[1], "go on: notifications go on (notifiers running: 2)");
  l->released(2, 1);
  l->released(2, 1);
  EXPECT_EQ(l.lines().size(), 2u);
  EXPECT_EQ(l->running(), 0u);
  EXPECT_EQ(l->load().descriptors, 0);
}

// A start the system refuses: for want of descriptors, processes or memory while a notifier
// runs, it waits for one to end and is tried again; otherwise it is the caller's to report.
TEST(NotifierLimits, RefusedStartWaitsOnlyForAResourceWhileOneRuns) {
  struct Case {
    const char* name;
    int err, running;
    bool retried;
  } cases[] = {
      {"processes, one running", EAGAIN, 1, true},
      {"memory, one running", ENOMEM, 2, true},
      {"descriptors, one running", EMFILE, 1, true},
      {"descriptors of the system, one running", ENFILE, 1, true},
      {"processes, none running", EAGAIN, 0, false},
      {"no such program", ENOENT, 1, false},
      {"not executable", EACCES, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Limits l(100, 10, 1 << 20);
    l.run(c.running);
    l->begin();
    bool retried = false;
    Bounded refused([&] { retried = l->refused(c.err); });
    if (c.retried) {
      EXPECT_TRUE(eventually([&] { return l->load().waiting == 1; }));
      l->released(2, 1);
    }
    refused.join("the refused start");
    EXPECT_EQ(retried, c.retried);
    if (!c.retried) {
      l->abandoned();
      l->countFailure();
      EXPECT_EQ(l->failedSinceStart(), 1u);
    }
    EXPECT_EQ(l.lines().empty(), !c.retried);
  }
}

}  // namespace
}  // namespace kwol

namespace kwol {
namespace {

const NotifierCallView kCall{"/bin/notifier", "app", "corp", "secret"};

// Takes n queued notifications on a thread of its own, as the queue's thread does, starting
// each at once; gives their messages in the order taken.
class Taker {
 public:
  Taker(NotifierLimits& limits, int n)
      : thread_([this, &limits, n] {
          for (int i = 0; i < n; ++i) {
            PendingStart p = limits.takeQueued();
            {
              std::lock_guard lock(mutex_);
              taken_.push_back(p.message);
            }
            limits.started(true);
          }
        }) {}
  ~Taker() { thread_.join("the queue's thread taking its notifications"); }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex_);
    return taken_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> taken_;
  Bounded thread_;
};

NotifierLimits::Admission admit(NotifierLimits& l, std::string message) {
  return l.admit(kCall, message);
}

// At the bound, notifications queue in the order dispatched, with one waiting line; each
// slot freed starts the oldest; notifications go on, with one line, once the last that
// waited has started, and not before.
TEST(NotifierLimits, QueuedNotificationsStartInTheirOrderAsSlotsFree) {
  using A = NotifierLimits::Admission;
  Limits l(2, 10, 1 << 20);
  for (const char* m : {"m0", "m1"}) {
    EXPECT_EQ(admit(*l, m), A::Now) << m;
    l->started();
  }
  for (const char* m : {"m2", "m3", "m4"}) EXPECT_EQ(admit(*l, m), A::Queued) << m;
  EXPECT_EQ(l->load().queued, 3u);
  ASSERT_EQ(l.lines().size(), 1u);
  EXPECT_EQ(l.lines()[0],
            "wait: notifiers running: 2, the most that max_notifiers (2) allows; notifications "
            "wait for earlier ones to end");
  {
    Taker taker(*l, 3);
    for (std::size_t ended = 1; ended <= 3; ++ended) {
      l->released(2, 1);
      EXPECT_TRUE(eventually([&] { return taker.taken().size() == ended; })) << ended;
      if (ended < 3) {
        EXPECT_EQ(l.lines().size(), 1u) << "went on with some waiting";
      }
    }
    EXPECT_EQ(taker.taken(), (std::vector<std::string>{"m2", "m3", "m4"}));
  }
  ASSERT_EQ(l.lines().size(), 2u);
  EXPECT_EQ(l.lines()[1], "go on: notifications go on (notifiers running: 2)");
  // Nothing waits: the next starts at once, and a new episode has its own lines.
  l->released(2, 1);
  EXPECT_EQ(admit(*l, "m5"), A::Now);
  l->started();
  EXPECT_EQ(admit(*l, "m6"), A::Queued);
  EXPECT_EQ(l.lines().size(), 3u);
}

// A start the system refuses for want of a resource while one runs goes to the queue's front,
// before those dispatched after it, and is taken only after a notifier has ended; the
// dispatches behind it queue after it even with room. Any other refusal, or one with none
// running, is the caller's to report.
TEST(NotifierLimits, RefusedStartWaitsAtTheQueuesFrontForAnEnd) {
  using A = NotifierLimits::Admission;
  Limits l(2, 10, 1 << 20);
  l.run(1);
  for (int err : {ENOENT, EACCES}) {
    std::string m = "refused";
    ASSERT_EQ(l->admit(kCall, m), A::Now);
    EXPECT_FALSE(l->requeue(kCall, m, err)) << err;
    EXPECT_EQ(m, "refused");
    l->abandoned();
  }
  std::string m0 = "m0";
  ASSERT_EQ(l->admit(kCall, m0), A::Now);
  EXPECT_EQ(admit(*l, "m1"), A::Queued);  // at the bound
  ASSERT_TRUE(l->requeue(kCall, m0, EAGAIN));
  EXPECT_EQ(l->load().starting, 0u);
  EXPECT_EQ(admit(*l, "m2"), A::Queued);  // behind them, though a slot is free
  EXPECT_EQ(l.lines().size(), 1u);
  {
    Taker taker(*l, 3);
    // (A wait for what must not happen: it passes at its deadline.)
    EXPECT_FALSE(eventually([&] { return !taker.taken().empty(); }, std::chrono::milliseconds(300)))
        << "tried again before a notifier ended";
    l->released(2, 1);  // the running one ends
    EXPECT_TRUE(eventually([&] { return taker.taken().size() == 2; }));
    l->released(2, 1);
    EXPECT_TRUE(eventually([&] { return taker.taken().size() == 3; }));
    EXPECT_EQ(taker.taken(), (std::vector<std::string>{"m0", "m1", "m2"}));
  }
  // None running: a refusal is not retried.
  l->released(4, 2);
  std::string m3 = "m3";
  ASSERT_EQ(l->admit(kCall, m3), A::Now);
  EXPECT_FALSE(l->requeue(kCall, m3, EAGAIN));
}

// The system refuses the queue's thread (here for want of address space for its stack): the
// failure comes back with the system's text, and nothing runs.
TEST(StartQueue, ThreadRefusedBySystemIsReported) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtimes map memory of their own under a limit on address space";
#else
  Limits l(1, 10, 1 << 20);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &old), 0);
  rlimit tight = old;
  tight.rlim_cur = 1 << 20;  // far below what the process has mapped: no new mapping fits
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
  Status s = startQueueThread(*l, [](NotifierLimits::Next&) {});
  ::setrlimit(RLIMIT_AS, &old);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "resource temporarily unavailable");
#endif
}

TEST(StartQueue, NeighboursShareTheirCallAndKeepTheirOrder) {
  StartQueue q;
  std::string a = "a", b = "b", c = "c", d = "d";
  q.pushBack(kCall, a);
  q.pushBack(kCall, b);
  q.pushBack(NotifierCallView{"/bin/notifier", "app", "corp", "other secret"}, c);
  q.pushFront(kCall, d);
  EXPECT_TRUE(a.empty());  // moved into the queue
  std::vector<PendingStart> out;
  while (!q.empty()) out.push_back(q.popFront());
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].message + out[1].message + out[2].message + out[3].message, "dabc");
  EXPECT_EQ(out[0].call, out[1].call);
  EXPECT_EQ(out[1].call, out[2].call);
  EXPECT_NE(out[2].call, out[3].call);
  EXPECT_EQ(out[3].call->corpsecret, "other secret");
  EXPECT_EQ(out[0].call->program, "/bin/notifier");
}

}  // namespace
}  // namespace kwol

namespace kwol {
namespace {

// A start under way holds its slot: the bound counts it as running before it has started,
// both for a start that waits in begin() and for a dispatch that is admitted or queued.
TEST(NotifierLimits, StartsUnderWayCountAgainstTheBound) {
  using A = NotifierLimits::Admission;
  Limits l(2, 10, 1 << 20);
  l->begin();  // under way, not started
  l.run(1);    // one running
  EXPECT_EQ(admit(*l, "m"), A::Queued) << "admitted beside a start under way";
  Bounded start([&] { l->begin(); });
  EXPECT_TRUE(eventually([&] { return l->load().waiting == 1 || start.done(); }));
  EXPECT_FALSE(start.done()) << "went past the bound beside a start under way";
  l->started();  // the start under way is now running: still two
  EXPECT_FALSE(eventually([&] { return start.done(); }, std::chrono::milliseconds(200)))
      << "went past the bound once the start under way had started";
  l->released(2, 1);
  start.join("the start after a notifier ended");
}

// A slot taken from the limits owes its start's end: it is given back when it goes, unless
// the start was handed on (started, or queued again after a refusal), and given back once
// only, wherever it was moved.
TEST(NotifierLimits, ASlotIsGivenBackUnlessItsStartWasHandedOn) {
  struct Case {
    const char* name;
    std::function<void(NotifierLimits&)> use;
    std::size_t running, starting;
    std::int64_t descriptors;
    std::size_t queued;
  } cases[] = {
      {"taken and let go: abandoned", [](NotifierLimits& l) { NotifierLimits::Slot s = l.slot(); },
       1, 0, 2, 0},
      {"started: running, holding its two descriptors",
       [](NotifierLimits& l) { l.slot().started(); }, 2, 0, 4, 0},
      {"moved, then let go: given back once",
       [](NotifierLimits& l) {
         NotifierLimits::Slot a = l.slot();
         NotifierLimits::Slot b(std::move(a));
       },
       1, 0, 2, 0},
      {"refused for want of processes while one runs: queued again, its count let go",
       [](NotifierLimits& l) {
         std::string m = "m";
         NotifierLimits::Slot s = l.slot();
         EXPECT_TRUE(s.requeued(kCall, m, EAGAIN));
       },
       1, 0, 2, 1},
      {"refused for good: not queued, abandoned",
       [](NotifierLimits& l) {
         std::string m = "m";
         NotifierLimits::Slot s = l.slot();
         EXPECT_FALSE(s.requeued(kCall, m, ENOENT));
       },
       1, 0, 2, 0},
      {"admitted now, let go",
       [](NotifierLimits& l) {
         std::string m = "m";
         std::optional<NotifierLimits::Slot> s = l.take(kCall, m);
         EXPECT_TRUE(s.has_value());
       },
       1, 0, 2, 0},
      {"taken from the queue by its thread, let go: nothing waits or starts any more",
       [](NotifierLimits& l) {
         std::string m = "m";
         NotifierLimits::Slot first = l.slot();
         ASSERT_TRUE(first.requeued(kCall, m, EAGAIN));
         l.released(2, 1);  // the running one ended: the refused start may be tried again
         std::optional<NotifierLimits::Next> next;
         Bounded take([&] { next.emplace(l.next()); });
         take.join("the queue's thread taking the refused start");
         EXPECT_EQ(next->start.message, "m");
         EXPECT_EQ(l.load().queued, 1u) << "the one being started counts as queued";
         EXPECT_EQ(l.load().starting, 1u);
       },
       0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Limits l(8, 10, 1 << 20);
    l.run(1);  // one running: a refusal is then one to wait for
    c.use(*l);
    const NotifierLimits::Load load = l->load();
    EXPECT_EQ(load.running, c.running);
    EXPECT_EQ(load.starting, c.starting);
    EXPECT_EQ(load.descriptors, c.descriptors);
    EXPECT_EQ(load.queued, c.queued);
  }
}

// A start that fails gives its slot back at once: a start waiting for that slot goes
// through without waiting for any notifier to end.
TEST(NotifierLimits, AbandonedStartWakesAStartWaitingForItsSlot) {
  Limits l(1, 10, 1 << 20);
  l->begin();
  Bounded waiting([&] { l->begin(); });
  EXPECT_TRUE(eventually([&] { return l->load().waiting == 1; }));
  l->abandoned();
  EXPECT_TRUE(eventually([&] { return waiting.done(); }))
      << "the waiting start was not woken when the slot was given back";
  l->released(0, 0);  // (wakes it all the same, so that a failure above still ends)
  waiting.join("the waiting start");
  EXPECT_EQ(l->load().starting, 1u);
}

// Notifications wait for want of descriptors: they go on, with one line, only once the
// notifiers hold at most a quarter of the descriptors they may have, not as soon as the
// first that waited has started. 40 descriptors, 10 standing: a reserve of 25, 15 for
// notifiers, going on at 3 or fewer, that is one running notifier.
TEST(NotifierLimits, GoingOnAfterWaitingForDescriptorsWaitsForAQuarterOfTheBudget) {
  Limits l(100, 10, 1 << 20);
  l.run(7);
  l.limit_ = 40;
  {
    Bounded start([&] {
      l->begin();
      l->started();
    });
    EXPECT_TRUE(eventually([&] { return l->load().waiting == 1 || start.done(); }));
    l->released(2, 1);
    start.join("the start after a notifier ended");
  }
  ASSERT_EQ(l.lines().size(), 1u);
  for (int running = 6; running >= 2; --running) {
    l->released(2, 1);
    EXPECT_EQ(l.lines().size(), 1u) << "went on with " << running << " running";
  }
  l->released(2, 1);
  ASSERT_EQ(l.lines().size(), 2u);
  EXPECT_EQ(l.lines()[1], "go on: notifications go on (notifiers running: 1)");
}

// A start refused by the system while 8 run: after descriptors (EMFILE, ENFILE)
// notifications go on once the notifiers hold a quarter of what they held at the refusal
// (18 with the refused start: 4, that is 2 running); after processes or memory once a
// quarter as many run (8: 2). Both when the dispatch waits itself and when the start goes
// to the queue's front.
TEST(NotifierLimits, GoingOnAfterARefusalWaitsForAQuarterOfTheLoad) {
  for (bool viaQueue : {false, true}) {
    for (int err : {EMFILE, ENFILE, EAGAIN, ENOMEM}) {
      SCOPED_TRACE(std::string(viaQueue ? "queued, " : "waiting, ") + std::strerror(err));
      Limits l(100, 10, 1 << 20);
      l.run(8);
      if (viaQueue) {
        std::string m = "m";
        ASSERT_EQ(l->admit(kCall, m), NotifierLimits::Admission::Now);
        ASSERT_TRUE(l->requeue(kCall, m, err));
        Taker taker(*l, 1);
        l->released(2, 1);
        EXPECT_TRUE(eventually([&] { return taker.taken().size() == 1; }));
      } else {
        l->begin();
        bool retried = false;
        {
          Bounded refused([&] { retried = l->refused(err); });
          EXPECT_TRUE(eventually([&] { return l->load().waiting == 1 || refused.done(); }));
          l->released(2, 1);
          refused.join("the refused start after a notifier ended");
        }
        ASSERT_TRUE(retried);
        l->started();
      }
      // 8 running again, 16 descriptors.
      ASSERT_EQ(l.lines().size(), 1u);
      for (int running = 7; running >= 3; --running) {
        l->released(2, 1);
        EXPECT_EQ(l.lines().size(), 1u) << "went on with " << running << " running";
      }
      l->released(2, 1);
      ASSERT_EQ(l.lines().size(), 2u);
      EXPECT_EQ(l.lines()[1], "go on: notifications go on (notifiers running: 2)");
    }
  }
}

}  // namespace
}  // namespace kwol
