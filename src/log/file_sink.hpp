// The file sink: change lines appended to the log file, which is rotated by size or line
// count to dated, numbered names beside it.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/fd.hpp"
#include "common/result.hpp"
#include "log/log.hpp"

namespace kwol {

struct FileSinkOptions {
  std::string path;                    // the log file
  int threshold = 1;                   // lines of a larger Severity number are not written
  std::int64_t maxLines = 1000000;     // rotate once the file holds this many lines; 0: never
  std::int64_t maxSize = 1048576;      // rotate before the file would reach this size; 0: never
  std::string permit = "0664";         // octal permission bits of the log file and rotated files
  std::function<std::time_t()> clock;  // the opening time; empty: the system clock
  LineOutput report;                   // rotation and rename failure lines; empty: standard error
};

// The base path and extension of a log path: the extension is the last element's part from
// its last "." on; a last element without "." gives the whole path and ".log".
struct LogPathParts {
  std::string base;
  std::string extension;
};
LogPathParts splitLogPath(std::string_view path);

// "0664" gives 0664; anything but 1 to 4 octal digits is a failure.
Result<unsigned> parsePermission(std::string_view text);

// The standard error lines of a rotation, each with its line feed.
std::string rotationFailureLine(std::string_view path, std::string_view failure);
std::string reopenFailureLine(std::string_view path, std::string_view failure);
std::string renameFailureLine(std::string_view from, std::string_view to, std::string_view failure);

class FileSink {
 public:
  // Opens the log file (creating it when missing) and counts its bytes and lines.
  // A failure means there is no sink.
  static Result<std::unique_ptr<FileSink>> setUp(FileSinkOptions options);

  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // Appends record (a line with its line feed) when s passes the threshold, rotating the
  // file first when the record would take it to a limit; t is the line's time. Rotation
  // failures go to the report output and the record is written anyway; the result is the
  // failure of the write itself. A record that cannot be written whole leaves nothing in
  // the file, and the counts stay as they were.
  Status write(std::string_view record, Severity s, std::time_t t);

  // Closes the log file and opens the file at the path afresh, creating it when missing,
  // and counts it as found: what another tool's rotation asks for once it has moved the
  // file away. A failure leaves the old file open and in use, and the next line tries
  // again.
  Status reopen();

  int threshold() const { return threshold_; }
  const std::string& path() const { return path_; }
  const std::string& basePath() const { return base_; }
  const std::string& extension() const { return extension_; }
  std::int64_t currentLines() const;
  std::int64_t currentSize() const;

 private:
  explicit FileSink(FileSinkOptions&& options);

  // Due by the limits, or because the last rotation or reopening did not end with a
  // fresh file in place: each following line then tries again, whatever its length.
  bool rotationDue(std::int64_t recordLength) const;
  Status openLog();              // the opening step; the exclusive side is held
  Status rotate(std::time_t t);  // the exclusive side is held
  Status countLines(std::int64_t& lines) const;
  void cutBack(std::size_t written);  // drops the last written bytes; the exclusive side is held

  const std::string path_;
  const std::string base_;
  const std::string extension_;
  const int threshold_;
  const std::int64_t maxLines_;
  const std::int64_t maxSize_;
  const std::string permit_;
  const std::function<std::time_t()> clock_;
  const LineOutput report_;

  mutable std::shared_mutex lock_;
  UniqueFd file_;
  std::int64_t size_ = 0;
  std::int64_t lines_ = 0;
  bool rotateAgain_ = false;  // a rotation step failed: the next line rotates
  bool reopenAgain_ = false;  // a reopening failed: the next line opens the path again
  LocalTime openedAt_;        // its day is the opening day
};

}  // namespace kwol
