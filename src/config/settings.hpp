// The settings lookup: every call re-reads the configuration file and refreshes TOPIC.
#pragma once

#include <charconv>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"

namespace kwol {

// Option name of the section topicArr to its expanded value. Entries are added or
// replaced, never removed.
using SettingsTable = std::map<std::string, std::string, std::less<>>;

inline constexpr std::string_view kSettingsSection = "topicArr";
inline constexpr std::string_view kDefaultConfigFile = "/usr/local/kwol_fsnotify/conf/config.ini";

// The configuration file that every later lookup reads: the built-in default until the
// daemon hands over the one its command line names. Thread-safe.
void setConfigFile(std::string path);

// The expanded value of key in section topicArr after this call's reading of the file
// or "" when TOPIC has none. A file that cannot be loaded ends the process (status 1).
// Thread-safe: lookups are serialized.
std::string readconf(std::string_view key);

// The values of keys, in their order, as readconf gives each, from one reading of the file:
// settings that are used together (a notification's address and credentials) come from one
// version of it, never some from before an edit and some from after.
std::vector<std::string> readconf(std::initializer_list<std::string_view> keys);

// A copy of TOPIC as the last lookup left it.
SettingsTable settingsSnapshot();

// readconf("dirname" + n).
std::string getnamelist(unsigned n);

// One lookup against the file at path and the given table, without the command line, the
// lock or the fatal end: loads the file, sets the entry of every option of topicArr that
// expands, leaves the others as they were, and gives table's entry for key ("" when
// absent). A load failure gives its reason and leaves table unchanged.
Result<std::string> lookupInto(SettingsTable& table, const std::string& path, std::string_view key);
// The same for several keys, their values in their order.
Result<std::vector<std::string>> lookupInto(SettingsTable& table, const std::string& path,
                                            std::initializer_list<std::string_view> keys);

// The fatal line for a configuration that cannot be loaded, with its line feed:
// "YYYY/MM/DD HH:MM:SS Fail to find <path>: <reason>\n".
std::string fatalLine(const LocalTime& t, std::string_view path, std::string_view reason);

// One setting's whole number within [low, high] (text "" when unset: the default), or the
// default with a warning text in warnings: "key = text: not a whole number from low to
// high; shown is used".
template <class T>
T wholeNumber(std::string_view key, std::string_view text, long long low, long long high,
              T fallback, long long shown, std::vector<std::string>& warnings) {
  if (text.empty()) return fallback;
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && end == text.data() + text.size() && value >= low && value <= high)
    return T(value);
  std::string w(key);
  w.append(" = ").append(text).append(": not a whole number from ").append(std::to_string(low));
  w.append(" to ").append(std::to_string(high)).append("; ").append(std::to_string(shown));
  w.append(" is used");
  warnings.push_back(std::move(w));
  return fallback;
}

}  // namespace kwol
