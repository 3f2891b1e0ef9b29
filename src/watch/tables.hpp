// The watcher's two tables, watch table (cleaned path -> watch record) and path table
// (watch descriptor -> path), kept compact: every path's bytes live once in one arena,
// shared by both tables when they name the same path, and each table is a dense array of
// small fixed-size entries behind an open-addressing index. A tree of 100,000 directories
// costs a few megabytes instead of two heap nodes and two string copies per directory.
//
// Not thread-safe: the watcher guards it with its lock. A string_view handed out stays
// valid only until the next change of the tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kwol {

struct WatchRecord {
  std::uint32_t wd = 0;
  std::uint32_t mask = 0;
};

class WatchTables {
 public:
  WatchTables() = default;
  WatchTables(const WatchTables&) = delete;
  WatchTables& operator=(const WatchTables&) = delete;
  ~WatchTables();

  // Watch table.
  std::optional<WatchRecord> findWatch(std::string_view path) const;
  // Adds the entry, or replaces the record of an existing one.
  void setWatch(std::string_view path, WatchRecord record);
  // Removes the entry; gives its record when there was one.
  std::optional<WatchRecord> eraseWatch(std::string_view path);

  // Path table.
  std::optional<std::string_view> findPath(int wd) const;
  // Maps wd to path, replacing what it held.
  void setPath(int wd, std::string_view path);
  void erasePath(int wd);

  std::size_t watchCount() const { return watches_.size(); }
  std::size_t pathCount() const { return paths_.size(); }
  std::size_t arenaBytes() const { return used_; }

 private:
  struct Span {
    std::uint32_t off = 0, len = 0;
  };
  struct WatchEntry {
    Span path;
    WatchRecord record;
  };
  struct PathEntry {
    Span path;
    int wd = 0;
  };

  std::string_view view(Span s) const { return {arena_ + s.off, s.len}; }
  Span store(std::string_view s);
  void released(Span s);  // an entry let go of s; compacts when much is unused
  void compact();

  // Index helpers: positions in index_ vectors hold dense position + 1, 0 when empty.
  std::size_t findWatchSlot(std::string_view path) const;
  std::size_t findPathSlot(int wd) const;
  void growWatchIndex();
  void growPathIndex();
  void eraseWatchAt(std::size_t slot);
  void erasePathAt(std::size_t slot);

  char* arena_ = nullptr;  // malloc/realloc, so large growth can move pages, not copy
  std::size_t used_ = 0, cap_ = 0;
  std::size_t releasedBytes_ = 0;  // released since the last compaction (shared spans twice)

  std::vector<WatchEntry> watches_;
  std::vector<std::uint32_t> watchIndex_;
  std::vector<PathEntry> paths_;
  std::vector<std::uint32_t> pathIndex_;
};

}  // namespace kwol
