#include "common/memory.hpp"

#include <malloc.h>

#include <time.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace kwol {

namespace {

std::atomic<void*> reserve{nullptr};
std::atomic<bool> shortage{false};
std::size_t reserveBytes = 0;

// How long one thread's allocation is tried again before it fails for good.
constexpr long kPatienceMs = 10000;
constexpr long kPauseMs = 5;
constexpr std::size_t kSmallestReserve = 64 << 10;

long nowMs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// The handler the allocation calls, again and again, for as long as it returns: it must
// itself allocate nothing.
void onAllocationFailure() {
  shortage.store(true, std::memory_order_release);
  if (void* r = reserve.exchange(nullptr)) {
    std::free(r);
    return;
  }
  // The first failure of a run of them: a thread's next allocation after a pause of more
  // than a pause's length starts a new run.
  thread_local long since = 0, last = 0;
  const long now = nowMs();
  if (now - last > 2 * kPauseMs + 100) since = now;
  last = now;
  if (now - since > kPatienceMs) {
    since = now;
    throw std::bad_alloc();
  }
  timespec pause{0, kPauseMs * 1000000L};
  ::nanosleep(&pause, nullptr);
}

// Addresses only, never written: what runs out first is the address space a limit allows
// (RLIMIT_AS); where memory is overcommitted, an allocation seldom fails at all.
void* takeReserve() {
  return std::malloc(reserveBytes);
}

}  // namespace

void installMemoryReserve(std::size_t bytes) {
  // One heap for every thread: each further heap the C library would give a thread sets
  // 64 MiB of address space aside, which a limit on it (RLIMIT_AS) counts whole. Under such
  // a limit the loops' heaps would take what the notifiers' starts need, and every start
  // would be refused for want of memory while memory is there. The threads are few, and
  // their small allocations come from caches of their own.
  (void)::mallopt(M_ARENA_MAX, 1);  // refused: the heaps stay as they are, and work
  reserveBytes = bytes;
  reserve.store(takeReserve());
  std::set_new_handler(onAllocationFailure);
}

bool memoryShort() {
  return shortage.load(std::memory_order_acquire);
}

bool retakeMemoryReserve(bool evenWithout) {
  if (!memoryShort()) return true;
  if (reserveBytes > 0 && reserve.load() == nullptr) {
    // Under a tight limit the whole reserve may never fit again: a part of it will do.
    void* r = nullptr;
    for (std::size_t bytes = reserveBytes; r == nullptr && bytes >= kSmallestReserve; bytes /= 2)
      r = std::malloc(bytes);
    if (r == nullptr && !evenWithout) return false;
    if (r != nullptr) {
      if (void* old = reserve.exchange(r)) std::free(old);
    }
  }
  shortage.store(false, std::memory_order_release);
  return true;
}

}  // namespace kwol
