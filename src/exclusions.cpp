/*
 * Compiles the configured exclusion patterns into a filter, then applies it through the loop
 * actions: leftOutEntries turns it into a predicate on entries, and noteRoot registers each tree's
 * root with it.
 */
#include "exclusions.hpp"

#include <string>

#include "config/settings.hpp"
#include "log/log.hpp"
#include "loop_actions.hpp"

namespace kwol {

std::unique_ptr<ExcludeFilter> readExclusions() {
  ExcludeSet set;
  for (unsigned n = 1;; ++n) {
    const std::string key = "exclude" + std::to_string(n);
    const std::string text = readconf(key);
    if (text.empty()) break;
    Result<ExcludePattern> p = ExcludePattern::compile(text);
    if (!p) {
      logLine(Severity::Warn, "排除无效 : ",
              key + " = " + text + ": " + p.error().text + "; this pattern is not used");
      // A pattern that fails to compile does not end the list: with exclude2 invalid, exclude3 is
      // still read.
      continue;
    }
    logLine(Severity::Info, "排除 : ", key + " = " + text + " (" + p.value().describe() + ")");
    set.add(std::move(p.value()));
  }
  if (set.empty()) return nullptr;  // none, or none that could be used
  return std::make_unique<ExcludeFilter>(std::move(set));
}

Skip leftOutEntries(const LoopActions& act, bool files) {
  const ExcludeFilter* ex = act.exclusions();
  if (!ex || ex->empty()) return {};
  // Holds a bare pointer, so the filter must outlive the returned predicate. With files false,
  // only directories can be left out.
  return [ex, files](std::string_view path, bool isDir) {
    return (isDir || files) && ex->skipEntry(path, isDir);
  };
}

void noteRoot(LoopActions& act, std::string_view root) {
  ExcludeFilter* ex = act.exclusions();
  if (!ex || ex->empty()) return;
  if (const ExcludePattern* p = ex->addRoot(root))
    act.log(Severity::Warn, "不排除根 : ",
            std::string(root) + ": its name matches the pattern " + p->text() +
                ", but the root of a tree is watched all the same");
}

}  // namespace kwol
