#include "event_loop.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>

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

// Watches everything below the directory at root, which has just been watched itself. A
// directory made in place was filled after its creation, before its watch existed, so no
// record of its entries will ever come: each is reported as made here. One moved in holds
// entries made earlier, and its move is reported already: it is only watched. Each
// directory is watched before it is listed, so an entry made meanwhile is either listed or
// reported by its own event (or both, which is the lesser fault).
void watchNewTree(ChangeWatcher& watcher, const std::string& root, bool made) {
  (void)walkTree(
      root,
      [&](const WalkEntry& e) -> Status {
        if (e.isRoot) return Status::success();  // watched and reported by the caller
        if (!e.examined) {
          // Gone again since the listing: no failure, and nothing left to report.
          if (e.error->code != ENOENT) logLine(Severity::Eror, "监控失败 : ", e.error->text);
          return Status::success();
        }
        const std::string path(e.path);
        if (e.isDirectory && e.error) {  // the second visit: its listing failed
          if (e.error->code != ENOENT) logLine(Severity::Eror, "监控失败 : ", e.error->text);
          return Status::success();
        }
        if (made) {
          logLine(Severity::Alrt, "创建文件 : ", path);
          sedmsg("创建文件", path);
        }
        if (!e.isDirectory) return Status::success();
        Status added = watcher.addWatch(path);
        if (!added) {
          logLine(Severity::Eror, "监控失败 : ", watchFailure(path, added.error()));
          return added;  // ends this walk, as at start-up
        }
        logLine(Severity::Alrt, "添加监控 : ", path);
        return Status::success();
      },
      WalkOrder::VisitFirst);
}

}  // namespace

std::string watchFailure(std::string_view path, const Error& error) {
  std::string text(path);
  text += ": ";
  text += error.text;
  if (error.code == ENOSPC) {
    text +=
        " (the limit on inotify watches is reached: raise the sysctl fs.inotify.max_user_watches;"
        " this tree and the trees after it are watched only in part)";
  }
  return text;
}

bool handleItem(ChangeWatcher& watcher, WatcherItem item) {
  if (auto* error = std::get_if<Error>(&item)) {
    logLine(Severity::Eror, "error : ", error->text);
    return false;
  }
  const ChangeEvent& ev = std::get<ChangeEvent>(item);
  const std::string& p = ev.path;
  if (ev.kinds & kCreate) {
    logLine(Severity::Alrt, "创建文件 : ", p);
    sedmsg("创建文件", p);
    if (isDirectory(p)) {
      (void)watcher.addWatch(p);  // result ignored: the line is written all the same
      logLine(Severity::Alrt, "添加监控 : ", p);
      // A link to a directory is watched by its own path, but never walked.
      watchNewTree(watcher, p, !ev.moved);
    }
  }
  if (ev.kinds & kWrite) {
    logLine(Severity::Alrt, "写入文件 : ", p);
    sedmsg("写入文件", p);
  }
  if (ev.kinds & kRemove) {
    logLine(Severity::Alrt, "删除文件 : ", p);
    sedmsg("删除文件", p);
    // Made after the removal the event reports: only a directory that is there again.
    if (isDirectory(p)) {
      (void)watcher.removeWatch(p);  // result ignored
      logLine(Severity::Alrt, "删除监控 : ", p);
      sedmsg("删除监控", p);
    }
  }
  if (ev.kinds & kRename) {
    logLine(Severity::Alrt, "重命名文件 : ", p);
    sedmsg("重命名文件", p);
    // Result ignored; most renamed paths have no watch. A directory's watches go with
    // those of everything below it, whose paths are gone too.
    (void)watcher.removeWatchTree(p);
  }
  if (ev.kinds & kChmod) {
    logLine(Severity::Alrt, "修改权限 : ", p);
    sedmsg("修改权限", p);
  }
  return true;
}

void startEventLoop(const Watch& w) {
  loopCount().started();
  std::thread([watcher = w.watch] {
    for (;;) {
      WatcherItem item = watcher->receive();
      std::string why;
      if (auto* error = std::get_if<Error>(&item)) why = error->text;
      if (!handleItem(*watcher, std::move(item))) {
        loopCount().ended(why);
        return;
      }
    }
  }).detach();
}

void registrationDone() {
  loopCount().registrationDone();
}

}  // namespace kwol
