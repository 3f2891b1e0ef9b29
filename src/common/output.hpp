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
// within a line whatever their length. The lock is held for this write alone. Lines held
// by holdLocked are written first, in the same write when both fit in PIPE_BUF bytes.
void writeLocked(int fd, std::string_view text);

// Whole lines (text ends with a line feed) for fd, held under the output lock and written
// later in one write with the lines held with them: at most PIPE_BUF bytes at a time, so
// no reader of a pipe or of the journal's stream ever gets a line in pieces or another
// task's line inside one. Held lines are written, in the order they were held, by the next
// writeLocked or writeStderr of any task (before its own text, so the order of all lines
// is the order in which they were handed over), by releaseHeld, and by holdLocked itself
// when text would not fit beside them; text longer than PIPE_BUF is written at once. For a
// task that writes many lines in a row with nothing in between that waits (registration):
// one write for a page of lines instead of one per line.
void holdLocked(int fd, std::string_view text);
// Writes the held lines, if any. The holder calls it when its run of lines ends, before
// anything that can wait or end the process.
void releaseHeld();

// One line (or several, in one piece) to standard output or standard error. When that is
// the journal's stream (see common/journal.hpp), the text goes to the journal as one entry
// without its last line feed, at priority info for standard output (err for a line that
// begins with "Error:", the notifier's start failures) and err for standard error; should the
// journal refuse it, to the descriptor after all. writeStderr writes the held lines of
// standard output first, so that the lines before a fatal end are not lost with the
// process, unless another task is writing to standard output then: writeStderr never waits
// for standard output.
void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

// Opens the null device on each of 0, 1 and 2 that is closed. The first thing the daemon
// does: a closed standard descriptor would otherwise be taken by the next file opened
// (the log file, say), and lines meant for standard output or error would land in it.
void openStandardDescriptors();

}  // namespace kwol
