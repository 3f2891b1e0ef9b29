/*
 * Keeps path bytes in an arena that is appended to, and two tables whose entries refer to them by
 * offset. Adding stores the bytes first and then the entry; erasing or remapping changes the entry
 * first and then reports the old offset as released. That report can start a compaction, which
 * moves the bytes and rewrites the offsets in both tables: views die there, while entry positions
 * stay as they were.
 */
#include "watch/table_store.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace kwol {

namespace {

// Released bytes are reclaimed once they pass this and half the arena.
constexpr std::size_t kCompactFloor = 1 << 20;

// One byte for each 7 bits of length, at least one: 127 takes 1 byte, 128 takes 2. It must agree
// with the loop in store, because footprint uses it to size what compact copies.
std::size_t prefixBytes(std::size_t len) {
  std::size_t n = 1;
  while (len >= 0x80) {
    len >>= 7;
    ++n;
  }
  return n;
}

}  // namespace

// ---- the arena ----

PathArena::Ref PathArena::store(std::string_view s) {
  // s may itself lie in the arena (a view handed out earlier): growing would move it.
  if (used_ > 0 && s.data() >= bytes() && s.data() < bytes() + used_) {
    std::string copy(s);
    return store(copy);
  }
  const std::size_t need = prefixBytes(s.size()) + s.size();
  // Tested before anything is written, so a refusal leaves the arena as it was. The bound also
  // keeps offsets within the 31 bits of WatchEntry::path.
  if (used_ + need > kMaxBytes) throw std::bad_alloc();
  // Pages not yet written cost no memory: doubling only spares system calls.
  if (used_ + need > pages_.bytes()) pages_.reserve(std::max(pages_.bytes() * 2, used_ + need));
  const Ref ref = static_cast<Ref>(used_);
  auto* at = reinterpret_cast<unsigned char*>(bytes() + used_);
  std::size_t len = s.size();
  // Low 7 bits go first, and a set top bit says that more follow: 300 is stored as 0xAC 0x02.
  while (len >= 0x80) {
    *at++ = static_cast<unsigned char>(len | 0x80);
    len >>= 7;
  }
  *at++ = static_cast<unsigned char>(len);
  if (!s.empty()) std::memcpy(at, s.data(), s.size());
  used_ += need;
  return ref;
}

std::string_view PathArena::view(Ref r) const {
  const auto* at = reinterpret_cast<const unsigned char*>(bytes() + r);
  std::size_t len = 0;
  for (unsigned shift = 0;; shift += 7) {
    const unsigned char b = *at++;
    len |= static_cast<std::size_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) break;
  }
  return {reinterpret_cast<const char*>(at), len};
}

std::size_t PathArena::footprint(Ref r) const {
  const std::size_t len = view(r).size();
  return prefixBytes(len) + len;
}

bool PathArena::released(Ref r) {
  releasedBytes_ += footprint(r);
  // With 3 MiB used, compaction is due at 1.5 MiB released; with 1.5 MiB used, the floor holds it
  // back until 1 MiB.
  return releasedBytes_ >= kCompactFloor && releasedBytes_ * 2 >= used_;
}

void PathArena::compact(const std::vector<Ref>& refs, std::vector<Ref>& moved) {
  std::size_t total = 0;
  for (Ref r : refs) total += footprint(r);
  Pages fresh;
  // If this throws, the old pages are still in place. The extra half is room for new paths, and
  // the 1 keeps the size above zero when refs is empty.
  fresh.reserve(total + total / 2 + 1);
  moved.resize(refs.size());
  std::size_t at = 0;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const std::size_t n = footprint(refs[i]);
    std::memcpy(static_cast<char*>(fresh.data()) + at, bytes() + refs[i], n);
    moved[i] = static_cast<Ref>(at);
    at += n;
  }
  pages_ = std::move(fresh);
  used_ = at;
  releasedBytes_ = 0;
}

// ---- the tables ----

WatchRecord TableStore::watchRecord(std::size_t pos) const {
  const WatchEntry& e = watches_[pos];
  return WatchRecord{e.wd, e.mask, e.alias != 0};
}

void TableStore::setWatchRecord(std::size_t pos, WatchRecord record) {
  WatchEntry& e = watches_[pos];
  e.wd = record.wd;
  e.mask = record.mask;
  e.alias = record.alias ? 1 : 0;
}

std::size_t TableStore::insertWatch(std::string_view path, WatchRecord record, std::uint64_t hash) {
  const PathArena::Ref ref = arena_.store(path);
  WatchEntry e{};
  e.path = ref;
  e.alias = record.alias ? 1 : 0;
  e.wd = record.wd;
  e.mask = record.mask;
  return watches_.insert(e, hash);
}

void TableStore::eraseWatchAt(std::size_t pos) {
  const PathArena::Ref gone = watches_[pos].path;
  // The entry goes before its ref is released: compaction gathers refs from the tables and would
  // otherwise keep these bytes.
  watches_.eraseAt(pos);
  released(gone);
}

std::size_t TableStore::setPath(int wd, std::string_view path) {
  // The usual caller has just entered the same path in the watch table: share its bytes.
  const std::size_t w = watches_.find(path);
  return mapPath(wd, w != npos ? PathArena::Ref{watches_[w].path} : arena_.store(path));
}

std::size_t TableStore::setPathOfWatch(int wd, std::size_t watchPos) {
  return mapPath(wd, watches_[watchPos].path);
}

std::size_t TableStore::mapPath(int wd, PathArena::Ref ref) {
  const std::size_t p = paths_.find(wd);
  if (p == npos) return paths_.insert(PathEntry{ref, wd, 0});
  const PathArena::Ref old = paths_[p].path;
  paths_[p].path = ref;
  // The entry already holds the new ref, so a compaction started here keeps and remaps it. An
  // equal ref is still in use and must not count as released.
  if (old != ref) released(old);
  return p;
}

void TableStore::erasePathAt(std::size_t pos) {
  const PathArena::Ref gone = paths_[pos].path;
  paths_.eraseAt(pos);
  released(gone);
}

void TableStore::released(PathArena::Ref ref) {
  if (arena_.released(ref)) compact();
}

// Copies the bytes that entries still use into a fresh arena, keeping shared paths shared.
void TableStore::compact() {
  std::vector<PathArena::Ref> refs;
  refs.reserve(watches_.size() + paths_.size());
  for (const WatchEntry& w : watches_) refs.push_back(w.path);
  for (const PathEntry& p : paths_) refs.push_back(p.path);
  // A ref held by both tables is left once, so its bytes are copied once; remap's binary search
  // needs the sorted order too.
  std::sort(refs.begin(), refs.end());
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  std::vector<PathArena::Ref> moved;
  arena_.compact(refs, moved);
  auto remap = [&](PathArena::Ref r) {
    return moved[static_cast<std::size_t>(std::lower_bound(refs.begin(), refs.end(), r) -
                                          refs.begin())];
  };
  // The paths' bytes, and so their hashes, are unchanged, which is why the indexes need no
  // rebuild. No path may be looked up until this loop ends: the arena is new while the offsets are
  // still old.
  for (WatchEntry& w : watches_) w.path = remap(w.path);
  for (PathEntry& p : paths_) p.path = remap(p.path);
}

std::string TableStore::auditIndexes() const {
  if (!watches_.consistent()) return "the watch index is inconsistent";
  if (!paths_.consistent()) return "the path index is inconsistent";
  for (std::size_t i = 0; i < watches_.size(); ++i) {
    if (watches_.find(watchPath(i)) != i) return "watch index misses " + std::string(watchPath(i));
  }
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    if (paths_.find(paths_[i].wd) != i) return "path index misses a descriptor";
  }
  return "";
}

}  // namespace kwol
