// The event loops: one per registered tree, all receiving from the one watcher. Each logs
// every flag of an event, calls sedmsg with the flag's label, and adjusts the watches as
// directories come and go.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "watch/watcher.hpp"

namespace kwol {

// The record through which registration and every loop reach the one watcher.
struct Watch {
  // The process's one watcher, owned by main, which never returns: it outlives every loop.
  ChangeWatcher* watch;

  // Registers the tree rooted at dir (a watch and a "监控 : " line per directory), then
  // starts the tree's EventLoop and returns without waiting for it.
  void watchDir(std::string_view dir);
};

// Starts one EventLoop on a thread of its own.
void startEventLoop(const Watch& w);

// Registration has looked up its last tree. From then on, the end of the last running
// loop ends the process with status 3: nothing would ever take the watcher's events again.
void registrationDone();

// The argument of a registration failure line: the directory and why it is not watched.
std::string watchFailure(std::string_view path, const Error& error);

// One step of a loop: handles one event or error. Gives false when the loop must end.
bool handleItem(ChangeWatcher& watcher, WatcherItem item);

}  // namespace kwol
