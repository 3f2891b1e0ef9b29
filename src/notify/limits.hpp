// Every limit on running notifiers, in one place: how many may run at once, the descriptors
// they may hold, and what happens when the system refuses a start (for want of descriptors,
// processes or memory). A start that would break a limit waits for earlier notifiers to end;
// nothing is dropped. One line says that notifications wait, one that they go on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace kwol {

// What a notifier holds of the daemon's descriptors: while it starts, the two ends of its
// output pipe; once started, the read end of that pipe and, counted for every child though
// most are collected at their pipe's end without one, its pidfd, until the reaper lets each
// go. The reaper reports each descriptor it lets go of.
inline constexpr std::int64_t kDescriptorsPerNotifier = 2;

// The default bound on notifiers running at once (see the README's "Slow notifiers").
inline constexpr std::size_t kDefaultMaxNotifiers = 128;
inline constexpr std::size_t kMaxNotifiersCeiling = 65536;

// What the daemon itself needs besides its standing descriptors, and never leaves to
// notifiers: a settings lookup (lookups are serialized: one at a time), a log rotation (the
// old file and the new one), and the tree walks (each holds up to 18 directories open; the
// registration of a tree and the walks of new directories in every loop can run together:
// room for eight), and a margin.
inline constexpr std::int64_t kLookupDescriptors = 1;
inline constexpr std::int64_t kRotationDescriptors = 2;
inline constexpr std::int64_t kWalkDescriptors = 8 * 18;
inline constexpr std::int64_t kDescriptorMargin = 64;

// The descriptors notifiers never take, for a daemon that holds standing descriptors for
// itself, under the soft limit limit: the lookup's and the rotation's always, then the walks'
// and a margin, as far as the limit leaves room for them beside one starting notifier.
std::int64_t descriptorReserve(std::int64_t standing, std::int64_t limit);

// The process's soft limit on descriptors (2^20 when unlimited or unknown).
std::int64_t softDescriptorLimit();

// Whether a refused start was refused for want of a resource that an ending notifier gives
// back: descriptors (EMFILE, ENFILE), processes (EAGAIN) or memory (ENOMEM).
bool isResourceRefusal(int err);

class NotifierLimits {
 public:
  // The two lines: waits true for "通知等待" (WARN), false for "通知继续" (INFO), with their
  // argument.
  using Report = std::function<void(bool waits, const std::string& text)>;
  // The soft limit on descriptors, asked at every start (an operator may change it).
  using DescriptorLimit = std::function<std::int64_t()>;

  // maxRunning: the bound (at least 1). standing: the descriptors the daemon holds for
  // itself; notifiers never take descriptorReserve(standing, limit) of the limit.
  NotifierLimits(std::size_t maxRunning, std::int64_t standing, Report report,
                 DescriptorLimit limit = softDescriptorLimit);
  NotifierLimits(const NotifierLimits&) = delete;
  NotifierLimits& operator=(const NotifierLimits&) = delete;

  // Waits until one more notifier may start, then counts its start in: fewer than the bound
  // run or start, and the descriptors of its start stay within the soft limit less the
  // reserve (or no notifier holds any). Thread-safe.
  void begin();
  // The counted start was refused with err. While an earlier notifier runs and err is a
  // resource refusal, waits until one ends and gives true: the start is to be tried again
  // (and stays counted). Otherwise false: the caller reports the failure and calls
  // abandoned().
  bool refused(int err);
  // The counted start ended: with a running notifier (started), or without (abandoned).
  void started();
  void abandoned();
  // From the reaper: descriptors it let go of and notifiers it collected.
  void released(std::int64_t descriptors, std::size_t ended);
  // A notification that went undelivered, as far as the daemon knows (a start that failed,
  // a notifier that failed): counted for failedSinceStart.
  void countFailure();

  std::size_t maxRunning() const { return maxRunning_; }
  // Notifiers running now (started and not yet collected).
  std::size_t running() const;
  // Notifications that failed since start.
  std::uint64_t failedSinceStart() const;
  // What notifiers hold, starts under way included.
  struct Load {
    std::size_t running = 0;
    std::size_t starting = 0;
    std::int64_t descriptors = 0;
    std::uint64_t ended = 0;
    int waiting = 0;     // starts waiting now
    bool waits = false;  // between a "通知等待" line and its "通知继续" line
  };
  Load load() const;

 private:
  bool roomLocked(std::int64_t budget) const;
  // Emits the going-on line when notifications wait no more and the load has fallen to what
  // the marks allow. Called with the lock released.
  void checkGoingOn();
  void waitLine(std::unique_lock<std::mutex>& lock, const std::string& why);

  const std::size_t maxRunning_;
  const std::int64_t standing_;
  const Report report_;
  const DescriptorLimit limit_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Load load_;
  std::uint64_t failed_ = 0;
  // The going-on marks, set when waiting began: notifications go on once the notifiers hold
  // at most a quarter of what made them wait. A steady stream at a limit, where every start
  // waits for an end, then gives two lines and not two per notification.
  std::int64_t descriptorMark_ = 0;
  std::size_t runningMark_ = SIZE_MAX;
};

}  // namespace kwol
