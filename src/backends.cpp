/*
 * Turns the backend setting into a running watcher and then into a choice for each tree. The
 * setting is peeked first, createWatcher builds one or two backends from it, and assignTrees sends
 * each root that nothing refuses to the second. The perTree pointer links the last two steps: null
 * means that inotify serves every tree.
 */
#include "backends.hpp"

#include "config/settings.hpp"
#include "log/log.hpp"
#include "watch/fanotify/backend.hpp"
#include "watch/inotify/backend.hpp"

namespace kwol {

BackendSetting backendSetting(std::string_view value, std::vector<std::string>& warnings) {
  if (value.empty() || value == "inotify") return BackendSetting::Inotify;
  if (value == "fanotify") return BackendSetting::Fanotify;
  if (value == "auto") return BackendSetting::Auto;
  warnings.push_back("backend = " + std::string(value) +
                     ": not one of inotify, fanotify, auto; inotify is used");
  return BackendSetting::Inotify;
}

BackendSetting peekBackendSetting(const std::string& file) {
  SettingsTable table;
  Result<std::string> value = lookupInto(table, file, "backend");
  if (!value) return BackendSetting::Inotify;
  std::vector<std::string> ignored;  // said once the log is set up
  return backendSetting(value.value(), ignored);
}

Result<std::unique_ptr<ChangeWatcher>> createWatcher(BackendSetting setting, ReaderWork work,
                                                     PerTreeBackend** perTree,
                                                     std::string* failure) {
  *perTree = nullptr;
  if (setting == BackendSetting::Inotify)
    return ChangeWatcher::create(ReaderThread::Start, std::move(work));
  // The inotify backend comes first because it is the fallback: its failure ends the call, while a
  // fanotify failure only fills failure and hands this backend on alone.
  Result<std::unique_ptr<InotifyBackend>> first = InotifyBackend::open();
  if (!first) return first.error();
  Result<std::unique_ptr<FanotifyBackend>> second = FanotifyBackend::open();
  if (!second) {
    if (failure) *failure = second.error().text;
    return ChangeWatcher::create(std::move(first.value()), ReaderThread::Start, std::move(work));
  }
  Result<std::unique_ptr<PerTreeBackend>> both =
      PerTreeBackend::make(std::move(first.value()), std::move(second.value()));
  if (!both) return both.error();
  *perTree = both.value().get();
  // The watcher takes ownership here, so *perTree only borrows and must not be used once the
  // watcher is gone.
  return ChangeWatcher::create(std::move(both.value()), ReaderThread::Start, std::move(work));
}

void assignTrees(BackendSetting setting, PerTreeBackend* perTree,
                 const std::vector<std::string>& roots, const std::string& refusedAll) {
  if (setting == BackendSetting::Inotify) return;
  const Severity s = setting == BackendSetting::Fanotify ? Severity::Warn : Severity::Info;
  for (const std::string& root : roots) {
    std::optional<std::string> refusal = fanotifyRefusal(root);
    // Keeps the call below off a null perTree: even an empty refusedAll sets refusal, so the loop
    // moves on. A root's own refusal, being more specific, wins over refusedAll.
    if (!perTree && !refusal) refusal = refusedAll;  // the probe's own group could be made
    if (refusal) {
      logLine(s, "watched with inotify : ", root + ": " + *refusal);
      continue;
    }
    perTree->addSecondTree(root);
    logLine(Severity::Info, "watched with fanotify : ", root);
  }
}

}  // namespace kwol
