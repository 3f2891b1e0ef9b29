// The process-wide log facility. A line is composed once (time, severity, the caller's
// source location, the message) and handed to the console sink, then the file sink.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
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

// Appends one log line without its line feed to out:
// "YYYY-MM-DD HH:MM:SS [SEVN] [location] text arg", the time taken as local time.
void composeLine(std::string& out, std::time_t now, Severity s, std::string_view text,
                 std::string_view arg, std::string_view file, unsigned line);

// The settings lines that set-up writes on standard output, each with its line feed.
std::string_view consoleSetupLine();
std::string_view fileSetupLine();

// Standard error lines of the facility, each with its line feed: a sink that could not be
// set up and is left out, and a line that failed to reach a sink.
std::string setupFailureLine(std::string_view sink, std::string_view failure);
std::string sinkFailureLine(std::string_view sink, std::string_view failure);

// Where a line of standard error goes; writeStderr in the daemon.
using LineOutput = std::function<void(std::string_view)>;

class ConsoleSink;
class FileSink;

// The list of sinks, console first, then file; either may be missing. The daemon has one,
// made by setupLogging; tests make their own with their own sinks, clock and error output.
class LogFacility {
 public:
  LogFacility(std::unique_ptr<ConsoleSink> console, std::unique_ptr<FileSink> file,
              std::function<std::time_t()> clock = {}, LineOutput errors = {});
  ~LogFacility();
  LogFacility(const LogFacility&) = delete;
  LogFacility& operator=(const LogFacility&) = delete;

  // Composes the line once and hands it to each sink whose threshold it passes; a file
  // sink failure becomes one line on the error output.
  void write(Severity s, std::string_view text, std::string_view arg,
             std::source_location where = std::source_location::current());

 private:
  std::unique_ptr<ConsoleSink> console_;
  std::unique_ptr<FileSink> file_;
  std::function<std::time_t()> clock_;
  LineOutput errors_;
  int widest_ = -1;  // the largest threshold of the sinks present: a cheap first test
};

// Sets up the sinks from the built-in settings; the first step of main. Reports its own
// failures on standard error and never ends the process. Later calls do nothing.
void setupLogging();

// Writes one log line: the fixed text, one space, and arg verbatim. The location is the
// caller's statement, taken by the defaulted argument. Before setupLogging nothing is written.
void logLine(Severity s, std::string_view text, std::string_view arg,
             std::source_location where = std::source_location::current());

}  // namespace kwol
