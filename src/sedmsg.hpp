// Notifier dispatch: one message line, one invocation line and one notifier run per call.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "notify/limits.hpp"
#include "notify/reaper.hpp"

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
// "the notifier was killed by signal 9 (SIGKILL): <message>",
// and for one ended after its time limit of endedAfterMs milliseconds,
// "the notifier was ended after its time limit of 60 s (killed by signal 15 (SIGTERM)): ...".
std::string notifierFailureText(int waitStatus, std::string_view message,
                                std::int64_t endedAfterMs = 0);

// How notifiers run: the settings max_notifiers and notifier_timeout of section topicArr.
inline constexpr std::chrono::seconds kDefaultNotifierTimeout{60};
inline constexpr std::chrono::seconds kMaxNotifierTimeout{86400};
struct NotifierOptions {
  std::size_t maxNotifiers = kDefaultMaxNotifiers;         // at least 1
  std::chrono::seconds timeout = kDefaultNotifierTimeout;  // 0: none
  std::chrono::milliseconds grace = Reaper::kDefaultGrace;
};

// The options from the two settings' values ("" when unset: the default). A value that is
// not a whole number in range leaves the default, with a text for the warning line in
// warnings ("max_notifiers = abc: not a whole number from 1 to 65536; 128 is used").
NotifierOptions notifierOptions(std::string_view maxNotifiers, std::string_view timeout,
                                std::vector<std::string>& warnings);

// Wires the notifier machinery once, at start-up, before the first notification: reads
// max_notifiers and notifier_timeout (only here: they are read once), opens the null
// devices every notifier gets, starts the reaper with the time limit and its failure
// report, and sets up the limits with the descriptors the daemon holds by then. A reaper
// that cannot start yet is started by a later dispatch, and reported by each dispatch
// until then. The second form takes the
// options as given (tests, benchmarks). Only the first call counts; a dispatch before any
// sets up with the defaults.
void setUpNotification();
void setUpNotification(const NotifierOptions& options);

// The process's limits on running notifiers (for the counts of running and failed ones).
const NotifierLimits& notifierLimits();

// Everything after the lookups: takes the time of day, builds the message, prints the
// message line and the invocation line, then, when nothing waits and the limits allow one
// more (notifierLimits), creates the output pipe, starts program with the nine-entry
// argument vector, hands the child and the pipe's read end to the reaper and returns the
// child's pid. Otherwise the notification waits in the queue (notify/queue.hpp), whose
// thread starts it in its turn, and 0 is returned at once; so does a start refused for want
// of descriptors, processes or memory while a notifier runs, which waits there for one to
// end. Only without the queue's thread (the system refused it) does the call itself wait.
// Any other failure, or one with no notifier running, has been printed as its error line
// when it is returned (a queued one's, when its turn comes); its text is the failure's own.
Result<pid_t> dispatch(const std::string& program, const NotifierSettings& settings,
                       std::string_view label, std::string_view path);

// Raises the soft limit on descriptors to the hard one; called at start.
void raiseDescriptorLimit();

// Looks up ipaddr, appid, corpid and corpsecret, prints the message and the invocation
// line (secret masked) on standard output, and starts the notifier without waiting for
// it. Failures to start are printed on standard output and go no further.
void sedmsg(std::string_view label, std::string_view path);

}  // namespace kwol
