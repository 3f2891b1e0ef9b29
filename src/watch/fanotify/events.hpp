// The file-system-wide backend's events: the table of directory handles and the
// translation of the kernel's fanotify events into records the reader takes. Pure apart
// from the table, so that tests feed crafted events.
//
// The kernel reports every change on a marked file system by its parent directory's file
// handle and the entry's name. A handle is no path, and resolving it when the event is read
// names the directory as it is then (gone, or moved since): so the handles are looked up in
// a table that the events themselves keep true, in the kernel's order. A directory gets a
// small int of its own there, its watch handle for the reader, the first time it is watched
// or seen made (or moved in) in a directory of the table; a move changes its parent and name,
// and its removal ends it. Events of directories the table does not hold (outside the
// trees, or in parts the reader left out) find nothing and are dropped.
//
// The translated records are written in a format of the backend's own, one after the other:
// wd, mask, cookie, child (4 bytes each), name length (4), then the name, unpadded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "watch/backend.hpp"

namespace kwol {

inline constexpr std::size_t kTranslatedHeader = 20;

class HandleTable {
 public:
  // The key of a handle: the file system's id (8 bytes), the handle's type (4) and its
  // bytes, as the kernel's events and name_to_handle_at give them.
  static std::string key(const void* fsid, std::int32_t type, const void* bytes, std::size_t len);

  // The id of the directory with this handle, -1 for none.
  int find(std::string_view key) const;
  // The directory with this handle, in parent (an id, -1 for none known) under name: its id,
  // the same as before when the handle has one. placed: the reader watches it.
  int add(std::string_view key, int parent, std::string_view name, bool placed);
  // The reader watches the directory now.
  void placedBy(int id);
  // The reader watches it no more. Its entry stays, for the records already translated
  // under its id (a directory moved out and back keeps its id, and a reader behind the
  // disk finds what happened in it after its return), until it is removed or no directory
  // of its file system is watched. Gives false for an id that is not watched.
  bool unplace(int id);
  // Drops every entry of the file system with this id (8 bytes).
  void eraseFileSystem(std::string_view fsid);
  // A directory moved: its parent and name now (parent -1: out of every directory known).
  void moved(int id, int parent, std::string_view name);
  // The directory's entry goes; its children keep theirs, under a parent no longer known.
  void erase(int id);
  // The id of the directory named name in the directory parent, -1 for none known.
  int child(int parent, std::string_view name) const;
  // Its parent and name, if it has an entry.
  struct Place {
    int parent;
    std::string_view name;
    bool placed;
  };
  std::optional<Place> place(int id) const;
  // The file system's id (8 bytes of its key) of the directory, empty for none.
  std::string_view fsidOf(int id) const;
  // How many directories of the file system with this id (8 bytes) the reader watches.
  std::size_t watchedOn(std::string_view fsid) const;
  std::size_t size() const { return dirs_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Dir {
    std::string key;
    int parent;
    std::string name;
    bool placed;
  };
  static std::string nameKey(int parent, std::string_view name);
  void link(int id, const Dir& d);
  void unlink(int id, const Dir& d);

  std::unordered_map<std::string, int, Hash, std::equal_to<>> byHandle_;
  std::unordered_map<std::string, int, Hash, std::equal_to<>> byName_;  // parent id + name
  std::unordered_map<int, Dir> dirs_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> watched_;  // by fsid
  int next_ = 1;
};

// The translation's state between reads: the table, and the last cookie given to a move.
struct Translation {
  HandleTable table;
  std::uint32_t cookie = 0;
};

// Translates the kernel's events into records at out (room bytes at most), in the order the
// reader expects them of a directory-watching backend, and keeps the table true meanwhile.
// Gives the bytes written. Stops at an event whose records would not fit, and gives in
// *taken how many bytes of events were translated.
std::size_t translateEvents(std::string_view events, Translation& state, char* out,
                            std::size_t room, std::size_t* taken = nullptr);

// Splits translated bytes into records, in order. A record cut short at the end is dropped.
void decodeTranslated(std::string_view bytes, std::vector<RawRecord>& out);

}  // namespace kwol
