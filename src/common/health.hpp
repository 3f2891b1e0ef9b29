// What the daemon's health is made of, kept where every part can reach it: whether each
// event loop and the reader is alive (for the service manager's watchdog), how many times
// the kernel's queue overflowed, when the last change was reported, and the last status
// given on the way out.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <string_view>
#include <vector>

namespace kwol {

// One counter per thread that must not get stuck: odd while it works on a step, even while
// it waits for work. Each step's start and end and each beat within a long step move it on.
// A thread whose counter is odd and has not moved between two checks is stuck in one step.
class LivenessTable {
 public:
  using Slot = std::atomic<std::uint64_t>;
  // A slot for a new thread, for the rest of the table's life.
  Slot& enroll();
  static void begin(Slot& s) { s.fetch_add(1, std::memory_order_relaxed); }
  static void end(Slot& s) { s.fetch_add(1, std::memory_order_relaxed); }
  static void beat(Slot& s) { s.fetch_add(2, std::memory_order_relaxed); }
  // True when every slot waits for work or has moved since the last call: what the
  // watchdog's check does once a second. The first call compares with the slots' start.
  bool allAlive();
  std::size_t size();

 private:
  std::mutex mutex_;
  std::deque<Slot> slots_;  // stable addresses as it grows
  std::vector<std::uint64_t> seen_;
};

// The process's table, for the threads of the daemon: each enrolls itself (Liveness::enroll)
// and marks its steps on itself, without a reference to hand around.
namespace liveness {
// The calling thread gets a slot of the process's table.
void enroll();
// Progress within a long step (a walk), on the calling thread's slot; nothing for a thread
// without one.
void beat();
// Busy while it lives, on the calling thread's slot.
class Step {
 public:
  Step();
  ~Step();
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;

 private:
  LivenessTable::Slot* slot_;
};
LivenessTable& table();
}  // namespace liveness

// The kernel's queue overflowed once more (the reader read its record).
void overflowSeen();
std::uint64_t overflowsSinceStart();

// A change line was written at now.
inline std::atomic<std::time_t> gLastChange{0};
inline void changeReported(std::time_t now) {
  if (gLastChange.load(std::memory_order_relaxed) != now)
    gLastChange.store(now, std::memory_order_relaxed);
}
// When the last change line was written; 0 before the first.
inline std::time_t lastChangeReported() {
  return gLastChange.load(std::memory_order_relaxed);
}

// The process is about to end: under a service manager, STOPPING=1 and a last status that
// says so ("ended: ..."), which "systemctl status" shows while the unit waits to restart.
// Safe on any thread, once or more; nothing outside a service manager.
void notifyEnding(std::string_view why);

}  // namespace kwol
