#include "common/health.hpp"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <string>

namespace kwol {

LivenessTable::Slot& LivenessTable::enroll() {
  std::lock_guard hold(mutex_);
  return slots_.emplace_back(0);
}

bool LivenessTable::allAlive() {
  std::lock_guard hold(mutex_);
  bool alive = true;
  seen_.resize(slots_.size(), 0);
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const std::uint64_t now = slots_[i].load(std::memory_order_relaxed);
    if ((now & 1) != 0 && now == seen_[i]) alive = false;
    seen_[i] = now;
  }
  return alive;
}

std::size_t LivenessTable::size() {
  std::lock_guard hold(mutex_);
  return slots_.size();
}

namespace liveness {

namespace {
thread_local LivenessTable::Slot* mine = nullptr;
}

LivenessTable& table() {
  static LivenessTable* t = new LivenessTable;  // never destroyed: threads run up to _exit
  return *t;
}

void enroll() {
  if (!mine) mine = &table().enroll();
}

void beat() {
  if (mine) LivenessTable::beat(*mine);
}

Step::Step() : slot_(mine) {
  if (slot_) LivenessTable::begin(*slot_);
}

Step::~Step() {
  if (slot_) LivenessTable::end(*slot_);
}

}  // namespace liveness

namespace {
std::atomic<std::uint64_t> gOverflows{0};
}

void overflowSeen() {
  gOverflows.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t overflowsSinceStart() {
  return gOverflows.load(std::memory_order_relaxed);
}

void notifyEnding(std::string_view why) {
  if (!std::getenv("NOTIFY_SOCKET")) return;
  std::string message = "STOPPING=1\nSTATUS=ended: ";
  message.append(why);
  if (::sd_notify(0, message.c_str()) <= 0) return;  // refused: the status before stays
  // The manager takes a message only from the main process while it lives, and reads its
  // socket in its own time: without waiting here, the process could be gone, and the
  // message dropped, by then. Bounded: the end must not wait on a manager that hangs.
  (void)::sd_notify_barrier(0, 1000000);
}

}  // namespace kwol
