// The hand-over from the reader to the event loops: a first-in first-out queue in memory,
// so that the reader goes on draining the kernel's queue while every loop is busy (a burst,
// the walk of a large new directory). Any number of receivers; each item goes to exactly
// one of them, in the order it was sent. Only past a bound does the sender wait, so a
// runaway burst cannot take all memory; and while memory is short (common/memory.hpp), or
// the queue cannot grow, the sender waits until the queue has drained to half and the
// daemon's memory reserve is back: the reader then leaves changes in the kernel's queue,
// whose overflow is reported, rather than the process failing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "common/memory.hpp"

namespace kwol {

// The bound: a burst of a million changes with paths of a few hundred bytes fits easily
// (about 0.3 GiB), and the daemon never holds more than about 1 GiB of queued changes. The
// kernel's own queue (fs.inotify.max_queued_events, 16384 by default) is a small fraction.
inline constexpr std::size_t kQueueMaxItems = std::size_t{4} << 20;
inline constexpr std::size_t kQueueMaxBytes = std::size_t{1} << 30;

template <class T>
class Handover {
 public:
  Handover(std::size_t maxItems = kQueueMaxItems, std::size_t maxBytes = kQueueMaxBytes)
      : maxItems_(maxItems), maxBytes_(maxBytes) {}

  // Queues item, which costs bytes of memory; waits while the queue is at its bound (an
  // item always fits in an empty queue).
  void send(T item, std::size_t bytes) {
    std::unique_lock lock(mutex_);
    if (full(bytes)) {
      ++sendersWaiting_;
      room_.wait(lock, [&] { return !full(bytes); });
      --sendersWaiting_;
    }
    for (;;) {
      if (memoryShort()) {
        waitForMemory(lock);
        continue;
      }
      try {
        items_.emplace_back(std::move(item), bytes);  // nothing happens when it throws
        break;
      } catch (const std::bad_alloc&) {
        waitForMemory(lock);
      }
    }
    bytes_ += bytes;
    const bool wake = receiversWaiting_ > 0;
    lock.unlock();
    if (wake) ready_.notify_one();
  }

  // Takes the oldest item, waiting until there is one.
  T receive() {
    std::unique_lock lock(mutex_);
    if (items_.empty()) {
      ++receiversWaiting_;
      ready_.wait(lock, [&] { return !items_.empty(); });
      --receiversWaiting_;
    }
    return take(lock);
  }

  // Takes the oldest item when there is one, without waiting.
  std::optional<T> tryReceive() {
    std::unique_lock lock(mutex_);
    if (items_.empty()) return std::nullopt;
    return take(lock);
  }

  std::size_t queued() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  // Pops the oldest item (there is one), then lets the lock go and wakes a waiting sender.
  T take(std::unique_lock<std::mutex>& lock) {
    T item = std::move(items_.front().first);
    bytes_ -= items_.front().second;
    items_.pop_front();
    const bool wake = sendersWaiting_ > 0;
    lock.unlock();
    if (wake) room_.notify_one();
    return item;
  }

  // Waits until the queue holds at most half of what it holds now and memory is no longer
  // short, or the queue is empty; receivers take items meanwhile, which gives memory back.
  void waitForMemory(std::unique_lock<std::mutex>& lock) {
    const std::size_t mark = items_.size() / 2;
    ++sendersWaiting_;
    for (;;) {
      room_.wait_for(lock, std::chrono::milliseconds(20), [&] { return items_.size() <= mark; });
      if (items_.size() <= mark && retakeMemoryReserve(items_.empty())) break;
    }
    --sendersWaiting_;
  }

  bool full(std::size_t bytes) const {
    return !items_.empty() && (items_.size() >= maxItems_ || bytes_ + bytes > maxBytes_);
  }

  const std::size_t maxItems_, maxBytes_;
  mutable std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<std::pair<T, std::size_t>> items_;
  std::size_t bytes_ = 0;
  int receiversWaiting_ = 0, sendersWaiting_ = 0;
};

}  // namespace kwol
