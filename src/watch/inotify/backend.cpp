/*
 * Wraps one inotify descriptor: watches are added and removed on it, and the bytes it yields are
 * read raw, then split into records in a separate step. The names in those records are views into
 * the caller's bytes, so the buffer must outlive them. Failed system calls come back as Error
 * values, except when asking for the queue's size.
 */
#include "watch/inotify/backend.hpp"

#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "watch/inotify/decode.hpp"

namespace kwol {

Result<std::unique_ptr<InotifyBackend>> InotifyBackend::open() {
  UniqueFd fd(inotify_init1(IN_CLOEXEC));
  if (!fd.valid()) return Error{"inotify_init1: " + systemMessage(errno)};
  return std::unique_ptr<InotifyBackend>(new InotifyBackend(std::move(fd)));
}

Result<WatchBackend::Placed> InotifyBackend::watch(const std::string& path,
                                                   std::optional<std::uint32_t> held) {
  // With held, the old bits stay: 0xFC6 gives 0x20000FC6, and that mask, flag included, goes back
  // in Placed. Without it, the kernel replaces the mask of a watch it already has on the same
  // inode.
  const std::uint32_t mask = held ? *held | kWatchMask | kMaskAdd : kWatchMask;
  const int wd = inotify_add_watch(fd_.get(), path.c_str(), mask);
  if (wd < 0) return Error{systemMessage(errno), errno};
  return Placed{wd, mask};
}

Result<int> InotifyBackend::watchArrivals(const std::string& path) {
  // Only creations and arrivals of directories, and the end of the directory itself:
  // nothing else of it ever reaches the reader.
  constexpr std::uint32_t kAwaitMask =
      IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;
  const int wd = inotify_add_watch(fd_.get(), path.c_str(), kAwaitMask);
  if (wd < 0) return Error{systemMessage(errno), errno};
  return wd;
}

Status InotifyBackend::unwatch(int wd) {
  if (inotify_rm_watch(fd_.get(), wd) < 0) return Error{systemMessage(errno), errno};
  return Status::success();
}

Result<std::size_t> InotifyBackend::read(char* buffer, std::size_t size) {
  const ssize_t n = ::read(fd_.get(), buffer, size);
  if (n < 0) {
    // 0 means that a signal came before any data, not the end, which is an Error below.
    if (errno == EINTR) return std::size_t{0};
    // The descriptor is blocking: poll said readable, so only a real failure lands here.
    return Error{systemMessage(errno), errno};
  }
  if (n == 0) return Error{"EOF"};
  if (static_cast<std::size_t>(n) < kRecordHeader)
    return Error{"short read of inotify events: " + std::to_string(n) + " bytes"};
  return static_cast<std::size_t>(n);
}

void InotifyBackend::decode(std::string_view bytes, std::vector<RawRecord>& out) const {
  decodeRecords(bytes, out);
}

std::size_t InotifyBackend::queuedBytes() const {
  int bytes = 0;
  // A failed ioctl gives 0, the same as an empty queue.
  return ::ioctl(fd_.get(), FIONREAD, &bytes) == 0 ? static_cast<std::size_t>(bytes) : 0;
}

}  // namespace kwol
