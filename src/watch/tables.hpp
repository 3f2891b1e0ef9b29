// The watcher's two tables, watch table (cleaned path -> watch record) and path table
// (watch descriptor -> path), kept compact: every path's bytes live once in one arena,
// shared by both tables when they name the same path, and each table is a dense array of
// small fixed-size entries behind an open-addressing index. A tree of 100,000 directories
// costs a few megabytes instead of two heap nodes and two string copies per directory.
//
// The watch rules sit on top: a path-table entry exists for a descriptor exactly while some
// watch-table entry holds that descriptor, and counts how many do. Several paths share a
// descriptor when they name one directory (a symbolic link, or a moved directory's new path
// registered before its old one was forgotten); the kernel's watch may be dropped only when
// the last of them goes.
//
// Not thread-safe: the watcher guards it with its lock. A string_view handed out stays
// valid only until the next change of the tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kwol {

struct WatchRecord {
  std::uint32_t wd = 0;
  std::uint32_t mask = 0;
  // The path is a symbolic link to a directory watched by another path too: the link's
  // path, not the directory's own.
  bool alias = false;
};

class WatchTables {
 public:
  WatchTables() = default;
  WatchTables(const WatchTables&) = delete;
  WatchTables& operator=(const WatchTables&) = delete;
  ~WatchTables();

  // ---- The watch rules (what the watcher uses) ----

  // The kernel answered inotify_add_watch for path with record.wd. An existing entry takes
  // the new record; a different descriptor than the entry held means a new directory at
  // that path, so the new descriptor is mapped to the path. Gives the descriptor that no
  // path holds any more as a result (its kernel watch is of no use now), or -1.
  int addWatched(std::string_view path, WatchRecord record);

  struct Forgotten {
    bool found = false;  // the path had an entry
    int drop = -1;       // its descriptor, when no other path holds it: for the kernel to drop
  };
  // Forgets path's entry in both tables.
  Forgotten forgetWatch(std::string_view path);
  // Forgets path's entry and, when it had one, those of every path below it. Descriptors
  // that no path holds any more are appended to drop. Gives whether path had an entry.
  bool forgetTree(std::string_view path, std::vector<int>& drop);
  // The kernel dropped wd (its directory is gone): forgets every entry that holds it.
  void forgetDescriptor(int wd);
  // The directory at from was moved to to: the entries at and below from now stand at the
  // same places below to, keeping their descriptors (the kernel's watches follow the
  // directories). An entry that stood at one of the new paths is forgotten first, its
  // descriptor appended to drop when no path holds it any more. Gives the descriptor of
  // the moved directory's own entry, or -1 when from had none.
  int moveTree(std::string_view from, std::string_view to, std::vector<int>& drop);

  // Every path that holds wd (the path table's own first), and everything below each, is
  // forgotten: the directory left the trees. Descriptors no path holds any more go to drop.
  void forgetDirectory(int wd, std::vector<int>& drop);
  // A watched path that is now no directory of its own (a link to one, removed or moved):
  // its entry goes, and entries below it are re-homed below the path that still holds its
  // descriptor, so a directory also reached by a real path keeps its watch. With no other
  // holder, everything below it is forgotten. Gives whether path had an entry.
  bool forgetLink(std::string_view path, std::vector<int>& drop);

  // The path that holds wd and is the directory's own, not a link's: the path table's when
  // that is no link, else another holder's. None when only links hold wd.
  std::optional<std::string> realPathOf(int wd) const;

  // The roots of the configured trees, by cleaned path.
  void markRoot(std::string_view path);
  // The root whose entry holds wd, if any.
  std::optional<std::string> rootOf(int wd) const;

  // ---- Primitives ----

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

  // For tests: "" when the watch rules' invariants hold, else what is wrong. Every watch
  // entry's descriptor has a path entry naming a path that holds it; every path entry
  // counts the watch entries that hold its descriptor; the indexes find every entry.
  std::string audit() const;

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
    std::uint32_t refs = 0;  // watch-table entries holding wd (kept by the watch rules)
  };

  std::string_view view(Span s) const { return {arena_ + s.off, s.len}; }
  Span store(std::string_view s);
  void released(Span s);  // an entry let go of s; compacts when much is unused
  void compact();
  void insertWatch(std::string_view path, WatchRecord record);
  // Copies of the watch entries strictly below path (a scan of every entry).
  std::vector<std::pair<std::string, WatchRecord>> entriesBelow(const std::string& path) const;
  // The watch rules' bookkeeping of one watch-table entry for wd at path.
  void holdDescriptor(int wd, std::string_view path);
  int releaseDescriptor(int wd, std::string_view path);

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
  std::vector<std::string> roots_;
};

}  // namespace kwol
