// Every limit on running notifiers, in one place: how many may run at once, the descriptors
// they may hold, and what happens when the system refuses a start (for want of descriptors,
// processes or memory). A start that would break a limit waits for earlier notifiers to end,
// in the queue of waiting notifications (notify/queue.hpp), which these limits also guard;
// nothing is dropped. One line says that notifications wait, one that they go on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/result.hpp"
#include "notify/queue.hpp"

namespace kwol {

// What a notifier holds of the daemon's descriptors: while it starts, the two ends of its
// output pipe; once started, the read end of that pipe and, counted for every child though
// most are collected at their pipe's end without one, its pidfd, until the reaper lets each
// go. The reaper reports each descriptor it lets go of.
inline constexpr std::int64_t kDescriptorsPerNotifier = 2;

// The default bound on notifiers running at once (see "Slow notifiers" in docs/operators.md).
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

// softDescriptorLimit() as last read, read again once kDescriptorLimitAge has passed since:
// in a burst the limits ask at every start, and the limit changes only when an operator
// sets it on the running daemon, which this sees within that time. Thread-safe.
inline constexpr std::chrono::microseconds kDescriptorLimitAge{1000};
std::int64_t recentDescriptorLimit();

// Whether a refused start was refused for want of a resource that an ending notifier gives
// back: descriptors (EMFILE, ENFILE), processes (EAGAIN) or memory (ENOMEM).
bool isResourceRefusal(int err);

class NotifierLimits {
 public:
  // The two lines: waits true for "通知等待" (WARN), false for "通知继续" (INFO), with their
  // argument.
  using Report = std::function<void(bool waits, const std::string& text)>;
  // The soft limit on descriptors, asked at every start (an operator may change it; the
  // daemon's answers with recentDescriptorLimit).
  using DescriptorLimit = std::function<std::int64_t()>;

  // maxRunning: the bound (at least 1). standing: the descriptors the daemon holds for
  // itself; notifiers never take descriptorReserve(standing, limit) of the limit.
  NotifierLimits(std::size_t maxRunning, std::int64_t standing, Report report,
                 DescriptorLimit limit = softDescriptorLimit);
  NotifierLimits(const NotifierLimits&) = delete;
  NotifierLimits& operator=(const NotifierLimits&) = delete;

  // One start counted in the limits, whose end is owed from the moment it is taken: given
  // back as abandoned by its destructor, unless the start was handed on with started() (a
  // notifier runs) or requeued() (it waits at the queue's front again). Taken by take(),
  // slot() and next(); moves, never copies.
  class [[nodiscard]] Slot {
   public:
    Slot(Slot&& other) noexcept
        : limits_(std::exchange(other.limits_, nullptr)), queued_(other.queued_) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (limits_) limits_->abandoned(queued_);
    }
    // The start was refused with err: true when it is to be tried again now (see refused()),
    // still counted.
    bool retry(int err) { return limits_->refused(err); }
    // The start was refused with err: true when it went to the queue's front instead (see
    // requeue(); message moved from), which took its count over.
    bool requeued(const NotifierCallView& call, std::string& message, int err) {
      if (!limits_->requeue(call, message, err)) return false;
      limits_ = nullptr;
      return true;
    }
    // The notifier runs: the limits count it as running.
    void started() { std::exchange(limits_, nullptr)->started(queued_); }
    // Taken from the queue by its thread (next()), not by a dispatch.
    bool queued() const { return queued_; }

   private:
    friend class NotifierLimits;
    Slot(NotifierLimits& limits, bool queued) : limits_(&limits), queued_(queued) {}
    NotifierLimits* limits_;
    bool queued_;
  };
  // admit() with the start's slot when it may start now; none when it is queued.
  std::optional<Slot> take(const NotifierCallView& call, std::string& message) {
    if (admit(call, message) == Admission::Queued) return std::nullopt;
    return Slot(*this, false);
  }
  // begin(), and the slot it counted in.
  Slot slot() {
    begin();
    return Slot(*this, false);
  }
  // takeQueued(), and the slot it counted in.
  struct Next {
    PendingStart start;
    Slot slot;
  };
  Next next() {
    PendingStart start = takeQueued();
    return Next{std::move(start), Slot(*this, true)};
  }

  // The counting the slots do, step by step (a slot calls these; the limits' tests step them).
  // Whether a dispatched notification starts at once or waits in the queue.
  enum class Admission { Now, Queued };
  // Never waits. When no notification waits and one more notifier may start (as begin()
  // says), counts its start in and gives Now: the caller starts it and calls started() or
  // abandoned(). Otherwise queues it behind those that wait, moving message from, and gives
  // Queued: the queue's thread starts it in its turn; the waiting line comes when
  // notifications did not wait yet. Without memory to queue it, std::bad_alloc comes out and
  // nothing has changed. Thread-safe.
  Admission admit(const NotifierCallView& call, std::string& message);
  // A start admitted Now was refused with err. While an earlier notifier runs and err is a
  // resource refusal, lets go of the start's count and queues it in front of every waiting
  // one, to be tried again once a notifier has ended, and gives true (message moved from).
  // Otherwise false, and nothing changed. Without memory to queue it, std::bad_alloc comes out
  // and nothing has changed.
  bool requeue(const NotifierCallView& call, std::string& message, int err);
  // For the queue's thread: waits until a notification waits and may start, then counts its
  // start in and gives it. Until the caller's started(true) or abandoned(true), it counts as
  // waiting still: nothing dispatched meanwhile starts before it.
  PendingStart takeQueued();
  // Memory ran short for a dispatch's queuing. Waits until a notifier has started or ended or
  // a waiting one has been taken (each gives memory back), and gives true; false at once when
  // none runs, starts or waits: nothing will give any back.
  bool waitForMemory(std::uint64_t seen);
  // What waitForMemory compares with: taken before the attempt that ran short.
  std::uint64_t progress() const;

  // Waits until one more notifier may start, then counts its start in: fewer than the bound
  // run or start, and the descriptors of its start stay within the soft limit less the
  // reserve (or no notifier holds any). Thread-safe. Used when the queue has no thread to
  // start it: the dispatching loop then waits itself.
  void begin();
  // The counted start was refused with err. While an earlier notifier runs and err is a
  // resource refusal, waits until one ends and gives true: the start is to be tried again
  // (and stays counted). Otherwise false: the caller reports the failure and calls
  // abandoned().
  bool refused(int err);
  // The counted start ended: with a running notifier (started), or without (abandoned).
  // queued: a start taken by takeQueued.
  void started(bool queued = false);
  void abandoned(bool queued = false);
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
    int waiting = 0;         // dispatches waiting now in begin() or refused()
    std::size_t queued = 0;  // notifications in the queue, the one being started included
    bool waits = false;      // between a "通知等待" line and its "通知继续" line
  };
  Load load() const;

 private:
  bool roomLocked(std::int64_t budget) const;
  std::int64_t budget(std::int64_t limit) const;
  // A new episode of waiting starts its marks afresh.
  void episodeLocked();
  // Why a start cannot happen now (a limit is reached), setting the marks that reason keeps;
  // bound: whether the bound on running notifiers sets its mark.
  std::string whyLocked(std::int64_t limit, bool bound);
  void countInLocked();
  void progressLocked() {
    progress_.store(progress_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  // Emits the going-on line when notifications wait no more and the load has fallen to what
  // the marks allow. Called with the lock released.
  void checkGoingOn();
  void waitLine(std::unique_lock<std::mutex>& lock, const std::string& why);

  const std::size_t maxRunning_;
  const std::int64_t standing_;
  const Report report_;
  const DescriptorLimit limit_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // dispatches waiting in begin(), refused(), waitForMemory()
  std::condition_variable ready_;    // the queue's thread, woken only while notifications wait
  Load load_;
  std::uint64_t failed_ = 0;
  // Starts, ends and takes from the queue (each gives memory back); written under mutex_,
  // read without it.
  std::atomic<std::uint64_t> progress_{0};
  StartQueue queue_;
  bool taking_ = false;  // the queue's thread is starting the one it took
  // A start refused for want of a resource is tried again once a notifier has ended: the
  // count of ended notifiers when it was refused, while it waits at the queue's front.
  bool afterEnd_ = false;
  std::uint64_t refusedAt_ = 0;
  // The going-on marks, set when waiting began: notifications go on once none waits and the
  // notifiers hold at most a quarter of what made them wait, for the descriptors and after
  // a refusal by the system. A steady stream at such a limit, where the system gives a start
  // only for an end, then gives two lines and not two per notification. The bound on running
  // notifiers keeps no mark with the queue: notifications go on when none waits any more.
  std::int64_t descriptorMark_ = 0;
  std::size_t runningMark_ = SIZE_MAX;
};

// Starts the thread that takes the queued notifications from limits one at a time, in their
// order, as the limits let each start, and hands each with its slot to startOne; it runs for
// ever and is never joined. A failure (the system refused a thread) starts nothing and
// carries the system's text; a later call tries again.
Status startQueueThread(NotifierLimits& limits,
                        std::function<void(NotifierLimits::Next&)> startOne);

}  // namespace kwol
