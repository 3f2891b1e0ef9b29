#include "sedmsg.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fd.hpp"
#include "common/output.hpp"
#include "config/settings.hpp"
#include "log/log.hpp"
#include "reaper.hpp"

namespace kwol {

namespace {

constexpr std::string_view kPipeFailure = "Error:can not obtain stdout pipe for command:";
constexpr std::string_view kStartFailure = "Error:The command is err, ";

// A notifier that failed most likely delivered nothing; its standard error is the null
// device, so this line is the only trace the operator gets.
void logNotifierFailure(const Reaper::Failure& f) {
  logLine(Severity::Eror, "通知失败 : ", notifierFailureText(f.status, f.message));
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
  if (Status s = processReaper().start(); !s) {
    printFailure(kStartFailure, s.error().text);
    return s.error();
  }

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    int err = errno;
    Error e{systemMessage(err), err};
    printFailure(kPipeFailure, e.text);
    return e;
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
  Result<pid_t> child = startNotifier(program.c_str(), argv, writeEnd.get());
  writeEnd.reset();  // only the child writes to the pipe
  if (!child) {
    printFailure(kStartFailure, child.error().text);
    return child;  // the read end closes here
  }
  processReaper().adopt(child.value(), std::move(readEnd), std::move(message));
  return child;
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
