// The depth-first tree walk of registration. Every entry is examined without following a
// symbolic link at its end; a directory is listed completely and its names sorted by their
// bytes before it is handed over; a directory's subtree comes before its next sibling.
#pragma once

#include <cerrno>
#include <cstddef>
#include <functional>
#include <string_view>

#include "common/result.hpp"

namespace kwol {

struct WalkEntry {
  // The entry's absolute, cleaned path: the root joined to the working directory when it
  // is relative, then "/" and the names below it.
  std::string_view path;
  // How far below the root: 0 for the root itself, 1 for its entries, and so on.
  std::size_t depth = 0;
  bool examined = false;  // false: examining failed, error says why
  bool isDirectory = false;
  // The examination's error (its code is the errno), or a directory's listing error.
  const Error* error = nullptr;
  // Set when the root is relative and the working directory could not be determined:
  // path is then the cleaned relative path, and no directory can be watched by it.
  const Error* cwdError = nullptr;

  bool isRoot() const { return depth == 0; }
};

// An entry that vanished between its listing and its examination, or before its watch: its
// error's code. Such an entry is no failure: the walk, and what it was for, go on without it.
inline bool vanished(int errnum) {
  return errnum == ENOENT;
}
inline bool vanished(const Error& error) {
  return vanished(error.code);
}

// Answer ok to go on; an error ends the whole walk at once, and becomes its outcome.
using Visit = std::function<Status(const WalkEntry&)>;

// Answers true for an entry (its path, and whether it is a directory) that the walk is to
// leave out: it is neither visited nor, for a directory, opened, listed or walked.
using Skip = std::function<bool(std::string_view path, bool isDirectory)>;

// When a directory is visited, relative to its listing. Either way its visit comes before
// those of its entries.
enum class WalkOrder {
  // Listed, then visited (with the listing's error when the listing failed).
  ListFirst,
  // Visited, then listed; a listing that fails is handed over in a second visit of the
  // directory, with its error. A watch that the visit adds sees every entry made after the
  // listing began: for a directory that is still being filled.
  VisitFirst,
};

// Which non-directories are visited.
enum class WalkFiles {
  Visited,  // every one
  // Only one that could not be examined (its type was not in the listing, and asking for it
  // failed): for a walk that is about the directories alone, and reports every failure. The
  // others are neither kept from the listing nor asked about.
  FailuresOnly,
};

// Walks the tree rooted at root (examined exactly as given). A directory whose listing
// fails is still visited, with the listing error, and nothing below it is walked. A root
// that holds a NUL byte cannot be examined: it is visited with that error (code EINVAL).
// skip, when not empty, is asked about every entry below the root once it has been examined.
Status walkTree(std::string_view root, const Skip& skip, const Visit& visit,
                WalkOrder order = WalkOrder::ListFirst, WalkFiles files = WalkFiles::Visited);
inline Status walkTree(std::string_view root, const Visit& visit,
                       WalkOrder order = WalkOrder::ListFirst) {
  return walkTree(root, Skip(), visit, order);
}
// A walk for the directories of a tree: each listed, then visited; a non-directory only
// when it could not be examined.
inline Status walkDirectories(std::string_view root, const Skip& skip, const Visit& visit) {
  return walkTree(root, skip, visit, WalkOrder::ListFirst, WalkFiles::FailuresOnly);
}

}  // namespace kwol
