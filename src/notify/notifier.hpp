// The process's notifier: its options, its limits on running notifiers, its reaper and the
// thread of its queue, wired once when it is made, and the start of one notifier from a
// built message, with the lines that say how starts fare.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "notify/limits.hpp"
#include "notify/queue.hpp"
#include "notify/reaper.hpp"

namespace kwol {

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

// Reads max_notifiers and notifier_timeout (only here: they are read once, at start-up) and
// gives their options; each value not used is said in a WARN line "通知设置".
NotifierOptions readNotifierOptions();

// The argument of the console line for a notifier that did not succeed: how it ended,
// from its wait status, and the message it was to deliver (the secret is never part of it):
// "the notifier ended with exit status 7: <message>",
// "the notifier was killed by signal 9 (SIGKILL): <message>",
// and for one ended after its time limit of endedAfterMs milliseconds,
// "the notifier was ended after its time limit of 60 s (killed by signal 15 (SIGTERM)): ...".
std::string notifierFailureText(int waitStatus, std::string_view message,
                                std::int64_t endedAfterMs = 0);

// Raises the soft limit on descriptors to the hard one; called at start, before the
// notifier counts the descriptors the daemon holds.
void raiseDescriptorLimit();

// What a start is given besides its message: the program and the three credentials, held by
// the caller for the call.
struct NotifierArgs {
  const std::string& program;
  const std::string& appid;
  const std::string& corpid;
  const std::string& corpsecret;
  NotifierCallView view() const { return {program, appid, corpid, corpsecret}; }
};

class Notifier {
 public:
  // Makes the process's notifier with options, once: opens the null devices every notifier
  // gets, makes the reaper with the time limit, its failure line and the limits it reports
  // to, counts the descriptors the daemon holds by then for the limits, and starts the
  // reaper and the queue's thread. A reaper or a queue's thread that the system refuses now
  // is started by a later start, and a reaper not running is reported by each start until
  // then. Only the first call makes one; a later call gives that one, whatever its options.
  // Never destroyed: loops start notifiers up to _exit.
  static Notifier& setUp(const NotifierOptions& options);
  // The process's notifier; null until setUp.
  static Notifier* process();

  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Starts the notifier of args with message (both built and printed by the dispatch): when
  // nothing waits and the limits allow one more, creates the output pipe, starts the
  // program with the nine-entry argument vector, hands the child and the pipe's read end to
  // the reaper and gives the child's pid. Otherwise the notification waits in the queue,
  // whose thread starts it in its turn, and 0 is given at once; so does a start refused for
  // want of descriptors, processes or memory while a notifier runs, which waits there for
  // one to end. Only without the queue's thread (the system refused it) does the call itself
  // wait. Any other failure, or one with no notifier running, has been printed as its error
  // line when it is given (a queued one's, when its turn comes); its text is the failure's
  // own. message is moved from.
  Result<pid_t> start(const NotifierArgs& args, std::string& message);
  // A notification that memory did not suffice to build: its error line, and its count.
  Error shortOfMemory();

  const NotifierLimits& limits() const { return limits_; }
  Reaper& reaper() { return reaper_; }

 private:
  explicit Notifier(const NotifierOptions& options);
  // Starts the queue's thread unless it runs. Refused (the limit on processes, or on address
  // space for its stack), it is said once and tried again at a start at most once a second.
  void startQueue();
  // The pipe, the start, and the child with the pipe's read end handed to the reaper, for
  // the start that holds slot (a dispatch's, or the queue's thread's).
  Result<pid_t> run(NotifierLimits::Slot slot, const NotifierArgs& args, std::string& message);

  Reaper reaper_;
  const Status reaperOpened_;  // before the count of what the daemon holds: its own for good
  NotifierLimits limits_;
  // The queue's thread runs: a notification that cannot start now waits in the queue, and
  // the loop goes on. Until then the loop itself waits, as without a queue.
  std::atomic<bool> queueRuns_{false};
  std::mutex queueMutex_;  // the thread's start, and what follows from it
  bool queueRefused_ = false;
  std::chrono::steady_clock::time_point queueTriedAt_{};
};

}  // namespace kwol
