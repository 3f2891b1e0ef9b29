#include "notify/reaper.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

void Reaper::setFailureReport(FailureReport report) {
  std::lock_guard lock(mutex_);
  report_ = std::move(report);
}

void Reaper::setTimeLimit(std::chrono::milliseconds timeLimit, std::chrono::milliseconds grace) {
  std::lock_guard lock(mutex_);
  timeLimit_ = timeLimit;
  grace_ms_ = grace;
}

void Reaper::adopt(pid_t pid, UniqueFd output, std::string message) {
  bool first;
  Adopted a{pid, std::move(output), std::move(message), {}};
  for (;;) {
    try {
      std::lock_guard lock(pendingMutex_);
      first = adopted_.empty();
      a.at = Clock::now();
      adopted_.push_back(std::move(a));  // a failed allocation leaves a as it was
      break;
    } catch (const std::bad_alloc&) {
      // The child runs already and must be collected: wait for memory (notifiers that end
      // and changes handled give it back) rather than lose it.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // One wake-up per batch: while the queue was not empty, one is on its way already.
  if (first) {
    uint64_t one = 1;
    ssize_t n = ::write(wake_.get(), &one, sizeof one);
    (void)n;  // a full counter still wakes the loop
  }
}

void Reaper::drainAdopted() {
  std::vector<Adopted> batch;
  {
    std::lock_guard lock(pendingMutex_);
    batch.swap(adopted_);
  }
  if (batch.empty()) return;
  {
    std::lock_guard lock(mutex_);
    const bool nonePolled = polled_.empty();
    for (Adopted& a : batch) watchLocked(a);
    // Drained from another thread, a newly polled child must not wait for an unrelated event.
    if (nonePolled && !polled_.empty()) wakeLocked();
  }
  publish();
}

void Reaper::watchLocked(Adopted& a) {
  const pid_t pid = a.pid;
  UniqueFd output = std::move(a.output);
  const std::uint64_t serial = nextSerial_++;
  children_.insert_or_assign(pid, Child{std::move(a.message), serial, 0});
  if (timeLimit_.count() > 0) due_.push_back(Due{a.at + timeLimit_, pid, serial});
  // The child is ours and unreaped, so its pid cannot be reused meanwhile, even if it
  // has exited already.
  UniqueFd pidfd;
  if (mode_ == ChildWatch::Pidfd) pidfd.reset(openPidfd(pid));

  bool watched = false;
  if (pidfd.valid()) {
    uint64_t id = nextId_++;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, pidfd.get(), &ev) == 0) {
      entries_.emplace(id, Entry{Kind::Child, std::move(pidfd), pid});
      ++pidfds_;
      watched = true;
    }
  }
  if (!watched) {
    // No pidfd (old kernel, out of descriptors, or not wanted): poll for the child.
    polled_.push_back(pid);
    freedLocked(1);
  }

  if (output.valid()) {
    // Only the daemon's read end becomes non-blocking; the child's write end keeps its
    // ordinary blocking behaviour.
    int flags = ::fcntl(output.get(), F_GETFL);
    if (flags >= 0) ::fcntl(output.get(), F_SETFL, flags | O_NONBLOCK);
    uint64_t id = nextId_++;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, output.get(), &ev) == 0) {
      entries_.emplace(id, Entry{Kind::Pipe, std::move(output), -1});
      ++pipes_;
    } else {
      // Cannot be watched: close it, so that the child sees a closed pipe rather than
      // one that fills up and blocks it for ever.
      output.reset();
      freedLocked(1);
    }
  } else {
    freedLocked(1);  // counted all the same when the child was started
  }
}

void Reaper::wakeLocked() {
  uint64_t one = 1;
  ssize_t n = ::write(wake_.get(), &one, sizeof one);
  (void)n;  // a full counter still wakes the loop
}

void Reaper::runOnce(int timeoutMs) {
  drainAdopted();
  {
    std::lock_guard lock(mutex_);
    auto within = [&](int ms) { timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms); };
    if (!polled_.empty()) {
      pollChildrenLocked();
      if (!polled_.empty()) within(kPollIntervalMs);
    }
    if (int next = endOverdueLocked(); next >= 0) within(next);
  }
  publish();  // children the poll above reaped
  epoll_event events[64];
  int n = ::epoll_wait(epoll_.get(), events, 64, timeoutMs);
  if (n > 0) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < n; ++i) handle(events[i].data.u64);
  }
  reportFailures();
  publish();
  drainAdopted();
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
  const Clock::time_point now = Clock::now();
  // A child of either list may have been collected meanwhile: only the ones still here, not
  // yet signalled that far, get the signal. Unreaped, their pids are still theirs.
  while (!due_.empty() && due_.front().at <= now) {
    const Due due = due_.front();
    due_.pop_front();
    auto it = children_.find(due.pid);
    if (it == children_.end() || it->second.serial != due.serial || it->second.signalled != 0)
      continue;
    it->second.signalled = SIGTERM;
    (void)::kill(due.pid, SIGTERM);  // fails only for a child that has exited already
    grace_.push_back(Due{now + grace_ms_, due.pid, due.serial});
  }
  while (!grace_.empty() && grace_.front().at <= now) {
    const Due due = grace_.front();
    grace_.pop_front();
    auto it = children_.find(due.pid);
    if (it == children_.end() || it->second.serial != due.serial || it->second.signalled != SIGTERM)
      continue;
    it->second.signalled = SIGKILL;
    (void)::kill(due.pid, SIGKILL);
  }
  Clock::time_point next = Clock::time_point::max();
  if (!due_.empty()) next = due_.front().at;
  if (!grace_.empty()) next = std::min(next, grace_.front().at);
  if (next == Clock::time_point::max()) return -1;
  // Rounded up, so that the wait never wakes a moment too early and spins.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 60 * 60 * 1000));
}

void Reaper::handle(uint64_t id) {
  if (id == kWakeKey) {
    uint64_t count;
    ssize_t n = ::read(wake_.get(), &count, sizeof count);
    (void)n;  // only resets the counter; the poll list is looked at on the next step
    return;
  }
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  if (e.kind == Kind::Pipe) {
    // What the notifier prints is of no interest; read it only so that it never blocks.
    // One read per event keeps one talkative child from holding up the others.
    ssize_t r = ::read(e.fd.get(), sink_.data(), sink_.size());
    if (r > 0) return;
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
    removeLocked(it);  // end of file, or an error that will not go away
    return;
  }
  pid_t pid = e.pid;
  removeLocked(it);
  // A readable pidfd means the child has exited; should it not be collectable yet,
  // polling takes over rather than the pidfd waking the loop again and again.
  if (!reapLocked(pid)) {
    bool wasEmpty = polled_.empty();
    polled_.push_back(pid);
    if (wasEmpty) wakeLocked();
  } else {
    ++reapedLocked_;
  }
}

void Reaper::removeLocked(std::unordered_map<uint64_t, Entry>::iterator it) {
  Entry& e = it->second;
  // Deregister explicitly: a copy of the descriptor in a child that has not yet reached
  // exec would otherwise keep it in the set after the close.
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, e.fd.get(), nullptr);
  if (e.kind == Kind::Pipe)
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
  if (NotifierLimits* limits = limits_.load(std::memory_order_acquire))
    limits->released(freed, reaped);
}

Reaper::Counts Reaper::counts() {
  drainAdopted();  // queued children count as watched ones
  std::lock_guard lock(mutex_);
  return Counts{pipes_, pidfds_, polled_.size()};
}

Reaper& processReaper() {
  // Never destroyed: its thread runs until the process ends.
  static Reaper* reaper = new Reaper();
  return *reaper;
}

}  // namespace kwol
