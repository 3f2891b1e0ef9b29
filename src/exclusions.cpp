/*
 * Compiles the numbered exclude settings into the filter that main hands to the watcher and the
 * catch-up, and keeps a copy of the patterns, with their keys, under a mutex. exclusionDoubts
 * reads that copy, so it has nothing to report until readExclusions has run. The last two
 * functions work on the filter itself, reached through the loop's actions.
 */
#include "exclusions.hpp"

#include <unistd.h>

#include <mutex>
#include <string>

#include "config/settings.hpp"
#include "log/log.hpp"
#include "loop_actions.hpp"
#include "watch/path.hpp"

namespace kwol {

namespace {

// The patterns readExclusions took, each with its key, for the doubts said after the trees
// are known.
struct Taken {
  std::mutex mutex;
  std::vector<std::pair<std::string, ExcludePattern>> patterns;
};
Taken& taken() {
  static Taken* t = new Taken;  // never destroyed: read up to the end of start-up
  return *t;
}

}  // namespace

std::unique_ptr<ExcludeFilter> readExclusions() {
  ExcludeSet set;
  std::vector<std::pair<std::string, ExcludePattern>> keyed;
  for (unsigned n = 1;; ++n) {
    const std::string key = "exclude" + std::to_string(n);
    const std::string text = readconf(key);
    if (text.empty()) break;
    Result<ExcludePattern> p = ExcludePattern::compile(text);
    // A bad pattern is skipped without ending the search: with exclude2 malformed, exclude1 and
    // exclude3 are still used.
    if (!p) {
      logLine(Severity::Warn, "排除无效 : ",
              key + " = " + text + ": " + p.error().text + "; this pattern is not used");
      continue;
    }
    logLine(Severity::Info, "排除 : ", key + " = " + text + " (" + p.value().describe() + ")");
    // Copied before the next line moves the pattern into the set.
    keyed.emplace_back(key, p.value());
    set.add(std::move(p.value()));
  }
  {
    std::lock_guard hold(taken().mutex);
    taken().patterns = std::move(keyed);
  }
  if (set.empty()) return nullptr;  // none, or none that could be used
  return std::make_unique<ExcludeFilter>(std::move(set));
}

std::vector<std::string> absoluteRoots(const std::vector<std::string>& dirnames) {
  std::vector<std::string> roots;
  std::string cwd;
  for (const std::string& d : dirnames) {
    if (d.empty()) continue;
    if (d.front() == '/') {
      roots.push_back(cleanPath(d));
      continue;
    }
    if (cwd.empty()) {
      char buf[4096];
      if (::getcwd(buf, sizeof buf) == nullptr) continue;  // as registration: not watched
      cwd = buf;
    }
    roots.push_back(cleanPath(cwd + "/" + d));
  }
  return roots;
}

std::vector<std::string> exclusionDoubts(const std::vector<std::string>& roots) {
  std::vector<std::string> texts;
  std::lock_guard hold(taken().mutex);
  for (const auto& [key, pattern] : taken().patterns)
    for (const std::string& why : pattern.doubts(roots))
      texts.push_back(key + " = " + pattern.text() + ": " + why);
  return texts;
}

Skip leftOutEntries(const LoopActions& act, bool files) {
  const ExcludeFilter* ex = act.exclusions();
  if (!ex || ex->empty()) return {};
  // The callable keeps the bare pointer, so the filter must outlive it. With files false only
  // directories can be skipped.
  return [ex, files](std::string_view path, bool isDir) {
    return (isDir || files) && ex->skipEntry(path, isDir);
  };
}

void noteRoot(LoopActions& act, std::string_view root) {
  ExcludeFilter* ex = act.exclusions();
  if (!ex || ex->empty()) return;
  // The root is handed to the filter in either case; a match only adds the warning.
  if (const ExcludePattern* p = ex->addRoot(root))
    act.log(Severity::Warn, "不排除根 : ",
            std::string(root) + ": its name matches the pattern " + p->text() +
                ", but the root of a tree is watched all the same");
}

}  // namespace kwol
