/*
 * Admits notifier starts against a running bound and a descriptor budget, both counted in one load
 * under one mutex. begin() reserves a place and two descriptors; the caller then settles that
 * reservation with started() or abandoned(), and released() gives back what a started notifier
 * held. The first start that has to wait sets marks, and checkGoingOn() compares the falling load
 * with them to close the wait with a second line. Both lines are reported with the mutex released.
 */
#include "notify/limits.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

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

// Sets waits before unlocking, so that a second waiter writes no second line. The load can change
// meanwhile, so callers test their condition again afterwards.
void NotifierLimits::waitLine(std::unique_lock<std::mutex>& lock, const std::string& why) {
  if (load_.waits) return;
  load_.waits = true;
  lock.unlock();
  if (report_) report_(true, why + "; notifications wait for earlier ones to end");
  lock.lock();
}

void NotifierLimits::begin() {
  std::unique_lock lock(mutex_);
  auto budget = [this](std::int64_t limit) { return limit - descriptorReserve(standing_, limit); };
  const std::int64_t limit = limit_();
  if (!roomLocked(budget(limit))) {
    ++load_.waiting;
    // Later waiters of the same wait only lower the marks; one left at its maximum holds nothing
    // back.
    if (!load_.waits) {
      descriptorMark_ = INT64_MAX;
      runningMark_ = SIZE_MAX;
    }
    std::string why;
    if (load_.running + load_.starting >= maxRunning_) {
      runningMark_ = std::min(runningMark_, maxRunning_ / 4);
      why = "notifiers running: " + std::to_string(load_.running + load_.starting) +
            ", the most that max_notifiers (" + std::to_string(maxRunning_) + ") allows";
    } else {
      descriptorMark_ = std::min(descriptorMark_, budget(limit) / 4);
      why = "notifiers running: " + std::to_string(load_.running) + ", holding " +
            std::to_string(load_.descriptors) + " of " + std::to_string(limit) + " descriptors (" +
            std::to_string(limit - budget(limit)) + " kept in reserve)";
    }
    waitLine(lock, why);
    // The limit is asked again at each wake-up, but changing it wakes nobody by itself.
    changed_.wait(lock, [&] { return roomLocked(budget(limit_())); });
    --load_.waiting;
  }
  ++load_.starting;
  load_.descriptors += kDescriptorsPerNotifier;
}

bool NotifierLimits::refused(int err) {
  std::unique_lock lock(mutex_);
  if (!isResourceRefusal(err) || load_.running == 0) return false;
  // Taken before the line, which lets the lock go while it is written: an end meanwhile
  // is one the start waits for.
  const std::uint64_t seen = load_.ended;
  ++load_.waiting;
  if (!load_.waits) {
    descriptorMark_ = INT64_MAX;
    runningMark_ = SIZE_MAX;
  }
  if (err == EMFILE || err == ENFILE)
    descriptorMark_ = std::min(descriptorMark_, load_.descriptors / 4);
  else
    runningMark_ = std::min(runningMark_, load_.running / 4);
  waitLine(lock, "the system refuses a new notifier (" + systemMessage(err) + ") while " +
                     std::to_string(load_.running) + " run");
  // If seen is 7 and a notifier ends during the line, ended is 8 and this returns at once.
  changed_.wait(lock, [&] { return load_.ended != seen || load_.running == 0; });
  --load_.waiting;
  return true;
}

// The two descriptors stay counted, and no waiter is woken because running plus starting is
// unchanged.
void NotifierLimits::started() {
  {
    std::lock_guard lock(mutex_);
    --load_.starting;
    ++load_.running;
  }
  checkGoingOn();
}

void NotifierLimits::abandoned() {
  {
    std::lock_guard lock(mutex_);
    --load_.starting;
    load_.descriptors -= kDescriptorsPerNotifier;
  }
  changed_.notify_all();
  checkGoingOn();
}

void NotifierLimits::released(std::int64_t descriptors, std::size_t ended) {
  {
    std::lock_guard lock(mutex_);
    load_.descriptors -= descriptors;
    // Capped, because the unsigned count would wrap below zero.
    load_.running -= std::min(ended, load_.running);
    load_.ended += ended;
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
    // With a running mark of 32, 33 notifiers keep the wait open and 32 close it.
    if (!load_.waits || load_.waiting > 0 || load_.descriptors > descriptorMark_ ||
        running > runningMark_)
      return;
    load_.waits = false;
  }
  if (report_)
    report_(false, "notifications go on (notifiers running: " + std::to_string(running) + ")");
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
  return load_;
}

}  // namespace kwol
