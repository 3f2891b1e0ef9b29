// The event loops: one per registered tree, all receiving from the one watcher. Each logs
// every flag of an event and calls sedmsg with the flag's label; the watches follow the
// directories as they come and go in the reader, through registration's walks.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "loop_actions.hpp"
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

// The Create of one event: its line and notification and, when the entry is a directory
// (ev.settled: the reader found none), its watch work (watchCreated). The reader runs it the
// moment it reads the record (registration's readerWork), with actions that keep the lines
// for the loop. own: the entry's path by the directories' own names, where the watch work is
// done, when ev.path leads through a link; empty: ev.path.
void handleCreate(LoopActions& act, const ChangeEvent& ev, std::string_view own = {});

// One step of a loop: handles one event or error. Gives false when the loop must end.
bool handleItem(LoopActions& act, WatcherItem item);

}  // namespace kwol
