// The daemon's one command-line option, configfile.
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
  enum class Kind { kConfig, kError, kHelp };
  Kind kind = Kind::kConfig;
  std::string configFile;  // kConfig: the path to use (the default when the option is absent)
  std::string message;     // kError: the error line, without its line feed
};

// The parse itself, over the arguments after the program name. Pure: reads and writes
// nothing, so the rules can be checked case by case.
CommandLineOutcome parseArguments(const std::vector<std::string>& args);

// The three-line usage text, each line ending in a line feed.
std::string usageText(std::string_view program);

}  // namespace kwol
