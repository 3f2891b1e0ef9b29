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
  // The bytes of the last reading that updated TOPIC, from path, when they hold no
  // environment reference: a reading that gives the same bytes again would set every entry
  // to the value it has, so it is spared the parse and the expansions.
  std::string unchanged;
  bool haveUnchanged = false;
};

// Never destroyed: a fatal end on another thread must not race static destructors.
Settings& settings() {
  static Settings* s = new Settings;
  return *s;
}

}  // namespace

namespace {

// Sets the entry of every option of topicArr that expands, leaving the others as they were.
void update(SettingsTable& table, const ConfigDocument& doc) {
  const ConfigDocument::Options* section = doc.section(kSettingsSection);
  if (section == nullptr) return;
  for (const auto& [name, raw] : *section) {
    Result<std::string> value = expandValue(doc, kSettingsSection, name);
    if (!value) continue;  // a failed expansion keeps the entry as it was, silently
    auto it = table.find(name);
    if (it == table.end()) {
      table.emplace(name, std::move(value.value()));
    } else {
      it->second = std::move(value.value());
    }
  }
}

std::vector<std::string> valuesOf(const SettingsTable& table,
                                  std::initializer_list<std::string_view> keys) {
  std::vector<std::string> values;
  values.reserve(keys.size());
  for (std::string_view key : keys) {
    auto it = table.find(key);
    values.push_back(it == table.end() ? std::string() : it->second);
  }
  return values;
}

}  // namespace

Result<std::vector<std::string>> lookupInto(SettingsTable& table, const std::string& path,
                                            std::initializer_list<std::string_view> keys) {
  Result<ConfigDocument> doc = loadConfig(path);
  if (!doc) return doc.error();
  update(table, doc.value());
  return valuesOf(table, keys);
}

Result<std::string> lookupInto(SettingsTable& table, const std::string& path,
                               std::string_view key) {
  // The braces pick the initializer_list overload, which gives one value per key, so front() below
  // exists; a bare key would call this function again without end.
  Result<std::vector<std::string>> values = lookupInto(table, path, {key});
  if (!values) return values.error();
  return std::move(values.value().front());
}

std::string fatalLine(const LocalTime& t, std::string_view path, std::string_view reason) {
  // Ten bytes of date, a space and eight of time fill it exactly; there is no terminator, so
  // append needs the explicit length.
  char stamp[19];
  char* p = formatDate(stamp, t, '/');
  *p++ = ' ';
  formatTimeOfDay(p, t);
  std::string line;
  // The 20 covers the 17 fixed bytes: 14 for " Fail to find ", 2 for ": " and 1 for the line feed.
  line.reserve(sizeof stamp + path.size() + reason.size() + 20);
  line.append(stamp, sizeof stamp).append(" Fail to find ").append(path).append(": ");
  line.append(reason).push_back('\n');
  return line;
}

void setConfigFile(std::string path) {
  Settings& s = settings();
  std::lock_guard<std::mutex> lock(s.mu);
  s.path = std::move(path);
  s.haveUnchanged = false;
}

std::vector<std::string> readconf(std::initializer_list<std::string_view> keys) {
  Settings& s = settings();
  std::lock_guard<std::mutex> lock(s.mu);
  // The file is read whole at every lookup, as ever; only when its bytes are those of the
  // last reading is the parse left out, its outcome being TOPIC as it stands. An
  // environment reference may expand otherwise from one lookup to the next.
  ConfigFileBytes file = readConfigFile(s.path);
  if (s.haveUnchanged && file.whole() && file.bytes == s.unchanged) return valuesOf(s.TOPIC, keys);
  s.haveUnchanged = false;
  Result<ConfigDocument> doc = parseConfigFile(file);
  if (!doc) {
    writeStderr(fatalLine(localNow(), s.path, doc.error().text));
    notifyEnding("the configuration file " + s.path +
                 " cannot be read or parsed (exit status 1): " + doc.error().text);
    _exit(1);  // with the lock held: nothing may run after this
  }
  update(s.TOPIC, doc.value());
  if (file.bytes.find("${") == std::string::npos) {
    s.unchanged = std::move(file.bytes);
    s.haveUnchanged = true;
  }
  return valuesOf(s.TOPIC, keys);
}

std::string readconf(std::string_view key) {
  return std::move(readconf({key}).front());
}

SettingsTable settingsSnapshot() {
  Settings& s = settings();
  std::lock_guard<std::mutex> lock(s.mu);
  // The copy is complete before the lock is released, so the caller can read it while other
  // threads run lookups.
  return s.TOPIC;
}

std::string getnamelist(unsigned n) {
  return readconf("dirname" + std::to_string(n));
}

}  // namespace kwol
