#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "watch/tables.hpp"

namespace kwol {
namespace {

TEST(WatchTables, AddsReplacesAndErasesEntries) {
  WatchTables t;
  EXPECT_FALSE(t.findWatch("/a"));
  t.setWatch("/a", {1, 0xFC6});
  t.setPath(1, "/a");
  ASSERT_TRUE(t.findWatch("/a"));
  EXPECT_EQ(t.findWatch("/a")->wd, 1u);
  EXPECT_EQ(*t.findPath(1), "/a");

  t.setWatch("/a", {2, 0x20000FC6});  // replaced in place
  EXPECT_EQ(t.findWatch("/a")->wd, 2u);
  EXPECT_EQ(t.findWatch("/a")->mask, 0x20000FC6u);
  EXPECT_EQ(t.watchCount(), 1u);

  t.setPath(1, "/b");  // the path table may name a path the watch table lacks
  EXPECT_EQ(*t.findPath(1), "/b");
  EXPECT_FALSE(t.findWatch("/b"));

  EXPECT_EQ(t.eraseWatch("/a")->wd, 2u);
  EXPECT_FALSE(t.eraseWatch("/a"));
  t.erasePath(1);
  t.erasePath(1);
  EXPECT_FALSE(t.findPath(1));
  EXPECT_EQ(t.watchCount(), 0u);
  EXPECT_EQ(t.pathCount(), 0u);
}

// The tables against a plain model under a long random mix of operations: exercises index
// growth, backward-shift deletion, swap-with-last and arena compaction.
TEST(WatchTables, AgreesWithAModelUnderChurn) {
  WatchTables t;
  std::map<std::string, WatchRecord> watches;
  std::map<int, std::string> paths;
  std::mt19937 rng(7);
  auto name = [&](unsigned i) {
    return "/data/tree/" + std::to_string(i) + std::string(i % 40, 'x');
  };
  for (int step = 0; step < 200000; ++step) {
    unsigned k = rng() % 3000;
    std::string p = name(k);
    int wd = static_cast<int>(rng() % 3000) + 1;
    switch (rng() % 6) {
      case 0:
      case 1:
        t.setWatch(p, {static_cast<std::uint32_t>(wd), 0xFC6});
        watches[p] = {static_cast<std::uint32_t>(wd), 0xFC6};
        t.setPath(wd, p);
        paths[wd] = p;
        break;
      case 2:
        EXPECT_EQ(t.eraseWatch(p).has_value(), watches.erase(p) == 1);
        break;
      case 3:
        t.erasePath(wd);
        paths.erase(wd);
        break;
      case 4: {
        auto got = t.findPath(wd);
        auto it = paths.find(wd);
        ASSERT_EQ(got.has_value(), it != paths.end());
        if (got) {
          EXPECT_EQ(*got, it->second);
        }
        break;
      }
      default: {
        auto got = t.findWatch(p);
        auto it = watches.find(p);
        ASSERT_EQ(got.has_value(), it != watches.end());
        if (got) {
          EXPECT_EQ(got->wd, it->second.wd);
        }
      }
    }
  }
  EXPECT_EQ(t.watchCount(), watches.size());
  EXPECT_EQ(t.pathCount(), paths.size());
  for (auto& [p, r] : watches) EXPECT_EQ(t.findWatch(p)->wd, r.wd);
  for (auto& [wd, p] : paths) EXPECT_EQ(*t.findPath(wd), p);
  // Released bytes are reclaimed: the arena stays near what the live entries use.
  std::size_t live = 0;
  for (auto& [p, r] : watches) live += p.size();
  for (auto& [wd, p] : paths) live += p.size();
  EXPECT_LT(t.arenaBytes(), 2 * live + (2u << 20));
}

TEST(WatchTables, ViewFromTheTablesCanBeStoredAgain) {
  WatchTables t;
  t.setPath(1, "/a/long/enough/path/to/matter");
  for (int i = 0; i < 2000; ++i) {
    std::string_view v = *t.findPath(1);
    t.setWatch(v, {static_cast<std::uint32_t>(i), 0});
    // Found under its own bytes: the entry was indexed by the path, not by what the view
    // pointed at after the arena grew.
    auto found = t.findWatch("/a/long/enough/path/to/matter");
    ASSERT_TRUE(found) << "after " << i << " rounds";
    EXPECT_EQ(found->wd, static_cast<std::uint32_t>(i));
    ASSERT_TRUE(t.eraseWatch("/a/long/enough/path/to/matter"));
    t.setWatch("/filler/" + std::to_string(i), {0, 0});
  }
  EXPECT_EQ(*t.findPath(1), "/a/long/enough/path/to/matter");
}

}  // namespace
}  // namespace kwol
