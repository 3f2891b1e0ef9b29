#include "watch/inotify/decode.hpp"

#include <sys/inotify.h>

#include <algorithm>
#include <cstring>

namespace kwol {

// The headers' constants are inotify's own bits, spelt out so that the headers need no
// system include; the reader's record bits are inotify's, so a record's mask is copied.
static_assert(kWatchMask == (IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                             IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF));
static_assert(kMaskAdd == IN_MASK_ADD);
static_assert(kModified == IN_MODIFY && kAttributes == IN_ATTRIB && kCreated == IN_CREATE);
static_assert(kMovedFrom == IN_MOVED_FROM && kMovedTo == IN_MOVED_TO && kMoveSelf == IN_MOVE_SELF);
static_assert(kDelete == IN_DELETE && kDeleteSelf == IN_DELETE_SELF && kUnmount == IN_UNMOUNT);
static_assert(kIsDir == IN_ISDIR && kQueueOverflow == IN_Q_OVERFLOW && kWatchEnded == IN_IGNORED);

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

}  // namespace kwol
