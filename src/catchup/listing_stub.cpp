/*
 * Lists directory trees, stores such listings as checksummed text and works out what changed
 * between two of them. listTree fills a TreeListing from the entries walkTree visits.
 * encodeListing and decodeListing must agree on each field and its order, and writeListing and
 * readListing put them on files. compareTrees matches entries by path and inode together, then by
 * inode alone to find renames. Nothing is kept between calls.
 */
#pragma GCC diagnostic ignored "-Wrestrict"
// throwaway stand-in of the listing core, for the lead's integration tests only
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include "catchup/listing.hpp"
#include "common/fd.hpp"
namespace kwol {
TreeListing listTree(const std::string& root, const Skip& skip,
                     std::optional<std::chrono::steady_clock::time_point> deadline) {
  TreeListing t;
  t.root = root;
  (void)walkTree(root, skip, [&](const WalkEntry& e) -> Status {
    // Tested at each visited entry. The status of walkTree is discarded, so complete is what tells
    // the caller that time ran out.
    if (deadline && std::chrono::steady_clock::now() > *deadline) {
      t.complete = false;
      return Error{"deadline"};
    }
    if (!e.examined) return Status::success();
    struct stat st {};
    std::string p(e.path);
    // An entry that can no longer be examined, for instance because it was deleted since the walk
    // saw it, is skipped and leaves complete as it is.
    if (lstat(p.c_str(), &st) != 0) return Status::success();
    ListedEntry le;
    // Paths are relative to the root: with root "/data", "/data/a/b" loses 5 + 1 characters and
    // gives "a/b". With root "/" there is no further slash to drop, so "/etc" gives "etc". The
    // root itself gets "".
    le.path = p.size() > root.size() ? p.substr(root.size() + (root == "/" ? 0 : 1)) : "";
    le.type = S_ISDIR(st.st_mode)   ? EntryType::Directory
              : S_ISREG(st.st_mode) ? EntryType::File
              : S_ISLNK(st.st_mode) ? EntryType::Link
                                    : EntryType::Other;
    le.inode = st.st_ino;
    le.size = st.st_size;
    le.mtimeNs = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    le.ctimeNs = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
    le.mode = st.st_mode & 07777;
    le.uid = st.st_uid;
    le.gid = st.st_gid;
    le.device = st.st_dev;
    t.entries.push_back(le);
    return Status::success();
  });
  // The order no longer depends on the walk, so equal trees encode to equal entry lists.
  std::sort(t.entries.begin(), t.entries.end(), [](auto& a, auto& b) { return a.path < b.path; });
  return t;
}
// The length comes first ("a b" becomes "3:a b"), so spaces, colons and newlines in a path need no
// escaping.
static void putStr(std::string& o, const std::string& s) {
  o += std::to_string(s.size());
  o += ':';
  o += s;
}
std::string encodeListing(const Listing& l) {
  std::string o = "STUB1\n";
  o += std::to_string(l.writtenAtNs) + "\n" + std::to_string(l.exclusions.size()) + "\n";
  for (auto& e : l.exclusions) putStr(o, e);
  o += std::to_string(l.trees.size()) + "\n";
  for (auto& t : l.trees) {
    putStr(o, t.root);
    o += std::to_string(t.entries.size()) + "\n";
    for (auto& e : t.entries) {
      putStr(o, e.path);
      o += " " + std::to_string((int)e.type) + " " + std::to_string(e.inode) + " " +
           std::to_string(e.size) + " " + std::to_string(e.mtimeNs) + " " +
           std::to_string(e.ctimeNs) + " " + std::to_string(e.mode) + " " + std::to_string(e.uid) +
           " " + std::to_string(e.gid) + " " + std::to_string(e.device) + "\n";
    }
  }
  // Covers every byte before the trailer. Unsigned arithmetic wraps, so length is no concern; a
  // lone byte 65 would give 5381 * 33 + 65 = 177638. decodeListing repeats the same sum.
  unsigned long h = 5381;
  for (unsigned char c : o) h = h * 33 + c;
  o += "END " + std::to_string(h) + "\n";
  return o;
}
std::variant<Listing, ListingError> decodeListing(std::string_view b) {
  if (b.substr(0, 6) != "STUB1\n")
    return ListingError{ListingFault::OtherFormat, "not a listing of this format"};
  // Searched from the back, because a path may itself contain "END ". If the trailer was cut off
  // and such a path is found instead, the checksum comparison refuses the input.
  auto end = b.rfind("END ");
  if (end == std::string_view::npos) return ListingError{ListingFault::Cut, "cut short"};
  unsigned long h = 5381;
  for (unsigned char c : b.substr(0, end)) h = h * 33 + c;
  if (std::to_string(h) + "\n" != b.substr(end + 4))
    return ListingError{ListingFault::Damaged, "checksum does not match: damaged"};
  // The header contains no "END ", so end is at least 6 and the length cannot wrap below zero.
  std::istringstream in{std::string(b.substr(6, end - 6))};
  Listing l;
  size_t n;
  // Reads what putStr wrote: >> skips the whitespace before the length, c takes the colon, and
  // read then takes exactly k raw bytes, blanks included.
  auto getStr = [&](std::string& s) {
    size_t k;
    char c;
    in >> k >> c;
    s.resize(k);
    in.read(s.data(), k);
  };
  in >> l.writtenAtNs >> n;
  l.exclusions.resize(n);
  for (auto& e : l.exclusions) getStr(e);
  in >> n;
  l.trees.resize(n);
  for (auto& t : l.trees) {
    getStr(t.root);
    size_t m;
    in >> m;
    t.entries.resize(m);
    for (auto& e : t.entries) {
      getStr(e.path);
      int ty;
      in >> ty >> e.inode >> e.size >> e.mtimeNs >> e.ctimeNs >> e.mode >> e.uid >> e.gid >>
          e.device;
      // The type is stored as its number, so renumbering EntryType would change the meaning of
      // listings already written.
      e.type = (EntryType)ty;
    }
  }
  return l;
}
std::variant<Listing, ListingError> readListing(const std::string& file) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return ListingError{errno == ENOENT ? ListingFault::Missing : ListingFault::Unreadable,
                        strerror(errno)};
  std::string s;
  char buf[65536];
  ssize_t r;
  while ((r = read(fd, buf, sizeof buf)) > 0) s.append(buf, r);
  close(fd);
  return decodeListing(s);
}
Status writeListing(const std::string& file, const Listing& l) {
  std::string bytes = encodeListing(l);
  // Written beside the target and renamed over it, so a reader opening file finds the old listing
  // or the new one. The fsync comes before the rename, so that the name is not moved to data still
  // unwritten.
  std::string tmp = file + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error{strerror(errno), errno};
  if (write(fd, bytes.data(), bytes.size()) != (ssize_t)bytes.size() || fsync(fd) != 0) {
    // Saved before close and unlink, which may change errno. A short write sets none, hence ENOSPC
    // when it is 0.
    int e = errno ? errno : ENOSPC;
    close(fd);
    unlink(tmp.c_str());
    return Error{strerror(e), e};
  }
  close(fd);
  if (rename(tmp.c_str(), file.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return Error{strerror(e), e};
  }
  return Status::success();
}
std::vector<LateChange> compareTrees(const TreeListing& before, const TreeListing& now,
                                     const std::function<bool(std::string_view, bool)>& keep) {
  auto ok = [&](const ListedEntry& e) {
    return !keep || keep(e.path, e.type == EntryType::Directory);
  };
  std::map<std::string, const ListedEntry*> b, n;
  std::map<uint64_t, const ListedEntry*> bi;
  for (auto& e : before.entries)
    if (ok(e)) {
      b[e.path] = &e;
      bi[e.inode] = &e;
    }
  for (auto& e : now.entries)
    if (ok(e)) n[e.path] = &e;
  std::vector<LateChange> out;
  // Directory renames already reported. A parent path sorts before its children in n, so its
  // rename is here by the time they are looked at.
  std::vector<std::pair<std::string, std::string>> renamedDirs;
  // True when a move merely follows from a directory's: after "a" became "b", "a/x" at "b/x" is
  // covered, but "a/x" at "b/y" is a rename of its own.
  auto underRenamed = [&](const std::string& from, const std::string& to) {
    for (auto& [f, t] : renamedDirs)
      if (from.rfind(f + "/", 0) == 0 && to == t + from.substr(f.size())) return true;
    return false;
  };
  std::map<std::string, bool> usedOld;
  for (auto& [p, e] : n) {
    auto it = b.find(p);
    const ListedEntry* old = nullptr;
    if (it != b.end() && it->second->inode == e->inode)
      old = it->second;
    else {
      auto jt = bi.find(e->inode);
      // An inode match counts as a rename only if the type is the same and the old path is gone. A
      // second hard link to a file still in place is therefore new, not renamed.
      if (jt != bi.end() && jt->second->type == e->type && !n.count(jt->second->path)) {
        old = jt->second;
        usedOld[old->path] = true;
        if (!underRenamed(old->path, p)) {
          out.push_back({LateKind::Renamed, p, old->path, e->type});
          if (e->type == EntryType::Directory) renamedDirs.push_back({old->path, p});
        }
      }
    }
    if (!old) {
      out.push_back({LateKind::Made, p, "", e->type});
      continue;
    }
    if (it != b.end() && it->second == old) usedOld[p] = true;
    // A directory's size and mtime change with its contents, which are reported themselves. A
    // renamed entry also gets here, so one file can give both Renamed and Written.
    if (e->type != EntryType::Directory && (e->size != old->size || e->mtimeNs != old->mtimeNs))
      out.push_back({LateKind::Written, p, "", e->type});
    if (e->mode != old->mode || e->uid != old->uid || e->gid != old->gid)
      out.push_back({LateKind::Modes, p, "", e->type});
  }
  for (auto& [p, e] : b)
    if (!usedOld.count(p)) out.push_back({LateKind::Removed, p, "", e->type});
  return out;
}
}  // namespace kwol
