// Feeds arbitrary bytes to the configuration reader and expands every option it finds.
// Also checks that reading the same bytes in pieces gives the same document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/ini.hpp"

namespace {

constexpr size_t kMaxInput = 1 << 20;

bool sameDocument(const kwol::ConfigDocument& a, const kwol::ConfigDocument& b) {
  return a.sections() == b.sections();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::string_view content(reinterpret_cast<const char*>(data), size);

  kwol::Result<kwol::ConfigDocument> doc = kwol::parseConfig(content, "fuzz.ini");

  // The same bytes in pieces whose sizes come from the input itself.
  kwol::ConfigParser parser("fuzz.ini");
  kwol::Status st;
  size_t step = size == 0 ? 1 : 1 + data[0] % 97;
  for (size_t i = 0; i < size && st; i += step) st = parser.feed(content.substr(i, step));
  kwol::Result<kwol::ConfigDocument> pieces = parser.finish();
  if (doc.ok() != pieces.ok()) std::abort();
  if (!doc) {
    if (doc.error().text != pieces.error().text) std::abort();
    return 0;
  }
  if (!sameDocument(doc.value(), pieces.value())) std::abort();

  for (const auto& [section, options] : doc.value().sections()) {
    for (const std::string& name : kwol::listOptions(doc.value(), section)) {
      kwol::Result<std::string> value = kwol::expandValue(doc.value(), section, name);
      (void)value;  // success and failure are both fine; only crashes and hangs are faults
    }
  }
  return 0;
}
