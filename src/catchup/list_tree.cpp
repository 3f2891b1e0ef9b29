// The listing's walk. It needs every entry's full examination (inode, times, owner, birth
// time), which the registration walk does not hand over, so it has a walk of its own:
// getdents64 for the names, statx relative to the open directory for each entry.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include "catchup/listing.hpp"
#include "common/fd.hpp"

namespace kwol {

bool pathBefore(std::string_view a, std::string_view b) {
  const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (ib == b.end()) return false;  // b is a prefix of a, or equal
  if (ia == a.end()) return true;
  const auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c); };
  return rank(*ia) < rank(*ib);
}

namespace {

// Past this many bytes below the root a directory is not descended into (it is partial):
// the listing's reader accepts no longer path, and no real tree comes near it.
constexpr std::size_t kMaxPath = 1 << 16;

// Directories below the root kept open at once. Deeper ones are closed once their entries
// are examined, and a directory below them is opened by its path from the deepest open one,
// its identity checked against its examination.
constexpr std::size_t kOpenLevels = 16;

std::int64_t nanoseconds(const struct statx_timestamp& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

EntryType typeOf(std::uint32_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return EntryType::File;
    case S_IFDIR:
      return EntryType::Directory;
    case S_IFLNK:
      return EntryType::Link;
    default:
      return EntryType::Other;
  }
}

void fill(ListedEntry& e, const struct statx& st) {
  e.type = typeOf(st.stx_mode);
  e.inode = st.stx_ino;
  e.size = st.stx_size;
  e.mtimeNs = nanoseconds(st.stx_mtime);
  e.ctimeNs = nanoseconds(st.stx_ctime);
  e.birthNs = (st.stx_mask & STATX_BTIME) ? nanoseconds(st.stx_btime) : 0;
  e.mode = st.stx_mode & 07777;
  e.uid = st.stx_uid;
  e.gid = st.stx_gid;
  e.device = makedev(st.stx_dev_major, st.stx_dev_minor);
}

constexpr unsigned kMask = STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_MTIME |
                           STATX_CTIME | STATX_INO | STATX_SIZE | STATX_BTIME;
constexpr int kStatFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;

// The names of one directory, NUL-terminated back to back; 0 or an errno.
int readNames(int fd, std::string& bytes, std::vector<std::uint32_t>& offsets) {
  bytes.clear();
  offsets.clear();
  alignas(8) char buf[32768];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    for (long at = 0; at < n;) {
      struct Dirent64 {
        std::uint64_t ino;
        std::int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const auto* d = reinterpret_cast<const Dirent64*>(buf + at);
      at += d->reclen;
      const char* name = d->name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      offsets.push_back(static_cast<std::uint32_t>(bytes.size()));
      bytes.append(name, std::strlen(name) + 1);
    }
  }
}

struct Level {
  UniqueFd fd;
  std::size_t entry = 0;    // the directory's index in the listing
  std::size_t pathEnd = 0;  // the absolute path's length at this directory
  std::string names;
  std::vector<std::uint32_t> order;  // offsets into names, sorted by name
  std::size_t next = 0;              // the next name to take
};

class Walker {
 public:
  Walker(TreeListing& out, const Skip& skip,
         std::optional<std::chrono::steady_clock::time_point> deadline)
      : out_(out), skip_(skip), deadline_(deadline) {}

  void walk() {
    const std::string& root = out_.root;
    struct statx st;
    if (root.find('\0') != std::string::npos) return fail("statx", EINVAL);
    if (::statx(AT_FDCWD, root.c_str(), kStatFlags, kMask, &st) < 0) {
      if (errno == ENOENT) return;
      return fail("statx", errno);
    }
    ListedEntry& e = out_.entries.emplace_back();
    fill(e, st);
    if (e.type != EntryType::Directory) return;
    UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() || !sameIdentity(fd.get(), e)) {
      e.partial = true;
      return;
    }
    path_ = root;
    if (path_.back() != '/') path_.push_back('/');
    relStart_ = path_.size();
    enter(std::move(fd), 0);
    run();
  }

 private:
  void fail(const char* op, int errnum) {
    out_.complete = false;
    out_.error = systemError(op, out_.root, errnum).text;
  }

  static bool sameIdentity(int fd, const ListedEntry& e) {
    struct statx st;
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO, &st) < 0) return false;
    return st.stx_ino == e.inode && makedev(st.stx_dev_major, st.stx_dev_minor) == e.device;
  }

  // Lists the directory open as fd, whose entry is at index, as the next level.
  void enter(UniqueFd fd, std::size_t index) {
    if (depth_ == levels_.size()) levels_.emplace_back();
    Level& l = levels_[depth_++];
    l.fd = std::move(fd);
    l.entry = index;
    l.pathEnd = path_.size();
    l.next = 0;
    if (readNames(l.fd.get(), l.names, l.order) != 0) {
      out_.entries[index].partial = true;
      l.order.clear();
    }
    const char* base = l.names.data();
    std::sort(l.order.begin(), l.order.end(), [base](std::uint32_t a, std::uint32_t b) {
      return std::strcmp(base + a, base + b) < 0;
    });
  }

  void leave() {
    Level& l = levels_[--depth_];
    l.fd.reset();
  }

  int openFd() {
    for (std::size_t d = depth_; d-- > 0;)
      if (levels_[d].fd.valid()) return static_cast<int>(d);
    return -1;
  }

  void run() {
    while (depth_ > 0) {
      Level& l = levels_[depth_ - 1];
      if (l.next == l.order.size()) {
        leave();
        if (depth_ > 0) path_.resize(levels_[depth_ - 1].pathEnd);
        continue;
      }
      if (deadline_ && (++ticks_ & 255) == 0 && std::chrono::steady_clock::now() >= *deadline_) {
        for (std::size_t d = 0; d < depth_; ++d) out_.entries[levels_[d].entry].partial = true;
        out_.complete = false;
        while (depth_ > 0) leave();
        return;
      }
      const char* name = l.names.data() + l.order[l.next++];
      path_.resize(l.pathEnd);
      path_.append(name);
      step(l, name);
    }
  }

  // Examines one name of level l (whose directory is open unless it is deep) and descends
  // into it when it is a directory.
  void step(Level& l, const char* name) {
    const std::size_t parent = l.entry;
    struct statx st;
    int rc;
    const int at = l.fd.valid() ? l.fd.get() : -1;
    if (at >= 0) {
      rc = ::statx(at, name, kStatFlags, kMask, &st);
    } else {
      const int d = openFd();
      rc = ::statx(levels_[d].fd.get(), path_.c_str() + levels_[d].pathEnd, kStatFlags, kMask, &st);
    }
    if (rc < 0) {
      // Gone since the listing: simply absent. Anything else leaves it unknown.
      if (errno != ENOENT) out_.entries[parent].partial = true;
      return;
    }
    const bool dir = S_ISDIR(st.stx_mode);
    if (skip_ && skip_(path_, dir)) return;
    const std::size_t index = out_.entries.size();
    ListedEntry& e = out_.entries.emplace_back();
    e.path.assign(path_, relStart_, std::string::npos);
    fill(e, st);
    if (!dir) return;
    if (path_.size() - relStart_ + 256 > kMaxPath) {
      e.partial = true;
      return;
    }
    int fd;
    if (at >= 0) {
      fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } else {
      const int d = openFd();
      fd = ::openat(levels_[d].fd.get(), path_.c_str() + levels_[d].pathEnd,
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    UniqueFd owned(fd);
    // Replaced between its examination and its opening: what it holds is not this entry's.
    if (!owned.valid() || !sameIdentity(owned.get(), out_.entries[index])) {
      out_.entries[index].partial = true;
      return;
    }
    // Deep below the root the parent is closed once a child is open, so the descriptors stay
    // bounded whatever the depth; its remaining names are then examined and opened by their
    // path from the deepest directory still open.
    if (depth_ > kOpenLevels) levels_[depth_ - 1].fd.reset();
    path_.push_back('/');
    enter(std::move(owned), index);
  }

  TreeListing& out_;
  const Skip& skip_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::deque<Level> levels_;  // a deque: a level stays where it is while deeper ones come
  std::size_t depth_ = 0;
  std::string path_;  // the absolute path of the entry being examined
  std::size_t relStart_ = 0;
  unsigned ticks_ = 0;
};

}  // namespace

TreeListing listTree(const std::string& root, const Skip& skip,
                     std::optional<std::chrono::steady_clock::time_point> deadline) {
  TreeListing out;
  out.root = root;
  Walker(out, skip, deadline).walk();
  return out;
}

}  // namespace kwol
