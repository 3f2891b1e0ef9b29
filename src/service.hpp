// The daemon under a service manager: the signals an operator sends, readiness and the
// one-line status.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

namespace kwol {

// Blocks SIGHUP, SIGINT and SIGTERM in the calling thread. main calls it before any other
// thread exists, so that every thread inherits the mask and only the service thread takes
// these signals (the notifier is started with an empty mask and default dispositions).
void blockServiceSignals();

// The notifier counts of the status line.
struct NotifierCounts {
  std::size_t running = 0;
  std::uint64_t failedSinceStart = 0;
};

// What the status line says.
struct ServiceCounts {
  std::size_t trees = 0;        // dirname settings registered so far
  std::string underWay;         // the tree being registered now, while registering
  std::size_t directories = 0;  // directories watched
  std::size_t waiting = 0;      // changes read from the kernel, not yet taken by a loop
  NotifierCounts notifiers;
  std::uint64_t overflows = 0;  // times the kernel's queue overflowed since start
  std::time_t lastChange = 0;   // when the last change line was written; 0: none yet
};
// Ready: "3 trees, 1204 directories watched, 0 changes waiting, 2 notifiers running, 0
// notifiers failed since start, 0 queue overflows since start, last change seen 2027-01-04
// 09:15:40" ("no change seen yet" before the first). While registering: "registering: 2
// trees done, tree 3 under way (/srv/big), 29968 directories watched, ...".
std::string statusText(const ServiceCounts& counts, bool ready);

// Starts the service thread, which takes the blocked signals and, under a service manager
// (NOTIFY_SOCKET set), sends the status line whenever it has changed, at most once a
// second, and with the manager's watchdog on (WATCHDOG_USEC) WATCHDOG=1 once a second while
// every event loop and the reader is alive (common/health.hpp). SIGHUP reopens the log file and
// says so in one INFO line; SIGTERM and SIGINT write one INFO line naming the signal and end the
// process by that signal. Idempotent.
void startServiceThread();

// Work that a stop by SIGTERM or SIGINT does before its line, bounded by grace (the end
// comes without it after that, and the line's own bound). Set once, before serviceReady.
void setStopWork(std::function<void()> work, std::chrono::seconds grace);
// Where the status's counts of other rooms come from: handed over once, by main, when the
// watcher and the notifier are set up, and the status is sent from then on. The service
// knows neither room: counting notifiers before the notifier is set up would set it up with
// its defaults, before its settings are read.
struct StatusSource {
  std::function<std::size_t()> directories;  // directories watched
  std::function<std::size_t()> waiting;      // changes read, not yet taken by a loop
  std::function<NotifierCounts()> notifiers;
};
void serviceCounts(StatusSource source);
// The registration of the tree at dir begins.
void treeStarted(const std::string& dir);
// One more tree is registered.
void treeRegistered();
// Every tree is registered: READY=1 with the status, under a service manager.
void serviceReady();

}  // namespace kwol
