// Feeds any bytes to the listing's decoder, twice: as they are, and with the length and both
// checksums made right, so that the mutations reach the entries' parser behind the checks.
// It must never crash nor overrun, and whatever it accepts must encode into a file that
// decodes to the same listing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "catchup/listing.hpp"

namespace {

std::uint32_t crc32c(std::string_view s) {
  std::uint32_t c = 0xFFFFFFFF;
  for (const char ch : s) {
    c ^= static_cast<unsigned char>(ch);
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78 : c >> 1;
  }
  return ~c;
}

void putFixed(std::string& s, std::size_t at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

void check(std::string_view in) {
  std::variant<kwol::Listing, kwol::ListingError> decoded = kwol::decodeListing(in);
  if (const auto* l = std::get_if<kwol::Listing>(&decoded)) {
    std::variant<kwol::Listing, kwol::ListingError> again =
        kwol::decodeListing(kwol::encodeListing(*l));
    if (!std::holds_alternative<kwol::Listing>(again) || !(std::get<kwol::Listing>(again) == *l))
      __builtin_trap();
  } else if (std::get<kwol::ListingError>(decoded).text.empty()) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  check(in);
  if (size >= 28) {
    std::string fixed(in);
    putFixed(fixed, 12, size, 8);
    putFixed(fixed, 20, crc32c(std::string_view(fixed).substr(0, 20)), 4);
    putFixed(fixed, size - 4, crc32c(std::string_view(fixed).substr(0, size - 4)), 4);
    check(fixed);
  }
  return 0;
}
