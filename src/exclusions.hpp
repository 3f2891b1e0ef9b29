// The patterns of paths to leave out, read once at start from exclude1, exclude2, ... up
// to the first number that is missing or empty, as the dirname settings are.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "watch/exclude.hpp"

namespace kwol {

// Looks the patterns up and logs each: an INFO line for every pattern used, a WARN line
// for every one that cannot be parsed, which is not used. Gives null when none is
// configured, so that the daemon then does exactly what it does without the setting.
std::unique_ptr<ExcludeFilter> readExclusions();

// The tree roots as the exclusions see them: absolute (a relative one joined to the working
// directory) and cleaned.
std::vector<std::string> absoluteRoots(const std::vector<std::string>& dirnames);

// For each pattern that readExclusions took and that will not leave out what it seems to
// (ExcludePattern::doubts, against roots as absoluteRoots gives them), one text per reason:
// "exclude1 = /srv/www/cache: it begins with the path of the tree /srv/www, ...".
std::vector<std::string> exclusionDoubts(const std::vector<std::string>& roots);

}  // namespace kwol
