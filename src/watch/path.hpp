// Lexical path cleaning, shared by the tree walk and the watch tables; and the one question
// about a path that the reader and the loops ask the file system.
#pragma once

#include <string>
#include <string_view>

namespace kwol {

// Runs of "/" become one, "." elements drop, ".." removes the element before it (unless
// that is ".." too), ".." at the start of an absolute path drops and stays at the start of
// a relative one, a trailing "/" drops unless the path is "/", and an empty result is ".".
// Purely lexical: the file system is never asked.
std::string cleanPath(std::string_view path);
// A quick test that cleanPath(path) is path itself, for a path like the walk's: true only
// when no rule applies (no empty, "." or ".." element, no trailing "/" but in "/", not
// empty). May say false of a clean path (one with "..").
bool isCleanPath(std::string_view path);

// base, then "/" and name when name is not empty: no other normalisation. The path of an
// entry named in a record of its directory's.
std::string eventPath(std::string_view base, std::string_view name);

// Whether a directory is at path now, symbolic links followed.
bool isDirectory(const std::string& path);

}  // namespace kwol
