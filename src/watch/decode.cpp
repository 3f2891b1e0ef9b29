#include "watch/decode.hpp"

#include <cstring>

namespace kwol {

void decodeRecords(std::string_view bytes, std::vector<RawRecord>& out) {
  out.clear();
  const char* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t off = 0;
  // The first test keeps the unsigned subtraction in the second from wrapping when fewer than 16
  // bytes are given.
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
    // The cut record has been kept already. With 20 bytes and len 16, the name gets the 4 bytes
    // left, then the loop ends.
    if (len > n - start) break;
    off = start + len;
  }
}

std::uint32_t kindsFromMask(std::uint32_t mask) {
  std::uint32_t k = 0;
  if (mask & (0x100 | 0x80)) k |= kCreate;   // IN_CREATE, IN_MOVED_TO
  if (mask & 0x2) k |= kWrite;               // IN_MODIFY
  if (mask & (0x200 | 0x400)) k |= kRemove;  // IN_DELETE, IN_DELETE_SELF
  if (mask & (0x40 | 0x800)) k |= kRename;   // IN_MOVED_FROM, IN_MOVE_SELF
  if (mask & 0x4) k |= kChmod;               // IN_ATTRIB
  return k;
}

std::string eventPath(std::string_view base, std::string_view name) {
  std::string path;
  path.reserve(base.size() + 1 + name.size());
  path.append(base);
  // A base of "/" gives "//name", which ExcludeFilter::below allows for.
  if (!name.empty()) path.append("/").append(name);
  return path;
}

}  // namespace kwol
