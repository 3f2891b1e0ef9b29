// The keys of section topicArr that the daemon uses, and the ones it will not.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"

namespace kwol {

struct KnownKey {
  std::string_view name;
  // A numbered list: name1, name2, ... up to the first number whose value is missing or
  // empty. Other numbers (name0, name01, those after the gap) are not used.
  bool numbered = false;
};

// Every key of section topicArr that some part of the daemon reads: one line per key.
inline constexpr KnownKey kKnownKeys[] = {
    {"dirname", true},       // the trees to watch, read at start
    {"exclude", true},       // patterns left out of the trees, read at start
    {"ipaddr"},              // the host text of each message
    {"appid"},               // the notifier's credentials, read per notification
    {"corpid"},              //
    {"corpsecret"},          //
    {"max_notifiers"},       // the bound on running notifiers, read at start
    {"notifier_timeout"},    // seconds after which a notifier is ended, read at start
    {"listing_file"},        // the saved listing of the trees, for catch-ups; read at start
    {"listing_interval"},    // seconds between listings written while running, read at start
    {"late_notifications"},  // late changes notified one by one per catch-up, read at start
    {"backend"},             // inotify, fanotify or auto: how the trees are watched, at start
};

// A key of the table that the daemon will not use, with the reason, such as
// "after the end of the dirname list at dirname2, which is missing or empty".
struct UnusedKey {
  std::string key;
  std::string reason;
};

// The keys of table (TOPIC after start-up's lookups) that nothing uses, in byte order.
std::vector<UnusedKey> unusedKeys(const SettingsTable& table);

}  // namespace kwol
