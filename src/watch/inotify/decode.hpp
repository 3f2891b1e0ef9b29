// Decoding the inotify records of one read. Pure functions: tests feed them crafted
// buffers. The records' masks are the reader's record bits (watch/backend.hpp) as they
// are: inotify's values are theirs.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "watch/backend.hpp"

namespace kwol {

// The watch's own request bits (values of <sys/inotify.h>).
inline constexpr std::uint32_t kWatchMask = 0xFC6;  // modify .. move_self, see addWatch
inline constexpr std::uint32_t kMaskAdd = 0x20000000;

inline constexpr std::size_t kRecordHeader = 16;

// Splits bytes into records: taken while the offset is at most size - 16, each advancing
// by 16 plus its name length. A name that runs past the end is cut at the end.
void decodeRecords(std::string_view bytes, std::vector<RawRecord>& out);

}  // namespace kwol
