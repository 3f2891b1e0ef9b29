#include "log/file_sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include "common/output.hpp"

namespace kwol {

namespace {

constexpr size_t kCountBlock = 32768;

}  // namespace

LogPathParts splitLogPath(std::string_view path) {
  auto slash = path.rfind('/');
  size_t lastElement = slash == std::string_view::npos ? 0 : slash + 1;
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos || dot < lastElement) return {std::string(path), ".log"};
  return {std::string(path.substr(0, dot)), std::string(path.substr(dot))};
}

Result<unsigned> parsePermission(std::string_view text) {
  unsigned bits = 0;
  bool valid = !text.empty() && text.size() <= 5;
  for (char c : text) {
    if (c < '0' || c > '7') {
      valid = false;
      break;
    }
    bits = bits * 8 + static_cast<unsigned>(c - '0');
  }
  if (!valid || bits > 07777) {
    std::string message = "invalid permission text \"";
    message.append(text).append("\"");
    return Error{std::move(message)};
  }
  return bits;
}

std::string rotationFailureLine(std::string_view path, std::string_view failure) {
  std::string line = "file log rotation failed for \"";
  line.append(path).append("\": ").append(failure).append("\n");
  return line;
}

std::string reopenFailureLine(std::string_view path, std::string_view failure) {
  std::string line = "file log reopening failed for \"";
  line.append(path).append("\": ").append(failure).append("\n");
  return line;
}

std::string renameFailureLine(std::string_view from, std::string_view to,
                              std::string_view failure) {
  std::string line = "file log rename of \"";
  line.append(from).append("\" to \"").append(to).append("\" failed: ");
  line.append(failure).append("\n");
  return line;
}

FileSink::FileSink(FileSinkOptions&& options)
    : path_(std::move(options.path)),
      base_(splitLogPath(path_).base),
      extension_(splitLogPath(path_).extension),
      threshold_(options.threshold),
      maxLines_(options.maxLines),
      maxSize_(options.maxSize),
      permit_(std::move(options.permit)),
      clock_(options.clock ? std::move(options.clock) : systemClock),
      report_(options.report ? std::move(options.report) : LineOutput(writeStderr)) {}

Result<std::unique_ptr<FileSink>> FileSink::setUp(FileSinkOptions options) {
  std::unique_ptr<FileSink> sink(new FileSink(std::move(options)));
  Status opened;
  {
    std::unique_lock hold(sink->lock_);
    opened = sink->openLog();
  }
  if (!opened) return opened.error();
  return sink;
}

std::int64_t FileSink::currentLines() const {
  std::shared_lock hold(lock_);
  return lines_;
}

std::int64_t FileSink::currentSize() const {
  std::shared_lock hold(lock_);
  return size_;
}

bool FileSink::rotationDue(std::int64_t recordLength) const {
  if (rotateAgain_ || reopenAgain_) return true;
  if (maxLines_ > 0 && lines_ >= maxLines_) return true;
  return maxSize_ > 0 && size_ + recordLength >= maxSize_;
}

Status FileSink::write(std::string_view record, Severity s, std::time_t t) {
  if (static_cast<int>(s) > threshold_) return {};
  const auto length = static_cast<std::int64_t>(record.size());

  // Most lines find no rotation due; they test side by side under the shared side.
  bool due;
  {
    std::shared_lock hold(lock_);
    due = rotationDue(length);
  }
  if (due) {
    std::unique_lock hold(lock_);
    if (reopenAgain_) {
      Status opened = openLog();
      reopenAgain_ = !opened;
      if (!opened) report_(reopenFailureLine(path_, opened.error().text));
    } else if (rotationDue(length)) {  // another task may have rotated in between
      Status rotated = rotate(t);
      if (!rotated) report_(rotationFailureLine(path_, rotated.error().text));
    }
  }

  std::unique_lock hold(lock_);
  // After a rotation whose opening step failed there is no open file until a later
  // rotation opens one again.
  if (!file_.valid()) return systemError("write", path_, EBADF);
  const char* p = record.data();
  size_t left = record.size();
  while (left > 0) {
    ssize_t n = ::write(file_.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error failed = systemError("write", path_, errno);
      if (left < record.size()) cutBack(record.size() - left);
      return failed;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  lines_ += 1;
  size_ += length;
  return {};
}

Status FileSink::reopen() {
  std::unique_lock hold(lock_);
  Status opened = openLog();
  reopenAgain_ = !opened;
  // The file is counted anew: should it be over a limit, the limits themselves say so.
  if (opened) rotateAgain_ = false;
  return opened;
}

// A record cut short (the file system filled up midway) must not stay as a fragment that
// the next record would be glued to: the file is cut back to where the record began. The
// daemon is the log file's only writer and holds the exclusive side, so that is the end of
// the file less what was written of the record. Should the cut fail, there is nothing
// better to do than to report the write failure as it is.
void FileSink::cutBack(std::size_t written) {
  const off_t end = ::lseek(file_.get(), 0, SEEK_END);
  if (end < 0 || static_cast<std::size_t>(end) < written) return;
  if (::ftruncate(file_.get(), end - static_cast<off_t>(written)) != 0) return;  // as said above
}

Status FileSink::openLog() {
  auto permission = parsePermission(permit_);
  if (!permission) return permission.error();
  const auto mode = static_cast<mode_t>(permission.value());

  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return systemError("open", path_, errno);
  // The creation mask may have taken bits away; a failure here leaves the file usable.
  (void)::chmod(path_.c_str(), mode);
  // The old handle goes only now, so a failed open above leaves the sink writing.
  file_.reset(fd);

  struct stat status;
  if (::fstat(fd, &status) != 0) {
    return Error{"get stat err: " + systemError("stat", path_, errno).text};
  }
  size_ = status.st_size;
  openedAt_ = toLocalTime(clock_());
  lines_ = 0;
  if (size_ > 0) {
    std::int64_t counted = 0;
    Status result = countLines(counted);
    if (!result) return result;
    lines_ = counted;
  }
  return {};
}

Status FileSink::countLines(std::int64_t& lines) const {
  UniqueFd reader(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!reader.valid()) return systemError("open", path_, errno);
  std::vector<char> block(kCountBlock);
  std::int64_t count = 0;
  for (;;) {
    ssize_t n = ::read(reader.get(), block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("read", path_, errno);
    }
    if (n == 0) break;
    count += std::count(block.data(), block.data() + n, '\n');
  }
  lines = count;
  return {};
}

Status FileSink::rotate(std::time_t t) {
  // Until a rotation ends with a fresh file in place, every line tries again: a failed
  // step (a read-only or full log directory, no free number) may be gone by the next line,
  // and the record that made the rotation due may have been longer than the next ones.
  rotateAgain_ = true;
  auto permission = parsePermission(permit_);
  if (!permission) return permission.error();

  std::optional<Error> remembered;
  bool renamed = false;  // or nothing left to rename: a fresh file is made below
  struct stat status;
  if (::lstat(path_.c_str(), &status) != 0) {
    // Removed or moved away by someone else: nothing to rename, a new file is made below.
    remembered = systemError("lstat", path_, errno);
    renamed = true;
  } else {
    // The name carries the opening date, unless the line's day of the month is the opening
    // day again (a month or more later), in which case it carries the line's date.
    const LocalTime lineTime = toLocalTime(t);
    const LocalTime& dated = lineTime.day == openedAt_.day ? lineTime : openedAt_;
    std::string candidate;
    candidate.reserve(base_.size() + extension_.size() + 16);
    candidate.append(base_).append(".");
    char date[10];
    candidate.append(date, formatDate(date, dated, '-')).append(".");
    const size_t numberAt = candidate.size();
    bool found = false;
    for (int n = 1; n <= 999 && !found; ++n) {
      candidate.resize(numberAt);
      candidate += static_cast<char>('0' + n / 100);
      candidate += static_cast<char>('0' + n / 10 % 10);
      candidate += static_cast<char>('0' + n % 10);
      candidate += extension_;
      struct stat taken;
      found = ::lstat(candidate.c_str(), &taken) != 0;
    }
    if (!found) return Error{"Cannot find free log number to rename " + path_};

    file_.reset();  // a failed close is of no use to anyone here
    if (::rename(path_.c_str(), candidate.c_str()) != 0) {
      const int errnum = errno;  // before the paths are joined
      Error failed = systemError("rename", path_ + " " + candidate, errnum);
      report_(renameFailureLine(path_, candidate, failed.text));
      remembered = std::move(failed);
    } else {
      renamed = true;
      if (::chmod(candidate.c_str(), static_cast<mode_t>(permission.value())) != 0)
        remembered = systemError("chmod", candidate, errno);
    }
  }

  Status opened = openLog();
  if (!opened) return Error{"Rotate StartLogger: " + opened.error().text};
  rotateAgain_ = !renamed;
  if (remembered) return Error{"Rotate: " + remembered->text};
  return {};
}

}  // namespace kwol
