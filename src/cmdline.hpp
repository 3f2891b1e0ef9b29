// The daemon's one command-line option, configfile.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kwol {

inline constexpr std::string_view kDefaultConfigFile = "/usr/local/kwol_fsnotify/conf/config.ini";

// Registers the option: keeps the argument vector for the later parse and sets
// configFile to the default. Runs once, before anything else.
void init(int argc, char** argv);

// The configuration path: the default until the command line has been parsed.
const std::string& configFile();

// Parses the command line kept by init, once; later calls find it parsed. On an invalid
// command line or a help request writes to standard error and ends with status 2.
void parseCommandLine();

}  // namespace kwol
