#include "watch/watcher.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "watch/path.hpp"

namespace kwol {

static_assert((IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE |
               IN_DELETE_SELF | IN_MOVE_SELF) == kWatchMask);
static_assert(IN_MASK_ADD == kMaskAdd && IN_Q_OVERFLOW == kQueueOverflow &&
              IN_IGNORED == kIgnored && IN_DELETE_SELF == kDeleteSelf);

namespace {
constexpr std::size_t kReadBuffer = 65536;
}

Result<std::shared_ptr<ChangeWatcher>> ChangeWatcher::create() {
  int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0) return Error{"inotify_init1: " + systemMessage(errno)};
  // Never destroyed: the reader thread and every event loop use it until the process ends.
  std::shared_ptr<ChangeWatcher> watcher(new ChangeWatcher(UniqueFd(fd)), [](ChangeWatcher*) {});
  try {
    std::thread([w = watcher.get()] { w->readerLoop(); }).detach();
  } catch (const std::system_error& e) {
    // Refused by the system (the limit on processes, or on address space for its stack).
    return Error{"cannot start the reader thread: " + systemMessage(e.code().value()),
                 e.code().value()};
  }
  return watcher;
}

Status ChangeWatcher::addWatch(std::string_view path) {
  const std::string clean = cleanPath(path);
  std::lock_guard lock(mutex_);
  auto entry = tables_.findWatch(clean);
  const std::uint32_t mask = entry ? entry->mask | kWatchMask | kMaskAdd : kWatchMask;
  int wd = inotify_add_watch(fd_.get(), clean.c_str(), mask);
  if (wd < 0) return Error{systemMessage(errno), errno};
  tables_.setWatch(clean, WatchRecord{static_cast<std::uint32_t>(wd), mask});
  if (!entry) tables_.setPath(wd, clean);
  return Status::success();
}

Status ChangeWatcher::removeWatch(std::string_view path) {
  const std::string clean = cleanPath(path);
  std::lock_guard lock(mutex_);
  auto entry = tables_.eraseWatch(clean);
  if (!entry) return Error{"no watch for path " + clean};
  const int wd = static_cast<int>(entry->wd);
  tables_.erasePath(wd);
  if (inotify_rm_watch(fd_.get(), wd) < 0) return Error{systemMessage(errno), errno};
  return Status::success();
}

std::optional<WatchRecord> ChangeWatcher::watchEntry(std::string_view path) const {
  std::lock_guard lock(mutex_);
  return tables_.findWatch(path);
}

std::optional<std::string> ChangeWatcher::pathEntry(int wd) const {
  std::lock_guard lock(mutex_);
  auto p = tables_.findPath(wd);
  if (!p) return std::nullopt;
  return std::string(*p);
}

void ChangeWatcher::readerLoop() {
  std::vector<char> buffer(kReadBuffer);
  std::vector<RawRecord> records;
  records.reserve(kReadBuffer / kRecordHeader);
  for (;;) readOnce(buffer, records);
}

void ChangeWatcher::readOnce(std::vector<char>& buffer, std::vector<RawRecord>& records) {
  pollfd pfd{fd_.get(), POLLIN, 0};
  int ready = ::poll(&pfd, 1, -1);
  if (ready < 0) {
    if (errno != EINTR) deliverError(systemMessage(errno));
    return;
  }
  ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
  if (n < 0) {
    if (errno == EINTR) return;
    // The descriptor is blocking: poll said readable, so only a real failure lands here.
    deliverError(systemMessage(errno));
    return;
  }
  if (n == 0) {
    deliverError("EOF");
    return;
  }
  if (static_cast<std::size_t>(n) < kRecordHeader) {
    deliverError("short read of inotify events: " + std::to_string(n) + " bytes");
    return;
  }
  decodeRecords(std::string_view(buffer.data(), static_cast<std::size_t>(n)), records);
  for (const RawRecord& r : records) handleRecord(r);
}

void ChangeWatcher::handleRecord(const RawRecord& r) {
  if (r.mask & kQueueOverflow) {
    deliverError("inotify event queue overflowed: changes were lost");
  }
  std::string path;
  {
    std::lock_guard lock(mutex_);
    auto base = tables_.findPath(r.wd);
    path = eventPath(base ? *base : std::string_view(), r.name);
    if (base && (r.mask & kDeleteSelf)) {
      // The kernel has dropped this watch already; forget it under the same lock.
      std::string basePath(*base);
      tables_.erasePath(r.wd);
      tables_.eraseWatch(basePath);
    }
  }
  if (r.mask & kIgnored) return;
  const std::uint32_t kinds = kindsFromMask(r.mask);
  if (!(kinds & (kRemove | kRename))) {
    struct stat st;
    if (::lstat(path.c_str(), &st) < 0 && errno == ENOENT) return;
  }
  handover_.send(ChangeEvent{std::move(path), kinds});
}

}  // namespace kwol
