// Whole lines to standard output or standard error: each line is built in memory and
// handed to the kernel with one write(), so lines of different threads never mix.
#pragma once

#include <string_view>

namespace kwol {

// Writes all of text to fd, retrying after interruptions and partial writes.
// Failures are ignored: a closed or full standard output must not stop the daemon.
void writeAll(int fd, std::string_view text);

inline void writeStdout(std::string_view text) {
  writeAll(1, text);
}
inline void writeStderr(std::string_view text) {
  writeAll(2, text);
}

// Opens the null device on each of 0, 1 and 2 that is closed. The first thing the daemon
// does: a closed standard descriptor would otherwise be taken by the next file opened
// (the log file, say), and lines meant for standard output or error would land in it.
void openStandardDescriptors();

}  // namespace kwol
