// The daemon's command line: the option configfile, and the added -check and -version.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"

namespace kwol {

// Registers the option: keeps the argument vector for the later parse and sets
// configFile to the default. Runs once, before anything else.
void init(int argc, char** argv);

// The configuration path: the default until the command line has been parsed.
const std::string& configFile();

// Parses the command line kept by init, once; later calls find it parsed. On an invalid
// command line or a help request writes to standard error and ends with status 2.
void parseCommandLine();

// What a command line asks for.
struct CommandLineOutcome {
  // kCheck: check the configuration and end (-check); kVersion: print the version and end.
  enum class Kind { kConfig, kError, kHelp, kCheck, kVersion };
  Kind kind = Kind::kConfig;
  std::string configFile;  // kConfig, kCheck: the path (the default when the option is absent)
  std::string message;     // kError: the error line, without its line feed
};

// The parse itself, over the arguments after the program name. Pure: reads and writes
// nothing, so the rules can be checked case by case.
CommandLineOutcome parseArguments(const std::vector<std::string>& args);

// The usage text, each line ending in a line feed: the three lines of configfile, then
// two lines for each added option.
std::string usageText(std::string_view program);

// What the command line kept by init asks for, without acting on it: main asks before
// anything else, so that -check and -version run without the daemon's set-up. An invalid
// command line is acted on later, by parseCommandLine, in the daemon's order.
CommandLineOutcome peekCommandLine();

// "kwol_fsnotify 0.1.0 (commit 1a2b3c4)\n": what -version prints.
std::string versionText();

}  // namespace kwol
