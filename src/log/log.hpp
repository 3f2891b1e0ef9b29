// The process-wide log facility. A line is composed once (time, severity, the caller's
// source location, the message) and handed to the console sink, then the file sink.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "common/severity.hpp"

namespace kwol {

// "EMER", "ALRT", ... "TRAC".
std::string_view severityName(Severity s);

// The syslog priority of a line in the journal, by what the daemon means by its Severity:
// EMER 0 (emerg), CRIT 2 (crit), EROR 3 (err), WARN 4 (warning), INFO 6 (info), DEBG and
// TRAC 7 (debug). ALRT is the daemon's change report, the lines that go to the log file
// too: 5 (notice), a normal but significant event, so that a search for errors
// ("journalctl -p err") finds errors and not every change.
int syslogPriority(Severity s);

// What a line consists of besides its composed text: the fixed text, the argument and the
// caller's location. The journal takes them as fields.
struct LineDetail {
  std::string_view text;
  std::string_view arg;
  std::string_view file;
  unsigned line = 0;
};

// The label of a change line: the fixed text of an ALRT line without its " : " ("创建文件"
// of "创建文件 : "); empty for every other line.
std::string_view changeLabel(Severity s, std::string_view text);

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

  FileSink* file() const { return file_.get(); }

 private:
  std::unique_ptr<ConsoleSink> console_;
  std::unique_ptr<FileSink> file_;
  std::function<std::time_t()> clock_;
  LineOutput errors_;
  int widest_ = -1;  // the largest threshold of the sinks present: a cheap first test
};

// Sets up the sinks from the built-in settings; the first step of main. Reports its own
// failures on standard error and never ends the process. Later calls do nothing. When
// standard output is the journal's stream, console lines go to the journal instead.
void setupLogging();

// What reopening the log file gave: Missing when there is no log file (its set-up failed).
enum class Reopened { Done, Failed, Missing };
// Closes the log file and opens it afresh at its path (see FileSink::reopen); failure holds
// the reason of a failure.
Reopened reopenLogFile(std::string& failure);

// The log file's path, as the settings line names it.
std::string_view logFilePath();

// Writes one log line: the fixed text, one space, and arg verbatim. The location is the
// caller's statement, taken by the defaulted argument. Before setupLogging nothing is written.
void logLine(Severity s, std::string_view text, std::string_view arg,
             std::source_location where = std::source_location::current());

}  // namespace kwol
