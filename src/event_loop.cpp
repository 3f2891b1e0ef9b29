#include "event_loop.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "common/output.hpp"
#include "log/log.hpp"
#include "sedmsg.hpp"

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

}  // namespace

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
    (void)watcher.removeWatch(p);  // result ignored; most renamed paths have no watch
  }
  if (ev.kinds & kChmod) {
    logLine(Severity::Alrt, "修改权限 : ", p);
    sedmsg("修改权限", p);
  }
  return true;
}

void startEventLoop(const Watch& w) {
  loopCount().started();
  try {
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
