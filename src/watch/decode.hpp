// Decoding the inotify records of one read, and the mask-to-flag table. Pure functions:
// tests feed them crafted buffers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// The kernel's mask bits that matter here (values of <sys/inotify.h>).
inline constexpr std::uint32_t kWatchMask = 0xFC6;  // modify .. move_self, see addWatch
inline constexpr std::uint32_t kMovedFrom = 0x40;
inline constexpr std::uint32_t kMovedTo = 0x80;
inline constexpr std::uint32_t kMoveSelf = 0x800;
inline constexpr std::uint32_t kIsDir = 0x40000000;
inline constexpr std::uint32_t kMaskAdd = 0x20000000;
inline constexpr std::uint32_t kQueueOverflow = 0x4000;
inline constexpr std::uint32_t kIgnored = 0x8000;
inline constexpr std::uint32_t kDelete = 0x200;
inline constexpr std::uint32_t kDeleteSelf = 0x400;
inline constexpr std::uint32_t kUnmount = 0x2000;

// One kernel record; name has its NUL padding removed and points into the read buffer.
struct RawRecord {
  int wd = 0;
  std::uint32_t mask = 0;
  std::string_view name;
  std::uint32_t cookie = 0;  // pairs the two records of one move
};

inline constexpr std::size_t kRecordHeader = 16;

// Splits bytes into records: taken while the offset is at most size - 16, each advancing
// by 16 plus its name length. A name that runs past the end is cut at the end.
void decodeRecords(std::string_view bytes, std::vector<RawRecord>& out);

// The union of the flags of the mask's bits; other bits add nothing.
std::uint32_t kindsFromMask(std::uint32_t mask);

// base, then "/" and name when name is not empty: no other normalisation.
std::string eventPath(std::string_view base, std::string_view name);

}  // namespace kwol
