// The watch rules, over the watcher's two tables (table_store.hpp keeps them): a path-table
// entry exists for a descriptor exactly while some watch-table entry holds that descriptor,
// and counts how many do. Several paths share a descriptor when they name one directory (a
// symbolic link, or a moved directory's new path registered before its old one was
// forgotten); the kernel's watch may be dropped only when the last of them goes.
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

#include "watch/table_store.hpp"

namespace kwol {

class WatchTables {
 public:
  WatchTables() = default;
  WatchTables(const WatchTables&) = delete;
  WatchTables& operator=(const WatchTables&) = delete;

  // ---- The watch rules (what the watcher uses) ----

  // The kernel answered inotify_add_watch for path with record.wd. An existing entry takes
  // the new record; a different descriptor than the entry held means a new directory at
  // that path, so the new descriptor is mapped to the path. Gives the descriptor that no
  // path holds any more as a result (its kernel watch is of no use now), if any.
  std::optional<int> addWatched(std::string_view path, WatchRecord record);

  // A path's place in the watch table, looked up once for both halves of an addWatch: the
  // entry's record before the kernel is asked, and addWatched with its answer. Valid while
  // the tables stay unchanged (the watcher's lock is held throughout); path must stay
  // valid as long.
  struct WatchSlot {
    std::string_view path;
    std::uint64_t hash = 0;
    std::size_t pos = TableStore::npos;  // the entry's position; npos: the path has none
  };
  WatchSlot lookUp(std::string_view path) const;
  std::optional<WatchRecord> recordAt(const WatchSlot& at) const;
  // addWatched for the slot's path, the tables unchanged since lookUp.
  std::optional<int> addWatched(const WatchSlot& at, WatchRecord record);

  struct Forgotten {
    bool found = false;  // the path had an entry
    // Its descriptor, when no other path holds it: the kernel's watch to drop.
    std::optional<int> drop;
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
  // the moved directory's own entry, none when from had none.
  std::optional<int> moveTree(std::string_view from, std::string_view to, std::vector<int>& drop);

  // Every path that holds wd (the path table's own first), and everything below each, is
  // forgotten: the directory left the trees. Descriptors no path holds any more go to drop.
  void forgetDirectory(int wd, std::vector<int>& drop);
  // A watched path that is now no directory of its own (a link to one, removed or moved):
  // its entry goes, and entries below it are re-homed below the path that still holds its
  // descriptor, so a directory also reached by a real path keeps its watch. With no other
  // holder, everything below it is forgotten. Gives whether path had an entry.
  bool forgetLink(std::string_view path, std::vector<int>& drop);

  // When the path table's path for wd is a link's (the link was watched last): the path
  // of another holder that is the directory's own. None when the path table's path is the
  // directory's own already (no copy is made then: the reader asks at every record), or
  // only links hold wd.
  std::optional<std::string> realPathIfLinked(int wd) const;

  // The roots of the configured trees, by cleaned path.
  void markRoot(std::string_view path);
  // The root whose entry holds wd, if any.
  std::optional<std::string> rootOf(int wd) const;
  const std::vector<std::string>& roots() const { return roots_; }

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

  std::size_t watchCount() const { return store_.watchCount(); }
  std::size_t pathCount() const { return store_.pathCount(); }
  std::size_t arenaBytes() const { return store_.arenaBytes(); }

 private:
  // Copies of the watch entries strictly below path (a scan of every entry).
  std::vector<std::pair<std::string, WatchRecord>> entriesBelow(const std::string& path) const;
  // The watch rules' bookkeeping of one watch-table entry for wd, the one at watchPos.
  void holdDescriptor(int wd, std::size_t watchPos);
  std::optional<int> releaseDescriptor(int wd, std::string_view path);

  TableStore store_;
  std::vector<std::string> roots_;
};

}  // namespace kwol
