// An unbuffered hand-over point: send() completes only when a receiver has taken the item.
// Any number of receivers; each item goes to exactly one of them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace kwol {

template <class T>
class Handover {
 public:
  void send(T item) {
    std::unique_lock lock(mutex_);
    empty_.wait(lock, [&] { return !slot_.has_value(); });
    slot_.emplace(std::move(item));
    const std::uint64_t mine = ++sent_;
    full_.notify_one();
    taken_.wait(lock, [&] { return takenCount_ >= mine; });
  }

  T receive() {
    std::unique_lock lock(mutex_);
    full_.wait(lock, [&] { return slot_.has_value(); });
    T item = std::move(*slot_);
    slot_.reset();
    ++takenCount_;
    taken_.notify_all();
    empty_.notify_one();
    return item;
  }

 private:
  std::mutex mutex_;
  std::condition_variable full_, taken_, empty_;
  std::optional<T> slot_;
  std::uint64_t sent_ = 0, takenCount_ = 0;
};

}  // namespace kwol
