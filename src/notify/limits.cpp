#include "notify/limits.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "common/result.hpp"

namespace kwol {

std::int64_t descriptorReserve(std::int64_t standing, std::int64_t limit) {
  const std::int64_t essential = standing + kLookupDescriptors + kRotationDescriptors;
  // Beside one starting notifier, the walks and the margin get at most half of what is left.
  const std::int64_t left = limit - essential - kDescriptorsPerNotifier;
  // With 10 standing and a limit of 1024, essential is 13 and half of the 1009 left exceeds the
  // cap of 208, so 221 are reserved; with a limit of 64, 13 + 24 = 37. A negative rest adds
  // nothing.
  return essential + std::clamp<std::int64_t>(left / 2, 0, kWalkDescriptors + kDescriptorMargin);
}

std::int64_t softDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY ||
      rl.rlim_cur > (rlim_t{1} << 40))
    return std::int64_t{1} << 20;
  return static_cast<std::int64_t>(rl.rlim_cur);
}

std::int64_t recentDescriptorLimit() {
  using Clock = std::chrono::steady_clock;
  static std::atomic<Clock::rep> readAt{0};  // 0: never read
  static std::atomic<std::int64_t> limit{0};
  const Clock::rep now = Clock::now().time_since_epoch().count();
  // The reading's time is stored after its value: one that sees a recent time sees the value
  // of that reading or a later one.
  const Clock::rep at = readAt.load(std::memory_order_acquire);
  if (at != 0 && now - at < Clock::duration(kDescriptorLimitAge).count())
    return limit.load(std::memory_order_relaxed);
  const std::int64_t fresh = softDescriptorLimit();
  limit.store(fresh, std::memory_order_relaxed);
  readAt.store(now == 0 ? 1 : now, std::memory_order_release);
  return fresh;
}

bool isResourceRefusal(int err) {
  return err == EMFILE || err == ENFILE || err == EAGAIN || err == ENOMEM;
}

// A bound of 0 becomes 1, since with 0 roomLocked() would never let a start through.
NotifierLimits::NotifierLimits(std::size_t maxRunning, std::int64_t standing, Report report,
                               DescriptorLimit limit)
    : maxRunning_(std::max<std::size_t>(maxRunning, 1)),
      standing_(standing),
      report_(std::move(report)),
      limit_(std::move(limit)) {}

bool NotifierLimits::roomLocked(std::int64_t budget) const {
  if (load_.running + load_.starting >= maxRunning_) return false;
  // With nothing held, a start passes even over budget: no notifier would be left to end and wake
  // it.
  return load_.descriptors == 0 || load_.descriptors + kDescriptorsPerNotifier <= budget;
}

std::int64_t NotifierLimits::budget(std::int64_t limit) const {
  return limit - descriptorReserve(standing_, limit);
}

void NotifierLimits::episodeLocked() {
  if (load_.waits) return;
  descriptorMark_ = INT64_MAX;
  runningMark_ = SIZE_MAX;
}

std::string NotifierLimits::whyLocked(std::int64_t limit, bool bound) {
  if (load_.running + load_.starting >= maxRunning_) {
    if (bound) runningMark_ = std::min(runningMark_, maxRunning_ / 4);
    return "notifiers running: " + std::to_string(load_.running + load_.starting) +
           ", the most that max_notifiers (" + std::to_string(maxRunning_) + ") allows";
  }
  descriptorMark_ = std::min(descriptorMark_, budget(limit) / 4);
  return "notifiers running: " + std::to_string(load_.running) + ", holding " +
         std::to_string(load_.descriptors) + " of " + std::to_string(limit) + " descriptors (" +
         std::to_string(limit - budget(limit)) + " kept in reserve)";
}

void NotifierLimits::countInLocked() {
  ++load_.starting;
  load_.descriptors += kDescriptorsPerNotifier;
}

void NotifierLimits::waitLine(std::unique_lock<std::mutex>& lock, const std::string& why) {
  if (load_.waits) return;
  load_.waits = true;
  lock.unlock();
  try {
    if (report_) report_(true, why + "; notifications wait for earlier ones to end");
  } catch (const std::bad_alloc&) {
    // Memory short: the line is lost, the waiting is not.
  }
  lock.lock();
}

NotifierLimits::Admission NotifierLimits::admit(const NotifierCallView& call,
                                                std::string& message) {
  std::unique_lock lock(mutex_);
  const std::int64_t limit = limit_();
  // Nothing waits, not even the one the queue's thread is starting: none dispatched earlier
  // can start after this one.
  if (queue_.empty() && !taking_ && roomLocked(budget(limit))) {
    countInLocked();
    return Admission::Now;
  }
  queue_.pushBack(call, message);  // without memory, nothing has changed
  // A limit raised meanwhile (the soft limit on descriptors) gives room that no end announced.
  if (roomLocked(budget(limit))) ready_.notify_one();
  if (!load_.waits) {
    try {
      episodeLocked();
      waitLine(lock, whyLocked(limit, false));
    } catch (const std::bad_alloc&) {
      load_.waits = true;  // Memory short: the notification waits all the same, without its line.
    }
  }
  return Admission::Queued;
}

bool NotifierLimits::requeue(const NotifierCallView& call, std::string& message, int err) {
  std::unique_lock lock(mutex_);
  if (!isResourceRefusal(err) || load_.running == 0) return false;
  queue_.pushFront(call, message);  // without memory, nothing has changed
  --load_.starting;
  load_.descriptors -= kDescriptorsPerNotifier;
  afterEnd_ = true;
  refusedAt_ = load_.ended;
  progressLocked();
  episodeLocked();
  if (err == EMFILE || err == ENFILE)
    descriptorMark_ = std::min(descriptorMark_, load_.descriptors / 4);
  else
    runningMark_ = std::min(runningMark_, load_.running / 4);
  try {
    waitLine(lock, "the system refuses a new notifier (" + systemMessage(err) + ") while " +
                       std::to_string(load_.running) + " run");
  } catch (const std::bad_alloc&) {
    load_.waits = true;
  }
  if (load_.waiting > 0) changed_.notify_all();  // its count let go: room for a waiting one
  return true;
}

PendingStart NotifierLimits::takeQueued() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty() && (!afterEnd_ || load_.ended != refusedAt_ || load_.running == 0)) {
      const std::int64_t limit = limit_();
      if (roomLocked(budget(limit))) break;
      if (load_.running + load_.starting < maxRunning_)
        descriptorMark_ = std::min(descriptorMark_, budget(limit) / 4);
    }
    ready_.wait(lock);
  }
  afterEnd_ = false;
  countInLocked();
  taking_ = true;
  progressLocked();
  if (load_.waiting > 0) changed_.notify_all();
  return queue_.popFront();
}

bool NotifierLimits::waitForMemory(std::uint64_t seen) {
  std::unique_lock lock(mutex_);
  auto idle = [this] {
    return load_.running == 0 && load_.starting == 0 && queue_.empty() && !taking_;
  };
  if (progress_ == seen && idle()) return false;
  ++load_.waiting;
  if (!load_.waits) {
    try {
      episodeLocked();
      runningMark_ = std::min(runningMark_, load_.running / 4);
      waitLine(lock, "the daemon is short of memory while " + std::to_string(load_.running) +
                         " notifiers run");
    } catch (const std::bad_alloc&) {
      load_.waits = true;
    }
  }
  changed_.wait(lock, [&] { return progress_ != seen || idle(); });
  --load_.waiting;
  const bool gaveBack = progress_ != seen;
  lock.unlock();
  checkGoingOn();
  return gaveBack;
}

std::uint64_t NotifierLimits::progress() const {
  return progress_.load(std::memory_order_relaxed);
}

void NotifierLimits::begin() {
  std::unique_lock lock(mutex_);
  const std::int64_t limit = limit_();
  if (!roomLocked(budget(limit))) {
    ++load_.waiting;
    episodeLocked();
    waitLine(lock, whyLocked(limit, true));
    changed_.wait(lock, [&] { return roomLocked(budget(limit_())); });
    --load_.waiting;
  }
  countInLocked();
}

bool NotifierLimits::refused(int err) {
  std::unique_lock lock(mutex_);
  if (!isResourceRefusal(err) || load_.running == 0) return false;
  // Taken before the line, which lets the lock go while it is written: an end meanwhile
  // is one the start waits for.
  const std::uint64_t seen = load_.ended;
  ++load_.waiting;
  episodeLocked();
  if (err == EMFILE || err == ENFILE)
    descriptorMark_ = std::min(descriptorMark_, load_.descriptors / 4);
  else
    runningMark_ = std::min(runningMark_, load_.running / 4);
  waitLine(lock, "the system refuses a new notifier (" + systemMessage(err) + ") while " +
                     std::to_string(load_.running) + " run");
  changed_.wait(lock, [&] { return load_.ended != seen || load_.running == 0; });
  --load_.waiting;
  return true;
}

void NotifierLimits::started(bool queued) {
  {
    std::lock_guard lock(mutex_);
    --load_.starting;
    ++load_.running;
    if (queued) taking_ = false;
    progressLocked();
    if (load_.waiting > 0) changed_.notify_all();
  }
  checkGoingOn();
}

void NotifierLimits::abandoned(bool queued) {
  {
    std::lock_guard lock(mutex_);
    --load_.starting;
    load_.descriptors -= kDescriptorsPerNotifier;
    if (queued) taking_ = false;
    progressLocked();
    if (!queue_.empty()) ready_.notify_one();
  }
  changed_.notify_all();
  checkGoingOn();
}

void NotifierLimits::released(std::int64_t descriptors, std::size_t ended) {
  {
    std::lock_guard lock(mutex_);
    load_.descriptors -= descriptors;
    load_.running -= std::min(ended, load_.running);
    load_.ended += ended;
    progressLocked();
    // The queue's thread wakes only when a slot frees while notifications wait.
    if (!queue_.empty()) ready_.notify_one();
  }
  changed_.notify_all();
  checkGoingOn();
}

void NotifierLimits::countFailure() {
  std::lock_guard lock(mutex_);
  ++failed_;
}

void NotifierLimits::checkGoingOn() {
  std::size_t running;
  {
    std::lock_guard lock(mutex_);
    // Starts under way count as running: they are through and will be.
    running = load_.running + load_.starting;
    if (!load_.waits || load_.waiting > 0 || !queue_.empty() || taking_ ||
        load_.descriptors > descriptorMark_ || running > runningMark_)
      return;
    load_.waits = false;
  }
  try {
    if (report_)
      report_(false, "notifications go on (notifiers running: " + std::to_string(running) + ")");
  } catch (const std::bad_alloc&) {
  }
}

std::size_t NotifierLimits::running() const {
  std::lock_guard lock(mutex_);
  return load_.running;
}

std::uint64_t NotifierLimits::failedSinceStart() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

NotifierLimits::Load NotifierLimits::load() const {
  std::lock_guard lock(mutex_);
  Load l = load_;
  l.queued = queue_.size() + (taking_ ? 1 : 0);
  return l;
}

}  // namespace kwol
