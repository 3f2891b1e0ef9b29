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

class Walker {
 public:
  Walker(const Visit& visit, const Error* cwdError) : visit_(visit), cwdError_(cwdError) {}

  Status walk(std::string_view root, std::string start) {
    path_ = std::move(start);
    WalkEntry e = entry();
    e.isRoot = true;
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
    UniqueFd fd(::open(rootZ.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return directory(e, fd, 0);
  }

 private:
  WalkEntry entry() const {
    WalkEntry e;
    e.path = path_;
    e.cwdError = cwdError_;
    return e;
  }

  // Lists the directory open on fd (or reports why it isn't), visits it, then its children.
  Status directory(WalkEntry& e, const UniqueFd& fd, std::size_t depth) {
    Error listError;
    bool listed = false;
    if (!fd.valid()) {
      listError = systemError("open", path_, errno);
    } else if (int err = list(fd.get(), depth); err != 0) {
      listError = systemError("readdir", path_, err);
    } else {
      listed = true;
    }
    if (!listed) e.error = &listError;
    Status st = visit_(e);
    if (!st.ok() || !listed) return st;
    return children(fd.get(), depth);
  }

  int list(int fd, std::size_t depth) {
    if (levels_.size() <= depth) levels_.resize(depth + 1);
    Listing& l = levels_[depth];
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

  Status children(int dirfd, std::size_t depth) {
    const std::size_t count = levels_[depth].names.size();
    for (std::size_t i = 0; i < count; ++i) {
      // levels_ is a deque: the reference stays valid while deeper levels are added.
      const Listing& l = levels_[depth];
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
    WalkEntry e = entry();
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) < 0) return notExamined(e, errno);
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    e.examined = true;
    if (type != DT_DIR) return visit_(e);
    UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      if (errno == ENOENT) return notExamined(e, ENOENT);        // gone since the listing
      if (errno == ENOTDIR || errno == ELOOP) return visit_(e);  // replaced by a non-directory
    }
    e.isDirectory = true;
    return directory(e, fd, depth + 1);
  }

  Status notExamined(WalkEntry& e, int err) {
    Error error = systemError("lstat", path_, err);
    e.examined = false;
    e.error = &error;
    return visit_(e);
  }

  const Visit& visit_;
  const Error* cwdError_;
  std::string path_;
  std::deque<Listing> levels_;
  alignas(8) char dents_[32768];
};

}  // namespace

Status walkTree(std::string_view root, const Visit& visit) {
  if (root.find('\0') != std::string_view::npos) {
    // Every system call would see the path cut at its first NUL byte and examine another
    // directory than the one named: a path that cannot be examined. The error shows each
    // NUL as "\0", since the byte itself would vanish in a line of text.
    std::string shown;
    for (char c : root) shown += c == '\0' ? std::string_view("\\0") : std::string_view(&c, 1);
    Error error{"lstat " + shown + ": the path holds a NUL byte", EINVAL};
    WalkEntry e;
    e.path = shown;
    e.isRoot = true;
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
  auto walker = std::make_unique<Walker>(visit, cwdFailed ? &cwdError : nullptr);
  return walker->walk(root, std::move(start));
}

}  // namespace kwol
