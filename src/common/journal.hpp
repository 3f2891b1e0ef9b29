// Lines to the journal when standard output is connected to it: each line becomes one entry
// of its own, with a priority and fields, through libsystemd. Elsewhere nothing changes.
#pragma once

#include <initializer_list>
#include <string_view>

namespace kwol {

// One field of an entry: a name of upper-case letters, digits and "_", and any bytes.
struct JournalField {
  std::string_view name;
  std::string_view value;
};

// True when journalStream ("<device>:<inode>" in decimal, as the service manager sets
// JOURNAL_STREAM) names the file open on fd.
bool streamIsJournal(std::string_view journalStream, int fd);

// Decides, once at start, whether standard output and standard error are the journal's
// stream: JOURNAL_STREAM names them. The daemon's first steps call it; until then, and
// where it finds no journal, lines go to the descriptors as they are.
void detectJournal();
bool stdoutIsJournal();
bool stderrIsJournal();

// The kind of an entry, as its MESSAGE_ID field: fixed for ever, so that a filter written
// once keeps working ("journalctl MESSAGE_ID=..."). Each kind's ID is 32 hexadecimal digits.
enum class EntryKind {
  Change,  // a change line ([ALRT]): 创建文件, 写入文件, ..., 添加监控, 删除监控
  Watch,   // a directory registered: 监控
  WatchFailure,     // a directory that could not be watched: 监控失败
  NotifierFailure,  // a notifier that failed (通知失败) or could not be started (Error:...)
  Error,            // a watcher error (error :), any other [EROR] line, standard error's lines
  Summary,          // the daemon's other lines about its settings and state
  Notification,     // a notification's message and invocation lines
  LateChange,  // a change found by a catch-up, made while nothing watched: 创建文件(补报), ...
};
std::string_view messageId(EntryKind kind);

// The value of KWOL_LATE, the field of a late change's entry: when the catch-up's listing was
// written ("2027-01-04 16:55:02"), so that the entry says since when the change may date. Set
// by the catch-up for the lines it writes itself: it is the thread's own.
void setLateSince(std::string since);
std::string_view lateSince();

// The trees whose roots KWOL_TREE names: each root, absolute and cleaned, as registration
// begins it. A path belongs to the innermost root that holds it.
void addJournalTree(const std::string& root);
// The root of the tree path lies in, or "" when it lies in none.
std::string_view journalTreeOf(std::string_view path);

// Sends one entry: MESSAGE, PRIORITY (syslog's 0 to 7), SYSLOG_IDENTIFIER and the given
// fields. False when the journal did not take it; the caller then writes the line to the
// descriptor, so that nothing is lost.
bool journalSend(int priority, std::string_view message,
                 std::initializer_list<JournalField> fields = {});

}  // namespace kwol
