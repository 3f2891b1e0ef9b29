#include "watch/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/fd.hpp"
#include "watch/path.hpp"

namespace kwol {

namespace {

// One directory's sorted listing. Names are stored back to back, NUL-terminated, in one
// buffer that is reused from directory to directory at the same depth.
struct Listing {
  struct Name {
    std::uint32_t off;
    std::uint16_t len;
    unsigned char type;  // d_type from the listing; DT_UNKNOWN when the file system can't say
  };
  std::string bytes;
  std::vector<Name> names;
  const char* at(const Name& n) const { return bytes.data() + n.off; }
};

// The walk keeps the directory of each level open while it takes that level's names, but
// never more than this many below the root: past it, the shallowest one is closed, and
// opened again by name from an open ancestor when its next name is due. So the walk's
// descriptors stay bounded whatever the depth (a chain of thousands of levels would
// otherwise use up the descriptor limit), while a tree of ordinary depth never closes
// and re-opens anything.
constexpr std::size_t kOpenLevels = 16;

// One level of the current path: its directory, its listing and where its path ends.
struct Level {
  Listing listing;
  UniqueFd fd;
  std::size_t pathEnd = 0;  // path_.size() while this level's names are taken
  // Set when fd was closed to keep the bound: identifies the directory to open again.
  bool closedEarly = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

class Walker {
 public:
  Walker(const Visit& visit, const Error* cwdError, WalkOrder order, const Skip& skip,
         WalkFiles files)
      : visit_(visit),
        skip_(skip),
        cwdError_(cwdError),
        visitFirst_(order == WalkOrder::VisitFirst),
        filesVisited_(files == WalkFiles::Visited) {}

  Status walk(std::string_view root, std::string start) {
    path_ = std::move(start);
    WalkEntry e = entry(0);
    std::string rootZ(root);
    struct stat st;
    if (::lstat(rootZ.c_str(), &st) < 0) {
      const int errnum = errno;
      Error err = systemError("lstat", root, errnum);
      e.error = &err;
      return visit_(e);
    }
    e.examined = true;
    if (!S_ISDIR(st.st_mode)) return visit_(e);
    e.isDirectory = true;
    // The root, opened as it is given, stays open for the whole walk: every directory
    // closed early is opened again from it or from a deeper open level.
    level(0).fd.reset(::open(rootZ.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int openError = errno;
    return directory(e, 0, openError);
  }

 private:
  WalkEntry entry(std::size_t depth) const {
    WalkEntry e;
    e.path = path_;
    e.depth = depth;
    e.cwdError = cwdError_;
    return e;
  }

  Level& level(std::size_t depth) {
    if (levels_.size() <= depth) levels_.resize(depth + 1);
    return levels_[depth];
  }

  // Lists the directory just opened for level depth (openError says why when it wasn't),
  // visits it, then its children; closes it when done.
  Status directory(WalkEntry& e, std::size_t depth, int openError) {
    Level& l = levels_[depth];  // a deque: stays valid while deeper levels are added
    l.pathEnd = path_.size();
    l.closedEarly = false;
    if (depth > 0 && l.fd.valid() && ++openBelowRoot_ > kOpenLevels) closeShallowest(depth);
    if (visitFirst_) {
      if (Status st = visit_(e); !st.ok()) {
        release(depth);
        return st;
      }
    }
    Error listError;
    bool listed = false;
    if (!l.fd.valid()) {
      listError = systemError("open", path_, openError);
    } else if (int err = list(l.fd.get(), l.listing); err != 0) {
      listError = systemError("readdir", path_, err);
    } else {
      listed = true;
    }
    if (!listed) e.error = &listError;
    // Visited first: only a listing that failed is handed over again.
    Status st = visitFirst_ && listed ? Status::success() : visit_(e);
    if (st.ok() && listed) st = children(depth);
    release(depth);
    return st;
  }

  void release(std::size_t depth) {
    Level& l = levels_[depth];
    if (depth > 0 && l.fd.valid()) --openBelowRoot_;
    l.fd.reset();
  }

  // Keeps the bound: closes the shallowest open level below the root other than keep,
  // remembering which directory it was.
  void closeShallowest(std::size_t keep) {
    for (std::size_t d = 1; d < levels_.size(); ++d) {
      Level& l = levels_[d];
      if (d == keep || !l.fd.valid()) continue;
      struct stat st;
      if (::fstat(l.fd.get(), &st) != 0) continue;  // cannot be recognised again: keep it
      l.dev = st.st_dev;
      l.ino = st.st_ino;
      l.closedEarly = true;
      release(d);
      return;
    }
  }

  // The open directory of level depth (whose path is path_ now), opened again by name
  // from the nearest open ancestor when it was closed early. Gives -1 when it is gone or
  // has been replaced since it was listed (error left empty), or cannot be opened (error
  // set).
  int levelFd(std::size_t depth, Error& error) {
    Level& l = levels_[depth];
    if (l.fd.valid() || !l.closedEarly) return l.fd.get();
    // The root stays open while names are taken below it, so an ancestor is always found.
    std::size_t anchor = depth;
    do {
      --anchor;
    } while (anchor > 0 && !levels_[anchor].fd.valid());
    const Level& a = levels_[anchor];
    std::size_t from = a.pathEnd;
    if (from < path_.size() && path_[from] == '/') ++from;
    const std::string relative = path_.substr(from);
    int fd =
        ::openat(a.fd.get(), relative.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (!vanished(err) && err != ENOTDIR && err != ELOOP) error = systemError("open", path_, err);
      return -1;
    }
    UniqueFd opened(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      error = systemError("stat", path_, errno);
      return -1;
    }
    if (st.st_dev != l.dev || st.st_ino != l.ino) return -1;  // another directory by now
    l.fd = std::move(opened);
    l.closedEarly = false;
    if (++openBelowRoot_ > kOpenLevels) closeShallowest(depth);
    return l.fd.get();
  }

  int list(int fd, Listing& l) {
    l.bytes.clear();
    l.names.clear();
    for (;;) {
      ssize_t n = ::getdents64(fd, dents_, sizeof dents_);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) break;
      for (ssize_t off = 0; off < n;) {
        auto* d = reinterpret_cast<const dirent64*>(dents_ + off);
        off += d->d_reclen;
        const char* name = d->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        // Known from the listing to be no directory, and not to be visited: of no use.
        if (!filesVisited_ && d->d_type != DT_DIR && d->d_type != DT_UNKNOWN) continue;
        std::size_t len = std::strlen(name);
        l.names.push_back({static_cast<std::uint32_t>(l.bytes.size()),
                           static_cast<std::uint16_t>(len), d->d_type});
        l.bytes.append(name, len + 1);
      }
    }
    const char* base = l.bytes.data();
    std::sort(l.names.begin(), l.names.end(),
              [base](const Listing::Name& a, const Listing::Name& b) {
                // strcmp compares as unsigned char: byte order.
                return std::strcmp(base + a.off, base + b.off) < 0;
              });
    return 0;
  }

  Status children(std::size_t depth) {
    const std::size_t count = levels_[depth].listing.names.size();
    for (std::size_t i = 0; i < count; ++i) {
      Error reopenError;
      const int dirfd = levelFd(depth, reopenError);
      if (dirfd < 0) {
        // Gone or replaced since it was listed: its remaining names are of no use.
        if (reopenError.text.empty()) return Status::success();
        // Still there but not to be opened again (out of descriptors, say): the rest of
        // it cannot be walked, which is worth a line.
        WalkEntry e = entry(depth);
        e.error = &reopenError;
        return visit_(e);
      }
      const Listing& l = levels_[depth].listing;
      const Listing::Name& n = l.names[i];
      const char* name = l.at(n);
      const std::size_t keep = path_.size();
      if (path_ != "/") path_.push_back('/');
      path_.append(name, n.len);
      Status st = child(dirfd, name, n.type, depth);
      path_.resize(keep);
      if (!st.ok()) return st;
    }
    return Status::success();
  }

  Status child(int dirfd, const char* name, unsigned char type, std::size_t depth) {
    WalkEntry e = entry(depth + 1);
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) < 0) return notExamined(e, errno);
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    e.examined = true;
    if (type != DT_DIR && !filesVisited_) return Status::success();
    if (skip_ && skip_(path_, type == DT_DIR)) return Status::success();  // left out, whole
    if (type != DT_DIR) return visit_(e);
    UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const int openError = errno;
    if (!fd.valid()) {
      if (vanished(openError)) return notExamined(e, ENOENT);  // gone since the listing
      if (openError == ENOTDIR || openError == ELOOP)          // now a non-directory
        return filesVisited_ ? visit_(e) : Status::success();
    }
    e.isDirectory = true;
    level(depth + 1).fd = std::move(fd);
    return directory(e, depth + 1, openError);
  }

  Status notExamined(WalkEntry& e, int err) {
    Error error = systemError("lstat", path_, err);
    e.examined = false;
    e.error = &error;
    return visit_(e);
  }

  const Visit& visit_;
  const Skip& skip_;
  const Error* cwdError_;
  const bool visitFirst_;
  const bool filesVisited_;
  std::string path_;
  std::deque<Level> levels_;
  std::size_t openBelowRoot_ = 0;  // open levels other than the root
  alignas(8) char dents_[32768];
};

}  // namespace

Status walkTree(std::string_view root, const Skip& skip, const Visit& visit, WalkOrder order,
                WalkFiles files) {
  if (root.find('\0') != std::string_view::npos) {
    // Every system call would see the path cut at its first NUL byte and examine another
    // directory than the one named: a path that cannot be examined. The error shows each
    // NUL as "\0", since the byte itself would vanish in a line of text.
    std::string shown;
    for (char c : root) shown += c == '\0' ? std::string_view("\\0") : std::string_view(&c, 1);
    Error error{"lstat " + shown + ": the path holds a NUL byte", EINVAL};
    WalkEntry e;
    e.path = shown;
    e.error = &error;
    return visit(e);
  }
  std::string start;
  Error cwdError;
  bool cwdFailed = false;
  if (!root.empty() && root[0] == '/') {
    start = cleanPath(root);
  } else {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf)) {
      std::string joined(buf);
      joined.push_back('/');
      joined.append(root);
      start = cleanPath(joined);
    } else {
      cwdError = Error{"getcwd: " + systemMessage(errno)};
      cwdFailed = true;
      start = cleanPath(root);
    }
  }
  auto walker =
      std::make_unique<Walker>(visit, cwdFailed ? &cwdError : nullptr, order, skip, files);
  return walker->walk(root, std::move(start));
}

}  // namespace kwol
