#include "watch/backend.hpp"

namespace kwol {

std::uint32_t kindsFromMask(std::uint32_t mask) {
  std::uint32_t k = 0;
  if (mask & (kCreated | kMovedTo)) k |= kCreate;
  if (mask & kModified) k |= kWrite;
  if (mask & (kDelete | kDeleteSelf)) k |= kRemove;
  if (mask & (kMovedFrom | kMoveSelf)) k |= kRename;
  if (mask & kAttributes) k |= kChmod;
  return k;
}

}  // namespace kwol
