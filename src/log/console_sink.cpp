#include "log/console_sink.hpp"

#include "common/journal.hpp"
#include "common/output.hpp"

namespace kwol {

namespace {

// The journal's entry for a log line: the same text without its line feed, the priority of
// its Severity, where the daemon wrote it, and what changed for a change line.
bool sendToJournal(std::string_view record, Severity s, const LineDetail& d) {
  if (!record.empty() && record.back() == '\n') record.remove_suffix(1);
  char digits[12];
  char* end = digits + sizeof digits;
  char* p = end;
  unsigned line = d.line;
  do {
    *--p = static_cast<char>('0' + line % 10);
    line /= 10;
  } while (line > 0);
  const std::string_view lineText(p, static_cast<size_t>(end - p));
  const std::string location = sourceLocationText(d.file, 0);
  const std::string_view file = std::string_view(location).substr(0, location.rfind(':'));
  const std::string_view label = changeLabel(s, d.text);
  const int priority = syslogPriority(s);
  if (label.empty()) {
    if (d.file.empty()) return journalSend(priority, record);
    return journalSend(priority, record, {{"CODE_FILE", file}, {"CODE_LINE", lineText}});
  }
  return journalSend(
      priority, record,
      {{"CODE_FILE", file}, {"CODE_LINE", lineText}, {"KWOL_LABEL", label}, {"KWOL_PATH", d.arg}});
}

// How many HeldConsoleLines the task has.
thread_local int heldRuns = 0;

}  // namespace

void ConsoleSink::write(std::string_view record, Severity s, const LineDetail& detail) {
  if (static_cast<int>(s) > threshold_) return;
  if (journal_ && sendToJournal(record, s, detail)) return;
  // A full or closed standard output is ignored.
  if (heldRuns > 0 && !journal_) {
    holdLocked(fd_, record);
  } else {
    writeLocked(fd_, record);
  }
}

HeldConsoleLines::HeldConsoleLines() {
  ++heldRuns;
}

HeldConsoleLines::~HeldConsoleLines() {
  if (--heldRuns == 0) releaseHeld();
}

}  // namespace kwol
