// The storage under the watch rules: the watch table (cleaned path -> watch record) and the
// path table (watch descriptor -> path), kept compact. Every path's bytes live once in one
// arena, behind a short length prefix, shared by both tables when they name the same path;
// each table is a dense array of 12-byte entries behind an open-addressing index (one
// template, indexed_array.hpp, used twice). A tree of 100,000 directories costs its paths'
// bytes and about 35 bytes more per directory, instead of two heap nodes and two string
// copies per directory.
//
// It keeps what the rules ask it to keep (a count per path entry) and knows no rule itself.
// Positions are valid until the next erase; a string_view handed out stays valid only until
// the next change of the tables.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "watch/indexed_array.hpp"
#include "watch/pages.hpp"

namespace kwol {

struct WatchRecord {
  std::uint32_t wd = 0;
  std::uint32_t mask = 0;
  // The path is a symbolic link to a directory watched by another path too: the link's
  // path, not the directory's own.
  bool alias = false;
};

// Paths, each stored once with its length in front (7 bits a byte), named by the offset of
// that prefix. Released bytes are counted; the owner compacts when much is unused.
class PathArena {
 public:
  using Ref = std::uint32_t;
  // Offsets leave one bit of a 32-bit word free for the entry that holds them.
  static constexpr std::size_t kMaxBytes = std::size_t{1} << 31;

  PathArena() = default;
  PathArena(const PathArena&) = delete;
  PathArena& operator=(const PathArena&) = delete;

  // s may be a view of the arena itself.
  Ref store(std::string_view s);
  std::string_view view(Ref r) const;
  // Prefix and bytes of the path at r.
  std::size_t footprint(Ref r) const;
  // An entry let go of r (a shared path counts once per entry): gives whether compaction is
  // due.
  bool released(Ref r);
  std::size_t used() const { return used_; }

  // Copies the paths still in use, refs sorted and without repeats, into a fresh arena;
  // moved(i) is then the new ref of refs[i].
  void compact(const std::vector<Ref>& refs, std::vector<Ref>& moved);

 private:
  char* bytes() const { return static_cast<char*>(pages_.data()); }

  Pages pages_;
  std::size_t used_ = 0;
  std::size_t releasedBytes_ = 0;  // since the last compaction
};

class TableStore {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  TableStore() = default;
  TableStore(const TableStore&) = delete;
  TableStore& operator=(const TableStore&) = delete;

  // ---- Watch table, by position ----
  std::size_t watchCount() const { return watches_.size(); }
  std::size_t findWatch(std::string_view path) const { return watches_.find(path); }
  // What the watch table's index makes of path: for a lookup that an insert may follow,
  // so the path is hashed once.
  static std::uint64_t watchHash(std::string_view path) { return WatchHooks::hash(path); }
  std::size_t findWatch(std::string_view path, std::uint64_t hash) const {
    return watches_.find(path, hash);
  }
  std::string_view watchPath(std::size_t pos) const { return arena_.view(watches_[pos].path); }
  WatchRecord watchRecord(std::size_t pos) const;
  void setWatchRecord(std::size_t pos, WatchRecord record);
  // Adds an entry for path, which has none; gives its position.
  std::size_t insertWatch(std::string_view path, WatchRecord record) {
    return insertWatch(path, record, watchHash(path));
  }
  // The same, with hash = watchHash(path).
  std::size_t insertWatch(std::string_view path, WatchRecord record, std::uint64_t hash);
  void eraseWatchAt(std::size_t pos);

  // ---- Path table, by position ----
  std::size_t pathCount() const { return paths_.size(); }
  std::size_t findPath(int wd) const { return paths_.find(wd); }
  std::string_view pathAt(std::size_t pos) const { return arena_.view(paths_[pos].path); }
  int descriptorAt(std::size_t pos) const { return paths_[pos].wd; }
  // The count the rules keep for the entry; 0 for a new one.
  std::uint32_t countAt(std::size_t pos) const { return paths_[pos].count; }
  void setCountAt(std::size_t pos, std::uint32_t count) { paths_[pos].count = count; }
  // Maps wd to path, replacing what it held and keeping its count; shares the bytes of the
  // watch entry at path when there is one. Gives the path entry's position.
  std::size_t setPath(int wd, std::string_view path);
  // The same, with the path of the watch entry at watchPos.
  std::size_t setPathOfWatch(int wd, std::size_t watchPos);
  void erasePathAt(std::size_t pos);

  // "" when both indexes find every entry, else what is wrong.
  std::string auditIndexes() const;
  std::size_t arenaBytes() const { return arena_.used(); }

 private:
  struct WatchEntry {
    std::uint32_t path : 31;
    std::uint32_t alias : 1;
    std::uint32_t wd;
    std::uint32_t mask;
  };
  struct PathEntry {
    PathArena::Ref path;
    int wd;
    std::uint32_t count;
  };
  struct WatchHooks {
    const PathArena* arena;
    static std::uint64_t hash(std::string_view path) { return std::hash<std::string_view>{}(path); }
    std::uint64_t hashOf(const WatchEntry& e) const { return hash(arena->view(e.path)); }
    bool matches(const WatchEntry& e, std::string_view path) const {
      return arena->view(e.path) == path;
    }
  };
  struct PathHooks {
    static std::uint64_t hash(int wd) {
      // Watch descriptors are small consecutive integers, handed out in turn: each run of
      // eight shares its upper half (wd / 8 spread over the whole word) and lies in
      // neighbouring slots, so a registration's lookups of new descriptors mostly find
      // their slots in the cache line of the one before.
      using Index = IndexedArray<PathEntry, PathHooks>;
      const std::uint64_t w = static_cast<std::uint32_t>(wd);
      const std::uint64_t spread = (w / Index::kHomeSpan) * 0x9E3779B97F4A7C15ull;
      return (spread & ~std::uint64_t{0xFFFFFFFF}) | (w % Index::kHomeSpan) << Index::kTagBits |
             (w & ((1u << Index::kTagBits) - 1));
    }
    static std::uint64_t hashOf(const PathEntry& e) { return hash(e.wd); }
    static bool matches(const PathEntry& e, int wd) { return e.wd == wd; }
  };

  std::size_t mapPath(int wd, PathArena::Ref ref);
  // The entry let go of ref: compacts the arena when much of it is unused.
  void released(PathArena::Ref ref);
  void compact();

  PathArena arena_;
  IndexedArray<WatchEntry, WatchHooks> watches_{WatchHooks{&arena_}};
  IndexedArray<PathEntry, PathHooks> paths_;
};

}  // namespace kwol
