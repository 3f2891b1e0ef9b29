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
  // console never reports a failure.
  void write(std::string_view record, Severity s, const LineDetail& detail = {});

 private:
  const int threshold_;
  const int fd_;
  const bool journal_;
};

}  // namespace kwol
