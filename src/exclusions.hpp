// The patterns of paths to leave out, read once at start from exclude1, exclude2, ... up
// to the first number that is missing or empty, as the dirname settings are.
#pragma once

#include <memory>

#include "watch/exclude.hpp"

namespace kwol {

// Looks the patterns up and logs each: an INFO line for every pattern used, a WARN line
// for every one that cannot be parsed, which is not used. Gives null when none is
// configured, so that the daemon then does exactly what it does without the setting.
std::unique_ptr<ExcludeFilter> readExclusions();

}  // namespace kwol
