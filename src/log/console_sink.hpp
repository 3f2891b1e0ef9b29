// The console sink: whole log lines on standard output, one write each.
#pragma once

#include <string_view>

#include "log/log.hpp"

namespace kwol {

class ConsoleSink {
 public:
  // fd is standard output in the daemon; tests hand in a pipe.
  // journal: the lines go to the journal, each with its priority, its location and, for a
  // change line, its label and path as fields (KWOL_LABEL, KWOL_PATH).
  explicit ConsoleSink(int threshold, int fd = 1, bool journal = false)
      : threshold_(threshold), fd_(fd), journal_(journal) {}

  int threshold() const { return threshold_; }

  // Writes record (a line with its line feed) when s passes the threshold, under the one
  // output lock that all lines to standard output share. A failed write is ignored: the
  // console never reports a failure. While the task has a HeldConsoleLines, a line for the
  // descriptor is held instead and goes out with the lines around it (holdLocked).
  void write(std::string_view record, Severity s, const LineDetail& detail = {});

 private:
  const int threshold_;
  const int fd_;
  const bool journal_;
};

// While one lives on a task, the console lines that task writes to a descriptor are held
// and written a page at a time (common/output.hpp: holdLocked); when the last one of the
// task ends, what is held is written. For a run of lines that nothing waits between (the
// registration of a tree): one write per page of lines instead of one per line. A line of
// another task, or any line to standard error, writes the held ones first.
class HeldConsoleLines {
 public:
  HeldConsoleLines();
  ~HeldConsoleLines();
  HeldConsoleLines(const HeldConsoleLines&) = delete;
  HeldConsoleLines& operator=(const HeldConsoleLines&) = delete;
};

}  // namespace kwol
