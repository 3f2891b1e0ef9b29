// The event loops: one per registered tree, all receiving from the one watcher. Each logs
// every flag of an event, calls sedmsg with the flag's label, and adjusts the watches as
// directories come and go.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "log/log.hpp"
#include "watch/walk.hpp"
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

// What a loop's step and a registration act through: the log, the notification and the
// watcher's watches. The daemon's (WatcherActions) writes to the process's log facility,
// starts notifiers through sedmsg and changes the watches of the one watcher; a test makes
// its own and records what was done.
class LoopActions {
 public:
  virtual ~LoopActions() = default;
  // One log line; the location is the caller's statement.
  void log(Severity s, std::string_view text, std::string_view arg,
           std::source_location where = std::source_location::current()) {
    write(s, text, arg, where);
  }
  virtual void write(Severity s, std::string_view text, std::string_view arg,
                     std::source_location where) = 0;
  virtual void notify(std::string_view label, std::string_view path) = 0;
  // known: as ChangeWatcher::addWatch.
  virtual Status addWatch(std::string_view path, bool* known = nullptr) = 0;
  virtual Status removeWatch(std::string_view path) = 0;
  virtual Status removeWatchTree(std::string_view path) = 0;
  // The paths to leave out; null when none are configured.
  virtual ExcludeFilter* exclusions() const { return nullptr; }
  // Registration watched the root of a configured tree (its cleaned absolute path).
  virtual void rootWatched(std::string_view) {}
  // A walk reported path as made, from a listing of a directory it had just watched.
  virtual void listed(const std::string&) {}
};

class WatcherActions final : public LoopActions {
 public:
  explicit WatcherActions(ChangeWatcher& watcher) : watcher_(watcher) {}
  void write(Severity s, std::string_view text, std::string_view arg,
             std::source_location where) override;
  void notify(std::string_view label, std::string_view path) override;
  Status addWatch(std::string_view path, bool* known = nullptr) override {
    return watcher_.addWatch(path, known);
  }
  Status removeWatch(std::string_view path) override { return watcher_.removeWatch(path); }
  Status removeWatchTree(std::string_view path) override { return watcher_.removeWatchTree(path); }
  ExcludeFilter* exclusions() const override { return watcher_.exclusions(); }
  void rootWatched(std::string_view path) override { watcher_.rootWatched(path); }

 private:
  ChangeWatcher& watcher_;
};

// The walk of one configured tree at start-up: a watch and a "监控 : " line for every
// directory; failures logged at EROR. A refused watch ends the walk.
void registerTree(LoopActions& act, std::string_view dir);

// Starts one EventLoop on a thread of its own.
void startEventLoop(const Watch& w);

// Registration has looked up its last tree. From then on, the end of the last running
// loop ends the process with status 3: nothing would ever take the watcher's events again.
void registrationDone();

// What a walk leaves out (exclusions.cpp): the entries of the configured patterns, with
// all below them; empty when there are none. Without files, only directories are asked
// about: for a walk that does nothing with files.
Skip leftOutEntries(const LoopActions& act, bool files = true);
// A tree's root, watched: the patterns apply below it from now on. One whose name the
// patterns would leave out is watched all the same, and a WARN line says so.
void noteRoot(LoopActions& act, std::string_view root);
// The Create of one event: its line and notification and, when the entry is a directory
// (ev.settled: the reader found none), its watch and the walk of what it holds. The reader
// runs it the moment it reads the record, with actions that keep the lines for the loop.
// own: the entry's path by the directories' own names, where the watch work is done, when
// ev.path leads through a link; empty: ev.path.
void handleCreate(LoopActions& act, const ChangeEvent& ev, std::string_view own = {});

// Makes the watcher run handleCreate in its reader, for every Create that may be a directory.
void installCreateHandler(ChangeWatcher& watcher);

// One step of a loop: handles one event or error. Gives false when the loop must end.
bool handleItem(LoopActions& act, WatcherItem item);

}  // namespace kwol
