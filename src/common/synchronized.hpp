// A value and the one lock that guards it. The value is reached only through a locked
// handle, so no code can touch it without the lock, and the handle's scope shows how long
// the lock is held.
#pragma once

#include <mutex>
#include <utility>

namespace kwol {

template <class T>
class Synchronized {
 public:
  template <class... Args>
  explicit Synchronized(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Synchronized(const Synchronized&) = delete;
  Synchronized& operator=(const Synchronized&) = delete;

  template <class V>
  class Locked {
   public:
    Locked(std::mutex& m, V& v) : lock_(m), value_(&v) {}
    V* operator->() const { return value_; }
    V& operator*() const { return *value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    V* value_;
  };

  Locked<T> lock() { return Locked<T>(mutex_, value_); }
  Locked<const T> lock() const { return Locked<const T>(mutex_, value_); }

 private:
  mutable std::mutex mutex_;
  T value_;
};

}  // namespace kwol
