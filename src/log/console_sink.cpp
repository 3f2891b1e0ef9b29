#include "log/console_sink.hpp"

#include "common/journal.hpp"
#include "common/output.hpp"
#include "common/vocabulary.hpp"

namespace kwol {

namespace {

// The kind of a log line, by its Severity and fixed text.
EntryKind kindOf(Severity s, std::string_view text) {
  if (s == Severity::Alrt)
    return changeLabel(s, text).ends_with(kLateMark) ? EntryKind::LateChange : EntryKind::Change;
  if (text == kWatchedText) return EntryKind::Watch;
  if (text == kWatchFailedText) return EntryKind::WatchFailure;
  if (text == "通知失败 : ") return EntryKind::NotifierFailure;
  if (s <= Severity::Eror) return EntryKind::Error;
  return EntryKind::Summary;
}

// The journal's entry for a log line: the same text without its line feed, the priority of
// its Severity, its kind, where the daemon wrote it, and for a change line what changed and
// in which tree.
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
  std::string_view label = changeLabel(s, d.text);
  // A late change carries the live change's label, and a field of its own that says it is late.
  const bool late = label.ends_with(kLateMark);
  if (late) label.remove_suffix(kLateMark.size());
  const int priority = syslogPriority(s);
  const std::string_view id = messageId(kindOf(s, d.text));
  if (label.empty()) {
    if (d.file.empty()) return journalSend(priority, record, {{"MESSAGE_ID", id}});
    return journalSend(priority, record,
                       {{"MESSAGE_ID", id}, {"CODE_FILE", file}, {"CODE_LINE", lineText}});
  }
  if (late)
    return journalSend(priority, record,
                       {{"MESSAGE_ID", id},
                        {"CODE_FILE", file},
                        {"CODE_LINE", lineText},
                        {"KWOL_LABEL", label},
                        {"KWOL_PATH", d.arg},
                        {"KWOL_TREE", journalTreeOf(d.arg)},
                        {"KWOL_LATE", lateSince()}});
  return journalSend(priority, record,
                     {{"MESSAGE_ID", id},
                      {"CODE_FILE", file},
                      {"CODE_LINE", lineText},
                      {"KWOL_LABEL", label},
                      {"KWOL_PATH", d.arg},
                      {"KWOL_TREE", journalTreeOf(d.arg)}});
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
