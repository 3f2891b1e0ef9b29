// kwol_fsnotify: watches the configured directory trees and reports every change as a log
// line and as a message handed to the notifier program.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "backends.hpp"
#include "catch_up.hpp"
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

// The catch-up of the settings listing_file, listing_interval and late_notifications: null
// without a listing_file. Noting the loops' changes from now on, and writing a listing at a
// clean stop.
std::unique_ptr<CatchUp> makeCatchUp(ChangeWatcher& watcher,
                                     const std::vector<std::string>& dirnames,
                                     ExcludeFilter* exclusions) {
  std::vector<std::string> warnings;
  std::vector<std::string> values =
      readconf({"listing_file", "listing_interval", "late_notifications"});
  CatchUpOptions options = catchUpOptions(values[0], values[1], values[2], warnings);
  for (const std::string& w : warnings) logLine(Severity::Warn, "listing setting : ", w);
  if (options.file.empty()) return nullptr;
  std::vector<std::string> patterns;
  if (exclusions)
    for (const ExcludePattern& p : exclusions->set().patterns()) patterns.push_back(p.text());
  // A root written with a trailing "/" is followed when it is a link, by the listing's walk
  // as by registration's: its walk starts from the root with its "/".
  std::vector<std::string> roots;
  for (const std::string& d : dirnames) {
    std::vector<std::string> one = absoluteRoots({d});
    if (one.empty()) continue;
    if (d.size() > 1 && d.back() == '/' && one[0] != "/") one[0].push_back('/');
    roots.push_back(std::move(one[0]));
  }
  auto catchUp = std::make_unique<CatchUp>(std::move(options), watcher, std::move(roots),
                                           std::move(patterns), exclusions);
  catchUp->beginNoting();
  setProcessCatchUp(catchUp.get());
  setStopWork([c = catchUp.get()] { c->atStop(); }, kListingStopGrace);
  return catchUp;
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
  const CommandLineOutcome asked = peekCommandLine();
  if (asked.kind == CommandLineOutcome::Kind::kVersion) {
    writeStdout(versionText());
    _exit(0);
  } else if (asked.kind == CommandLineOutcome::Kind::kCheck) {
    _exit(runCheck(asked.configFile));
  }
  // A closed standard output must not end the daemon: writes then fail and are ignored.
  ::signal(SIGPIPE, SIG_IGN);

  setupLogging();

  // The backend the watcher is made with: the setting, read quietly now (the lookups that
  // follow meet a file that cannot be read).
  const BackendSetting backend = asked.kind == CommandLineOutcome::Kind::kConfig
                                     ? peekBackendSetting(asked.configFile)
                                     : BackendSetting::Inotify;
  PerTreeBackend* perTree = nullptr;
  std::string groupRefused;
  // Made with the reader's work, which the reader does from the first record on.
  auto created = createWatcher(backend, readerWork(handleCreate), &perTree, &groupRefused);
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

  // The trees are looked up before the first is registered: the catch-up must know them
  // all before it notes the first change.
  std::vector<std::string> dirnames;
  for (unsigned n = 1;; ++n) {
    std::string dir = getnamelist(n);
    if (dir.empty()) break;
    dirnames.push_back(std::move(dir));
  }
  std::unique_ptr<CatchUp> catchUp = makeCatchUp(*watcher, dirnames, exclusions.get());
  {
    std::vector<std::string> warnings;
    (void)backendSetting(readconf("backend"), warnings);
    for (const std::string& w : warnings) logLine(Severity::Warn, "backend setting : ", w);
  }
  // Every tree's backend is set before the first tree is registered.
  assignTrees(backend, perTree, absoluteRoots(dirnames), groupRefused);

  unsigned trees = 0;
  for (const std::string& dir : dirnames) {
    treeStarted(dir);
    for (const std::string& root : absoluteRoots({dir})) addJournalTree(root);
    w.watchDir(dir);
    ++trees;
    treeRegistered();
  }
  for (const std::string& doubt : exclusionDoubts(absoluteRoots(dirnames)))
    logLine(Severity::Warn, "排除存疑 : ", doubt);
  // A setting that nothing reads is most often a typing error: without a word the
  // operator would believe it in force.
  for (const UnusedKey& unused : unusedKeys(settingsSnapshot()))
    logLine(Severity::Warn, "setting not used : ", unused.key + " (" + unused.reason + ")");
  if (w.watch->watchCount() == 0)
    logLine(Severity::Warn, "no directory is watched : ", nothingWatched(trees));
  // Every watch is placed: what changed before is found now, and nothing after is lost.
  if (catchUp) catchUp->afterRegistration();
  registrationDone();
  serviceReady();

  for (;;) ::pause();
}
