// What the reader hands the loops, whatever the source of the changes: the kinds of a
// change, how the entry of a creation came to be where it is, and the event itself.
#pragma once

#include <cstdint>
#include <string>

namespace kwol {

// ChangeKind flags.
enum ChangeKind : std::uint32_t {
  kCreate = 1,
  kWrite = 2,
  kRemove = 4,
  kRename = 8,
  kChmod = 16,
};

// How the entry of a Create came to be where it is: whether what it holds may be new.
enum class Origin : std::uint8_t {
  // Made there; or moved from a watched directory where no watch of the daemon's had seen
  // it: what it holds was never reported.
  Made,
  // Moved in from outside the watched trees: what it holds was not made now, and its own
  // move is the report.
  MovedIn,
  // Moved from a watched directory whose watch it had: what it holds was reported there,
  // but for directories that no loop had registered yet when the move came.
  MovedWithin,
};

struct ChangeEvent {
  std::string path;
  std::uint32_t kinds = 0;
  Origin origin = Origin::Made;  // of a Create; fits in the padding after kinds
  // The reader has looked at the entry of a Create and found no directory: its watch work
  // is done, and the loop writes the lines only.
  bool settled = false;
};
static_assert(sizeof(ChangeEvent) <= sizeof(std::string) + 8, "the flag costs no space");

}  // namespace kwol
