// The daemon under a service manager: the signals an operator sends, readiness and the
// one-line status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kwol {

class ChangeWatcher;

// Blocks SIGHUP, SIGINT and SIGTERM in the calling thread. main calls it before any other
// thread exists, so that every thread inherits the mask and only the service thread takes
// these signals (the notifier is started with an empty mask and default dispositions).
void blockServiceSignals();

// The notifier counts of the status line. The one place that knows where they come from.
struct NotifierCounts {
  std::size_t running = 0;
  std::uint64_t failedSinceStart = 0;
};
NotifierCounts notifierCounts();

// What the status line says.
struct ServiceCounts {
  std::size_t trees = 0;        // dirname settings registered so far
  std::size_t directories = 0;  // directories watched
  std::size_t waiting = 0;      // changes read from the kernel, not yet taken by a loop
  NotifierCounts notifiers;
};
// "3 trees, 1204 directories watched, 0 changes waiting, 2 notifiers running, 0 notifiers
// failed since start", headed "registering: " until the daemon is ready.
std::string statusText(const ServiceCounts& counts, bool ready);

// Starts the service thread, which takes the blocked signals and, under a service manager
// (NOTIFY_SOCKET set), sends the status line whenever it has changed, at most once a
// second. SIGHUP reopens the log file and says so in one INFO line; SIGTERM and SIGINT
// write one INFO line naming the signal and end the process by that signal. Idempotent.
void startServiceThread();
// The watcher whose directories and waiting changes the status counts; the status is sent
// from then on. After the notifier is set up: the status counts its notifiers.
void serviceWatcher(const ChangeWatcher* watcher);
// One more tree is registered.
void treeRegistered();
// Every tree is registered: READY=1 with the status, under a service manager.
void serviceReady();

}  // namespace kwol
