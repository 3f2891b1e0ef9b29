// The process-wide log facility. A line is composed once (time, severity, the caller's
// source location, the message) and handed to the console sink, then the file sink.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace kwol {

enum class Severity : int {
  Emer = 0,
  Alrt = 1,
  Crit = 2,
  Eror = 3,
  Warn = 4,
  Info = 5,
  Debg = 6,
  Trac = 7,
};

// "EMER", "ALRT", ... "TRAC".
std::string_view severityName(Severity s);

// The location field of a line: file with everything up to and including its first
// "src/" removed, ":" and the line number, then every "%2e" replaced by ".".
// Empty when file is empty.
std::string sourceLocationText(std::string_view file, unsigned line);

// Sets up the sinks from the built-in settings; the first step of main. Reports its own
// failures on standard error and never ends the process.
void setupLogging();

// Writes one log line: the fixed text, one space, and arg verbatim. The location is the
// caller's statement, taken by the defaulted argument.
void logLine(Severity s, std::string_view text, std::string_view arg,
             std::source_location where = std::source_location::current());

}  // namespace kwol
