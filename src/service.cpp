#include "service.hpp"

#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/clock.hpp"
#include "common/health.hpp"
#include "common/output.hpp"
#include "common/result.hpp"
#include "log/log.hpp"

namespace kwol {

namespace {

std::atomic<const StatusSource*> gSource{nullptr};  // never destroyed once set
std::atomic<std::size_t> gTrees{0};
std::atomic<bool> gReady{false};
std::mutex gUnderWayLock;
std::string gUnderWay;  // the tree being registered, "" between trees
std::once_flag gStarted;

sigset_t serviceSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

std::string_view signalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "a signal";
  }
}

ServiceCounts currentCounts() {
  ServiceCounts c;
  c.trees = gTrees.load(std::memory_order_relaxed);
  {
    std::lock_guard hold(gUnderWayLock);
    c.underWay = gUnderWay;
  }
  if (const StatusSource* source = gSource.load(std::memory_order_acquire)) {
    c.directories = source->directories();
    c.waiting = source->waiting();
    c.notifiers = source->notifiers();
  }
  c.overflows = overflowsSinceStart();
  c.lastChange = lastChangeReported();
  return c;
}

// Under the manager's watchdog: WATCHDOG=1 while every loop and the reader is alive. A
// thread stuck in one step stops it, and the manager restarts the daemon once WatchdogSec
// has passed without one.
void feedWatchdog() {
  static const bool on = [] {
    std::uint64_t usec = 0;
    return ::sd_watchdog_enabled(0, &usec) > 0;
  }();
  if (on && liveness::table().allAlive()) (void)::sd_notify(0, "WATCHDOG=1");
}

// The status as the service manager last got it.
std::mutex gStatusLock;
std::string gLastStatus;

// Sends the status when it has changed since the last one the service manager took.
void sendStatus() {
  if (!std::getenv("NOTIFY_SOCKET")) return;
  // Nothing to count before the counts' source is handed over (serviceCounts).
  if (!gSource.load(std::memory_order_acquire)) return;
  std::string status = statusText(currentCounts(), gReady.load(std::memory_order_acquire));
  std::lock_guard hold(gStatusLock);
  if (status == gLastStatus) return;
  std::string message = "STATUS=" + status;
  if (::sd_notify(0, message.c_str()) > 0) gLastStatus = std::move(status);
}

void reopen() {
  std::string failure;
  switch (reopenLogFile(failure)) {
    case Reopened::Done:
      logLine(Severity::Info, "log file reopened on SIGHUP : ", logFilePath());
      break;
    case Reopened::Failed:
      logLine(Severity::Eror, "log file reopening failed on SIGHUP : ",
              failure + "; the file open before stays in use and the next change line tries again");
      break;
    case Reopened::Missing:
      logLine(Severity::Info, "no log file to reopen on SIGHUP : ",
              "its set-up failed at start; change lines reach the console only");
      break;
  }
}

// How long the line that ends the process may take. It can take for ever: standard output
// stalled (its reader stopped, a full pipe), with a task stuck writing there holding the
// output lock. The end must not wait on it, or the service manager's stop would wait until
// it kills the process.
constexpr std::chrono::seconds kEndingLineGrace{5};

// Ends the process by sig, as it would have ended without the line: a shell sees 128 +
// the signal's number, and the service manager counts an end by SIGTERM or SIGINT as clean.
[[noreturn]] void endWithoutLine(int sig);

// What a clean stop does before its line (the listing of the trees), and its own bound.
std::atomic<std::function<void()>*> stopWork{nullptr};  // set once, never destroyed
std::atomic<std::chrono::seconds::rep> stopWorkGrace{0};

[[noreturn]] void endBy(int sig) {
  try {
    // Past the grace, the end comes without the line.
    std::thread([sig] {
      std::this_thread::sleep_for(kEndingLineGrace + std::chrono::seconds(stopWorkGrace.load()));
      endWithoutLine(sig);
    }).detach();
  } catch (...) {
    // No thread to be had: the line is written as ever, only without that bound.
  }
  if (std::function<void()>* work = stopWork.load(std::memory_order_acquire)) (*work)();
  logLine(Severity::Info, "ending on signal : ", signalName(sig));
  notifyEnding("on " + std::string(signalName(sig)));
  endWithoutLine(sig);
}

[[noreturn]] void endWithoutLine(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  _exit(128 + sig);  // not reached: the default action of these signals ends the process
}

void take(int sig) {
  if (sig == SIGHUP) {
    reopen();
  } else if (sig == SIGINT || sig == SIGTERM) {
    endBy(sig);
  }
}

void serviceLoop() {
  const sigset_t set = serviceSignals();
  if (!std::getenv("NOTIFY_SOCKET")) {
    // No service manager to tell: nothing to do but wait for the signals, so an idle
    // daemon's threads all sleep.
    for (;;) take(::sigwaitinfo(&set, nullptr));
  }
  // The status goes out on ticks a second apart, whatever signals come in between.
  auto tick = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    auto left = tick - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) {
      feedWatchdog();
      sendStatus();
      tick += std::chrono::seconds(1);
      // After a stall (a suspended machine), the next tick is a second from now.
      if (tick < std::chrono::steady_clock::now())
        tick = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      continue;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    take(::sigtimedwait(&set, nullptr, &wait));
  }
}

}  // namespace

void blockServiceSignals() {
  const sigset_t set = serviceSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string statusText(const ServiceCounts& c, bool ready) {
  auto counted = [](std::uint64_t n, std::string_view one, std::string_view many) {
    std::string text = std::to_string(n);
    text.append(" ").append(n == 1 ? one : many);
    return text;
  };
  std::string text;
  if (ready) {
    text = counted(c.trees, "tree", "trees") + ", ";
  } else {
    text = "registering: " + counted(c.trees, "tree", "trees") + " done, ";
    if (!c.underWay.empty())
      text += "tree " + std::to_string(c.trees + 1) + " under way (" + c.underWay + "), ";
  }
  text += counted(c.directories, "directory", "directories") + " watched, ";
  text += counted(c.waiting, "change", "changes") + " waiting, ";
  text += counted(c.notifiers.running, "notifier", "notifiers") + " running, ";
  text += counted(c.notifiers.failedSinceStart, "notifier", "notifiers") + " failed since start, ";
  text += counted(c.overflows, "queue overflow", "queue overflows") + " since start, ";
  if (c.lastChange == 0) {
    text += "no change seen yet";
  } else {
    char stamp[19];
    const LocalTime t = toLocalTime(c.lastChange);
    char* p = formatDate(stamp, t, '-');
    *p++ = ' ';
    formatTimeOfDay(p, t);
    text += "last change seen ";
    text.append(stamp, sizeof stamp);
  }
  return text;
}

void setStopWork(std::function<void()> work, std::chrono::seconds grace) {
  stopWorkGrace.store(grace.count());
  stopWork.store(new std::function<void()>(std::move(work)), std::memory_order_release);
}

void startServiceThread() {
  std::call_once(gStarted, [] {
    try {
      std::thread(serviceLoop).detach();
    } catch (const std::system_error& e) {
      // Without it a SIGTERM would wait for ever in the blocked set.
      writeStderr("kwol_fsnotify: cannot start the signal thread: " +
                  systemMessage(e.code().value()) + "; exiting with status 3\n");
      notifyEnding("no signal thread (exit status 3)");
      _exit(3);
    }
  });
}

void serviceCounts(StatusSource source) {
  gSource.store(new StatusSource(std::move(source)), std::memory_order_release);
}

void treeStarted(const std::string& dir) {
  std::lock_guard hold(gUnderWayLock);
  gUnderWay = dir;
}

void treeRegistered() {
  {
    std::lock_guard hold(gUnderWayLock);
    gUnderWay.clear();
  }
  gTrees.fetch_add(1, std::memory_order_relaxed);
}

void serviceReady() {
  gReady.store(true, std::memory_order_release);
  if (!std::getenv("NOTIFY_SOCKET")) return;
  std::string message = "READY=1\nSTATUS=" + statusText(currentCounts(), true);
  (void)::sd_notify(
      0, message.c_str());  // a refusal leaves the manager to time out; nothing better here
}

}  // namespace kwol
