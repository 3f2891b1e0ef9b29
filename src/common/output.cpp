#include "common/output.hpp"

#include "common/journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace kwol {

void writeAll(int fd, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // ignored: see the header
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void writeLocked(int fd, std::string_view text) {
  static std::mutex* lock = new std::mutex;  // never destroyed: tasks write up to _exit
  std::lock_guard hold(*lock);
  writeAll(fd, text);
}

namespace {

// A line for the journal: without its last line feed.
std::string_view entryText(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

}  // namespace

void writeStdout(std::string_view text) {
  // The notifier's start failures ("Error:The command is err, ...") are errors; the other
  // lines (settings, messages, invocations) are information.
  const int priority = text.starts_with("Error:") ? 3 : 6;  // err, info
  if (stdoutIsJournal() && journalSend(priority, entryText(text))) return;
  writeLocked(1, text);
}

void writeStderr(std::string_view text) {
  if (stderrIsJournal() && journalSend(3, entryText(text))) return;  // 3: err
  writeAll(2, text);
}

void openStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is fd itself, since the smaller ones are open by now. Not
    // close-on-exec: these are the process's standard descriptors.
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace kwol
