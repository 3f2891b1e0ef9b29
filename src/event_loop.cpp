#include "event_loop.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/output.hpp"
#include "log/log.hpp"
#include "sedmsg.hpp"
#include "watch/walk.hpp"

namespace kwol {

namespace {

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Counts running loops, so that the daemon does not sit deaf after the last one ended.
class LoopCount {
 public:
  void started() {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  void ended(const std::string& why) {
    std::lock_guard lock(mutex_);
    --running_;
    lastError_ = why;
    check();
  }
  void registrationDone() {
    std::lock_guard lock(mutex_);
    done_ = true;
    check();
  }

 private:
  void check() {
    if (!done_ || running_ > 0 || lastError_.empty()) return;
    writeStderr("kwol_fsnotify: no event loop is left (the last one ended on the watcher error \"" +
                lastError_ + "\"): changes can no longer be reported; exiting with status 3\n");
    _exit(3);
  }

  std::mutex mutex_;
  int running_ = 0;
  bool done_ = false;
  std::string lastError_;  // empty until a loop has ended
};

LoopCount& loopCount() {
  static LoopCount* count = new LoopCount;  // never destroyed: loops run until _exit
  return *count;
}

// A directory whose listing failed is watched itself, but nothing below it is walked. Its
// vanishing in the meantime is no failure.
void logListingFailure(LoopActions& act, const Error& error) {
  if (error.code != ENOENT)
    act.log(Severity::Eror, "监控失败 : ", error.text + " (nothing below it is watched)");
}

// Watches everything below the directory at root, which has just been watched itself. What
// a directory holds is reported as made when no watch of the daemon's saw it being filled:
// a directory made in place (no record of its entries will ever come) and any directory the
// daemon had not registered yet. A directory it had registered (watched already under the
// same descriptor, as is one moved within the trees) was walked when its watch was added,
// which reported what it held then: what lies below it is only watched again. What a
// directory moved in from elsewhere holds was not made now, and its move is reported
// already: it is only watched (mayReport false). Each directory is watched before it is
// listed, so an entry made meanwhile is either listed or reported by its own event (or
// both, which is the lesser fault). The tree is walked and watched at root; its lines name
// the same entries below shown, the path the root's creation was reported under.
void watchNewTree(LoopActions& act, const std::string& root, const std::string& shown,
                  bool reportInRoot, bool mayReport) {
  // The directories on the way down to the entry at hand: path with its "/", and whether
  // what each holds is reported.
  std::vector<std::pair<std::string, bool>> chain{{root == "/" ? root : root + "/", reportInRoot}};
  (void)walkTree(
      root, leftOutEntries(act),
      [&](const WalkEntry& e) -> Status {
        if (e.isRoot) return Status::success();  // watched and reported by the caller
        while (chain.size() > 1 &&
               e.path.substr(0, chain.back().first.size()) != chain.back().first)
          chain.pop_back();
        if (!e.examined) {
          // Gone again since the listing: no failure, and nothing left to report.
          if (e.error->code != ENOENT) act.log(Severity::Eror, "监控失败 : ", e.error->text);
          return Status::success();
        }
        const std::string path(e.path);
        if (e.isDirectory && e.error) {  // the second visit: its listing failed
          logListingFailure(act, *e.error);
          return Status::success();
        }
        if (chain.back().second) {
          const std::string said = shown + path.substr(root.size());
          act.log(Severity::Alrt, "创建文件 : ", said);
          act.listed(said);
          act.notify("创建文件", said);
        }
        if (!e.isDirectory) return Status::success();
        bool known = false;
        Status added = act.addWatch(path, &known);
        if (!added) {
          // Gone since the listing: nothing to watch, and no failure.
          if (added.error().code == ENOENT) return Status::success();
          act.log(Severity::Eror, "监控失败 : ", watchFailure(path, added.error()));
          return added;  // ends this walk, as at start-up
        }
        act.log(Severity::Alrt, "添加监控 : ", path);
        chain.emplace_back(path + "/", mayReport && !known);
        return Status::success();
      },
      WalkOrder::VisitFirst);
}

}  // namespace

void handleCreate(LoopActions& act, const ChangeEvent& ev, std::string_view own) {
  const std::string& p = ev.path;
  act.log(Severity::Alrt, "创建文件 : ", p);
  act.notify("创建文件", p);
  // Watched by its own path when p leads through a link: a move or removal of the link
  // must not cost it its watch.
  const std::string at = own.empty() ? p : std::string(own);
  if (ev.settled || !isDirectory(at)) return;
  bool known = false;
  Status added = act.addWatch(at, &known);
  if (!added) {
    // Gone again, or replaced by something else, since it was looked at: nothing to watch.
    if (added.error().code != ENOENT && added.error().code != ENOTDIR)
      act.log(Severity::Eror, "监控失败 : ", watchFailure(p, added.error()));
    return;
  }
  act.log(Severity::Alrt, "添加监控 : ", p);
  // A link to a directory is watched by its own path, but never walked. One watched
  // already was walked when its watch was added: what it held then was reported.
  const bool mayReport = !ev.moved || ev.movedWithin;
  watchNewTree(act, at, p, mayReport && !known, mayReport);
}

namespace {

// The reader's actions: watches change at once, lines and notifications wait in the batch.
class BatchActions final : public LoopActions {
 public:
  BatchActions(ChangeWatcher& watcher, OutputBatch& batch) : watcher_(watcher), batch_(batch) {}
  void write(Severity s, std::string_view text, std::string_view arg,
             std::source_location where) override {
    batch_.lines.push_back(OutputLine{static_cast<int>(s), text, std::string(arg), where});
  }
  void notify(std::string_view label, std::string_view path) override {
    batch_.lines.push_back(OutputLine{-1, label, std::string(path), {}});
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

void installCreateHandler(ChangeWatcher& watcher) {
  watcher.setCreateHandler(
      [](ChangeWatcher& w, const ChangeEvent& ev, std::string_view own, OutputBatch& batch) {
        BatchActions act(w, batch);
        handleCreate(act, ev, own);
      });
}

bool handleItem(LoopActions& act, WatcherItem item) {
  if (auto* error = std::get_if<Error>(&item)) {
    act.log(Severity::Eror, "error : ", error->text);
    return false;
  }
  if (auto* batch = std::get_if<OutputBatch>(&item)) {
    for (const OutputLine& l : batch->lines) {
      if (l.severity < 0) {
        act.notify(l.text, l.arg);
      } else {
        act.write(static_cast<Severity>(l.severity), l.text, l.arg, l.where);
      }
    }
    return true;
  }
  const ChangeEvent& ev = std::get<ChangeEvent>(item);
  const std::string& p = ev.path;
  if (ev.kinds & kCreate) handleCreate(act, ev);
  if (ev.kinds & kWrite) {
    act.log(Severity::Alrt, "写入文件 : ", p);
    act.notify("写入文件", p);
  }
  if (ev.kinds & kRemove) {
    act.log(Severity::Alrt, "删除文件 : ", p);
    act.notify("删除文件", p);
    // Made after the removal the event reports: only a directory that is there again. The
    // removed directory's watch went with it; the reader keeps the watches in step with the
    // records, and one by path here could hit the directory that is there now.
    if (isDirectory(p)) {
      act.log(Severity::Alrt, "删除监控 : ", p);
      act.notify("删除监控", p);
    }
  }
  if (ev.kinds & kRename) {
    act.log(Severity::Alrt, "重命名文件 : ", p);
    act.notify("重命名文件", p);
    // No watch changes here: the reader moved the watches of a directory moved within the
    // trees, and dropped, by descriptor, those of one that left them, when it read the
    // move. By the time a loop gets here the directory may be back at p.
  }
  if (ev.kinds & kChmod) {
    act.log(Severity::Alrt, "修改权限 : ", p);
    act.notify("修改权限", p);
  }
  return true;
}

void WatcherActions::write(Severity s, std::string_view text, std::string_view arg,
                           std::source_location where) {
  logLine(s, text, arg, where);
}

void WatcherActions::notify(std::string_view label, std::string_view path) {
  sedmsg(label, path);
}

void registerTree(LoopActions& act, std::string_view dir) {
  // The walk's outcome is dropped: each failure has been logged where it happened.
  (void)walkTree(dir, leftOutEntries(act, false), [&act](const WalkEntry& e) -> Status {
    if (!e.examined) {
      // An entry that vanished between the listing and its examination is no failure.
      if (!e.isRoot && e.error->code == ENOENT) return Status::success();
      act.log(Severity::Eror, "监控失败 : ", e.error->text);
      return Status::success();
    }
    if (!e.isDirectory) return Status::success();
    if (e.cwdError) {
      act.log(Severity::Eror, "监控失败 : ", watchFailure(e.path, *e.cwdError));
      return *e.cwdError;
    }
    if (e.isRoot) noteRoot(act, e.path);  // before its watch: for the first record in it
    Status added = act.addWatch(e.path);
    if (!added) {
      act.log(Severity::Eror, "监控失败 : ", watchFailure(e.path, added.error()));
      return added;
    }
    act.log(Severity::Info, "监控 : ", e.path);
    if (e.isRoot) act.rootWatched(e.path);
    if (e.error) logListingFailure(act, *e.error);
    return Status::success();
  });
}

void Watch::watchDir(std::string_view dir) {
  installCreateHandler(*watch);  // before the tree's first watch
  WatcherActions act(*watch);
  registerTree(act, dir);
  startEventLoop(*this);
}

void startEventLoop(const Watch& w) {
  loopCount().started();
  try {
    std::thread([watcher = w.watch] {
      WatcherActions act(*watcher);
      for (;;) {
        WatcherItem item = watcher->receive();
        std::string why;
        if (auto* error = std::get_if<Error>(&item)) why = error->text;
        bool goOn = true;
        try {
          goOn = handleItem(act, std::move(item));
        } catch (const std::bad_alloc&) {
          // Memory short for longer than the allocations wait (common/memory.hpp): this
          // change is not reported in full, but the loop goes on. Nothing here may allocate.
          writeStderr(
              "kwol_fsnotify: out of memory: a change was not reported in full; the loop "
              "goes on\n");
        }
        if (!goOn) {
          loopCount().ended(why);
          return;
        }
      }
    }).detach();
  } catch (const std::system_error& e) {
    // Refused by the system (the limit on processes, or on address space for its stack).
    // Going on without the loop would leave the tree's changes unhandled.
    writeStderr("kwol_fsnotify: cannot start an event loop thread: " +
                systemMessage(e.code().value()) + "; exiting with status 3\n");
    _exit(3);
  }
}

void registrationDone() {
  loopCount().registrationDone();
}

}  // namespace kwol
