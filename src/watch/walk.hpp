// The depth-first tree walk of registration. Every entry is examined without following a
// symbolic link at its end; a directory is listed completely and its names sorted by their
// bytes before it is handed over; a directory's subtree comes before its next sibling.
#pragma once

#include <functional>
#include <string_view>

#include "common/result.hpp"

namespace kwol {

struct WalkEntry {
  // The entry's absolute, cleaned path: the root joined to the working directory when it
  // is relative, then "/" and the names below it.
  std::string_view path;
  bool examined = false;  // false: examining failed, error says why
  bool isDirectory = false;
  bool isRoot = false;
  // The examination's error (its code is the errno), or a directory's listing error.
  const Error* error = nullptr;
  // Set when the root is relative and the working directory could not be determined:
  // path is then the cleaned relative path, and no directory can be watched by it.
  const Error* cwdError = nullptr;
};

// Answer ok to go on; an error ends the whole walk at once, and becomes its outcome.
using Visit = std::function<Status(const WalkEntry&)>;

// Walks the tree rooted at root (examined exactly as given). A directory whose listing
// fails is still visited, with the listing error, and nothing below it is walked. A root
// that holds a NUL byte cannot be examined: it is visited with that error (code EINVAL).
Status walkTree(std::string_view root, const Visit& visit);

}  // namespace kwol
