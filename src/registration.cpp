#include "registration.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include "common/vocabulary.hpp"
#include "log/console_sink.hpp"
#include "log/log.hpp"
#include "watch/path.hpp"
#include "watch/walk.hpp"
#include "watch/watcher.hpp"

namespace kwol {

namespace {

// Whether what a directory that has just been watched holds is reported as made. Not when
// it was moved in from outside the trees: nothing in it was made now, and its move is the
// report. Not when the daemon's watch had it already (known): it was walked when that
// watch was added, which reported what it held then, as for one moved within the trees.
// Otherwise no watch of the daemon's saw it being filled, and no record of its entries will
// ever come: a directory made in place, or one that no walk had reached yet.
bool holdingsReported(Origin origin, bool known) {
  return origin != Origin::MovedIn && !known;
}

// A directory whose listing failed is watched itself, but nothing below it is walked. Its
// vanishing in the meantime is no failure.
void logListingFailure(LoopActions& act, const Error& error) {
  if (!vanished(error))
    act.log(Severity::Eror, kWatchFailedText, error.text + " (nothing below it is watched)");
}

}  // namespace

void registerTree(LoopActions& act, std::string_view dir) {
  // A line per directory, and nothing between them that waits: the console takes them a
  // page at a time, and has them all when this returns.
  const HeldConsoleLines held;
  // The walk's outcome is dropped: each failure has been logged where it happened.
  (void)walkDirectories(dir, leftOutEntries(act, false), [&act](const WalkEntry& e) -> Status {
    if (!e.examined) {
      if (!e.isRoot() && vanished(*e.error)) return Status::success();
      act.log(Severity::Eror, kWatchFailedText, e.error->text);
      return Status::success();
    }
    if (!e.isDirectory) return Status::success();
    if (e.cwdError) {
      act.log(Severity::Eror, kWatchFailedText, watchFailure(e.path, *e.cwdError));
      return *e.cwdError;
    }
    if (e.isRoot()) noteRoot(act, e.path);  // before its watch: for the first record in it
    Status added = act.addWatch(e.path);
    if (!added) {
      act.log(Severity::Eror, kWatchFailedText, watchFailure(e.path, added.error()));
      return added;
    }
    act.log(Severity::Info, kWatchedText, e.path);
    if (e.isRoot()) act.rootWatched(e.path);
    if (e.error) logListingFailure(act, *e.error);
    return Status::success();
  });
}

// Each directory is watched before it is listed, so an entry made meanwhile is either
// listed or reported by its own event (or both, which the reader's record of what the
// listings reported keeps to one report).
void watchNewDirectory(LoopActions& act, const std::string& path, const std::string& shown,
                       Origin origin) {
  bool known = false;
  Status added = act.addWatch(path, &known);
  if (!added) {
    // Gone again, or replaced by something else, since it was looked at: nothing to watch.
    if (!vanished(added.error()) && added.error().code != ENOTDIR)
      act.log(Severity::Eror, kWatchFailedText, watchFailure(shown, added.error()));
    return;
  }
  act.report(Action::AddWatch, shown);
  // Whether what the directory at each depth, on the way down to the entry at hand, holds
  // is reported.
  std::vector<bool> reported{holdingsReported(origin, known)};
  (void)walkTree(
      path, leftOutEntries(act),
      [&](const WalkEntry& e) -> Status {
        if (e.isRoot()) return Status::success();  // watched and reported above
        if (!e.examined) {
          // Gone again since the listing: nothing left to report.
          if (!vanished(*e.error)) act.log(Severity::Eror, kWatchFailedText, e.error->text);
          return Status::success();
        }
        const std::string at(e.path);
        if (e.isDirectory && e.error) {  // the second visit: its listing failed
          logListingFailure(act, *e.error);
          return Status::success();
        }
        if (reported[e.depth - 1]) {
          const std::string said = shown + at.substr(path.size());
          act.report(Action::Create, said);
          act.listed(said);
        }
        if (!e.isDirectory) return Status::success();
        reported.resize(e.depth);
        known = false;
        Status watched = act.addWatch(at, &known);
        if (!watched) {
          // Gone since the listing: nothing to watch, and no failure. What may still be
          // listed below it counts as its parent's.
          if (vanished(watched.error())) {
            reported.push_back(reported.back());
            return Status::success();
          }
          act.log(Severity::Eror, kWatchFailedText, watchFailure(at, watched.error()));
          return watched;  // ends this walk, as at start-up
        }
        act.report(Action::AddWatch, at);
        reported.push_back(holdingsReported(origin, known));
        return Status::success();
      },
      WalkOrder::VisitFirst);
}

void watchCreated(LoopActions& act, const ChangeEvent& ev, std::string_view own) {
  const std::string at = own.empty() ? ev.path : std::string(own);
  if (!ev.settled && isDirectory(at)) watchNewDirectory(act, at, ev.path, ev.origin);
}

void registerReturned(LoopActions& act, const std::string& root, bool made) {
  // The patterns left the root's parts out when it was registered first: they still do.
  (void)walkTree(
      root, leftOutEntries(act),
      [&](const WalkEntry& e) -> Status {
        if (!e.examined) return Status::success();
        if (e.isDirectory && e.error) return Status::success();  // its listing failed
        const std::string path(e.path);
        if (made && !e.isRoot()) {
          act.report(Action::Create, path);
          act.listed(path);
        }
        if (!e.isDirectory) return Status::success();
        Status added = act.addWatch(path);
        if (!added) {
          if (vanished(added.error())) return Status::success();
          act.log(Severity::Eror, kWatchFailedText, watchFailure(path, added.error()));
          return added;
        }
        act.log(Severity::Info, kWatchedText, path);
        return Status::success();
      },
      WalkOrder::VisitFirst);
}

namespace {

// The reader's actions: watches change at once, lines and notifications wait in the batch.
class BatchActions final : public LoopActions {
 public:
  BatchActions(ChangeWatcher& watcher, OutputBatch& batch) : watcher_(watcher), batch_(batch) {}
  void write(Severity s, std::string_view text, std::string_view arg,
             std::source_location where) override {
    batch_.lines.push_back(OutputLine::log(s, text, std::string(arg), where));
  }
  void notify(std::string_view label, std::string_view path) override {
    batch_.lines.push_back(OutputLine::notification(label, std::string(path)));
  }
  Status addWatch(std::string_view path, bool* known = nullptr) override {
    Status added = watcher_.addWatch(path, known);
    watcher_.keepReading();  // the kernel's queue goes on filling while the reader walks
    return added;
  }
  Status removeWatch(std::string_view path) override { return watcher_.removeWatch(path); }
  Status removeWatchTree(std::string_view path) override { return watcher_.removeWatchTree(path); }
  void listed(const std::string& path) override { watcher_.reportedFromListing(path); }
  ExcludeFilter* exclusions() const override { return watcher_.exclusions(); }

 private:
  ChangeWatcher& watcher_;
  OutputBatch& batch_;
};

}  // namespace

ReaderWork readerWork(CreateStep create) {
  return ReaderWork{
      [create](ChangeWatcher& w, const ChangeEvent& ev, std::string_view own, OutputBatch& batch) {
        BatchActions act(w, batch);
        create(act, ev, own);
      },
      [](ChangeWatcher& w, const std::string& root, bool made, OutputBatch& batch) {
        BatchActions act(w, batch);
        registerReturned(act, root, made);
      },
  };
}

}  // namespace kwol
