/*
 * Routes each watch to one of two backends by the path's tree, and merges their records into one
 * stream. An epoll descriptor covers both; read picks a ready backend and puts an 8-byte mark
 * before its bytes, and decode uses that mark to find the same backend again. Handles of the
 * second backend gain kSecondBit on the way out and lose it in unwatch. Trees must be added before
 * their paths are watched, since the routing looks only at the roots known at that moment.
 */
#include "watch/per_tree_backend.hpp"

#include <sys/epoll.h>

#include <cerrno>
#include <cstring>

#include "watch/path.hpp"

namespace kwol {

namespace {

// Room at the head of a read for the mark of the backend whose records follow; records
// stay aligned as each backend lays them out.
constexpr std::size_t kMark = 8;
constexpr char kFirst = 'F', kSecond = 'S';

bool below(std::string_view path, std::string_view root) {
  // "/" already ends in the separator that the general test looks for after the root. For root
  // "/a" that test takes "/a" and "/a/b" but not "/ab".
  if (root == "/") return !path.empty() && path.front() == '/';
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

}  // namespace

Result<std::unique_ptr<PerTreeBackend>> PerTreeBackend::make(std::unique_ptr<WatchBackend> first,
                                                             std::unique_ptr<WatchBackend> second) {
  UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
  if (!ep.valid()) return Error{"epoll_create1: " + systemMessage(errno), errno};
  // The tag tells read which backend a ready descriptor belongs to; one backend may have several
  // descriptors under the same tag.
  for (const auto& [b, tag] : {std::pair{first.get(), 0u}, std::pair{second.get(), 1u}}) {
    for (int fd : b->descriptors()) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = tag;
      if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, fd, &ev) != 0)
        return Error{"epoll_ctl: " + systemMessage(errno), errno};
    }
  }
  return std::unique_ptr<PerTreeBackend>(
      new PerTreeBackend(std::move(first), std::move(second), std::move(ep)));
}

void PerTreeBackend::addSecondTree(std::string root) {
  secondRoots_.push_back(std::move(root));
}

bool PerTreeBackend::inSecond(std::string_view path) const {
  for (const std::string& r : secondRoots_)
    if (below(path, r)) return true;
  return false;
}

Result<WatchBackend::Placed> PerTreeBackend::watch(const std::string& path,
                                                   std::optional<std::uint32_t> held) {
  if (!inSecond(path)) return first_->watch(path, held);
  Result<Placed> placed = second_->watch(path, held);
  if (!placed) return placed;
  return Placed{placed.value().wd | kSecondBit, placed.value().mask};
}

Result<int> PerTreeBackend::watchArrivals(const std::string& path) {
  return first_->watchArrivals(path);
}

Status PerTreeBackend::unwatch(int wd) {
  // Small negative numbers have bit 30 set too, so the sign is tested first. Handle 5 of the
  // second backend is 1073741829 outside and 5 again here.
  if (wd >= 0 && (wd & kSecondBit)) return second_->unwatch(wd & ~kSecondBit);
  return first_->unwatch(wd);
}

Result<std::size_t> PerTreeBackend::read(char* buffer, std::size_t size) {
  epoll_event ready[4];
  const int n = ::epoll_wait(epoll_.get(), ready, 4, -1);
  if (n < 0) {
    if (errno == EINTR) return std::size_t{0};
    return Error{systemMessage(errno), errno};
  }
  bool first = false, second = false;
  for (int i = 0; i < n; ++i) (ready[i].data.u32 == 1 ? second : first) = true;
  // Taking turns keeps a busy backend from starving the other. The one passed over stays readable,
  // as epoll is level-triggered here, so the next call finds it.
  if (first && second) second = !secondLast_;  // both wait: in turn
  secondLast_ = second;
  WatchBackend& b = second ? *second_ : *first_;
  Result<std::size_t> got = b.read(buffer + kMark, size - kMark);
  // An error or an empty read goes back unmarked, so 0 still means that nothing was read.
  if (!got || got.value() == 0) return got;
  std::memset(buffer, 0, kMark);
  buffer[0] = second ? kSecond : kFirst;
  return got.value() + kMark;
}

void PerTreeBackend::decode(std::string_view bytes, std::vector<RawRecord>& out) const {
  if (bytes.size() < kMark) {
    out.clear();
    return;
  }
  const bool second = bytes[0] == kSecond;
  (second ? second_ : first_)->decode(bytes.substr(kMark), out);
  if (!second) return;
  for (RawRecord& r : out) {
    // Negative values stand as they are, since setting the bit would not make them handles.
    if (r.wd >= 0) r.wd |= kSecondBit;
    if (r.child >= 0) r.child |= kSecondBit;
  }
}

std::size_t PerTreeBackend::queuedBytes() const {
  return first_->queuedBytes() + second_->queuedBytes();
}

}  // namespace kwol
