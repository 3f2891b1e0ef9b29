// The test kit shared by the unit and end-to-end tests: a temporary directory that removes
// itself, file helpers, one deadline wait, and a capture of standard output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kwol::testkit {

// A unique directory under $TMPDIR (or /tmp), removed with everything in it at the end of
// the object's life, also when the test fails.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes the whole file (created or truncated); a failure fails the calling test.
void writeFile(const std::string& path, const std::string& content, int mode = 0644);
// The file's whole content; "" when it cannot be opened (see exists).
std::string readFile(const std::string& path);
bool exists(const std::string& path);
// mkdir -p.
void makeDirs(const std::string& path);
// rm -rf, also through directories without permissions.
void removeTree(const std::string& path);

// Polls cond until it holds or the deadline passes; gives whether it held.
bool eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds deadline = std::chrono::seconds(30));

// Polls cond, every 50 ms, for as long as it takes while progress() keeps changing: for a
// long run of work whose pace depends on the machine's load. Gives false once progress()
// has stayed the same for stall, or cond has not held within the hard limit.
bool whileProgressing(const std::function<bool()>& cond,
                      const std::function<std::size_t()>& progress,
                      std::chrono::milliseconds stall = std::chrono::seconds(30),
                      std::chrono::milliseconds limit = std::chrono::minutes(10));

// Sends this process's standard output to a file from construction until restore() or the
// end of the object's life; text() gives what arrived.
class StdoutCapture {
 public:
  explicit StdoutCapture(const std::string& dir);
  ~StdoutCapture() { restore(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  void restore();
  std::string text() const { return readFile(path_); }

 private:
  std::string path_;
  int saved_ = -1;
};

// What the stand-in notifier recorded about one of its runs. The record is a sequence of
// fields, each "<key> <length>\n<value>\n": "arg" for each argument in order, "fd<N>" (what
// descriptor N refers to) and "mode<N>" ("r", "w" or "rw"), "cwd", "pgrp", "env" for each
// variable in order, and "sigblk" and "sigign" (hex masks from /proc/self/status).
struct NotifierRecord {
  std::vector<std::string> argv;
  std::map<int, std::string> fds;    // descriptor -> what it refers to
  std::map<int, std::string> modes;  // descriptor -> "r", "w" or "rw"
  std::string cwd;
  std::string sigBlocked, sigIgnored;
  pid_t pgrp = -1;
  std::vector<std::string> env;  // "NAME=value", in the order the notifier got them
  // The value of the variable name, or "<unset>".
  std::string envValue(const std::string& name) const;
};
NotifierRecord parseNotifierRecord(const std::string& text);
// The records of the files "rec.*" in dir, in no particular order.
std::vector<NotifierRecord> readNotifierRecords(const std::string& dir);

// The process's open descriptors, not counting the one that lists them.
std::size_t openFdCount();

// The time_t of a local date and time (the zone's daylight saving rule decides).
std::time_t localTime(int year, int month, int day, int hour = 12, int minute = 0, int second = 0);

}  // namespace kwol::testkit
