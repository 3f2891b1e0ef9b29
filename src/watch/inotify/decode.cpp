#include "watch/inotify/decode.hpp"

#include <sys/inotify.h>

#include <cstring>

namespace kwol {

// The header's constants are inotify's own bits, spelt out so that the header needs no
// system include.
static_assert(kWatchMask == (IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                             IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF));
static_assert(kMovedFrom == IN_MOVED_FROM && kMovedTo == IN_MOVED_TO && kMoveSelf == IN_MOVE_SELF);
static_assert(kIsDir == IN_ISDIR && kMaskAdd == IN_MASK_ADD && kQueueOverflow == IN_Q_OVERFLOW);
static_assert(kIgnored == IN_IGNORED && kDeleteSelf == IN_DELETE_SELF);

void decodeRecords(std::string_view bytes, std::vector<RawRecord>& out) {
  out.clear();
  const char* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t off = 0;
  while (n >= kRecordHeader && off <= n - kRecordHeader) {
    std::int32_t wd;
    std::uint32_t mask, cookie, len;
    std::memcpy(&wd, p + off, 4);
    std::memcpy(&mask, p + off + 4, 4);
    std::memcpy(&cookie, p + off + 8, 4);
    std::memcpy(&len, p + off + 12, 4);
    const std::size_t start = off + kRecordHeader;
    std::size_t nameLen = std::min<std::size_t>(len, n - start);
    while (nameLen > 0 && p[start + nameLen - 1] == '\0') --nameLen;
    out.push_back(RawRecord{wd, mask, std::string_view(p + start, nameLen), cookie});
    if (len > n - start) break;
    off = start + len;
  }
}

std::uint32_t kindsFromMask(std::uint32_t mask) {
  std::uint32_t k = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) k |= kCreate;
  if (mask & IN_MODIFY) k |= kWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) k |= kRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) k |= kRename;
  if (mask & IN_ATTRIB) k |= kChmod;
  return k;
}

}  // namespace kwol
