#include "notify/reaper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace kwol {

namespace {

constexpr uint64_t kWakeKey = 0;

Error lastError() {
  int err = errno;
  return Error{systemMessage(err), err};
}

// A pidfd for pid, close-on-exec (pidfd_open always sets it), or -1 with errno set.
int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

enum class Wait { Running, Reaped, Gone };

// Reaps pid if it has exited; status is its wait status when Reaped.
Wait reapIfExited(pid_t pid, int& status) {
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return Wait::Reaped;
    if (r == 0) return Wait::Running;
    if (errno == EINTR) continue;
    return Wait::Gone;  // ECHILD: already collected (SIGCHLD ignored); nothing to report
  }
}

}  // namespace

Status Reaper::open() {
  std::lock_guard lock(mutex_);
  return openLocked();
}

Status Reaper::openLocked() {
  if (epoll_.valid()) return Status::success();
  UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
  if (!ep.valid()) return lastError();
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return lastError();
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeKey;
  if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, wake.get(), &ev) != 0) return lastError();
  epoll_ = std::move(ep);
  wake_ = std::move(wake);
  sink_.resize(65536);
  return Status::success();
}

Status Reaper::start() {
  if (started_.load(std::memory_order_acquire)) return Status::success();
  std::lock_guard lock(mutex_);
  if (started_.load(std::memory_order_relaxed)) return Status::success();
  if (Status s = openLocked(); !s) return s;
  try {
    std::thread([this] {
      for (;;) {
        try {
          runOnce(-1);
        } catch (const std::bad_alloc&) {
          // Memory short: the next step tries again once others have given some back.
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
    }).detach();
  } catch (const std::system_error& e) {
    return Error{systemMessage(e.code().value()), e.code().value()};
  }
  started_.store(true, std::memory_order_release);
  return Status::success();
}

Reaper::Reaper(ChildWatch mode, Wiring wiring)
    : mode_(mode), now_(wiring.now), report_(std::move(wiring.report)) {
  timeLimit_ = wiring.timeLimit;
  grace_ms_ = wiring.grace;
  firstDue_ = timeLimit_.count() > 0 ? std::min(timeLimit_, kPipeOnly) : kPipeOnly;
  limits_.store(wiring.limits, std::memory_order_relaxed);
}

void Reaper::adopt(pid_t pid, UniqueFd output, std::string message) {
  const int fd = output.get();
  const uint64_t id = fd >= 0 ? nextId_.fetch_add(1, std::memory_order_relaxed) : 0;
  bool wakeUp = id == 0;  // a child without a pipe is watched by the step, at once
  // A hold-off under way ends when this child brings the uncollected ones to its cap. The
  // count first, then the cap, sequentially consistent, as holdOff stores the cap and then
  // loads the count: one of the two always sees the other's change.
  const std::size_t uncollected = uncollected_.fetch_add(1) + 1;
  const std::size_t cap = holdCap_.load();
  if (cap != 0 && uncollected == cap) wakeUp = true;
  Adopted a{pid, std::move(output), std::move(message), {}, id};
  bool add = id != 0;
  for (;;) {
    try {
      std::lock_guard lock(pendingMutex_);
      a.at = now_();
      // The step awake looks at the queue again before it sleeps (sleepUntil), and adds
      // the pipe then: in a burst, where the step is awake between its waits, that is one
      // system call fewer for the adopter.
      a.add = add && wakeBy_ == Clock::time_point::min();
      adopted_.push_back(std::move(a));  // a failed allocation leaves a as it was
      if (adopted_.back().add) add = false;
      // All children share their deadlines' distances, so later children fall due after
      // earlier ones: one wake-up serves until the step has slept again.
      const Clock::time_point due = adopted_.back().at + firstDue_;
      if (due + kLate < wakeBy_) {
        wakeBy_ = due;
        wakeUp = true;
      }
      break;
    } catch (const std::bad_alloc&) {
      // The child runs already and must be collected: wait for memory (notifiers that end
      // and changes handled give it back) rather than lose it.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Queued before it is added, so that the step that sees its end finds it. Until it has
  // been woken for the pipe, no step closes it.
  if (add) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = id;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      for (;;) {
        try {
          std::lock_guard lock(pendingMutex_);
          unregistered_.push_back(id);
          break;
        } catch (const std::bad_alloc&) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      wakeUp = true;
    }
  }
  if (wakeUp) wake();
}

void Reaper::wake() {
  uint64_t one = 1;
  ssize_t n = ::write(wake_.get(), &one, sizeof one);
  (void)n;  // a full counter still wakes the loop
}

void Reaper::drainAdopted(bool awake) {
  {
    // The queue is taken and its children entered under one hold of mutex_: a step that
    // takes an event of a child queued already then always finds it entered.
    std::lock_guard lock(mutex_);
    std::vector<Adopted> batch;
    std::vector<uint64_t> lost;
    {
      std::lock_guard pending(pendingMutex_);
      batch.swap(adopted_);
      lost.swap(unregistered_);
      if (awake) wakeBy_ = Clock::time_point::min();
    }
    if (batch.empty() && lost.empty()) return;
    for (Adopted& a : batch) watchLocked(a);
    for (uint64_t id : lost) {
      // Not in the set: closed, so that the child sees a closed pipe rather than one that
      // fills up and blocks it for ever, and watched by its exit instead.
      auto it = entries_.find(id);
      if (it == entries_.end()) continue;
      const pid_t pid = it->second.pid;
      const std::uint64_t serial = it->second.serial;
      closeLocked(it);
      auto child = childLocked(pid, serial);
      if (child != children_.end() && child->second.watch == Watch::Pipe) {
        --pipeWatched_;
        watchExitLocked(pid, child->second);
      }
    }
    // Drained from another thread: the step may be about to sleep without these children's
    // deadlines (their adopters left them to it), or without polling.
    if (!awake) wake();
  }
  publish();
}

bool Reaper::sleepUntil(int timeoutMs) {
  std::lock_guard lock(pendingMutex_);
  if (!adopted_.empty() || !unregistered_.empty()) return false;
  wakeBy_ =
      timeoutMs < 0 ? Clock::time_point::max() : now_() + std::chrono::milliseconds(timeoutMs);
  return true;
}

void Reaper::watchLocked(Adopted& a) {
  const pid_t pid = a.pid;
  const std::uint64_t serial = nextSerial_++;
  Child& child =
      children_.insert_or_assign(pid, Child{std::move(a.message), serial, 0}).first->second;
  if (timeLimit_.count() > 0) due_.push_back(Due{a.at + timeLimit_, pid, serial});
  if (a.id != 0 && a.add) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = a.id;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, a.output.get(), &ev) != 0) {
      // Not in the set: closed, so that the child sees a closed pipe rather than one that
      // fills up and blocks it for ever, and watched by its exit instead.
      a.output.reset();
      a.id = 0;
      freedLocked(1);  // the pipe's; the pidfd's share is the one watchExitLocked takes
      watchExitLocked(pid, child);
      return;
    }
  }
  if (a.id != 0) {
    entries_.emplace(a.id, Entry{Kind::Pipe, std::move(a.output), pid, serial});
    ++pipes_;
    ++pipeWatched_;
    piped_.push_back(Due{a.at + kPipeOnly, pid, serial});
    return;
  }
  // No pipe: counted all the same when the child was started.
  freedLocked(1);
  watchExitLocked(pid, child);
}

void Reaper::watchExitLocked(pid_t pid, Child& child) {
  // The child is ours and unreaped, so its pid cannot be reused meanwhile, even if it
  // has exited already.
  UniqueFd pidfd;
  if (mode_ == ChildWatch::Pidfd) pidfd.reset(openPidfd(pid));
  if (pidfd.valid()) {
    uint64_t id = nextId_.fetch_add(1, std::memory_order_relaxed);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = id;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, pidfd.get(), &ev) == 0) {
      entries_.emplace(id, Entry{Kind::Child, std::move(pidfd), pid, child.serial});
      ++pidfds_;
      child.watch = Watch::Pidfd;
      return;
    }
  }
  // No pidfd (old kernel, out of descriptors, or not wanted): poll for the child. The step
  // polls before it sleeps again (drainAdopted wakes it when it runs on another thread).
  polled_.push_back(pid);
  child.watch = Watch::Polled;
  freedLocked(1);
}

void Reaper::pipeWatchEndsLocked(Children::iterator it) {
  --pipeWatched_;
  const pid_t pid = it->first;
  if (reapLocked(pid)) {
    ++reapedLocked_;
    freedLocked(1);  // the pidfd it never needed
  } else {
    watchExitLocked(pid, it->second);
  }
}

Reaper::Children::iterator Reaper::childLocked(pid_t pid, std::uint64_t serial) {
  auto it = children_.find(pid);
  if (it != children_.end() && it->second.serial != serial) return children_.end();
  return it;
}

void Reaper::holdOff() {
  // Only in a stream of ends: a lone child's end is collected at once, and a wake that
  // found none ends the stream.
  if (lastEnds_ == Clock::time_point::min() || endsBefore_ == Clock::time_point::min() ||
      lastEnds_ - endsBefore_ > kHoldOff + kHoldOff / 2)
    return;
  const Clock::time_point until = lastEnds_ + kHoldOff;
  Clock::time_point now = now_();
  if (until <= now) return;
  // Room for the children that end meanwhile: a start that has to wait for a collection
  // gets its line and its wait, which no hold-off may cause.
  std::size_t cap = kHoldCapMost;
  if (NotifierLimits* limits = limits_.load(std::memory_order_acquire))
    cap = std::clamp<std::size_t>(limits->maxRunning() / kHoldCapShare, 1, kHoldCapMost);
  holdCap_.store(cap);
  if (uncollected_.load() < cap) {
    // Asleep on the wake-up descriptor alone: adopters that reach the cap, and those whose
    // children need the step at once, end the wait; what it says is read by the step.
    pollfd p{wake_.get(), POLLIN, 0};
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    (void)::poll(&p, 1, static_cast<int>(ms));  // interrupted or not, the step goes on
  }
  holdCap_.store(0);
}

void Reaper::runOnce(int timeoutMs) {
  if (timeoutMs < 0) holdOff();
  drainAdopted(true);
  for (;;) {
    int wait = timeoutMs;
    {
      std::lock_guard lock(mutex_);
      auto within = [&](int ms) { wait = wait < 0 ? ms : std::min(wait, ms); };
      if (!polled_.empty()) {
        pollChildrenLocked();
        if (!polled_.empty()) within(kPollIntervalMs);
      }
      if (int next = endOverdueLocked(); next >= 0) within(next);
    }
    reportFailures();  // those the poll and the deadlines above collected
    publish();
    if (sleepUntil(wait)) {
      timeoutMs = wait;
      break;
    }
    drainAdopted(true);  // children queued meanwhile may be due before that
  }
  epoll_event events[64];
  int n = ::epoll_wait(epoll_.get(), events, 64, timeoutMs);
  drainAdopted(true);  // an event may be a child's that was queued after the first drain
  bool ends = false;
  if (n > 0) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < n; ++i) {
      ends = ends || events[i].data.u64 != kWakeKey;
      handle(events[i].data.u64, events[i].events);
    }
  }
  // A full batch leaves ends behind: the next step takes them without a hold-off.
  endsBefore_ = n < static_cast<int>(std::size(events)) ? lastEnds_ : Clock::time_point::min();
  lastEnds_ = ends ? now_() : Clock::time_point::min();
  reportFailures();
  publish();
}

void Reaper::reportFailures() {
  std::vector<Failure> failures;
  FailureReport report;
  {
    std::lock_guard lock(mutex_);
    if (failures_.empty()) return;
    failures.swap(failures_);
    report = report_;
  }
  if (!report) return;
  for (const Failure& f : failures) report(f);
}

bool Reaper::reapLocked(pid_t pid) {
  int status = 0;
  const Wait w = reapIfExited(pid, status);
  if (w == Wait::Running) return false;
  auto it = children_.find(pid);
  // One ended after its time failed, whatever status it gave on its way out.
  const bool ended = it != children_.end() && it->second.signalled != 0;
  if (w == Wait::Reaped && (ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
    Failure f{pid, status, {}, ended ? timeLimit_.count() : 0};
    if (it != children_.end()) f.message = std::move(it->second.message);
    try {
      failures_.push_back(std::move(f));
    } catch (const std::bad_alloc&) {
      // Memory short: this failure goes unreported rather than the child uncollected.
    }
  }
  if (it != children_.end()) children_.erase(it);
  return true;
}

int Reaper::endOverdueLocked() {
  const Clock::time_point now = now_();
  // Takes from list the entries due by now (and those due by dueBy once one was), acting on
  // the children still concerned, and the entries of children no longer concerned before
  // the first one that is. A lazy list does the latter only when one of its entries fell
  // due: its first entry, even a spent one, then says when the loop wakes at the latest,
  // which spares adopters a wake-up per child (see adopt), and its spent entries wake the
  // loop once, together, rather than each at its own time.
  auto step = [&](std::deque<Due>& list, bool lazy, Clock::time_point dueBy, auto concerned,
                  auto act) {
    bool looked = false;
    while (!list.empty()) {
      const Due due = list.front();
      auto it = childLocked(due.pid, due.serial);
      const bool ours = it != children_.end() && concerned(it->second);
      if (due.at > (looked ? dueBy : now) && (ours || (lazy && !looked))) break;
      list.pop_front();
      looked = true;
      if (ours) act(it, due);  // due: one not due stops the loop above
    }
  };
  // Those watched by their pipe alone for kPipeOnly, first: one that has exited is collected
  // rather than signalled. The ones due within half of it are looked at with them, so that
  // children that all run long wake the loop twice a kPipeOnly at most.
  step(
      piped_, true, now + kPipeOnly / 2, [](const Child& c) { return c.watch == Watch::Pipe; },
      [&](Children::iterator it, const Due&) { pipeWatchEndsLocked(it); });
  // Unreaped, the children signalled still have their pids.
  step(
      due_, false, now, [](const Child& c) { return c.signalled == 0; },
      [&](Children::iterator it, const Due& due) {
        it->second.signalled = SIGTERM;
        (void)::kill(due.pid, SIGTERM);  // fails only for a child that has exited already
        grace_.push_back(Due{now + grace_ms_, due.pid, due.serial});
      });
  step(
      grace_, false, now, [](const Child& c) { return c.signalled == SIGTERM; },
      [&](Children::iterator it, const Due& due) {
        it->second.signalled = SIGKILL;
        (void)::kill(due.pid, SIGKILL);
      });
  Clock::time_point next = Clock::time_point::max();
  for (const std::deque<Due>* list : {&piped_, &due_, &grace_})
    if (!list->empty()) next = std::min(next, list->front().at);
  if (next == Clock::time_point::max()) return -1;
  // Rounded up, so that the wait never wakes a moment too early and spins.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 60 * 60 * 1000));
}

void Reaper::handle(uint64_t id, uint32_t events) {
  if (id == kWakeKey) {
    uint64_t count;
    ssize_t n = ::read(wake_.get(), &count, sizeof count);
    (void)n;  // only resets the counter; queue and deadlines are looked at on the next step
    return;
  }
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  const pid_t pid = e.pid;
  const std::uint64_t serial = e.serial;
  if (e.kind == Kind::Pipe) {
    // What the notifier prints is of no interest; read it only so that it never blocks.
    // Once the child's end is closed, what is left goes with the pipe.
    if ((events & (EPOLLHUP | EPOLLERR)) == 0) {
      if (!e.nonblocking) {
        // Only the daemon's read end; the child's write end keeps its blocking behaviour.
        // A read end has no other status flag to keep.
        (void)::fcntl(e.fd.get(), F_SETFL, O_NONBLOCK);
        e.nonblocking = true;
      }
      // One read per event keeps one talkative child from holding up the others.
      ssize_t r = ::read(e.fd.get(), sink_.data(), sink_.size());
      if (r > 0 || (r < 0 && (errno == EAGAIN || errno == EINTR))) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLONESHOT;
        ev.data.u64 = id;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, e.fd.get(), &ev) == 0) return;
        // Not watched any more: closed below, the child then sees a closed pipe rather than
        // one that fills up and blocks it for ever.
      }
    }
    closeLocked(it);
    auto child = childLocked(pid, serial);
    if (child != children_.end() && child->second.watch == Watch::Pipe) pipeWatchEndsLocked(child);
    return;
  }
  closeLocked(it);
  auto child = childLocked(pid, serial);
  if (child == children_.end()) return;  // only its pidfd collects it: cannot be, costs nothing
  // A readable pidfd means the child has exited; should it not be collectable yet,
  // polling takes over rather than the pidfd waking the loop again and again.
  if (reapLocked(pid)) {
    ++reapedLocked_;
  } else {
    polled_.push_back(pid);  // polled before the step sleeps again
    child->second.watch = Watch::Polled;
  }
}

void Reaper::closeLocked(std::unordered_map<uint64_t, Entry>::iterator it) {
  // Its one event taken, the descriptor is disabled in the set (EPOLLONESHOT): closed without
  // leaving the set first, it leaves it when its last copy closes.
  if (it->second.kind == Kind::Pipe)
    --pipes_;
  else
    --pidfds_;
  entries_.erase(it);  // closes the descriptor
  freedLocked(1);
}

void Reaper::pollChildrenLocked() {
  const size_t before = polled_.size();
  polled_.erase(
      std::remove_if(polled_.begin(), polled_.end(), [this](pid_t pid) { return reapLocked(pid); }),
      polled_.end());
  reapedLocked_ += before - polled_.size();
}

void Reaper::publish() {
  std::int64_t freed;
  size_t reaped;
  {
    std::lock_guard lock(mutex_);
    freed = std::exchange(freedLocked_, 0);
    reaped = std::exchange(reapedLocked_, 0);
  }
  if (freed == 0 && reaped == 0) return;
  uncollected_.fetch_sub(reaped, std::memory_order_relaxed);
  if (NotifierLimits* limits = limits_.load(std::memory_order_acquire))
    limits->released(freed, reaped);
}

Reaper::Counts Reaper::counts() {
  drainAdopted(false);  // queued children count as watched ones
  std::lock_guard lock(mutex_);
  return Counts{pipes_, pipeWatched_, pidfds_, polled_.size()};
}

}  // namespace kwol
