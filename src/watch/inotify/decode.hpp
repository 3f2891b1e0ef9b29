// Decoding the inotify records of one read, and the mask-to-flag table. Pure functions:
// tests feed them crafted buffers.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "watch/change.hpp"

namespace kwol {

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

}  // namespace kwol
