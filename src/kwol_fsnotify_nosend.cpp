// kwol_fsnotify: watches the configured directory trees and reports every change as a log
// line and as a message handed to the notifier program.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "cmdline.hpp"
#include "common/output.hpp"
#include "config/settings.hpp"
#include "event_loop.hpp"
#include "log/log.hpp"
#include "sedmsg.hpp"
#include "watch/walk.hpp"

namespace kwol {

namespace {

// The argument of a registration failure line: the directory and why it is not watched.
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

}  // namespace

void Watch::watchDir(std::string_view dir) {
  ChangeWatcher& watcher = *watch;
  // The walk's outcome is dropped: each failure has been logged where it happened.
  (void)walkTree(dir, [&watcher](const WalkEntry& e) -> Status {
    if (!e.examined) {
      // An entry that vanished between the listing and its examination is no failure.
      if (!e.isRoot && e.error->code == ENOENT) return Status::success();
      logLine(Severity::Eror, "监控失败 : ", e.error->text);
      return Status::success();
    }
    if (!e.isDirectory) return Status::success();
    if (e.cwdError) {
      logLine(Severity::Eror, "监控失败 : ", watchFailure(e.path, *e.cwdError));
      return *e.cwdError;
    }
    Status added = watcher.addWatch(e.path);
    if (!added) {
      logLine(Severity::Eror, "监控失败 : ", watchFailure(e.path, added.error()));
      return added;
    }
    logLine(Severity::Info, "监控 : ", e.path);
    // A directory whose listing failed is watched itself, but nothing below it is walked.
    // Its vanishing in the meantime is no failure.
    if (e.error && e.error->code != ENOENT) {
      logLine(Severity::Eror, "监控失败 : ", e.error->text + " (nothing below it is watched)");
    }
    return Status::success();
  });
  startEventLoop(*this);
}

}  // namespace kwol

int main(int argc, char** argv) {
  using namespace kwol;
  openStandardDescriptors();
  raiseDescriptorLimit();
  init(argc, argv);
  // A closed standard output must not end the daemon: writes then fail and are ignored.
  ::signal(SIGPIPE, SIG_IGN);

  setupLogging();

  auto created = ChangeWatcher::create();
  if (!created) {
    writeStderr("kwol_fsnotify: cannot create the change watcher: " + created.error().text +
                "; no change could ever be reported, exiting with status 3\n");
    _exit(3);
  }
  Watch w{created.value()};

  for (unsigned n = 1;; ++n) {
    std::string dir = getnamelist(n);
    if (dir.empty()) break;
    w.watchDir(dir);
  }
  registrationDone();

  for (;;) ::pause();
}
