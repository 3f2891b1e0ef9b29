#include "event_loop.hpp"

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

#include "catch_up.hpp"
#include "common/health.hpp"
#include "common/output.hpp"
#include "log/log.hpp"
#include "registration.hpp"
#include "watch/path.hpp"

namespace kwol {

namespace {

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
    notifyEnding("no event loop is left, the last one ended on \"" + lastError_ +
                 "\" (exit status 3)");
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

}  // namespace

void handleCreate(LoopActions& act, const ChangeEvent& ev, std::string_view own) {
  const std::string& p = ev.path;
  act.report(Action::Create, p);
  watchCreated(act, ev, own);
}

bool handleItem(LoopActions& act, WatcherItem item) {
  if (auto* error = std::get_if<Error>(&item)) {
    act.log(Severity::Eror, "error : ", error->text);
    // With the listing on, what the kernel lost is found by a catch-up, and the loop goes on.
    if (error->code == kQueueOverflowCode) {
      if (CatchUp* c = processCatchUp()) {
        c->overflowed();
        return true;
      }
    }
    return false;
  }
  if (auto* batch = std::get_if<OutputBatch>(&item)) {
    for (const OutputLine& l : batch->lines) {
      if (l.kind == OutputLine::Kind::Notification) {
        noteReported(l.text, l.arg);
        act.notify(l.text, l.arg);
      } else {
        act.write(l.severity, l.text, l.arg, l.where);
      }
    }
    return true;
  }
  const ChangeEvent& ev = std::get<ChangeEvent>(item);
  const std::string& p = ev.path;
  if (ev.kinds & kCreate) noteReported(Action::Create, p);
  if (ev.kinds & kWrite) noteReported(Action::Write, p);
  if (ev.kinds & kRemove) noteReported(Action::Remove, p);
  if (ev.kinds & kRename) noteReported(Action::Rename, p);
  if (ev.kinds & kChmod) noteReported(Action::Chmod, p);
  if (ev.kinds & kCreate) handleCreate(act, ev);
  if (ev.kinds & kWrite) act.report(Action::Write, p);
  if (ev.kinds & kRemove) {
    act.report(Action::Remove, p);
    // Made after the removal the event reports: only a directory that is there again. The
    // removed directory's watch went with it; the reader keeps the watches in step with the
    // records, and one by path here could hit the directory that is there now.
    if (isDirectory(p)) act.report(Action::RemoveWatch, p);
  }
  if (ev.kinds & kRename) {
    act.report(Action::Rename, p);
    // No watch changes here: the reader moved the watches of a directory moved within the
    // trees, and dropped, by descriptor, those of one that left them, when it read the
    // move. By the time a loop gets here the directory may be back at p.
  }
  if (ev.kinds & kChmod) act.report(Action::Chmod, p);
  return true;
}

void Watch::watchDir(std::string_view dir) {
  WatcherActions act(*watch);
  registerTree(act, dir);
  startEventLoop(*this);
}

void startEventLoop(const Watch& w) {
  loopCount().started();
  try {
    std::thread([watcher = w.watch] {
      WatcherActions act(*watcher);
      liveness::enroll();
      for (;;) {
        WatcherItem item = watcher->receive();
        liveness::Step busy;  // until the item is handled: a loop stuck here stops the watchdog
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
