/*
 * Checks the tables that link watched paths with kernel watch descriptors, along with the index
 * and the byte store beneath them. Small fixed cases state the rules, and long random runs compare
 * the structures with standard maps or call their own consistency check after each step.
 * WatchTables is used on two levels: setWatch and setPath change one table each, while addWatched,
 * forgetWatch, forgetTree and moveTree keep both in step and report descriptors. The random
 * generators have fixed seeds, so a failure at a given step comes back at the same step.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "watch/indexed_array.hpp"
#include "watch/table_store.hpp"
#include "watch/tables.hpp"

namespace kwol {
namespace {

// The two tables are independent on this level: an entry set or erased in one does not touch the
// other, so each has to be filled and cleared separately.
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

  // Erasing hands back the record that was removed, here the replaced one with descriptor 2, and
  // nothing when the path has no entry. Erasing a descriptor's path twice is allowed as well.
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
  // The length depends on the number, so entries of many sizes share the arena: 41 gives
  // "/data/tree/41x", and 79 ends in 39 of these letters.
  auto name = [&](unsigned i) {
    return "/data/tree/" + std::to_string(i) + std::string(i % 40, 'x');
  };
  for (int step = 0; step < 5000; ++step) {
    // 5000 steps over 3000 paths and 3000 descriptors make keys come up repeatedly, so that
    // replacing, erasing and finding existing entries all occur, as do operations on absent ones.
    unsigned k = rng() % 3000;
    std::string p = name(k);
    int wd = static_cast<int>(rng() % 3000) + 1;
    switch (rng() % 6) {
      case 0:
      case 1:
        t.setWatch(p, {static_cast<std::uint32_t>(wd), 0xFC6});
        watches[p] = {static_cast<std::uint32_t>(wd), 0xFC6};
        // A descriptor that already has a path gets the new one. The watch entry of the former
        // path stays, in the tables as in the model, so the two counts can drift apart.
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
        // Presence has to agree before either side is read, since the iterator may not be followed
        // when the model lacks the key.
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
  // The final sweep visits each entry of the model, including those the random lookups never
  // reached. Together with the equal counts it leaves no room for extra entries.
  for (auto& [p, r] : watches) EXPECT_EQ(t.findWatch(p)->wd, r.wd);
  for (auto& [wd, p] : paths) EXPECT_EQ(*t.findPath(wd), p);
  // Released bytes are reclaimed: the arena stays near what the live entries use.
  std::size_t live = 0;
  // A path held by both tables is counted twice, as setWatch and setPath were each given the text.
  // The bound allows twice these bytes plus 2 MiB.
  for (auto& [p, r] : watches) live += p.size();
  for (auto& [wd, p] : paths) live += p.size();
  EXPECT_LT(t.arenaBytes(), 2 * live + (2u << 20));
}

TEST(WatchTables, ViewFromTheTablesCanBeStoredAgain) {
  WatchTables t;
  t.setPath(1, "/a/long/enough/path/to/matter");
  for (int i = 0; i < 2000; ++i) {
    // The view points into the arena that setWatch is about to append to. If the arena moves its
    // bytes while growing, the view no longer points at the path, so the hash and the copy must
    // not depend on it after that.
    std::string_view v = *t.findPath(1);
    t.setWatch(v, {static_cast<std::uint32_t>(i), 0});
    // Found under its own bytes: the entry was indexed by the path, not by what the view
    // pointed at after the arena grew.
    auto found = t.findWatch("/a/long/enough/path/to/matter");
    ASSERT_TRUE(found) << "after " << i << " rounds";
    EXPECT_EQ(found->wd, static_cast<std::uint32_t>(i));
    // Erased so that the next round has to insert the path again and not just replace its record.
    ASSERT_TRUE(t.eraseWatch("/a/long/enough/path/to/matter"));
    // These entries stay, which makes the arena grow from round to round and brings about the
    // moves this test is after.
    t.setWatch("/filler/" + std::to_string(i), {0, 0});
  }
  EXPECT_EQ(*t.findPath(1), "/a/long/enough/path/to/matter");
}

}  // namespace
}  // namespace kwol

namespace kwol {
namespace {

// The watch rules as a table: entries made by addWatched, one change, then both tables and
// the descriptors whose kernel watches must go.
struct RuleCase {
  const char* name;
  std::vector<std::pair<std::string, int>> before;  // addWatched in this order
  std::function<std::vector<int>(WatchTables&)> change;
  std::map<std::string, int> watches;  // path -> wd after
  std::map<int, std::string> paths;    // wd -> path after
  std::vector<int> drop;
};

// Turns the optional descriptor into a list of none or one, so that all changes in the table of
// cases have the same return type.
std::vector<int> add(WatchTables& t, const std::string& p, int wd) {
  std::optional<int> d = t.addWatched(p, {static_cast<std::uint32_t>(wd), 0xFC6});
  return d ? std::vector<int>{*d} : std::vector<int>{};
}
std::vector<int> forget(WatchTables& t, const std::string& p) {
  auto f = t.forgetWatch(p);
  return f.drop ? std::vector<int>{*f.drop} : std::vector<int>{};
}
std::vector<int> forgetTree(WatchTables& t, const std::string& p) {
  std::vector<int> drop;
  t.forgetTree(p, drop);
  // Sorted so that a case can list its descriptors in ascending order, whatever order the tree was
  // walked in.
  std::sort(drop.begin(), drop.end());
  return drop;
}

TEST(WatchRules, TableOfCases) {
  // Each case gives the entries to start from, the change, the two tables afterwards and the
  // descriptors to drop. A descriptor is dropped only when its last path goes: with /t/d and /t/l
  // both on 1, forgetting /t/l drops nothing and makes /t/d the name of 1 again. Being below a
  // path needs a slash after it, so the tree of /t/d takes /t/d/s but leaves /t/dd and /t/d.x. The
  // root already ends in a slash, and /a still counts as below it.
  const std::vector<RuleCase> cases = {
      {"new path", {}, [](auto& t) { return add(t, "/t/d", 1); }, {{"/t/d", 1}}, {{1, "/t/d"}}, {}},
      {"same directory again: widened, nothing dropped",
       {{"/t/d", 1}},
       [](auto& t) { return add(t, "/t/d", 1); },
       {{"/t/d", 1}},
       {{1, "/t/d"}},
       {}},
      {"a new directory at a path whose entry outlived its watch: the entry takes the new "
       "descriptor, the old one is dropped",
       {{"/t/d", 1}},
       [](auto& t) { return add(t, "/t/d", 7); },
       {{"/t/d", 7}},
       {{7, "/t/d"}},
       {1}},
      {"new descriptor while a link still holds the old one: the old stays, under the link",
       {{"/t/d", 1}, {"/t/l", 1}},
       [](auto& t) { return add(t, "/t/d", 7); },
       {{"/t/d", 7}, {"/t/l", 1}},
       {{1, "/t/l"}, {7, "/t/d"}},
       {}},
      {"a second path for one directory: the path added last names it",
       {{"/t/d", 1}},
       [](auto& t) { return add(t, "/t/l", 1); },
       {{"/t/d", 1}, {"/t/l", 1}},
       {{1, "/t/l"}},
       {}},
      {"removing one of two paths keeps the kernel's watch for the other",
       {{"/t/d", 1}, {"/t/l", 1}},
       [](auto& t) { return forget(t, "/t/l"); },
       {{"/t/d", 1}},
       {{1, "/t/d"}},
       {}},
      {"the old path of a moved directory, its new path registered first",
       {{"/t/a", 1}, {"/u/a", 1}},
       [](auto& t) { return forgetTree(t, "/t/a"); },
       {{"/u/a", 1}},
       {{1, "/u/a"}},
       {}},
      {"removing the last path drops the watch",
       {{"/t/d", 1}},
       [](auto& t) { return forget(t, "/t/d"); },
       {},
       {},
       {1}},
      {"a path without an entry changes nothing",
       {{"/t/d", 1}},
       [](auto& t) { return forget(t, "/t/x"); },
       {{"/t/d", 1}},
       {{1, "/t/d"}},
       {}},
      {"a moved directory takes everything below it, and nothing beside it",
       {{"/t", 1}, {"/t/d", 2}, {"/t/d/s", 3}, {"/t/d/s/u", 4}, {"/t/dd", 5}, {"/t/d.x", 6}},
       [](auto& t) { return forgetTree(t, "/t/d"); },
       {{"/t", 1}, {"/t/dd", 5}, {"/t/d.x", 6}},
       {{1, "/t"}, {5, "/t/dd"}, {6, "/t/d.x"}},
       {2, 3, 4}},
      {"a path without an entry is not searched below",
       {{"/t/d/s", 3}},
       [](auto& t) { return forgetTree(t, "/t/d"); },
       {{"/t/d/s", 3}},
       {{3, "/t/d/s"}},
       {}},
      {"the root directory's tree",
       {{"/", 1}, {"/a", 2}},
       [](auto& t) { return forgetTree(t, "/"); },
       {},
       {},
       {1, 2}},
      {"a deleted directory is forgotten under every path that held it",
       {{"/t/d", 1}, {"/t/l", 1}, {"/t/e", 2}},
       [](auto& t) {
         // The empty list is made here and is not a result of the call, so this case checks the
         // tables only: both paths of descriptor 1 must be gone.
         t.forgetDescriptor(1);
         return std::vector<int>{};
       },
       {{"/t/e", 2}},
       {{2, "/t/e"}},
       {}},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    WatchTables t;
    for (const auto& [p, wd] : c.before) add(t, p, wd);
    EXPECT_EQ(c.change(t), c.drop);
    // Only the expected keys are looked up, so a missing or wrong entry shows in the maps while a
    // surplus one does not; the two counts at the end catch that.
    std::map<std::string, int> watches;
    std::map<int, std::string> paths;
    for (const auto& [p, wd] : c.watches) {
      auto got = t.findWatch(p);
      if (got) watches[p] = static_cast<int>(got->wd);
    }
    for (const auto& [wd, p] : c.paths) {
      auto got = t.findPath(wd);
      if (got) paths[wd] = std::string(*got);
    }
    EXPECT_EQ(watches, c.watches);
    EXPECT_EQ(paths, c.paths);
    EXPECT_EQ(t.watchCount(), c.watches.size());
    EXPECT_EQ(t.pathCount(), c.paths.size());
  }
}

}  // namespace
}  // namespace kwol

namespace kwol {
namespace {

// The watch rules under random churn, compaction included: the invariants hold after every
// step, and a moved tree's entries keep their descriptors under the new paths.
TEST(WatchRules, HoldTheirInvariantsUnderChurn) {
  WatchTables t;
  std::mt19937 rng(7);
  const std::string pad(40, 'x');  // long paths, so that released bytes soon compact
  // Builds nested paths from a small set, so that trees and their members meet often. The third
  // level needs the second: a = 9, b = 7, c = 3 gives top 1, then /s2 and /u3, while b = 6 stops
  // at the top directory.
  auto pathOf = [&](unsigned a, unsigned b, unsigned c) {
    std::string p = "/t/" + pad + std::to_string(a % 8);
    if (b % 3) p += "/s" + std::to_string(b % 5);
    if (b % 3 && c % 2) p += "/u" + std::to_string(c % 4);
    return p;
  };
  // Goes up for each new directory and never repeats a number, so a descriptor is shared by two
  // paths only where the branch below chooses that.
  int nextWd = 1;
  std::vector<int> drop;
  for (int step = 0; step < 5000; ++step) {
    const unsigned op = rng() % 10, a = rng(), b = rng(), c = rng();
    const std::string p = pathOf(a, b, c);
    if (op < 4) {
      // A new directory, or the same one again under a second path.
      auto existing = t.findWatch(pathOf(b, c, a));
      // One of the four values of op that add an entry reuses the descriptor of another path, if
      // that path is present; in the remaining cases the directory counts as new.
      int wd = existing && op == 0 ? static_cast<int>(existing->wd) : nextWd++;
      t.addWatched(p, {static_cast<std::uint32_t>(wd), 0xFC6});
    } else if (op < 6) {
      t.forgetWatch(p);
    } else if (op < 7) {
      t.forgetTree(p, drop);
    } else if (op < 8) {
      if (auto w = t.findWatch(p)) t.forgetDescriptor(static_cast<int>(w->wd));
    } else {
      // Paths from pathOf never contain an m, so the target always differs from p and the check
      // that p is gone makes sense. A target can come up again later and may then already hold an
      // entry.
      const std::string to = pathOf(b, a, c) + "m" + std::to_string(step % 3);
      std::vector<std::pair<std::string, std::uint32_t>> below;
      // Looked up before the move, because p has no entry afterwards to compare with.
      auto before = t.findWatch(p);
      std::optional<int> top = t.moveTree(p, to, drop);
      if (before) {
        ASSERT_EQ(top, static_cast<int>(before->wd));
        ASSERT_TRUE(t.findWatch(to)) << to;
        EXPECT_EQ(t.findWatch(to)->wd, before->wd);
        EXPECT_FALSE(t.findWatch(p));
      } else {
        EXPECT_FALSE(top);  // nothing moved: no descriptor
      }
    }
    std::string wrong = t.audit();
    // Stops at the first broken invariant, so the step and op in the message name the operation
    // that caused it and not a later one that ran into it.
    ASSERT_EQ(wrong, "") << "after step " << step << " (op " << op << ")";
  }
}

}  // namespace
}  // namespace kwol

namespace kwol {
namespace {

// The index template alone, with keys whose hashes the test chooses: every key in one probe
// run, probe runs that wrap past the last slot, equal homes with different tags.
struct Keyed {
  int key;
  int value;
};
using HashOf = std::uint64_t (*)(int);
// Supplies what the array needs to know about its entries. A key and an entry with that key go
// through the same function, so their hashes agree; otherwise a stored entry could not be found
// under its own key.
struct TestHooks {
  HashOf h;
  std::uint64_t hash(int k) const { return h(k); }
  std::uint64_t hashOf(const Keyed& e) const { return h(e.key); }
  bool matches(const Keyed& e, int k) const { return e.key == k; }
};

TEST(IndexedArray, AgreesWithAModelWhateverTheHashes) {
  // The functions set the upper and the lower 32 bits separately, which by the case names steer
  // the home slot and the tag. The lambdas capture nothing, since they have to convert to a plain
  // function pointer.
  const std::vector<std::pair<const char*, HashOf>> hashes = {
      {"spread",
       [](int k) -> std::uint64_t {
         return static_cast<std::uint64_t>(k) * 0x9E3779B97F4A7C15ull;
       }},
      {"one probe run, one tag", [](int) -> std::uint64_t { return 0x123456789ABCDEF0ull; }},
      {"one home, many tags",
       [](int k) -> std::uint64_t {
         return (std::uint64_t{0x80000000} << 32) | static_cast<std::uint32_t>(k);
       }},
      {"homes at the end: runs wrap",
       [](int k) -> std::uint64_t {
         // Key 9 gives 0xFFFFFFF1 in the upper half and 9 in the lower. Eight upper values close
         // to the maximum serve all 300 keys.
         return (std::uint64_t{0xFFFFFFF0u + (k & 7)} << 32) | (k & 31);
       }},
      {"homes moved on past the last slot",
       [](int k) -> std::uint64_t {
         // All keys share the highest upper half, and only the lower one varies: key 10 gives 2 <<
         // 5 | 10, which is 74.
         return (std::uint64_t{0xFFFFFFFFu} << 32) | static_cast<std::uint64_t>(k & 7) << 5 |
                (k & 31);
       }},
      {"runs of eight neighbours, as watch descriptors get",
       [](int k) -> std::uint64_t {
         const std::uint64_t w = static_cast<std::uint32_t>(k);
         // Keys 16 to 23 share one upper half and differ only below: key 17 has w % 8 = 1 and gets
         // 1 << 5 | 17, which is 49 in the lower half.
         return ((w / 8) * 0x9E3779B97F4A7C15ull & ~std::uint64_t{0xFFFFFFFF}) | (w % 8) << 5 |
                (w & 31);
       }},
  };
  for (const auto& [name, h] : hashes) {
    SCOPED_TRACE(name);
    IndexedArray<Keyed, TestHooks> a(TestHooks{h});
    std::map<int, int> model;
    std::mt19937 rng(11);
    for (int step = 0; step < 4000; ++step) {
      const int k = static_cast<int>(rng() % 300);
      const std::size_t at = a.find(k);
      ASSERT_EQ(at != a.npos, model.count(k) == 1) << "step " << step << " key " << k;
      if (at != a.npos) {
        ASSERT_EQ(a[at].value, model[k]);
        // A key that is found is erased two times out of three, and one that is not found is
        // inserted. With 300 keys this settles at around 180 entries, so the array keeps both
        // growing and shrinking.
        if (rng() % 3 != 0) {
          a.eraseAt(at);
          model.erase(k);
        }
      } else {
        // Inserted only after find has missed, so a key is never put in twice. The step serves as
        // the value, which tells a fresh entry from an earlier one with the same key.
        a.insert(Keyed{k, step});
        model[k] = step;
      }
      ASSERT_EQ(a.size(), model.size());
      ASSERT_TRUE(a.consistent()) << "step " << step;
    }
    for (const auto& [k, v] : model) {
      const std::size_t at = a.find(k);
      ASSERT_NE(at, a.npos) << k;
      EXPECT_EQ(a[at].value, v);
    }
  }
}

TEST(PathArena, StoresPathsOfEveryLength) {
  // Lengths at the edges of the length prefix's bytes, and past a page.
  const std::vector<std::size_t> lengths = {0, 1, 127, 128, 16383, 16384, 70000, 5};
  PathArena arena;
  std::vector<std::pair<PathArena::Ref, std::string>> stored;
  for (std::size_t len : lengths) {
    std::string s(len, 'a');
    for (std::size_t i = 0; i < len; ++i) s[i] = static_cast<char>('a' + i % 26);
    stored.emplace_back(arena.store(s), s);
  }
  std::size_t total = 0;
  // Read back only after the last store, so the references must outlast the growth caused by the
  // 70000-byte path.
  for (const auto& [ref, s] : stored) {
    EXPECT_EQ(arena.view(ref), s) << s.size();
    total += arena.footprint(ref);
  }
  // Exact equality, so the arena adds nothing between entries beyond what footprint counts.
  EXPECT_EQ(arena.used(), total);
  // Entry 3 is the 128-byte path, whose length no longer fits a one-byte prefix: 128 + 2 = 130.
  EXPECT_EQ(arena.footprint(stored[3].first), 128u + 2);
}

// Paths long enough that releases pass the compaction floor many times, while the path
// table shares the watch table's bytes and takes another holder's path when one goes.
TEST(WatchRules, KeepEveryPathThroughCompaction) {
  WatchTables t;
  const std::string pad(3000, 'p');
  // The trailing number makes each path unique; the digit in front spreads them over seven groups,
  // so the order in the map differs from the order of insertion.
  auto pathOf = [&](int i) { return "/t/" + std::to_string(i % 7) + pad + std::to_string(i); };
  std::map<std::string, int> live;
  for (int i = 0; i < 3000; ++i) {
    // Each fifth round takes the descriptor of the first path in the map. The map is not empty
    // then, as 40 earlier paths are kept once that many exist; the other rounds use i + 1, which
    // no earlier round has used.
    const int wd = i % 5 == 0 && i > 0 ? live.begin()->second : i + 1;  // now and then a link
    t.addWatched(pathOf(i), {static_cast<std::uint32_t>(wd), 0xFC6});
    live[pathOf(i)] = wd;
    // Keeps a sliding window: round 40 adds path 40 and forgets path 0, and from then on 40 paths
    // remain after each round.
    if (i >= 40) {
      const std::string gone = pathOf(i - 40);
      t.forgetWatch(gone);
      live.erase(gone);
    }
    ASSERT_EQ(t.audit(), "") << "after " << i;
  }
  for (const auto& [p, wd] : live) {
    // Prints just the first few bytes, because a whole path is over 3000 long.
    ASSERT_TRUE(t.findWatch(p)) << p.substr(0, 8);
    EXPECT_EQ(static_cast<int>(t.findWatch(p)->wd), wd);
    ASSERT_TRUE(t.findPath(wd));
    // With links several paths share a descriptor and any of them may be its name. So the test
    // takes the path the table gives and checks that it is still live and has this descriptor; at
    // throws for a path already forgotten.
    EXPECT_EQ(live.at(std::string(*t.findPath(wd))), wd);
  }
  // 3000 paths of 3 kB went through the arena: it holds the live ones and some released.
  EXPECT_LT(t.arenaBytes(), 4u << 20);
}

}  // namespace
}  // namespace kwol
