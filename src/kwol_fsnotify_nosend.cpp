// kwol_fsnotify: watches the configured directory trees and reports every change as a log
// line and as a message handed to the notifier program.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "check.hpp"
#include "cmdline.hpp"
#include "common/health.hpp"
#include "common/journal.hpp"
#include "common/memory.hpp"
#include "common/output.hpp"
#include "config/keys.hpp"
#include "config/settings.hpp"
#include "event_loop.hpp"
#include "exclusions.hpp"
#include "log/log.hpp"
#include "notify/notifier.hpp"
#include "registration.hpp"
#include "service.hpp"

namespace kwol {
namespace {

// The argument of the line that says registration left the daemon watching nothing: a
// misspelled section or key, or roots that are all files, would otherwise leave it running
// deaf and silent. trees is the number of dirname settings that named a tree.
std::string nothingWatched(unsigned trees) {
  std::string text = configFile();
  text += ", section [";
  text += kSettingsSection;
  text += "]: ";
  if (trees == 0) {
    text += "no tree is configured (no dirname1 setting)";
  } else {
    text += "none of the " + std::to_string(trees) + " trees of dirname1 to dirname" +
            std::to_string(trees) + " is a directory that could be watched";
  }
  return text;
}

}  // namespace
}  // namespace kwol

int main(int argc, char** argv) {
  using namespace kwol;
  openStandardDescriptors();
  // Before any other thread exists, so that all of them inherit the mask and the signals
  // reach the service thread alone.
  blockServiceSignals();
  // From here on SIGHUP, SIGINT and SIGTERM are taken, before the first line: a standard
  // output stalled from the start (a journal that stalls at boot) blocks that line's write,
  // and a stop must end the daemon all the same.
  startServiceThread();
  detectJournal();
  installMemoryReserve();
  raiseDescriptorLimit();
  init(argc, argv);
  // -check and -version do their work and end before anything of the daemon is set up: no
  // log file, no watcher, no notifier.
  if (CommandLineOutcome asked = peekCommandLine();
      asked.kind == CommandLineOutcome::Kind::kVersion) {
    writeStdout(versionText());
    _exit(0);
  } else if (asked.kind == CommandLineOutcome::Kind::kCheck) {
    _exit(runCheck(asked.configFile));
  }
  // A closed standard output must not end the daemon: writes then fail and are ignored.
  ::signal(SIGPIPE, SIG_IGN);

  setupLogging();

  // Made with the reader's work, which the reader does from the first record on.
  auto created = ChangeWatcher::create(ReaderThread::Start, readerWork(handleCreate));
  if (!created) {
    writeStderr("kwol_fsnotify: cannot create the change watcher: " + created.error().text +
                "; no change could ever be reported, exiting with status 3\n");
    notifyEnding("no change watcher: " + created.error().text + " (exit status 3)");
    _exit(3);
  }
  std::unique_ptr<ChangeWatcher> watcher = std::move(created.value());
  Watch w{watcher.get()};

  // The command line is examined only now, after the log set-up and the watcher: a run
  // that ends with the usage text has done both. Every lookup reads the file it names.
  parseCommandLine();
  setConfigFile(configFile());
  // Made with the options it reads, before the first change can be notified.
  Notifier& notifier = Notifier::setUp(readNotifierOptions());
  // The status starts only now, when the rooms it counts are made.
  serviceCounts(StatusSource{
      [w = watcher.get()] { return w->watchCount(); },
      [w = watcher.get()] { return w->queued(); },
      [l = &notifier.limits()] {
        return NotifierCounts{l->running(), l->failedSinceStart()};
      },
  });

  // Read with the trees, before the first: each tree's walk leaves them out already.
  std::unique_ptr<ExcludeFilter> exclusions = readExclusions();
  w.watch->setExclusions(exclusions.get());

  unsigned trees = 0;
  std::vector<std::string> dirnames;
  for (unsigned n = 1;; ++n) {
    std::string dir = getnamelist(n);
    if (dir.empty()) break;
    treeStarted(dir);
    for (const std::string& root : absoluteRoots({dir})) addJournalTree(root);
    w.watchDir(dir);
    trees = n;
    treeRegistered();
    dirnames.push_back(std::move(dir));
  }
  for (const std::string& doubt : exclusionDoubts(absoluteRoots(dirnames)))
    logLine(Severity::Warn, "排除存疑 : ", doubt);
  // A setting that nothing reads is most often a typing error: without a word the
  // operator would believe it in force.
  for (const UnusedKey& unused : unusedKeys(settingsSnapshot()))
    logLine(Severity::Warn, "setting not used : ", unused.key + " (" + unused.reason + ")");
  if (w.watch->watchCount() == 0)
    logLine(Severity::Warn, "no directory is watched : ", nothingWatched(trees));
  registrationDone();
  serviceReady();

  for (;;) ::pause();
}
