#include "sedmsg.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "common/fd.hpp"
#include "common/output.hpp"
#include "config/settings.hpp"
#include "log/log.hpp"
#include "reaper.hpp"
#include "service.hpp"

namespace kwol {

namespace {

constexpr std::string_view kPipeFailure = "Error:can not obtain stdout pipe for command:";
constexpr std::string_view kStartFailure = "Error:The command is err, ";

// A notifier that failed most likely delivered nothing; its standard error is the null
// device, so this line is the only trace the operator gets.
void logNotifierFailure(const Reaper::Failure& f) {
  countNotifierFailure();
  logLine(Severity::Eror, "通知失败 : ", notifierFailureText(f.status, f.message));
}

// Descriptors that running notifiers never take, so that the daemon keeps what it needs
// itself while a burst of slow notifiers holds the rest: its standing ones (standard
// descriptors, log file, inotify instance, the reaper's epoll set and eventfd: 7), one
// for a settings lookup (they are serialized) and two for a log rotation, the tree walks
// (each holds at most 18 directories open, and every loop may walk a new directory while
// registration walks the next tree), and a good margin. Half the limit, when that is less.
constexpr std::int64_t kDescriptorReserve = 256;

// How many descriptors notifiers may hold: the soft limit less the reserve.
std::int64_t notifierBudget(std::int64_t& limit) {
  rlimit rl{};
  limit = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
              ? static_cast<std::int64_t>(rl.rlim_cur)
              : std::int64_t{1} << 20;
  return limit - std::min(kDescriptorReserve, limit / 2);
}

// Notifications that wait for earlier notifiers to end: one line when the first has to
// wait, one when they go on. They go on once none waits and the notifiers hold at most a
// quarter of what made them wait (descriptors, or running notifiers when the system
// refused a process), so that a steady stream at the limit, where every start waits for
// an end, gives two lines and not two per notification. The reaper's thread looks too,
// whenever notifiers end, so the second line comes when the load has fallen.
class Backlog {
 public:
  void waits(std::string_view why, std::int64_t budget) {
    bool first;
    {
      std::lock_guard lock(mutex_);
      ++waiting_;
      first = !on_;
      if (first) budget_ = budget;
      on_ = true;
    }
    if (first) {
      logLine(Severity::Warn,
              "通知等待 : ", std::string(why) + "; notifications wait for earlier ones to end");
    }
  }
  // The start was refused for want of processes or memory while running notifiers ran.
  void refused(std::size_t running) {
    std::lock_guard lock(mutex_);
    runningMark_ = std::min(runningMark_, running / 4);
  }
  // A dispatch is through (waited: it had called waits).
  void through(bool waited, const Reaper::Load& load) {
    {
      std::lock_guard lock(mutex_);
      if (waited) --waiting_;
    }
    check(load);
  }
  void check(const Reaper::Load& load) {
    bool over;
    {
      std::lock_guard lock(mutex_);
      over =
          on_ && waiting_ == 0 && load.descriptors <= budget_ / 4 && load.running <= runningMark_;
      if (over) {
        on_ = false;
        runningMark_ = SIZE_MAX;
      }
    }
    if (over) {
      logLine(Severity::Info, "通知继续 : ",
              "notifications go on (notifiers running: " + std::to_string(load.running) + ")");
    }
  }

 private:
  std::mutex mutex_;
  int waiting_ = 0;
  bool on_ = false;
  std::int64_t budget_ = 0;
  std::size_t runningMark_ = SIZE_MAX;
};

Backlog& backlog() {
  static Backlog* b = new Backlog;  // never destroyed: loops dispatch up to _exit
  return *b;
}

void printFailure(std::string_view head, const std::string& text) {
  std::string line;
  line.reserve(head.size() + text.size() + 1);
  line.append(head).append(text).push_back('\n');
  writeStdout(line);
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

std::string notifierFailureText(int waitStatus, std::string_view message) {
  std::string text = "the notifier ";
  if (WIFSIGNALED(waitStatus)) {
    int sig = WTERMSIG(waitStatus);
    text += "was killed by signal " + std::to_string(sig);
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 32)
    if (const char* name = sigabbrev_np(sig)) {
      text += " (SIG";
      text += name;
      text += ')';
    }
#endif
  } else if (WIFEXITED(waitStatus)) {
    text += "ended with exit status " + std::to_string(WEXITSTATUS(waitStatus));
  } else {
    text += "ended with wait status " + std::to_string(waitStatus);
  }
  text += ": ";
  text += message;
  return text;
}

Result<pid_t> dispatch(const std::string& program, const NotifierSettings& settings,
                       std::string_view label, std::string_view path) {
  std::string message = notificationMessage(settings.ipaddr, localNow(), label, path);
  std::string invocation = invocationLine(program, message, settings.appid, settings.corpid);
  message.push_back('\n');
  writeStdout(message);
  message.pop_back();
  writeStdout(invocation);

  // Set once, before the first child: every failed notifier is logged.
  static const bool reporting = [] {
    processReaper().setFailureReport(logNotifierFailure);
    return true;
  }();
  (void)reporting;
  // The reaper must be running before a child exists that nobody would collect.
  Reaper& reaper = processReaper();
  reaper.observe([](const Reaper::Load& load) { backlog().check(load); });
  if (Status s = reaper.start(); !s) {
    printFailure(kStartFailure, s.error().text);
    return s.error();
  }

  // Running notifiers never take the descriptor reserve: when this start would, it waits
  // until earlier notifiers have let descriptors go. Nothing is dropped.
  std::int64_t limit = 0;
  const std::int64_t budget = notifierBudget(limit);
  bool waited = false;
  if (!reaper.beginStart(budget)) {
    const Reaper::Load load = reaper.load();
    backlog().waits("notifiers running: " + std::to_string(load.running) + ", holding " +
                        std::to_string(load.descriptors) + " of " + std::to_string(limit) +
                        " descriptors (" + std::to_string(limit - budget) + " kept in reserve)",
                    budget);
    waited = true;
    reaper.beginStartWhenRoom(budget);
  }
  // A start refused for want of descriptors, processes or memory is tried again once an
  // earlier notifier has ended, as long as one is running; with none, it is reported.
  auto waitForAnEnd = [&](int err) {
    const Reaper::Load load = reaper.load();
    if (load.running == 0) return false;
    if (err == EAGAIN || err == ENOMEM) backlog().refused(load.running);
    if (!waited) {
      backlog().waits("the system refuses a new notifier (" + systemMessage(err) + ") while " +
                          std::to_string(load.running) + " run",
                      budget);
      waited = true;
    }
    reaper.waitForAnEnd(load.ended);
    return true;
  };

  Result<pid_t> child = Error{};
  for (;;) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      int err = errno;
      if ((err == EMFILE || err == ENFILE) && waitForAnEnd(err)) continue;
      Error e{systemMessage(err), err};
      printFailure(kPipeFailure, e.text);
      child = e;
      break;
    }
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);

    char* const argv[] = {
        const_cast<char*>(program.c_str()),
        const_cast<char*>("-c"),
        message.data(),
        const_cast<char*>("-i"),
        const_cast<char*>(settings.appid.c_str()),
        const_cast<char*>("-p"),
        const_cast<char*>(settings.corpid.c_str()),
        const_cast<char*>("-s"),
        const_cast<char*>(settings.corpsecret.c_str()),
        nullptr,
    };
    child = startNotifier(program.c_str(), argv, writeEnd.get());
    writeEnd.reset();  // only the child writes to the pipe
    if (!child) {
      const int err = child.error().code;
      if ((err == EAGAIN || err == ENOMEM) && waitForAnEnd(err)) continue;
      printFailure(kStartFailure, child.error().text);
      break;  // the read end closes here
    }
    reaper.adopt(child.value(), std::move(readEnd), message);
    break;
  }
  reaper.endStart();
  backlog().through(waited, reaper.load());
  return child;
}

void raiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &rl);  // a refusal leaves the limit as it was, and usable
}

void sedmsg(std::string_view label, std::string_view path) {
  NotifierSettings settings;
  settings.ipaddr = readconf("ipaddr");
  settings.appid = readconf("appid");
  settings.corpid = readconf("corpid");
  settings.corpsecret = readconf("corpsecret");
  static const std::string program(kNotifierPath);
  (void)dispatch(program, settings, label, path);  // failures are printed by dispatch
}

}  // namespace kwol
