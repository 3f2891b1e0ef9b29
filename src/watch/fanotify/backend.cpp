#include "watch/fanotify/backend.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace kwol {

namespace {

// Reports by the parent's handle and the entry's name, with the entry's own handle too (a
// new directory's handle is learnt from its creation, a moved one found by its own); a
// queue without a bound (the reader's own queue behind it bounds the memory). Reads do not
// wait: the reader reads when the descriptor is readable, and an empty group then means
// nothing more to take.
constexpr unsigned kInitFlags = FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME_TARGET |
                                FAN_UNLIMITED_QUEUE | FAN_CLOEXEC | FAN_NONBLOCK;
constexpr unsigned kEventFlags = O_RDONLY | O_LARGEFILE;
// The changes a directory's watch reports; moves come as renames, each with both places. A
// directory's own end comes with its removal, or (replaced by a rename) on its own.
constexpr std::uint64_t kMarkMask =
    FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_MODIFY | FAN_ATTRIB | FAN_DELETE_SELF | FAN_ONDIR;
// After a read of nothing but other writers' changes (elsewhere on a marked file system), the
// next read waits this long first. Their changes gather meanwhile, merged and queued without
// a reader to wake, the wake-up being most of what the mark adds to each of their writes; a
// change in the trees made in that moment comes at most this much later.
constexpr std::chrono::microseconds kForeignPause{100};
// So many reads of other writers' changes alone in a row, and the read gives the reader back
// its turn with nothing: its stop, the mount table, the other backend's records and the
// watchdog's view of its steps wait for no writer that keeps the group busy.
constexpr int kForeignRounds = 32;
// name_to_handle_at's flag for the handles fanotify reports (Linux 6.5), where they differ
// from those it gives by default; older kernels refuse it, and give the same ones without.
constexpr int kHandleFid = 0x200;

// The table key of the directory at path (links followed, as a watch follows them).
Result<std::string> handleKey(const std::string& path) {
  alignas(file_handle) unsigned char storage[sizeof(file_handle) + MAX_HANDLE_SZ];
  auto* h = reinterpret_cast<file_handle*>(storage);
  int mountId;
  h->handle_bytes = MAX_HANDLE_SZ;
  int rc = name_to_handle_at(AT_FDCWD, path.c_str(), h, &mountId, AT_SYMLINK_FOLLOW | kHandleFid);
  if (rc != 0 && errno == EINVAL) {
    h->handle_bytes = MAX_HANDLE_SZ;
    rc = name_to_handle_at(AT_FDCWD, path.c_str(), h, &mountId, AT_SYMLINK_FOLLOW);
  }
  if (rc != 0) return Error{"name_to_handle_at: " + systemMessage(errno), errno};
  struct statfs fs;
  if (::statfs(path.c_str(), &fs) != 0) return Error{"statfs: " + systemMessage(errno), errno};
  return HandleTable::key(&fs.f_fsid, h->handle_type, h->f_handle, h->handle_bytes);
}

std::string_view baseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string dirName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool gone(int code) {
  return code == ENOENT || code == ENOTDIR;
}

}  // namespace

Result<std::unique_ptr<FanotifyBackend>> FanotifyBackend::open() {
  UniqueFd fd(fanotify_init(kInitFlags, kEventFlags));
  if (!fd.valid()) return Error{"fanotify_init: " + systemMessage(errno), errno};
  UniqueFd waiting(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!waiting.valid()) return Error{"eventfd: " + systemMessage(errno), errno};
  UniqueFd ready(epoll_create1(EPOLL_CLOEXEC));
  if (!ready.valid()) return Error{"epoll_create1: " + systemMessage(errno), errno};
  for (int member : {fd.get(), waiting.get()}) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = member;
    if (epoll_ctl(ready.get(), EPOLL_CTL_ADD, member, &e) != 0)
      return Error{"epoll_ctl: " + systemMessage(errno), errno};
  }
  return std::unique_ptr<FanotifyBackend>(
      new FanotifyBackend(std::move(fd), std::move(ready), std::move(waiting)));
}

void FanotifyBackend::noteWaiting() {
  // Only a change is said: the eventfd's count stays 0 or 1, and most reads leave nothing.
  if (pending_.empty() == !waitingSaid_) return;
  std::uint64_t count = 1;
  if (pending_.empty())
    (void)!::read(waiting_.get(), &count, sizeof count);
  else
    (void)!::write(waiting_.get(), &count, sizeof count);
  waitingSaid_ = !pending_.empty();
}

Result<WatchBackend::Placed> FanotifyBackend::watch(const std::string& path,
                                                    std::optional<std::uint32_t> held) {
  (void)held;  // every directory's changes come alike: there is nothing to widen
  std::lock_guard lock(mutex_);
  return placeLocked(path);
}

Result<WatchBackend::Placed> FanotifyBackend::placeLocked(const std::string& path) {
  // The mark first: nothing done in the directory after its handle is taken goes unseen.
  if (fanotify_mark(fd_.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kMarkMask, AT_FDCWD,
                    path.c_str()) != 0) {
    const int why = errno;
    if (!gone(why)) return Error{systemMessage(why), why};
    Result<int> found = resolveGone(path);
    if (!found) return Error{systemMessage(why), why};
    state_.table.placedBy(found.value());
    return Placed{found.value(), static_cast<std::uint32_t>(kMarkMask)};
  }
  Result<std::string> key = handleKey(path);
  if (!key) {
    if (!gone(key.error().code)) return Error{systemMessage(key.error().code), key.error().code};
    Result<int> found = resolveGone(path);
    if (!found) return key.error();
    state_.table.placedBy(found.value());
    return Placed{found.value(), static_cast<std::uint32_t>(kMarkMask)};
  }
  int id = state_.table.find(key.value());
  if (id < 0) {
    // Its place, for the report of its own changes by its parent too.
    int parent = -1;
    if (path != "/") {
      Result<std::string> up = handleKey(dirName(path));
      if (up) parent = state_.table.find(up.value());
    }
    id = state_.table.add(key.value(), parent, parent >= 0 ? baseName(path) : "", true);
  } else {
    state_.table.placedBy(id);
  }
  markedBy_[key.value().substr(0, 8)] = path;
  return Placed{id, static_cast<std::uint32_t>(kMarkMask)};
}

Result<int> FanotifyBackend::resolveGone(const std::string& path) const {
  // The nearest directory on the way that is there, then the names down from it.
  std::vector<std::string> names;
  std::string at = path;
  int id = -1;
  while (at != "/" && at != ".") {
    names.emplace_back(baseName(at));
    at = dirName(at);
    Result<std::string> key = handleKey(at);
    if (key) {
      id = state_.table.find(key.value());
      break;
    }
    if (!gone(key.error().code)) break;
  }
  for (auto name = names.rbegin(); id >= 0 && name != names.rend(); ++name)
    id = state_.table.child(id, *name);
  if (id < 0) return Error{systemMessage(ENOENT), ENOENT};
  return id;
}

Result<int> FanotifyBackend::watchArrivals(const std::string& path) {
  Result<Placed> placed = watch(path, std::nullopt);
  if (!placed) return placed.error();
  return placed.value().wd;
}

Status FanotifyBackend::unwatch(int wd) {
  std::lock_guard lock(mutex_);
  // A directory known from its creation or arrival (a record's child) may be watched by
  // that id alone, never by watch().
  if (!state_.table.place(wd)) return Error{systemMessage(EINVAL), EINVAL};
  state_.table.unplace(wd);
  const std::string fsid(state_.table.fsidOf(wd));
  if (state_.table.watchedOn(fsid) != 0) return Status::success();
  // No directory of that file system is watched any more: its entries go, and its other
  // writers stop paying for the mark. It is removed by a path known to be on it still;
  // else it stays, and what it reports finds no entry.
  state_.table.eraseFileSystem(fsid);
  auto by = markedBy_.find(fsid);
  if (by == markedBy_.end()) return Status::success();
  struct statfs fs;
  if (::statfs(by->second.c_str(), &fs) == 0 && std::memcmp(&fs.f_fsid, fsid.data(), 8) == 0)
    (void)fanotify_mark(fd_.get(), FAN_MARK_REMOVE | FAN_MARK_FILESYSTEM, kMarkMask, AT_FDCWD,
                        by->second.c_str());
  markedBy_.erase(by);
  return Status::success();
}

Result<std::size_t> FanotifyBackend::read(char* buffer, std::size_t size) {
  // Whole events only: the kernel refuses a read with no room for the next one. Most
  // events' records take less than their bytes, some up to some 6 times: what does not fit
  // waits in pending_, and the descriptor stays readable for it.
  constexpr std::size_t kLeast = 4096;
  const std::size_t chunk = std::max(size / 2, kLeast);
  std::unique_lock lock(mutex_);
  for (int round = 0;; ++round) {
    std::string_view events(pending_.data(), pending_.size());
    if (events.empty()) {
      if (round == kForeignRounds) return std::size_t{0};
      lock.unlock();  // the read is the kernel's alone, into the reader's own buffer
      if (round > 0) std::this_thread::sleep_for(kForeignPause);
      if (readBuffer_.size() < chunk) readBuffer_.resize(chunk);
      const ssize_t n = ::read(fd_.get(), readBuffer_.data(), chunk);
      if (n <= 0) {
        // Nothing more (of the table's, when a round came back empty), or a signal.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return std::size_t{0};
        if (n == 0) return Error{"EOF"};
        return Error{systemMessage(errno), errno};
      }
      events = std::string_view(readBuffer_.data(), static_cast<std::size_t>(n));
      lock.lock();
    }
    const bool fromPending = !pending_.empty();
    std::size_t taken = 0;
    const std::size_t out = translateEvents(events, state_, buffer, size, &taken);
    if (taken == 0 && out == 0) {
      // Not even one event's records fit in what the reader gave.
      pending_.clear();
      noteWaiting();
      return Error{"a read of " + std::to_string(size) + " bytes is too small for an event"};
    }
    if (fromPending)
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
    else
      pending_.assign(events.begin() + static_cast<std::ptrdiff_t>(taken), events.end());
    noteWaiting();
    if (out > 0) return out;
  }
}

std::size_t FanotifyBackend::queuedBytes() const {
  std::lock_guard lock(mutex_);
  int bytes = 0;
  const std::size_t kernel =
      ::ioctl(fd_.get(), FIONREAD, &bytes) == 0 ? static_cast<std::size_t>(bytes) : 0;
  return kernel + pending_.size();
}

std::optional<std::string> fanotifyRefusal(const std::string& root) {
  UniqueFd group(fanotify_init(kInitFlags, kEventFlags));
  if (!group.valid()) {
    const int why = errno;
    switch (why) {
      case EPERM:
        return "a file system mark needs the CAP_SYS_ADMIN capability, which this process "
               "lacks (fanotify_init: " +
               systemMessage(why) + ")";
      case EINVAL:
        return "the kernel cannot report changes by directory handle and name (Linux 5.17 or "
               "later is needed; fanotify_init: " +
               systemMessage(why) + ")";
      case ENOSYS:
        return "the kernel has no fanotify (fanotify_init: " + systemMessage(why) + ")";
      default:
        return "fanotify_init: " + systemMessage(why);
    }
  }
  if (fanotify_mark(group.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kMarkMask, AT_FDCWD,
                    root.c_str()) != 0) {
    const int why = errno;
    const std::string said = " (fanotify_mark: " + systemMessage(why) + ")";
    switch (why) {
      case EOPNOTSUPP:
      case ENODEV:
        return "its file system cannot report changes by file handle (as overlayfs and FUSE)" +
               said;
      case EXDEV:
        return "it lies in a part of its file system that a mark cannot cover whole (a btrfs "
               "subvolume)" +
               said;
      case EPERM:
        return "a mark on its file system is not permitted to this process" + said;
      case EINVAL:
        return "the kernel cannot mark its file system for these changes" + said;
      default:
        return "fanotify_mark: " + systemMessage(why);
    }
  }
  // The table needs the directories' handles as the events give them.
  Result<std::string> key = handleKey(root);
  if (!key) return "its file system gives no handle of the directory (" + key.error().text + ")";
  return std::nullopt;
}

}  // namespace kwol
