// Whole lines to standard output or standard error: each line is built in memory and
// handed to the kernel with one write() (more only when the kernel takes a part).
#pragma once

#include <string_view>

namespace kwol {

// Writes all of text to fd, retrying after interruptions and partial writes.
// Failures are ignored: a closed or full standard output must not stop the daemon.
void writeAll(int fd, std::string_view text);

// Writes all of text to fd under the process's one output lock. A pipe keeps a write in one
// piece only up to PIPE_BUF (4,096) bytes: without the lock a longer line (a long path, long
// credentials) could have another task's line inserted in its middle. Every line to
// standard output goes through here, the console sink's included, so lines never mix
// within a line whatever their length. The lock is held for this write alone.
void writeLocked(int fd, std::string_view text);

// One line (or several, in one piece) to standard output or standard error. When that is
// the journal's stream (see common/journal.hpp), the text goes to the journal as one entry
// without its last line feed, at priority info for standard output (err for a line that
// begins with "Error:", the notifier's start failures) and err for standard error; should the
// journal refuse it, to the descriptor after all.
void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

// Opens the null device on each of 0, 1 and 2 that is closed. The first thing the daemon
// does: a closed standard descriptor would otherwise be taken by the next file opened
// (the log file, say), and lines meant for standard output or error would land in it.
void openStandardDescriptors();

}  // namespace kwol
