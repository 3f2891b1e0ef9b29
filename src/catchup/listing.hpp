// The saved listing: every entry of every watched tree with what identifies it and what a
// change alters (inode, size, times, mode, owner), walked, written to a file of its own
// format, read back, and compared with a later walk to find what changed in between.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "watch/walk.hpp"

namespace kwol {

enum class EntryType : std::uint8_t { File, Directory, Link, Other };

struct ListedEntry {
  std::string path;  // below the root: "" for the root itself, "a/b" otherwise
  EntryType type = EntryType::Other;
  // A directory whose entries could not all be read (it could not be opened or listed, an
  // entry of it could not be examined, or the walk stopped inside it): what is absent
  // beneath it is not known to be absent.
  bool partial = false;
  std::uint64_t inode = 0, size = 0;
  std::int64_t mtimeNs = 0, ctimeNs = 0;  // st_mtim, st_ctim as nanoseconds
  // The birth time as nanoseconds, 0 where the file system does not keep one. It tells a
  // renamed entry from a new one that was given the inode a removed one freed.
  std::int64_t birthNs = 0;
  std::uint32_t mode = 0;  // st_mode & 07777
  std::uint32_t uid = 0, gid = 0;
  std::uint64_t device = 0;  // st_dev (an inode is unique only within its device)

  bool operator==(const ListedEntry&) const = default;
};

// The order of a listing's entries: paths compared name by name, which is their byte order
// with "/" ranked before every other byte. It is the order of a depth-first walk that takes
// each directory's names in byte order, so a directory's subtree follows it directly.
bool pathBefore(std::string_view a, std::string_view b);

struct TreeListing {
  std::string root;                  // absolute, cleaned, as registration sees it
  std::vector<ListedEntry> entries;  // in pathBefore order; root first
  bool complete = true;              // false: the walk stopped at its deadline or failed
  std::string error;                 // why the root could not be walked ("" otherwise)

  bool operator==(const TreeListing&) const = default;
};

struct Listing {
  std::int64_t writtenAtNs = 0;         // CLOCK_REALTIME when the walk began
  std::vector<std::string> exclusions;  // the exclude patterns' texts in force, in order
  std::vector<TreeListing> trees;

  bool operator==(const Listing&) const = default;
};

// Walks root without following links, leaving out what skip leaves out (its absolute path,
// whether it is a directory: as the registration walk's Skip), stopping at deadline
// (complete false, the directories it was inside partial). Entries that vanish during the
// walk are simply absent. A root that does not exist gives no entries and is complete; a
// root that cannot be examined gives no entries, complete false and the error.
TreeListing listTree(const std::string& root, const Skip& skip,
                     std::optional<std::chrono::steady_clock::time_point> deadline = {});

std::string encodeListing(const Listing& listing);

enum class ListingFault { Missing, Damaged, Cut, OtherFormat, Unreadable };
struct ListingError {
  ListingFault fault;
  std::string text;  // for a line: what is wrong, without the file's name from decodeListing
};

// Never crashes; allocates no more than a bounded multiple of bytes.size().
std::variant<Listing, ListingError> decodeListing(std::string_view bytes);
// Missing when the file does not exist; the text then and otherwise begins with the file.
std::variant<Listing, ListingError> readListing(const std::string& file);

// Atomic: a temporary file in the same directory (made exclusively, mode 0600), written,
// synced, renamed over file, the directory synced. On any failure before the rename the
// temporary file is removed and the old file stands; the error (with the system's text) is
// given. Should the directory's sync fail after the rename, the new file is in place and
// the error is given all the same (the rename may not outlast a crash).
Status writeListing(const std::string& file, const Listing& listing);

enum class LateKind { Made, Removed, Written, Modes, Renamed };  // Modes: mode or owner changed

struct LateChange {
  LateKind kind;
  std::string path;  // below the root; for Removed the path it had before
  std::string from;  // Renamed: the old path below the root
  EntryType type;

  bool operator==(const LateChange&) const = default;
};

// What changed in one tree between two listings of it; the rules are at the definition,
// in compare.cpp. keep(path below the root, isDirectory): an entry it rejects on either
// side, and everything beneath a directory it rejects, gives nothing.
std::vector<LateChange> compareTrees(
    const TreeListing& before, const TreeListing& now,
    const std::function<bool(std::string_view rel, bool dir)>& keep = {});

}  // namespace kwol
