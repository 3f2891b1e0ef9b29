/*
 * Helpers that the tests build on: directories and files made and removed straight through system
 * calls, waits that poll a condition, a redirect of descriptor 1, and a reader for the notifier's
 * records. TempDir hands its path to removeTree when it is destroyed. readNotifierRecords passes
 * each finished record file through readFile to parseNotifierRecord, whose result envValue can
 * then search. The waits run their callbacks on the calling thread and sleep between tries.
 */
#include "kit.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace kwol::testkit {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the six X's in place, so tmpl must be a
  // writable string and holds the real name afterwards.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kwol-test.XXXXXX";
  if (!::mkdtemp(tmpl.data()))
    throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
  path_ = tmpl;
}

TempDir::~TempDir() {
  removeTree(path_);
}

void writeFile(const std::string& path, const std::string& content, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << "open " << path << ": " << std::strerror(errno);
  // A short write fails the test too, not only an error. The assertion returns from this function
  // alone, so the caller runs on unless it checks for fatal failures itself.
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()))
      << "write " << path;
  ::close(fd);
}

std::string readFile(const std::string& path) {
  std::string s;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return s;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return s;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void makeDirs(const std::string& path) {
  for (size_t at = 1; at != std::string::npos;) {
    // Makes each prefix that ends before a slash, then the whole path when find gives npos:
    // "/tmp/a" makes "/tmp", then "/tmp/a". Results are ignored, so directories that already exist
    // do no harm.
    at = path.find('/', at + 1);
    ::mkdir(path.substr(0, at).c_str(), 0755);
  }
}

void removeTree(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a link to a directory is unlinked below and its target stays
  // untouched.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    ::chmod(path.c_str(), 0700);
    if (DIR* d = ::opendir(path.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        removeTree(path + "/" + n);
      }
      ::closedir(d);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // Tested before the clock, so cond runs at least once even with a deadline of zero.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool whileProgressing(const std::function<bool()>& cond,
                      const std::function<std::size_t()>& progress, std::chrono::milliseconds stall,
                      std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + limit;
  std::size_t last = progress();
  auto moved = Clock::now();
  for (;;) {
    if (cond()) return true;
    const auto now = Clock::now();
    if (now > end) return false;
    // Any difference counts as progress, a smaller value included, and restarts the stall period;
    // limit still ends the wait however steady the progress.
    if (std::size_t p = progress(); p != last) {
      last = p;
      moved = now;
    } else if (now - moved > stall) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

StdoutCapture::StdoutCapture(const std::string& dir) : path_(dir + "/stdout") {
  // Text buffered before the capture must go to the old output, not into the file.
  std::fflush(stdout);
  // The saved copy gets a number of 3 or above and closes on exec, so child programs inherit only
  // the redirected descriptor 1.
  saved_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(fd, 1);
  ::close(fd);
}

void StdoutCapture::restore() {
  if (saved_ < 0) return;
  // Flushed while descriptor 1 is still the file, or buffered text would miss the capture.
  std::fflush(stdout);
  ::dup2(saved_, 1);
  ::close(saved_);
  // Marks the capture as ended, so the destructor's call after an explicit restore() does nothing.
  saved_ = -1;
}

std::string NotifierRecord::envValue(const std::string& name) const {
  for (const std::string& e : env)
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
      return e.substr(name.size() + 1);
  return "<unset>";
}

NotifierRecord parseNotifierRecord(const std::string& s) {
  NotifierRecord r;
  for (size_t at = 0; at < s.size();) {
    size_t sp = s.find(' ', at), nl = s.find('\n', at);
    if (sp == std::string::npos || nl == std::string::npos || sp > nl) break;
    std::string key = s.substr(at, sp - at);
    size_t len = std::stoul(s.substr(sp + 1, nl - sp - 1));
    std::string value = s.substr(nl + 1, len);
    // Values are cut by length, so they may hold spaces and newlines. For "arg 3\na b\n", nl is 5,
    // the value is the 3 bytes from 6, and the next field starts at 10.
    at = nl + 1 + len + 1;
    if (key == "arg") {
      r.argv.push_back(value);
    } else if (key == "cwd") {
      r.cwd = value;
    } else if (key == "sigblk") {
      r.sigBlocked = value;
    } else if (key == "sigign") {
      r.sigIgnored = value;
    } else if (key == "pgrp") {
      r.pgrp = std::stoi(value);
    } else if (key == "env") {
      r.env.push_back(value);
    } else if (key.rfind("mode", 0) == 0) {
      r.modes[std::stoi(key.substr(4))] = value;
    } else if (key.rfind("fd", 0) == 0) {
      r.fds[std::stoi(key.substr(2))] = value;
    }
  }
  return r;
}

std::vector<NotifierRecord> readNotifierRecords(const std::string& dir) {
  std::vector<NotifierRecord> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d))
    // "rec.<pid>.<time>.tmp" is a record still being written, renamed to "rec.<pid>.<time>"
    // when whole.
    if (std::strncmp(e->d_name, "rec.", 4) == 0 && !std::string_view(e->d_name).ends_with(".tmp"))
      out.push_back(parseNotifierRecord(readFile(dir + "/" + e->d_name)));
  ::closedir(d);
  return out;
}

std::size_t openFdCount() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  // Takes off the descriptor that opendir itself held during the count.
  return n - 1;
}

std::time_t localTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

}  // namespace kwol::testkit
