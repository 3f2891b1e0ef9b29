// Feeds arbitrary bytes, as one read of the kernel's fanotify events, to the translation
// through a table that knows a few directories, and splits what it wrote into records.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "watch/fanotify/events.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  kwol::Translation state;
  // The handles of the corpus's events: fsid 1..8, type 1, bytes "root", "d" and "e".
  const char fsid[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const int root = state.table.add(kwol::HandleTable::key(fsid, 1, "root", 4), -1, "", true);
  state.table.add(kwol::HandleTable::key(fsid, 1, "d", 1), root, "d", true);
  state.table.add(kwol::HandleTable::key(fsid, 1, "e", 1), root, "e", false);
  // Room as the backend gives it (eight times the read), or short, so that the stop at an
  // event that does not fit is tried too.
  const std::size_t room = size > 0 && data[0] % 2 ? 8 * size : data[0];
  std::vector<char> out(room + 1, '\x5a');
  std::size_t taken = 0;
  const std::size_t n = kwol::translateEvents(
      std::string_view(reinterpret_cast<const char*>(data), size), state, out.data(), room, &taken);
  if (n > room || taken > size || out[room] != '\x5a') __builtin_trap();
  std::vector<kwol::RawRecord> records;
  kwol::decodeTranslated(std::string_view(out.data(), n), records);
  for (const kwol::RawRecord& r : records)
    if (r.name.data() < out.data() || r.name.data() + r.name.size() > out.data() + n)
      __builtin_trap();
  return 0;
}
