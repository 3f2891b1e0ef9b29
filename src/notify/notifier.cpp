#include "notify/notifier.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "common/fd.hpp"
#include "common/output.hpp"
#include "config/settings.hpp"
#include "log/log.hpp"
#include "notify/start.hpp"

namespace kwol {

namespace {

constexpr std::string_view kPipeFailure = "Error:can not obtain stdout pipe for command:";
constexpr std::string_view kStartFailure = "Error:The command is err, ";
// Memory short: a line that needs none.
constexpr std::string_view kNoMemoryLine = "Error:The command is err, cannot allocate memory\n";

void printFailure(std::string_view head, const std::string& text) {
  std::string line;
  line.reserve(head.size() + text.size() + 1);
  line.append(head).append(text).push_back('\n');
  writeStdout(line);
}

// The descriptors the process holds now.
std::int64_t openDescriptors() {
  std::int64_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n - 1;  // the listing's own
  }
  for (int fd = 0; fd < 4096; ++fd)
    if (::fcntl(fd, F_GETFD) >= 0) ++n;
  return n;
}

// Ends a slot's start here, before the line that says why: the limits see it abandoned first.
void giveBack(NotifierLimits::Slot) {}

// How a notifier ended, as the failure line says it: "was killed by signal 15 (SIGTERM)",
// "ended with exit status 1". Without "was " for the time limit's line, which says who
// ended it.
std::string howItEnded(int waitStatus, bool withWas) {
  std::string how;
  if (WIFSIGNALED(waitStatus)) {
    const int sig = WTERMSIG(waitStatus);
    how = withWas ? "was killed by signal " : "killed by signal ";
    how += std::to_string(sig);
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 32)
    if (const char* name = sigabbrev_np(sig)) {
      how += " (SIG";
      how += name;
      how += ')';
    }
#endif
  } else if (WIFEXITED(waitStatus)) {
    how = "ended with exit status " + std::to_string(WEXITSTATUS(waitStatus));
  } else {
    how = "ended with wait status " + std::to_string(waitStatus);
  }
  return how;
}

std::mutex setUpMutex;
std::atomic<Notifier*> wired{nullptr};

}  // namespace

std::string notifierFailureText(int waitStatus, std::string_view message,
                                std::int64_t endedAfterMs) {
  std::string text = "the notifier ";
  if (endedAfterMs > 0) {
    text += "was ended after its time limit of ";
    if (endedAfterMs % 1000 == 0)
      text += std::to_string(endedAfterMs / 1000) + " s (";
    else
      text += std::to_string(endedAfterMs) + " ms (";
    text += howItEnded(waitStatus, false);
    text += ")";
  } else {
    text += howItEnded(waitStatus, true);
  }
  text += ": ";
  text += message;
  return text;
}

NotifierOptions notifierOptions(std::string_view maxNotifiers, std::string_view timeout,
                                std::vector<std::string>& warnings) {
  NotifierOptions o;
  o.maxNotifiers = wholeNumber<std::size_t>("max_notifiers", maxNotifiers, 1, kMaxNotifiersCeiling,
                                            o.maxNotifiers, o.maxNotifiers, warnings);
  o.timeout =
      wholeNumber<std::chrono::seconds>("notifier_timeout", timeout, 0, kMaxNotifierTimeout.count(),
                                        o.timeout, o.timeout.count(), warnings);
  return o;
}

NotifierOptions readNotifierOptions() {
  std::vector<std::string> warnings;
  std::vector<std::string> values = readconf({"max_notifiers", "notifier_timeout"});
  NotifierOptions options = notifierOptions(values[0], values[1], warnings);
  for (const std::string& w : warnings) logLine(Severity::Warn, "通知设置 : ", w);
  return options;
}

void raiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &rl);  // a refusal leaves the limit as it was, and usable
}

Notifier::Notifier(const NotifierOptions& options)
    : reaper_(Reaper::ChildWatch::Pidfd,
              Reaper::Wiring{
                  // A notifier that failed most likely delivered nothing; its standard error is
                  // the null device, so this line is the only trace the operator gets.
                  [this](const Reaper::Failure& f) {
                    limits_.countFailure();
                    logLine(Severity::Eror, "通知失败 : ",
                            notifierFailureText(f.status, f.message, f.endedAfterMs));
                  },
                  &limits_, options.timeout, options.grace}),
      reaperOpened_(reaper_.open()),
      limits_(
          options.maxNotifiers, openDescriptors(),
          [](bool waits, const std::string& text) {
            if (waits)
              logLine(Severity::Warn, "通知等待 : ", text);
            else
              logLine(Severity::Info, "通知继续 : ", text);
          },
          // Asked at every start; read again once a millisecond has passed: a limit an
          // operator lowers under a burst lets at most that millisecond's starts (about a
          // dozen, two descriptors each) go by on the old one, within the reserve of a usual limit.
          recentDescriptorLimit) {
  // Refused now (the limit on processes), the reaper's start is tried again at every start,
  // which reports it until it succeeds.
  if (reaperOpened_) (void)reaper_.start();
  startQueue();
}

Notifier& Notifier::setUp(const NotifierOptions& options) {
  std::lock_guard lock(setUpMutex);
  if (Notifier* n = wired.load(std::memory_order_acquire)) return *n;
  // Before the count of what the daemon holds: these are its own for good.
  (void)openNullDevices();  // a failure comes back at the first start, and is reported there
  Notifier* n = new Notifier(options);
  wired.store(n, std::memory_order_release);
  return *n;
}

Notifier* Notifier::process() {
  return wired.load(std::memory_order_acquire);
}

void Notifier::startQueue() {
  std::lock_guard lock(queueMutex_);
  if (queueRuns_.load(std::memory_order_relaxed)) return;
  const auto now = std::chrono::steady_clock::now();
  if (queueRefused_ && now - queueTriedAt_ < std::chrono::seconds(1)) return;
  queueTriedAt_ = now;
  Status s = startQueueThread(limits_, [this](NotifierLimits::Next& next) {
    const NotifierCall& c = *next.start.call;
    // Failures are printed there.
    (void)run(std::move(next.slot), NotifierArgs{c.program, c.appid, c.corpid, c.corpsecret},
              next.start.message);
  });
  if (!s) {
    if (!queueRefused_)
      logLine(Severity::Warn, "通知设置 : ",
              "cannot start the thread that starts waiting notifications (" + s.error().text +
                  "); until it starts, a change whose notifier must wait holds up its event loop");
    queueRefused_ = true;
    return;
  }
  if (queueRefused_)
    logLine(Severity::Info, "通知设置 : ",
            "the thread that starts waiting notifications runs now: a change whose notifier "
            "must wait no longer holds up its event loop");
  queueRuns_.store(true, std::memory_order_release);
}

Result<pid_t> Notifier::start(const NotifierArgs& args, std::string& message) {
  try {
    // The reaper must be running before a child exists that nobody would collect.
    if (Status s = reaper_.start(); !s) {
      printFailure(kStartFailure, s.error().text);
      limits_.countFailure();
      return s.error();
    }
    if (!queueRuns_.load(std::memory_order_acquire)) startQueue();
    // Without the queue's thread the loop waits while a limit is reached.
    if (!queueRuns_.load(std::memory_order_acquire)) return run(limits_.slot(), args, message);
    std::optional<NotifierLimits::Slot> slot;
    for (;;) {
      const std::uint64_t seen = limits_.progress();
      try {
        // Starts here when nothing waits; otherwise waits in the queue, and the loop goes on.
        if (std::optional<NotifierLimits::Slot> now = limits_.take(args.view(), message)) {
          slot.emplace(std::move(*now));
          break;
        }
        return pid_t{0};
      } catch (const std::bad_alloc&) {
        // No memory to queue it: it waits while notifiers that give memory back run.
        if (!limits_.waitForMemory(seen)) throw;
      }
    }
    return run(std::move(*slot), args, message);
  } catch (const std::bad_alloc&) {
    return shortOfMemory();
  }
}

Error Notifier::shortOfMemory() {
  writeStdout(kNoMemoryLine);
  limits_.countFailure();
  return Error{"", ENOMEM};
}

// A start refused for want of descriptors, processes or memory while a notifier runs is
// tried again after one has ended: a loop's own goes to the front of the queue, when the
// queue runs, and the loop goes on; the queue's own (queued) waits here. Gives the child's
// pid, 0 for a start gone to the queue, or the failure, printed.
Result<pid_t> Notifier::run(NotifierLimits::Slot slot, const NotifierArgs& args,
                            std::string& message) {
  const bool queued = slot.queued();
  try {
    char* const argv[] = {
        const_cast<char*>(args.program.c_str()),
        const_cast<char*>("-c"),
        message.data(),
        const_cast<char*>("-i"),
        const_cast<char*>(args.appid.c_str()),
        const_cast<char*>("-p"),
        const_cast<char*>(args.corpid.c_str()),
        const_cast<char*>("-s"),
        const_cast<char*>(args.corpsecret.c_str()),
        nullptr,
    };
    // Whether a refused start is to be tried again; false with waitsQueued set when it has
    // gone to the queue instead.
    bool waitsQueued = false;
    auto again = [&](int err) {
      if (!queued && queueRuns_.load(std::memory_order_acquire)) {
        try {
          if (slot.requeued(args.view(), message, err)) {
            waitsQueued = true;
            return false;
          }
        } catch (const std::bad_alloc&) {
          // No memory to queue it: the loop waits here for an end, as without a queue.
        }
      }
      return slot.retry(err);
    };
    auto failed = [&](std::string_view head, int err, std::string text) {
      giveBack(std::move(slot));
      // Counted once printed: a line that memory stops is the memory line's, counted there.
      printFailure(head, text);
      limits_.countFailure();
      return Error{std::move(text), err};
    };
    for (;;) {
      // Step 5: the pipe.
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) {
        const int err = errno;
        if (again(err)) continue;
        if (waitsQueued) return pid_t{0};
        return failed(kPipeFailure, err, systemMessage(err));
      }
      UniqueFd readEnd(ends[0]);
      UniqueFd writeEnd(ends[1]);
      // Steps 6 and 7: the start.
      Result<pid_t> child = startNotifier(args.program.c_str(), argv, writeEnd.get());
      writeEnd.reset();  // only the child writes to the pipe
      if (!child) {
        const int err = child.error().code;
        if (again(err)) continue;  // the read end closes here
        if (waitsQueued) return pid_t{0};
        return failed(kStartFailure, err, child.error().text);
      }
      // Step 8: the reaper keeps the read end and collects the child.
      slot.started();
      reaper_.adopt(child.value(), std::move(readEnd), std::move(message));
      return child;
    }
  } catch (const std::bad_alloc&) {
    writeStdout(kNoMemoryLine);
    giveBack(std::move(slot));  // nothing counted in the limits is left
    limits_.countFailure();
    return Error{"", ENOMEM};
  }
}

}  // namespace kwol
