#include "log/log.hpp"

#include <algorithm>
#include <atomic>

#include "common/clock.hpp"
#include "common/health.hpp"
#include "common/journal.hpp"
#include "common/output.hpp"
#include "log/console_sink.hpp"
#include "log/file_sink.hpp"

namespace kwol {

namespace {

// The built-in log settings, and the settings line each sink writes when it is set up.
constexpr int kConsoleThreshold = 5;  // "INFO"
constexpr int kFileThreshold = 1;     // "ALRT"
constexpr std::string_view kLogPath = "/usr/local/kwol_fsnotify/log/fsnotify.log";
constexpr std::int64_t kMaxLines = 1000000;
constexpr std::int64_t kMaxSize = 1 * 1048576;
constexpr std::string_view kPermit = "0664";

constexpr std::string_view kConsoleSetupLine =
    "console log setup:{\"level\":\"INFO\",\"color\":false,\"LogLevel\":0}\n";
constexpr std::string_view kFileSetupLine =
    "file log setup:{\"filename\":\"/usr/local/kwol_fsnotify/log/fsnotify.log\","
    "\"append\":true,\"maxlines\":1000000,\"maxsize\":1,\"daily\":false,\"maxdays\":-1,"
    "\"level\":\"ALRT\",\"permit\":\"0664\",\"LogLevel\":0}\n";

// The facility of the process: made once by setupLogging, never destroyed, since tasks
// that are never joined may log up to the end of the process.
std::atomic<LogFacility*> theFacility{nullptr};

// Appends text with every "%2e" replaced by ".".
void appendDecoded(std::string& out, std::string_view text) {
  for (;;) {
    auto at = text.find("%2e");
    if (at == std::string_view::npos) break;
    out.append(text.substr(0, at)).append(".");
    text.remove_prefix(at + 3);
  }
  out.append(text);
}

void appendLocation(std::string& out, std::string_view file, unsigned line) {
  if (file.empty()) return;
  auto at = file.find("src/");
  if (at != std::string_view::npos) file.remove_prefix(at + 4);
  // "%2e" is replaced in the whole location, but no "%2e" can take in the ":" or the
  // digits after it, so decoding the file name alone gives the same text.
  char digits[12];
  char* end = digits + sizeof digits;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + line % 10);
    line /= 10;
  } while (line > 0);
  appendDecoded(out, file);
  out.append(":").append(p, static_cast<size_t>(end - p));
}

}  // namespace

std::string_view severityName(Severity s) {
  static constexpr std::string_view names[] = {"EMER", "ALRT", "CRIT", "EROR",
                                               "WARN", "INFO", "DEBG", "TRAC"};
  auto i = static_cast<unsigned>(s);
  return i < 8 ? names[i] : std::string_view();
}

int syslogPriority(Severity s) {
  static constexpr int priorities[] = {0, 5, 2, 3, 4, 6, 7, 7};
  auto i = static_cast<unsigned>(s);
  return i < 8 ? priorities[i] : 7;
}

std::string_view changeLabel(Severity s, std::string_view text) {
  constexpr std::string_view separator = " : ";
  if (s != Severity::Alrt || text.size() <= separator.size() || !text.ends_with(separator))
    return {};
  return text.substr(0, text.size() - separator.size());
}

std::string sourceLocationText(std::string_view file, unsigned line) {
  std::string text;
  appendLocation(text, file, line);
  return text;
}

namespace {

// A line up to its location: "YYYY-MM-DD HH:MM:SS [SEVN] [".
void appendHead(std::string& out, std::time_t now, Severity s) {
  // Converting to local time takes a lock inside the C library; lines of one task mostly
  // come in bursts within one second, so each task keeps its last time text.
  thread_local std::time_t stampTime = -1;
  thread_local char stamp[19];
  if (now != stampTime) {
    LocalTime t = toLocalTime(now);
    char* p = formatDate(stamp, t, '-');
    *p++ = ' ';
    formatTimeOfDay(p, t);
    stampTime = now;
  }
  out.append(stamp, sizeof stamp).append(" [").append(severityName(s)).append("] [");
}

void appendMessage(std::string& out, std::string_view text, std::string_view arg) {
  out.append("] ").append(text).append(" ").append(arg);
}

}  // namespace

void composeLine(std::string& out, std::time_t now, Severity s, std::string_view text,
                 std::string_view arg, std::string_view file, unsigned line) {
  appendHead(out, now, s);
  appendLocation(out, file, line);
  appendMessage(out, text, arg);
}

std::string_view consoleSetupLine() {
  return kConsoleSetupLine;
}
std::string_view fileSetupLine() {
  return kFileSetupLine;
}

std::string setupFailureLine(std::string_view sink, std::string_view failure) {
  std::string line;
  line.append(sink).append(" log setup failed: ").append(failure);
  line.append("; this log output is ignored\n");
  return line;
}

std::string sinkFailureLine(std::string_view sink, std::string_view failure) {
  std::string line = "log line failed to reach sink \"";
  line.append(sink).append("\": ").append(failure).append("\n");
  return line;
}

LogFacility::LogFacility(std::unique_ptr<ConsoleSink> console, std::unique_ptr<FileSink> file,
                         std::function<std::time_t()> clock, LineOutput errors)
    : console_(std::move(console)),
      file_(std::move(file)),
      clock_(clock ? std::move(clock) : systemClock),
      errors_(errors ? std::move(errors) : LineOutput(writeStderr)) {
  if (console_) widest_ = std::max(widest_, console_->threshold());
  if (file_) widest_ = std::max(widest_, file_->threshold());
}

LogFacility::~LogFacility() = default;

void LogFacility::write(Severity s, std::string_view text, std::string_view arg,
                        std::source_location where) {
  if (static_cast<int>(s) > widest_) return;  // no sink would take it
  const std::time_t now = clock_();
  if (s == Severity::Alrt) changeReported(now);  // for the status: when a change was last seen
  // One buffer per task, kept between lines, so a line costs no allocation once the
  // buffer has grown to the longest line of that task.
  thread_local std::string record;
  // The location's text, as composeLine makes it, kept while the task's lines come from
  // one statement (a registration's, one per directory). A source location's file name
  // is a string of the program's own, there for its whole run: the same pointer and line
  // give the same text.
  thread_local const char* locationFile = nullptr;
  thread_local unsigned locationLine = 0;
  thread_local std::string location;
  if (where.file_name() != locationFile || where.line() != locationLine) {
    location.clear();
    appendLocation(location, where.file_name(), where.line());
    locationFile = where.file_name();
    locationLine = where.line();
  }
  record.clear();
  appendHead(record, now, s);
  record.append(location);
  appendMessage(record, text, arg);
  record.push_back('\n');
  if (console_) console_->write(record, s, {text, arg, where.file_name(), where.line()});
  if (file_) {
    Status written = file_->write(record, s, now);
    if (!written) errors_(sinkFailureLine("file", written.error().text));
  }
}

void setupLogging() {
  if (theFacility.load(std::memory_order_acquire)) return;

  writeStdout(kConsoleSetupLine);
  auto console = std::make_unique<ConsoleSink>(kConsoleThreshold, 1, stdoutIsJournal());

  writeStdout(kFileSetupLine);
  FileSinkOptions options;
  options.path = std::string(kLogPath);
  options.threshold = kFileThreshold;
  options.maxLines = kMaxLines;
  options.maxSize = kMaxSize;
  options.permit = std::string(kPermit);
  std::unique_ptr<FileSink> file;
  auto made = FileSink::setUp(std::move(options));
  if (made) {
    file = std::move(made.value());
  } else {
    writeStderr(setupFailureLine("file", made.error().text));
  }

  theFacility.store(new LogFacility(std::move(console), std::move(file)),
                    std::memory_order_release);
}

void logLine(Severity s, std::string_view text, std::string_view arg, std::source_location where) {
  LogFacility* facility = theFacility.load(std::memory_order_acquire);
  if (facility) facility->write(s, text, arg, where);
}

}  // namespace kwol

namespace kwol {

Reopened reopenLogFile(std::string& failure) {
  LogFacility* facility = theFacility.load(std::memory_order_acquire);
  FileSink* file = facility ? facility->file() : nullptr;
  if (!file) return Reopened::Missing;
  Status opened = file->reopen();
  if (opened) return Reopened::Done;
  failure = opened.error().text;
  return Reopened::Failed;
}

std::string_view logFilePath() {
  return kLogPath;
}

}  // namespace kwol
