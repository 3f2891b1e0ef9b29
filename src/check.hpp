// The check of a configuration (-check): everything that would make the daemon end, watch
// less than it seems to, or drop a setting, found without watching anything, without the
// log file and without running the notifier.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kwol {

// One finding: the line of the file it is about (0: the file as a whole) and what is wrong.
// A setting's value is never part of it, except that of a dirname or exclude setting.
struct CheckFinding {
  std::size_t line = 0;
  std::string text;
};

struct CheckReport {
  std::vector<CheckFinding> findings;  // in the order of the checks, then of the lines
  std::size_t trees = 0;               // dirname settings that name a directory
  std::size_t exclusions = 0;          // exclude settings that compile
};

// Checks the configuration at path, with notifier as the notifier program's path:
// every line the parser refuses (with its number), settings whose references do not expand,
// unknown or unused keys, trees that do not exist or would not be watched (not a directory,
// a symbolic link), exclusions that do not compile or will not leave out what they seem to,
// a notifier that is missing or not executable, and max_notifiers or notifier_timeout out
// of range. A relative tree is taken relative to the working directory of the check.
CheckReport checkConfiguration(const std::string& path, const std::string& notifier);

// What -check prints: one line per finding, "<path>:<line>: <text>" or "<path>: <text>";
// without findings the one line "<path>: good: 2 trees, 1 exclusion".
std::string checkOutput(std::string_view path, const CheckReport& report);

// -check: the check of path with the installed notifier, its lines on standard output.
// Gives the exit status: 0 without findings, 1 with.
int runCheck(const std::string& path);

}  // namespace kwol
