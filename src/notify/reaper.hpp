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
  // How a child's exit is noticed. Every child is first watched through its output pipe:
  // the pipe's end comes when the child's descriptors close, just before it can be
  // collected, so the child is collected then, with no handle of its own. One that cannot
  // be collected at that moment (it closed its output early), one still uncollected
  // kPipeOnly after its adoption (it may have left its output to a process of its own),
  // and one without a pipe are watched by their pidfd (Pidfd), or kept in a list and
  // polled with waitpid(WNOHANG) every kPollIntervalMs (Poll; also when the kernel has no
  // pidfd_open, before 5.3, or it fails for one child).
  enum class ChildWatch { Pidfd, Poll };
  static constexpr int kPollIntervalMs = 200;
  static constexpr std::chrono::milliseconds kPipeOnly{1000};

  struct Counts {
    size_t pipes = 0;   // output pipes still open
    size_t piped = 0;   // children waited for through their pipe's end
    size_t pidfds = 0;  // children waited for through their pidfd
    size_t polled = 0;  // children waited for by polling
    size_t children() const { return piped + pidfds + polled; }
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

  using Clock = std::chrono::steady_clock;

  // What a reaper is given when it is made, so that it has it before its first child: where
  // failures go; the limits it sends every descriptor it lets go of and every child it
  // collects to (the process's, which count each start in; null: none; a child holds two
  // until collected: its pipe's, and one for its pidfd, given back when it is collected
  // without one, or polled); and the time limit: a child still running timeLimit after it
  // was adopted gets SIGTERM, and SIGKILL when it is still there grace later; its failure
  // report says it was ended after its time. Zero: no limit. now: the clock every deadline
  // is reckoned by (a test's own steps it; the waits themselves stay the system's).
  static constexpr std::chrono::milliseconds kDefaultGrace{2000};
  struct Wiring {
    FailureReport report;
    NotifierLimits* limits = nullptr;
    std::chrono::milliseconds timeLimit{0};
    std::chrono::milliseconds grace = kDefaultGrace;
    Clock::time_point (*now)() = &Clock::now;
  };
  explicit Reaper(ChildWatch mode = ChildWatch::Pidfd, FailureReport report = {})
      : Reaper(mode, Wiring{std::move(report)}) {}
  Reaper(ChildWatch mode, Wiring wiring);
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  // Only for a reaper whose thread was never started (the process's notifier's lives for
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
  // Requires open() to have succeeded. The caller queues the child and, while the reaper
  // sleeps, adds its pipe to the set itself (one system call; the reaper awake adds it
  // before it sleeps again), and wakes the reaper only when the reaper's sleep would
  // outlast the child's first deadline, or when the child has no pipe.
  // message is what the child was to deliver, kept for the failure report.
  void adopt(pid_t pid, UniqueFd output, std::string message = {});

  // One step of the reaper's loop: waits up to timeoutMs (-1: no limit) for output or
  // exits, discards the output, closes pipes at end of file or error, reaps exited
  // children. The thread runs it; a test may call it on a reaper it did not start.
  // With no limit, while children end in a stream (the last two wakes each found ends,
  // less than 1.5 kHoldOff apart), the step first lets kHoldOff pass since the last wake, so
  // that one wake collects the ends of that time together; not while a quarter of
  // max_notifiers (at most kHoldCapMost) or more are uncollected, and an adopter that
  // brings them there meanwhile ends the wait.
  void runOnce(int timeoutMs);
  static constexpr std::chrono::milliseconds kHoldOff{20};
  static constexpr std::size_t kHoldCapShare = 4;
  static constexpr std::size_t kHoldCapMost = 48;  // below the 64 ends one wait takes

  Counts counts();

 private:
  enum class Kind : uint8_t { Pipe, Child };
  // A descriptor in the set, registered for one event at a time (EPOLLONESHOT): after its
  // last event it can be closed without leaving the set first, as a copy held by a child
  // between its clone and its exec would otherwise keep it there, and readable.
  struct Entry {
    Kind kind;
    UniqueFd fd;
    pid_t pid = -1;
    std::uint64_t serial = 0;  // the child's, which pid alone does not tell
    bool nonblocking = false;  // Pipe: made so at its first output
  };

  struct Adopted {
    pid_t pid;
    UniqueFd output;
    std::string message;
    Clock::time_point at;
    uint64_t id;       // the pipe's key in the set, 0: not there
    bool add = false;  // the pipe is to be added to the set by the step
  };

  enum class Watch : uint8_t { Pipe, Pidfd, Polled };
  // A child not yet collected: what it was to deliver, and how far its ending has gone.
  struct Child {
    std::string message;
    std::uint64_t serial = 0;  // tells this child from an earlier one that had its pid
    int signalled = 0;         // 0, SIGTERM or SIGKILL: sent by the reaper after the time limit
    Watch watch = Watch::Pipe;
  };
  using Children = std::unordered_map<pid_t, Child>;
  // When a child is due for its next step, in the order they fall due. The entry outlives
  // a child that ends first, and its pid may be another child's by then: the serial tells.
  struct Due {
    Clock::time_point at;
    pid_t pid;
    std::uint64_t serial;
  };
  std::uint64_t nextSerial_ = 1;

  Status openLocked();
  // Moves the queued children into the set (takes mutex_, and pendingMutex_ within it just
  // to take the queue: adopters, which take pendingMutex_ alone, never wait for a step).
  // awake: called by the step itself, which looks at the queue again before it sleeps, so
  // that adopters need not wake it meanwhile.
  void drainAdopted(bool awake);
  // Says until when the step is to sleep, unless children were queued meanwhile (false).
  bool sleepUntil(int timeoutMs);
  void watchLocked(Adopted& a);
  // Watches a child by its pidfd, or by polling.
  void watchExitLocked(pid_t pid, Child& child);
  // The child whose pipe ended, or that has outlived kPipeOnly, watched by its pipe alone:
  // collected if it can be, watched by its exit otherwise.
  void pipeWatchEndsLocked(Children::iterator it);
  void handle(uint64_t id, uint32_t events);
  void closeLocked(std::unordered_map<uint64_t, Entry>::iterator it);
  void pollChildrenLocked();
  // Reaps pid if it has exited, queueing a failure report when it did not succeed. True
  // when the pid is no longer ours to wait for.
  bool reapLocked(pid_t pid);
  Children::iterator childLocked(pid_t pid, std::uint64_t serial);
  // Signals the children whose time is up and looks at those watched by their pipe for
  // kPipeOnly; gives the milliseconds until the next is due (-1: none).
  int endOverdueLocked();
  // Hands the queued failures to the report, with mutex_ released.
  void reportFailures();
  void wake();
  // The wait before a step while children end in a stream (see runOnce).
  void holdOff();

  const ChildWatch mode_;
  Clock::time_point (*const now_)();
  mutable std::mutex mutex_;
  UniqueFd epoll_;
  UniqueFd wake_;  // eventfd: tells a waiting loop to look at its queue and its deadlines
  std::atomic<bool> started_{false};
  std::atomic<uint64_t> nextId_{1};  // epoll key of the next entry; 0 stands for wake_
  std::unordered_map<uint64_t, Entry> entries_;
  std::vector<pid_t> polled_;
  Children children_;
  std::deque<Due> due_;    // SIGTERM due, in adoption order (one limit for all)
  std::deque<Due> grace_;  // SIGKILL due, in the order SIGTERM was sent
  std::deque<Due> piped_;  // kPipeOnly after adoption, in adoption order
  std::chrono::milliseconds timeLimit_{0}, grace_ms_{kDefaultGrace};
  const FailureReport report_;
  std::vector<Failure> failures_;  // collected, not yet reported
  std::vector<char> sink_;         // what the notifiers print is read into it and dropped
  size_t pipes_ = 0;
  size_t pipeWatched_ = 0;
  size_t pidfds_ = 0;

  // Guards what adopters share with the step, so that adopt never waits for a busy step.
  std::mutex pendingMutex_;
  std::vector<Adopted> adopted_;
  std::vector<uint64_t> unregistered_;  // pipes queued that the adopter could not add
  // When the step wakes by itself at the latest; min() while it is awake. An adopter wakes
  // it only for a child due earlier than that (by more than kLate).
  Clock::time_point wakeBy_ = Clock::time_point::max();
  std::chrono::milliseconds firstDue_{kPipeOnly};  // from adoption to a child's first deadline
  static constexpr std::chrono::milliseconds kLate{10};

  // The step's own: when its last two wakes found ends of children (min(): that wake found
  // none).
  Clock::time_point lastEnds_ = Clock::time_point::min();
  Clock::time_point endsBefore_ = Clock::time_point::min();
  // Children adopted and not yet collected; the uncollected count at which an adopter ends
  // a hold-off (0: none under way).
  std::atomic<std::size_t> uncollected_{0};
  std::atomic<std::size_t> holdCap_{0};

  // Descriptors let go of and children reaped during a step, under mutex_; handed to the
  // limits once mutex_ is released, so that no code holds both locks.
  std::int64_t freedLocked_ = 0;
  std::size_t reapedLocked_ = 0;
  void freedLocked(std::int64_t descriptors) { freedLocked_ += descriptors; }
  void publish();
  std::atomic<NotifierLimits*> limits_{nullptr};
};

}  // namespace kwol
