#include "sedmsg.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/fd.hpp"
#include "common/output.hpp"
#include "config/settings.hpp"
#include "log/log.hpp"
#include "notify/queue.hpp"
#include "notify/start.hpp"

namespace kwol {

namespace {

constexpr std::string_view kPipeFailure = "Error:can not obtain stdout pipe for command:";
constexpr std::string_view kStartFailure = "Error:The command is err, ";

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

// What the notifier machinery of the process is, wired once.
struct Notification {
  explicit Notification(const NotifierOptions& options, std::int64_t standing)
      : limits(options.maxNotifiers, standing, [](bool waits, const std::string& text) {
          if (waits)
            logLine(Severity::Warn, "通知等待 : ", text);
          else
            logLine(Severity::Info, "通知继续 : ", text);
        }) {}
  NotifierLimits limits;
  // The queue's thread runs: a notification that cannot start now waits in the queue, and
  // the loop goes on. Until then the loop itself waits, as without a queue.
  std::atomic<bool> queueRuns{false};
  std::mutex queueMutex;  // the thread's start, and what follows from it
  bool queueRefused = false;
  std::chrono::steady_clock::time_point queueTriedAt{};
};

Result<pid_t> startCounted(Notification& n, const std::string& program, const std::string& appid,
                           const std::string& corpid, const std::string& corpsecret,
                           std::string& message, bool queued);

// Starts the queue's thread. Refused (the limit on processes, or on address space for its
// stack), it is said once and tried again at a dispatch at most once a second.
void startQueue(Notification& n) {
  std::lock_guard lock(n.queueMutex);
  if (n.queueRuns.load(std::memory_order_relaxed)) return;
  const auto now = std::chrono::steady_clock::now();
  if (n.queueRefused && now - n.queueTriedAt < std::chrono::seconds(1)) return;
  n.queueTriedAt = now;
  Status s = startQueueThread(n.limits, [&n](PendingStart& p) {
    const NotifierCall& c = *p.call;
    // Failures are printed there.
    (void)startCounted(n, c.program, c.appid, c.corpid, c.corpsecret, p.message, true);
  });
  if (!s) {
    if (!n.queueRefused)
      logLine(Severity::Warn, "通知设置 : ",
              "cannot start the thread that starts waiting notifications (" + s.error().text +
                  "); until it starts, a change whose notifier must wait holds up its event loop");
    n.queueRefused = true;
    return;
  }
  if (n.queueRefused)
    logLine(Severity::Info, "通知设置 : ",
            "the thread that starts waiting notifications runs now: a change whose notifier "
            "must wait no longer holds up its event loop");
  n.queueRuns.store(true, std::memory_order_release);
}

std::mutex setUpMutex;
std::atomic<Notification*> wired{nullptr};

Notification& setUp(const NotifierOptions& options) {
  std::lock_guard lock(setUpMutex);
  if (Notification* n = wired.load(std::memory_order_acquire)) return *n;
  // Before the count of what the daemon holds: these are its own for good.
  (void)openNullDevices();  // a failure comes back at the first start, and is reported there
  Reaper& reaper = processReaper();
  Status opened = reaper.open();
  // Never destroyed: loops dispatch up to _exit.
  Notification* n = new Notification(options, openDescriptors());
  reaper.reportTo(&n->limits);
  reaper.setTimeLimit(options.timeout, options.grace);
  // A notifier that failed most likely delivered nothing; its standard error is the null
  // device, so this line is the only trace the operator gets.
  reaper.setFailureReport([limits = &n->limits](const Reaper::Failure& f) {
    limits->countFailure();
    logLine(Severity::Eror,
            "通知失败 : ", notifierFailureText(f.status, f.message, f.endedAfterMs));
  });
  // Refused now (the limit on processes), the reaper's start is tried again at every
  // dispatch, which reports it until it succeeds.
  if (opened) (void)reaper.start();
  startQueue(*n);
  wired.store(n, std::memory_order_release);
  return *n;
}

Notification& notification() {
  if (Notification* n = wired.load(std::memory_order_acquire)) return *n;
  return setUp(NotifierOptions{});
}

// One setting's whole number within [low, high], or the default with a warning text.
template <class T>
T wholeNumber(std::string_view key, std::string_view text, long long low, long long high,
              T fallback, long long shown, std::vector<std::string>& warnings) {
  if (text.empty()) return fallback;
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && end == text.data() + text.size() && value >= low && value <= high)
    return T(value);
  std::string w(key);
  w.append(" = ").append(text).append(": not a whole number from ").append(std::to_string(low));
  w.append(" to ").append(std::to_string(high)).append("; ").append(std::to_string(shown));
  w.append(" is used");
  warnings.push_back(std::move(w));
  return fallback;
}

}  // namespace

std::string notificationMessage(std::string_view ipaddr, const LocalTime& time,
                                std::string_view label, std::string_view path) {
  std::string m;
  // One spare byte, so that the caller can append the line feed without a new allocation.
  m.reserve(ipaddr.size() + label.size() + path.size() + 12);
  m.append(ipaddr).push_back(' ');
  char hms[8];
  formatTimeOfDay(hms, time);
  m.append(hms, sizeof hms).push_back(' ');
  m.append(label).push_back(' ');
  m.append(path);
  return m;
}

std::string invocationLine(std::string_view program, std::string_view message,
                           std::string_view appid, std::string_view corpid) {
  constexpr std::string_view c = " -c \"", i = "\" -i ", p = " -p ", s = " -s ";
  std::string line;
  line.reserve(program.size() + message.size() + appid.size() + corpid.size() + c.size() +
               i.size() + p.size() + s.size() + kSecretMask.size() + 1);
  line.append(program).append(c).append(message).append(i).append(appid);
  line.append(p).append(corpid).append(s).append(kSecretMask).push_back('\n');
  return line;
}

namespace {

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

void setUpNotification(const NotifierOptions& options) {
  (void)setUp(options);
}

void setUpNotification() {
  std::vector<std::string> warnings;
  std::vector<std::string> values = readconf({"max_notifiers", "notifier_timeout"});
  NotifierOptions options = notifierOptions(values[0], values[1], warnings);
  for (const std::string& w : warnings) logLine(Severity::Warn, "通知设置 : ", w);
  setUpNotification(options);
}

const NotifierLimits& notifierLimits() {
  return notification().limits;
}

namespace {

// Steps 5 to 8 for a start counted in the limits: the pipe, the start, and the child with
// the pipe's read end handed to the reaper. A start refused for want of descriptors,
// processes or memory while a notifier runs is tried again after one has ended: a loop's own
// goes to the front of the queue, when the queue runs, and the loop goes on; the queue's own
// (queued) waits here. Gives the child's pid, 0 for a start gone to the queue, or the
// failure, printed.
Result<pid_t> startCounted(Notification& n, const std::string& program, const std::string& appid,
                           const std::string& corpid, const std::string& corpsecret,
                           std::string& message, bool queued) {
  bool counted = true;  // counted in the limits, not yet started or abandoned
  try {
    char* const argv[] = {
        const_cast<char*>(program.c_str()),
        const_cast<char*>("-c"),
        message.data(),
        const_cast<char*>("-i"),
        const_cast<char*>(appid.c_str()),
        const_cast<char*>("-p"),
        const_cast<char*>(corpid.c_str()),
        const_cast<char*>("-s"),
        const_cast<char*>(corpsecret.c_str()),
        nullptr,
    };
    // Whether a refused start is to be tried again; false with waitsQueued set when it has
    // gone to the queue instead.
    bool waitsQueued = false;
    auto again = [&](int err) {
      if (!queued && n.queueRuns.load(std::memory_order_acquire)) {
        try {
          const NotifierCallView call{program, appid, corpid, corpsecret};
          if (n.limits.requeue(call, message, err)) {
            counted = false;
            waitsQueued = true;
            return false;
          }
        } catch (const std::bad_alloc&) {
          // No memory to queue it: the loop waits here for an end, as without a queue.
        }
      }
      return n.limits.refused(err);
    };
    auto failed = [&](std::string_view head, int err, std::string text) {
      counted = false;
      n.limits.abandoned(queued);
      n.limits.countFailure();
      printFailure(head, text);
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
      Result<pid_t> child = startNotifier(program.c_str(), argv, writeEnd.get());
      writeEnd.reset();  // only the child writes to the pipe
      if (!child) {
        const int err = child.error().code;
        if (again(err)) continue;  // the read end closes here
        if (waitsQueued) return pid_t{0};
        return failed(kStartFailure, err, child.error().text);
      }
      // Step 8: the reaper keeps the read end and collects the child.
      counted = false;
      n.limits.started(queued);
      processReaper().adopt(child.value(), std::move(readEnd), std::move(message));
      return child;
    }
  } catch (const std::bad_alloc&) {
    // Memory short: a line that needs none, and nothing counted in the limits is left.
    writeStdout("Error:The command is err, cannot allocate memory\n");
    if (counted) n.limits.abandoned(queued);
    n.limits.countFailure();
    return Error{"", ENOMEM};
  }
}

}  // namespace

Result<pid_t> dispatch(const std::string& program, const NotifierSettings& settings,
                       std::string_view label, std::string_view path) {
  Notification& n = notification();
  try {
    // Steps 2 to 4: the message, its line and the invocation line, printed now, right after
    // the change's line, however long the notifier has to wait.
    std::string message = notificationMessage(settings.ipaddr, localNow(), label, path);
    std::string invocation = invocationLine(program, message, settings.appid, settings.corpid);
    message.push_back('\n');
    writeStdout(message);
    message.pop_back();
    writeStdout(invocation);
    // The reaper must be running before a child exists that nobody would collect.
    if (Status s = processReaper().start(); !s) {
      printFailure(kStartFailure, s.error().text);
      n.limits.countFailure();
      return s.error();
    }
    if (!n.queueRuns.load(std::memory_order_acquire)) startQueue(n);
    if (n.queueRuns.load(std::memory_order_acquire)) {
      const NotifierCallView call{program, settings.appid, settings.corpid, settings.corpsecret};
      for (;;) {
        const std::uint64_t seen = n.limits.progress();
        try {
          // Starts here when nothing waits; otherwise waits in the queue, and the loop goes on.
          if (n.limits.admit(call, message) == NotifierLimits::Admission::Queued) return pid_t{0};
          break;
        } catch (const std::bad_alloc&) {
          // No memory to queue it: it waits while notifiers that give memory back run.
          if (!n.limits.waitForMemory(seen)) throw;
        }
      }
    } else {
      n.limits.begin();  // Without the queue's thread the loop waits while a limit is reached.
    }
    return startCounted(n, program, settings.appid, settings.corpid, settings.corpsecret, message,
                        false);
  } catch (const std::bad_alloc&) {
    writeStdout("Error:The command is err, cannot allocate memory\n");
    n.limits.countFailure();
    return Error{"", ENOMEM};
  }
}

void raiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &rl);  // a refusal leaves the limit as it was, and usable
}

void sedmsg(std::string_view label, std::string_view path) {
  // One reading of the file for the four: an edit made meanwhile cannot pair an old
  // address with new credentials.
  std::vector<std::string> values = readconf({"ipaddr", "appid", "corpid", "corpsecret"});
  NotifierSettings settings;
  settings.ipaddr = std::move(values[0]);
  settings.appid = std::move(values[1]);
  settings.corpid = std::move(values[2]);
  settings.corpsecret = std::move(values[3]);
  static const std::string program(kNotifierPath);
  (void)dispatch(program, settings, label, path);  // failures are printed by dispatch
}

}  // namespace kwol
