// Interim log facility: console only. The sinks replace this.
#include "log/log.hpp"

#include "common/clock.hpp"
#include "common/output.hpp"

namespace kwol {

std::string_view severityName(Severity s) {
  static constexpr std::string_view names[] = {"EMER", "ALRT", "CRIT", "EROR",
                                               "WARN", "INFO", "DEBG", "TRAC"};
  auto i = static_cast<unsigned>(s);
  return i < 8 ? names[i] : std::string_view();
}

std::string sourceLocationText(std::string_view file, unsigned line) {
  if (file.empty()) return {};
  auto at = file.find("src/");
  if (at != std::string_view::npos) file.remove_prefix(at + 4);
  std::string text(file);
  text += ':';
  text += std::to_string(line);
  for (auto p = text.find("%2e"); p != std::string::npos; p = text.find("%2e", p + 1))
    text.replace(p, 3, ".");
  return text;
}

void setupLogging() {}

void logLine(Severity s, std::string_view text, std::string_view arg, std::source_location where) {
  if (static_cast<int>(s) > 5) return;
  std::string line;
  line.reserve(64 + text.size() + arg.size());
  char stamp[19];
  LocalTime t = localNow();
  char* p = formatDate(stamp, t, '-');
  *p++ = ' ';
  formatTimeOfDay(p, t);
  line.append(stamp, sizeof stamp).append(" [").append(severityName(s)).append("] [");
  line.append(sourceLocationText(where.file_name(), where.line())).append("] ");
  line.append(text).append(" ").append(arg).append("\n");
  writeStdout(line);
}

}  // namespace kwol
