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

// Sends one entry: MESSAGE, PRIORITY (syslog's 0 to 7), SYSLOG_IDENTIFIER and the given
// fields. False when the journal did not take it; the caller then writes the line to the
// descriptor, so that nothing is lost.
bool journalSend(int priority, std::string_view message,
                 std::initializer_list<JournalField> fields = {});

}  // namespace kwol
