// Feeds arbitrary bytes, up to one read's worth, to the record decoder.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "watch/inotify/decode.hpp"
#include "watch/path.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  std::vector<kwol::RawRecord> records;
  kwol::decodeRecords(std::string_view(reinterpret_cast<const char*>(data), size), records);
  for (const auto& r : records) {
    // Names point into the input and never run past it.
    if (r.name.data() < reinterpret_cast<const char*>(data) ||
        r.name.data() + r.name.size() > reinterpret_cast<const char*>(data) + size)
      __builtin_trap();
    (void)kwol::kindsFromMask(r.mask);
    (void)kwol::eventPath("/base", r.name);
  }
  return 0;
}
