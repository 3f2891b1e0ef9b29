/*
 * Checks which keys of a settings table are reported as unused, and with what reason. The numbered
 * lists dirname and exclude each end at their first missing or empty number, so later entries have
 * no effect and are named.
 */
#include "config/keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kwol {
namespace {

// The keys a table leaves unused, each as "key: reason".
std::vector<std::string> unused(const SettingsTable& table) {
  std::vector<std::string> out;
  for (const UnusedKey& u : unusedKeys(table)) out.push_back(u.key + ": " + u.reason);
  return out;
}

TEST(UnusedKeys, NamesEveryKeyAfterAListsGapAndEveryUnknownKey) {
  // For rows where dirname1 is set and dirname2 is absent or empty. The reason names the gap, not
  // the key reported, so dirname3 and dirname10 carry the same text.
  const std::string afterGap2 =
      "after the end of the dirname list at dirname2, which is missing or empty";
  const std::string unknown = "not a setting of kwol_fsnotify";
  const std::string badNumber =
      "not a number of the dirname list, which counts from dirname1 without leading zeros";
  struct Case {
    const char* name;
    SettingsTable table;
    std::vector<std::string> expected;
  } cases[] = {
      {"every known key, lists without a gap",
       {{"dirname1", "/a"},
        {"dirname2", "/b"},
        {"exclude1", "*.tmp"},
        {"ipaddr", "h"},
        {"appid", "1"},
        {"corpid", "2"},
        {"corpsecret", "3"},
        {"max_notifiers", "8"},
        {"notifier_timeout", "30"}},
       {}},
      {"a dirname after the gap",
       {{"dirname1", "/a"}, {"dirname3", "/c"}},
       {"dirname3: " + afterGap2}},
      {"an empty dirname ends the list and is no warning itself",
       {{"dirname1", "/a"}, {"dirname2", ""}, {"dirname3", "/c"}, {"dirname10", "/j"}},
       {"dirname10: " + afterGap2, "dirname3: " + afterGap2}},
      {"no dirname1: the list ends at once",
       {{"dirname2", "/b"}},
       {"dirname2: after the end of the dirname list at dirname1, which is missing or empty"}},
      {"an exclude after its own gap, whatever the dirnames do",
       {{"dirname1", "/a"}, {"exclude1", "x"}, {"exclude3", "y"}},
       {"exclude3: after the end of the exclude list at exclude2, which is missing or empty"}},
      {"misspelled and unknown keys",
       {{"dirname_1", "/a"},
        {"corpsecrte", "s"},
        {"dirname", "/a"},
        {"IPADDR", "h"},
        {"dirname1x", "/a"}},
       {"IPADDR: " + unknown, "corpsecrte: " + unknown, "dirname: " + unknown,
        "dirname1x: " + unknown, "dirname_1: " + unknown}},
      {"numbers the list never asks for",
       {{"dirname0", "/z"}, {"dirname01", "/a"}, {"dirname1", "/a"}},
       {"dirname0: " + badNumber, "dirname01: " + badNumber}},
  };
  // The comparison includes the order, which is by the bytes of the key: dirname10 comes before
  // dirname3, and IPADDR before the lower-case names. The empty key at a gap is itself not
  // reported, and each list has a gap of its own.
  for (const Case& c : cases) EXPECT_EQ(unused(c.table), c.expected) << c.name;
}

}  // namespace
}  // namespace kwol
