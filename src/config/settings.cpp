#include "config/settings.hpp"

#include <unistd.h>

#include <mutex>
#include <utility>

#include "common/health.hpp"
#include "common/output.hpp"
#include "config/ini.hpp"

namespace kwol {

namespace {

struct Settings {
  std::mutex mu;  // serializes whole lookups: load, update of TOPIC, read of the result
  SettingsTable TOPIC;
  std::string path{kDefaultConfigFile};
};

// Never destroyed: a fatal end on another thread must not race static destructors.
Settings& settings() {
  static Settings* s = new Settings;
  return *s;
}

}  // namespace

Result<std::vector<std::string>> lookupInto(SettingsTable& table, const std::string& path,
                                            std::initializer_list<std::string_view> keys) {
  Result<ConfigDocument> doc = loadConfig(path);
  if (!doc) return doc.error();
  if (const ConfigDocument::Options* section = doc.value().section(kSettingsSection)) {
    for (const auto& [name, raw] : *section) {
      Result<std::string> value = expandValue(doc.value(), kSettingsSection, name);
      if (!value) continue;  // a failed expansion keeps the entry as it was, silently
      auto it = table.find(name);
      if (it == table.end()) {
        table.emplace(name, std::move(value.value()));
      } else {
        it->second = std::move(value.value());
      }
    }
  }
  std::vector<std::string> values;
  values.reserve(keys.size());
  for (std::string_view key : keys) {
    auto it = table.find(key);
    values.push_back(it == table.end() ? std::string() : it->second);
  }
  return values;
}

Result<std::string> lookupInto(SettingsTable& table, const std::string& path,
                               std::string_view key) {
  Result<std::vector<std::string>> values = lookupInto(table, path, {key});
  if (!values) return values.error();
  return std::move(values.value().front());
}

std::string fatalLine(const LocalTime& t, std::string_view path, std::string_view reason) {
  char stamp[19];
  char* p = formatDate(stamp, t, '/');
  *p++ = ' ';
  formatTimeOfDay(p, t);
  std::string line;
  line.reserve(sizeof stamp + path.size() + reason.size() + 20);
  line.append(stamp, sizeof stamp).append(" Fail to find ").append(path).append(": ");
  line.append(reason).push_back('\n');
  return line;
}

void setConfigFile(std::string path) {
  Settings& s = settings();
  std::lock_guard<std::mutex> lock(s.mu);
  s.path = std::move(path);
}

std::vector<std::string> readconf(std::initializer_list<std::string_view> keys) {
  Settings& s = settings();
  std::lock_guard<std::mutex> lock(s.mu);
  Result<std::vector<std::string>> values = lookupInto(s.TOPIC, s.path, keys);
  if (!values) {
    writeStderr(fatalLine(localNow(), s.path, values.error().text));
    notifyEnding("the configuration file " + s.path +
                 " cannot be read or parsed (exit status 1): " + values.error().text);
    _exit(1);  // with the lock held: nothing may run after this
  }
  return std::move(values.value());
}

std::string readconf(std::string_view key) {
  return std::move(readconf({key}).front());
}

SettingsTable settingsSnapshot() {
  Settings& s = settings();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.TOPIC;
}

std::string getnamelist(unsigned n) {
  return readconf("dirname" + std::to_string(n));
}

}  // namespace kwol
