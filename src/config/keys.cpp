#include "config/keys.hpp"

namespace kwol {

namespace {

// n when suffix is a number of a list: decimal digits without a leading zero, 1 or more.
bool listNumber(std::string_view suffix, unsigned long& n) {
  if (suffix.empty() || suffix.size() > 9 || suffix[0] == '0') return false;
  n = 0;
  for (char c : suffix) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned long>(c - '0');
  }
  return true;
}

// The first number of the list name that the table holds no value for: where it ends.
unsigned long listEnd(const SettingsTable& table, std::string_view name) {
  for (unsigned long n = 1;; ++n) {
    auto it = table.find(std::string(name) + std::to_string(n));
    if (it == table.end() || it->second.empty()) return n;
  }
}

}  // namespace

std::vector<UnusedKey> unusedKeys(const SettingsTable& table) {
  std::vector<UnusedKey> unused;
  for (const auto& [key, value] : table) {
    bool used = false;
    std::string reason = "not a setting of kwol_fsnotify";
    for (const KnownKey& known : kKnownKeys) {
      if (!known.numbered) {
        if (key == known.name) used = true;
        continue;
      }
      if (!std::string_view(key).starts_with(known.name)) continue;
      const std::string_view suffix = std::string_view(key).substr(known.name.size());
      unsigned long n = 0;
      if (!listNumber(suffix, n)) {
        if (!suffix.empty() && suffix.find_first_not_of("0123456789") == std::string_view::npos) {
          reason = "not a number of the ";
          reason.append(known.name).append(" list, which counts from ").append(known.name);
          reason += "1 without leading zeros";
        }
        continue;
      }
      const unsigned long end = listEnd(table, known.name);
      if (n <= end) {
        used = true;  // the list's own, or the missing or empty one that ends it
      } else {
        reason = "after the end of the ";
        reason.append(known.name).append(" list at ").append(known.name);
        reason += std::to_string(end) + ", which is missing or empty";
      }
    }
    if (!used) unused.push_back({key, std::move(reason)});
  }
  return unused;
}

}  // namespace kwol
