#include "notify/limits.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/kit.hpp"

namespace kwol {
namespace {

using testkit::eventually;

TEST(DescriptorReserve, KeepsTheDaemonsOwnAndShrinksWithTheLimit) {
  struct Case {
    const char* name;
    std::int64_t standing, limit, reserve;
  } cases[] = {
      {"a large limit: walks and margin in full", 10, 1 << 20, 10 + 3 + 144 + 64},
      {"the usual 1024: the same", 10, 1024, 10 + 3 + 208},
      {"64: half of what is left", 10, 64, 10 + 3 + (64 - 13 - 2) / 2},
      {"just above the daemon's own: its own, a lookup, a rotation", 10, 14, 13},
      {"below what it needs itself", 10, 11, 13},
  };
  for (const Case& c : cases)
    EXPECT_EQ(descriptorReserve(c.standing, c.limit), c.reserve) << c.name;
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
    std::thread start([&] {
      l->begin();
      through = true;
    });
    if (c.waits) {
      // (Not an ASSERT: the thread must be joined whatever happens.)
      EXPECT_TRUE(eventually([&] { return l->load().waiting == 1 || through; }));
      EXPECT_FALSE(through) << "went through without waiting";
      l->released(2, 1);  // one notifier collected, with its two descriptors
    }
    start.join();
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
  std::thread start([&] {
    l->begin();
    l->started();
  });
  EXPECT_TRUE(eventually([&] { return l->load().waiting == 1; }));
  l->released(2, 1);
  start.join();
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
    std::thread refused([&] { retried = l->refused(c.err); });
    if (c.retried) {
      EXPECT_TRUE(eventually([&] { return l->load().waiting == 1; }));
      l->released(2, 1);
    }
    refused.join();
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
