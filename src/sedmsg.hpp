// Notifier dispatch: one message line, one invocation line and one notifier run per call.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/result.hpp"

namespace kwol {

inline constexpr std::string_view kNotifierPath = "/usr/local/kwol_fsnotify/sbin/kwol_sendmail";

// Shown in the invocation line in place of the corporation secret.
inline constexpr std::string_view kSecretMask = "******";

// The four settings a notification uses, as the lookups gave them ("" when unset).
struct NotifierSettings {
  std::string ipaddr;
  std::string appid;
  std::string corpid;
  std::string corpsecret;
};

// "<ipaddr> HH:MM:SS <label> <path>", with nothing else added.
std::string notificationMessage(std::string_view ipaddr, const LocalTime& time,
                                std::string_view label, std::string_view path);

// The invocation line, line feed included:
// <program> -c "<message>" -i <appid> -p <corpid> -s ******
std::string invocationLine(std::string_view program, std::string_view message,
                           std::string_view appid, std::string_view corpid);

// The argument of the console line for a notifier that did not succeed: how it ended,
// from its wait status, and the message it was to deliver (the secret is never part of it):
// "the notifier ended with exit status 7: <message>",
// "the notifier was killed by signal 9 (SIGKILL): <message>".
std::string notifierFailureText(int waitStatus, std::string_view message);

// Starts program (an absolute path; no search, no shell) with the argument vector argv
// (null-terminated) and the daemon's environment and working directory. The child gets
// /dev/null read-only as standard input, outputFd as standard output, /dev/null
// write-only as standard error and no other descriptor of the daemon (all of which are
// close-on-exec), default dispositions for every signal and an empty signal mask.
// Returns the child's pid, or the failure as the system's message ("no such file or
// directory"). outputFd stays open.
Result<pid_t> startNotifier(const char* program, char* const argv[], int outputFd);

// Everything after the lookups: takes the time of day, builds the message, prints the
// message line and the invocation line, creates the output pipe, starts program with
// the nine-entry argument vector, and hands the child and the pipe's read end to the
// process reaper, which has each notifier that ends with a non-zero status or by a signal
// logged at EROR with notifierFailureText. Returns at once with the child's pid. A failure
// has been printed as its error line when it is returned; its text is the failure's own.
// Running notifiers never take the last 256 descriptors of the limit (or half of it, when
// that is less): a start that would, waits until earlier notifiers have let descriptors
// go. A start refused for want of descriptors, processes or memory is tried again once an
// earlier notifier has ended, while one is running. One WARN line says that
// notifications wait, one INFO line that they go on.
Result<pid_t> dispatch(const std::string& program, const NotifierSettings& settings,
                       std::string_view label, std::string_view path);

// Raises the soft limit on descriptors to the hard one; called at start. Running
// notifiers hold two descriptors each, and the dispatch keeps a reserve of the limit that
// they never take (see dispatch).
void raiseDescriptorLimit();

// Looks up ipaddr, appid, corpid and corpsecret, prints the message and the invocation
// line (secret masked) on standard output, and starts the notifier without waiting for
// it. Failures to start are printed on standard output and go no further.
void sedmsg(std::string_view label, std::string_view path);

}  // namespace kwol
