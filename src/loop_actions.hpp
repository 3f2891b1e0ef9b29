// What a loop's step and a registration act through: the log, the notification and the
// watcher's watches (the vocabulary of the lines: common/vocabulary.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/vocabulary.hpp"
#include "log/log.hpp"
#include "watch/exclude.hpp"
#include "watch/walk.hpp"
#include "watch/watcher.hpp"

namespace kwol {

// Through this the daemon (WatcherActions) writes to the process's log facility, starts
// notifiers through sedmsg and changes the watches of the one watcher; the reader's walks
// keep the lines for the loop instead; a test makes its own and records what was done.
class LoopActions {
 public:
  virtual ~LoopActions() = default;
  // One log line; the location is the caller's statement.
  void log(Severity s, std::string_view text, std::string_view arg,
           std::source_location where = std::source_location::current()) {
    write(s, text, arg, where);
  }
  // A change of path: its line at Severity 1 and, unless the action is a line only, its
  // notification. The line's location is the caller's statement.
  void report(Action a, std::string_view path,
              std::source_location where = std::source_location::current()) {
    const ActionText& t = textOf(a);
    write(Severity::Alrt, t.log, path, where);
    if (!t.label.empty()) notify(t.label, path);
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

// What a walk leaves out (exclusions.cpp): the entries of the configured patterns, with
// all below them; empty when there are none. Without files, only directories are asked
// about: for a walk that does nothing with files.
Skip leftOutEntries(const LoopActions& act, bool files = true);
// A tree's root, watched: the patterns apply below it from now on. One whose name the
// patterns would leave out is watched all the same, and a WARN line says so.
void noteRoot(LoopActions& act, std::string_view root);

}  // namespace kwol
