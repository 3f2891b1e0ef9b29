#include "common/output.hpp"

#include "common/journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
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

namespace {

// The output lock, and the lines held under it (holdLocked): never destroyed, since tasks
// write up to _exit.
struct Output {
  std::mutex lock;
  int heldFd = -1;
  std::size_t heldBytes = 0;
  char held[PIPE_BUF];
};

Output& output() {
  static Output* o = new Output;
  return *o;
}

// With the lock held.
void flushHeld(Output& o) {
  if (o.heldBytes == 0) return;
  writeAll(o.heldFd, std::string_view(o.held, o.heldBytes));
  o.heldBytes = 0;
}

}  // namespace

void writeLocked(int fd, std::string_view text) {
  Output& o = output();
  std::lock_guard hold(o.lock);
  if (o.heldBytes > 0 && o.heldFd == fd && o.heldBytes + text.size() <= sizeof o.held) {
    std::memcpy(o.held + o.heldBytes, text.data(), text.size());
    o.heldBytes += text.size();
    flushHeld(o);
    return;
  }
  flushHeld(o);
  writeAll(fd, text);
}

void holdLocked(int fd, std::string_view text) {
  Output& o = output();
  std::lock_guard hold(o.lock);
  if (o.heldBytes > 0 && (o.heldFd != fd || o.heldBytes + text.size() > sizeof o.held))
    flushHeld(o);
  if (text.size() > sizeof o.held) {
    writeAll(fd, text);
    return;
  }
  std::memcpy(o.held + o.heldBytes, text.data(), text.size());
  o.heldBytes += text.size();
  o.heldFd = fd;
}

void releaseHeld() {
  Output& o = output();
  std::lock_guard hold(o.lock);
  flushHeld(o);
}

namespace {

// releaseHeld, unless another task holds the lock: that one is writing to standard output
// (and writes the held lines before its own text), or is stuck there on a stalled reader.
void releaseHeldUnlessBusy() {
  Output& o = output();
  std::unique_lock hold(o.lock, std::try_to_lock);
  if (hold.owns_lock()) flushHeld(o);
}

}  // namespace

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
  const bool failure = text.starts_with("Error:");
  const int priority = failure ? 3 : 6;  // err, info
  const EntryKind kind = failure ? EntryKind::NotifierFailure
                         : text.find(" log setup:") != std::string_view::npos
                             ? EntryKind::Summary
                             : EntryKind::Notification;
  if (stdoutIsJournal() &&
      journalSend(priority, entryText(text), {{"MESSAGE_ID", messageId(kind)}}))
    return;
  writeLocked(1, text);
}

void writeStderr(std::string_view text) {
  // Often the last line before the process ends: what standard output holds goes first,
  // but never by waiting for a task stuck on a stalled standard output, which would keep
  // the fatal line, and the end, from happening at all.
  releaseHeldUnlessBusy();
  if (stderrIsJournal() &&
      journalSend(3, entryText(text), {{"MESSAGE_ID", messageId(EntryKind::Error)}}))  // 3: err
    return;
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
