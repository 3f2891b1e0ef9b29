// The reaper: collects the notifier processes that the dispatch starts and never waits
// for, and drains and closes their standard output pipes, so that neither zombies nor
// descriptors pile up however many notifications the daemon sends.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/fd.hpp"
#include "common/result.hpp"
#include "notify/limits.hpp"

namespace kwol {

class Reaper {
 public:
  // How exited children are noticed. Pidfd: each child's pidfd sits in the epoll set
  // and the child is reaped the moment it becomes readable. Poll: the children are
  // kept in a list and polled with waitpid(WNOHANG) every kPollIntervalMs; used when
  // the kernel has no pidfd_open (before 5.3) or it fails for one child.
  enum class ChildWatch { Pidfd, Poll };
  static constexpr int kPollIntervalMs = 200;

  struct Counts {
    size_t pipes = 0;   // output pipes still open
    size_t pidfds = 0;  // children waited for through their pidfd
    size_t polled = 0;  // children waited for by polling
    size_t children() const { return pidfds + polled; }
  };

  // A notifier that ended with a non-zero status or by a signal: its message was most
  // likely not delivered. status is the wait status (WIFEXITED, WTERMSIG, ...).
  struct Failure {
    pid_t pid = -1;
    int status = 0;
    std::string message;
    // Ended by the reaper after its time limit (in milliseconds); 0 when it ended by itself.
    std::int64_t endedAfterMs = 0;
  };
  // Called on the reaper's thread, with no lock of the reaper held, once per failed child,
  // in the order the children were collected. The reaper itself reports nothing: whoever
  // owns it decides where failures go.
  using FailureReport = std::function<void(const Failure&)>;

  explicit Reaper(ChildWatch mode = ChildWatch::Pidfd, FailureReport report = {})
      : mode_(mode), report_(std::move(report)) {}
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  // Only for a reaper whose thread was never started (the process reaper lives for
  // ever). Closes what it still holds; children still running stay unreaped.
  ~Reaper() = default;

  // Creates the epoll set. Idempotent; thread-safe. Failures carry the system's message.
  Status open();
  // open(), then the reaper's own thread, which runs runOnce(-1) for ever and is never
  // joined. Idempotent and thread-safe; a failure leaves nothing started, and a later
  // call tries again.
  Status start();

  // Takes over a started child and the read end of its standard output pipe (which
  // may be invalid when the child has none). Never blocks on the child; thread-safe.
  // Requires open() to have succeeded. Cheap for the caller: the child is only queued,
  // and the reaper's own step opens its pidfd and adds it and the pipe to the set.
  // message is what the child was to deliver, kept for the failure report.
  void adopt(pid_t pid, UniqueFd output, std::string message = {});

  // Sets where failures go; for the process reaper, before its first child. Thread-safe.
  void setFailureReport(FailureReport report);

  // One step of the reaper's loop: waits up to timeoutMs (-1: no limit) for output or
  // exits, discards the output, closes pipes at end of file or error, reaps exited
  // children. The thread runs it; a test may call it on a reaper it did not start.
  void runOnce(int timeoutMs);

  Counts counts();

  // Sends every descriptor the reaper lets go of, and every child it collects, to limits
  // (the process's: the dispatch counts each start in there). Set before the first child.
  void reportTo(NotifierLimits* limits) { limits_.store(limits, std::memory_order_release); }

  // A child still running timeLimit after it was adopted gets SIGTERM, and SIGKILL when it
  // is still there grace later; its failure report says it was ended after its time.
  // Zero: no limit. Applies to children adopted from then on; set before the first child.
  void setTimeLimit(std::chrono::milliseconds timeLimit,
                    std::chrono::milliseconds grace = kDefaultGrace);
  static constexpr std::chrono::milliseconds kDefaultGrace{2000};

 private:
  enum class Kind : uint8_t { Pipe, Child };
  struct Entry {
    Kind kind;
    UniqueFd fd;
    pid_t pid = -1;  // Child only
  };

  using Clock = std::chrono::steady_clock;

  struct Adopted {
    pid_t pid;
    UniqueFd output;
    std::string message;
    Clock::time_point at;
  };

  // A child not yet collected: what it was to deliver, and how far its ending has gone.
  struct Child {
    std::string message;
    std::uint64_t serial = 0;  // tells this child from an earlier one that had its pid
    int signalled = 0;         // 0, SIGTERM or SIGKILL: sent by the reaper after the time limit
  };
  // When a child is due for its next signal, in the order they fall due. The entry outlives
  // a child that ends first, and its pid may be another child's by then: the serial tells.
  struct Due {
    Clock::time_point at;
    pid_t pid;
    std::uint64_t serial;
  };
  std::uint64_t nextSerial_ = 1;

  Status openLocked();
  // Moves the queued children into the set (takes pendingMutex_, then mutex_, never both).
  void drainAdopted();
  void watchLocked(Adopted& a);
  void handle(uint64_t id);
  void removeLocked(std::unordered_map<uint64_t, Entry>::iterator it);
  void pollChildrenLocked();
  // Reaps pid if it has exited, queueing a failure report when it did not succeed. True
  // when the pid is no longer ours to wait for.
  bool reapLocked(pid_t pid);
  // Signals the children whose time is up; gives the milliseconds until the next is due
  // (-1: none).
  int endOverdueLocked();
  // Hands the queued failures to the report, with mutex_ released.
  void reportFailures();
  void wakeLocked();

  const ChildWatch mode_;
  mutable std::mutex mutex_;
  UniqueFd epoll_;
  UniqueFd wake_;  // eventfd: tells a waiting loop that the poll list is no longer empty
  std::atomic<bool> started_{false};
  uint64_t nextId_ = 1;  // epoll key of the next entry; 0 stands for wake_
  std::unordered_map<uint64_t, Entry> entries_;
  std::vector<pid_t> polled_;
  std::unordered_map<pid_t, Child> children_;
  std::deque<Due> due_;    // SIGTERM due, in adoption order (one limit for all)
  std::deque<Due> grace_;  // SIGKILL due, in the order SIGTERM was sent
  std::chrono::milliseconds timeLimit_{0}, grace_ms_{kDefaultGrace};
  FailureReport report_;           // guarded by mutex_; copied out to be called
  std::vector<Failure> failures_;  // collected, not yet reported
  std::vector<char> sink_;         // what the notifiers print is read into it and dropped
  size_t pipes_ = 0;
  size_t pidfds_ = 0;

  std::mutex pendingMutex_;  // guards adopted_ only, so adopt never waits for a busy step
  std::vector<Adopted> adopted_;

  // Descriptors let go of and children reaped during a step, under mutex_; handed to the
  // limits once mutex_ is released, so that no code holds both locks.
  std::int64_t freedLocked_ = 0;
  std::size_t reapedLocked_ = 0;
  void freedLocked(std::int64_t descriptors) { freedLocked_ += descriptors; }
  void publish();
  std::atomic<NotifierLimits*> limits_{nullptr};
};

// The process's one reaper, made on first use and never destroyed; the notifiers' set-up
// wires and starts it before the first notifier.
Reaper& processReaper();

}  // namespace kwol
