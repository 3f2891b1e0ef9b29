#include "reaper.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
      for (;;) runOnce(-1);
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

void Reaper::adopt(pid_t pid, UniqueFd output, std::string message) {
  {
    // Counted before the child is queued: the reaper's thread may reap it at once.
    std::lock_guard lock(loadMutex_);
    ++load_.running;
    load_.descriptors += output.valid() ? 2 : 1;
  }
  bool first;
  {
    std::lock_guard lock(pendingMutex_);
    first = adopted_.empty();
    adopted_.push_back(Adopted{pid, std::move(output), std::move(message)});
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
    for (Adopted& a : batch) watchLocked(a.pid, std::move(a.output), std::move(a.message));
    // Drained from another thread, a newly polled child must not wait for an unrelated event.
    if (nonePolled && !polled_.empty()) wakeLocked();
  }
  publish();
}

void Reaper::watchLocked(pid_t pid, UniqueFd output, std::string message) {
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
      entries_.emplace(id, Entry{Kind::Child, std::move(pidfd), pid, std::move(message)});
      ++pidfds_;
      watched = true;
    }
  }
  if (!watched) {
    // No pidfd (old kernel, out of descriptors, or not wanted): poll for the child.
    polled_.push_back(Polled{pid, std::move(message)});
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
      entries_.emplace(id, Entry{Kind::Pipe, std::move(output), -1, {}});
      ++pipes_;
    } else {
      // Cannot be watched: close it, so that the child sees a closed pipe rather than
      // one that fills up and blocks it for ever.
      output.reset();
      freedLocked(1);
    }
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
    if (!polled_.empty()) {
      pollChildrenLocked();
      if (!polled_.empty())
        timeoutMs = timeoutMs < 0 ? kPollIntervalMs : std::min(timeoutMs, kPollIntervalMs);
    }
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

bool Reaper::reapLocked(pid_t pid, std::string& message) {
  int status = 0;
  switch (reapIfExited(pid, status)) {
    case Wait::Running:
      return false;
    case Wait::Reaped:
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        failures_.push_back(Failure{pid, status, std::move(message)});
      return true;
    case Wait::Gone:
      return true;
  }
  return true;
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
  std::string message = std::move(e.message);
  removeLocked(it);
  // A readable pidfd means the child has exited; should it not be collectable yet,
  // polling takes over rather than the pidfd waking the loop again and again.
  if (!reapLocked(pid, message)) {
    bool wasEmpty = polled_.empty();
    polled_.push_back(Polled{pid, std::move(message)});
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
  polled_.erase(std::remove_if(polled_.begin(), polled_.end(),
                               [this](Polled& p) { return reapLocked(p.pid, p.message); }),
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
  Load now;
  {
    std::lock_guard lock(loadMutex_);
    load_.descriptors -= freed;
    load_.running -= reaped;
    load_.ended += reaped;
    now = load_;
  }
  loadChanged_.notify_all();
  if (LoadObserver observer = observer_.load(std::memory_order_acquire)) observer(now);
}

Reaper::Load Reaper::load() {
  std::lock_guard lock(loadMutex_);
  return load_;
}

bool Reaper::beginStart(std::int64_t budget) {
  std::lock_guard lock(loadMutex_);
  if (load_.descriptors > 0 && load_.descriptors + 2 > budget) return false;
  load_.descriptors += 2;
  return true;
}

void Reaper::beginStartWhenRoom(std::int64_t budget) {
  std::unique_lock lock(loadMutex_);
  loadChanged_.wait(lock,
                    [&] { return load_.descriptors <= 0 || load_.descriptors + 2 <= budget; });
  load_.descriptors += 2;
}

void Reaper::endStart() {
  {
    std::lock_guard lock(loadMutex_);
    load_.descriptors -= 2;
  }
  loadChanged_.notify_all();
}

void Reaper::waitForAnEnd(std::uint64_t seen) {
  std::unique_lock lock(loadMutex_);
  loadChanged_.wait(lock, [&] { return load_.ended != seen || load_.running == 0; });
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
