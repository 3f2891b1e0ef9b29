// Feeds a pattern and a path, split at the first NUL byte, to the patterns to leave out.
// Whatever compiles must answer as fnmatch does: on the name alone for a pattern without
// "/", and on the whole path (FNM_PATHNAME) for one with "/" but no "**" and no "/" at
// either end; the fast forms that skip fnmatch must agree with it.
#include <fnmatch.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "watch/exclude.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = in.find('\0');
  if (cut == std::string_view::npos) return 0;
  const std::string pattern(in.substr(0, cut));
  std::string path(in.substr(cut + 1));
  if (path.empty() || path.find('\0') != std::string::npos || path.front() == '/' ||
      path.back() == '/' || path.find("//") != std::string::npos)
    return 0;
  kwol::Result<kwol::ExcludePattern> p = kwol::ExcludePattern::compile(pattern);
  if (!p) return 0;
  kwol::ExcludeSet set;
  set.add(p.value());
  const bool entry = set.matchesEntry(path, false);
  // A pattern said to match nothing (an element longer than any name) matches no path whose
  // names are all of a length a name can have: the shortest match is never overstated.
  bool shortNames = true;
  for (std::size_t start = 0, end; start <= path.size(); start = end + 1) {
    end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end - start > 255) shortNames = false;
  }
  for (const std::string& why : p.value().doubts({"/srv/www"}))
    if (why.starts_with("it can match nothing") && shortNames &&
        (entry || set.matchesEntry(path, true)))
      __builtin_trap();
  if (entry != p.value().matches(path, false)) __builtin_trap();
  if (set.matchesEntry(path, true) != p.value().matches(path, true)) __builtin_trap();
  if (entry && !set.matchesPath(path, false)) __builtin_trap();
  if (pattern.find('/') == std::string::npos) {
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (entry != (::fnmatch(pattern.c_str(), name.c_str(), 0) == 0)) __builtin_trap();
  } else if (pattern.front() != '/' && pattern.back() != '/' &&
             pattern.find("**") == std::string::npos) {
    if (entry != (::fnmatch(pattern.c_str(), path.c_str(), FNM_PATHNAME) == 0)) __builtin_trap();
  }
  return 0;
}
