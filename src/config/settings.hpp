// The settings lookup: every call re-reads the configuration file and refreshes TOPIC.
#pragma once

#include <string>
#include <string_view>

namespace kwol {

// The expanded value of key in section topicArr after this call's reading of the file,
// or "" when TOPIC has none. A file that cannot be loaded ends the process (status 1).
// Thread-safe: lookups are serialized.
std::string readconf(std::string_view key);

// readconf("dirname" + n).
std::string getnamelist(unsigned n);

}  // namespace kwol
