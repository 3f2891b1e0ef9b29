// The comparison of two listings of one tree, as a table of states built by hand: what was
// there before, what is there now, and what must be reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "catchup/listing.hpp"

namespace kwol {
namespace {

// Nanoseconds in a second: the listing's times are in nanoseconds, while the rows are easier to
// read in whole seconds.
constexpr std::int64_t kSecond = 1'000'000'000;

// A compact entry: type, path, inode; the rest at defaults a test row changes.
struct E {
  // Rows fill these fields by position, so a row that sets a late one must spell out all before
  // it, and a field inserted in the middle would silently shift the values of existing rows.
  char type;  // 'f' file, 'd' directory, 'l' link
  std::string path;
  // Carries an entry's identity from one listing to the other: x with inode 3 before and y with
  // inode 3 now is a rename, unless another field shows that the inode was reused.
  std::uint64_t inode;
  std::uint64_t size = 0;
  std::int64_t mtime = 100 * kSecond;
  std::uint32_t mode = 0644;
  std::uint32_t uid = 0;
  // Tells a rename from a reused inode: 50 s on both sides is the same file, 50 s and then 200 s a
  // new one. Rows about listings without birth times put 0 here.
  std::int64_t birth = 50 * kSecond;
  std::int64_t ctime = 0;  // 0: the modification time
  std::uint64_t device = 1;
  // Marks a directory whose contents were not fully listed, so that an entry missing below it does
  // not count as removed.
  bool partial = false;
};

// Turns rows into a listing as a walk would give it. The rows may come in any order, and es is a
// copy, so the table itself is not changed.
TreeListing tree(std::vector<E> es) {
  TreeListing t;
  t.root = "/srv";
  // The root has the empty path and inode 1, which no row uses. It is added even to an empty list,
  // so {} means a root with nothing in it, not a root that is gone.
  es.insert(es.begin(), E{'d', "", 1});
  // Sorts by the listing's own order function instead of comparing strings. Byte by byte, "!"
  // (0x21) and "." (0x2E) come before "/" (0x2F), which would put a! and a.b between a and a/x.
  std::sort(es.begin(), es.end(),
            [](const E& a, const E& b) { return pathBefore(a.path, b.path); });
  for (const E& e : es) {
    ListedEntry& l = t.entries.emplace_back();
    l.path = e.path;
    // A letter other than 'd' and 'l' becomes a file, so a mistyped one is not noticed.
    l.type = e.type == 'd'   ? EntryType::Directory
             : e.type == 'l' ? EntryType::Link
                             : EntryType::File;
    l.inode = e.inode;
    l.size = e.size;
    l.mtimeNs = e.mtime;
    // A row that moves only the modification time gets a change time to match. One about the
    // change time alone has to set it, as the chmod row does with 300 s against the default 100 s.
    l.ctimeNs = e.ctime ? e.ctime : e.mtime;
    l.birthNs = e.birth;
    // 0644 is the default for every row, so for a directory it is read as "not set" and becomes
    // 0755. A directory row therefore cannot ask for 0644 itself.
    l.mode = e.type == 'd' && e.mode == 0644 ? 0755 : e.mode;
    l.uid = e.uid;
    // Every entry has the same group, so ownership changes in these tables are changes of the user
    // only.
    l.gid = 0;
    l.device = e.device;
    l.partial = e.partial;
  }
  return t;
}

// Writes each change with a closing ";" in the order received, so the expected strings fix the
// order of the changes as well as their content.
std::string show(const std::vector<LateChange>& changes) {
  std::string s;
  for (const LateChange& c : changes) {
    // Indexed by the enumerator's value, so the words must follow the declaration order of
    // LateKind, and a kind with a value above 4 would read past the array.
    const char* kind[] = {"made", "removed", "written", "modes", "renamed"};
    s += kind[static_cast<int>(c.kind)];
    s += ' ';
    if (c.kind == LateKind::Renamed) s += c.from + " -> ";
    s += c.path + ";";
  }
  return s;
}

// A renamed directory stands for all that merely moved with it: a -> b is one change, and b/keep
// and b/sub/deep go unmentioned, while b/grow, whose size went from 1 to 2, is still written.
// Without birth times the modification time decides: 100 s on both sides is a rename, 100 s and
// then 200 s a removal and a new file.
TEST(CompareTrees, ReportsEachKindOfChangeOnceAndNothingElse) {
  struct Case {
    const char* name;
    // Rows give the two listings in this order; swapping them would turn each made into a removed.
    std::vector<E> before, now;
    std::string expected;
  } cases[] = {
      {"nothing changed", {{'d', "a", 2}, {'f', "a/x", 3}}, {{'d', "a", 2}, {'f', "a/x", 3}}, ""},
      {"a file made",
       {{'d', "a", 2}},
       {{'d', "a", 2, 0, 200 * kSecond}, {'f', "a/new", 9}},
       "made a/new;"},
      {"a file removed", {{'f', "x", 3}, {'f', "y", 4}}, {{'f', "y", 4}}, "removed x;"},
      {"written: size", {{'f', "x", 3, 10}}, {{'f', "x", 3, 20}}, "written x;"},
      {"written: mtime alone",
       {{'f', "x", 3, 10}},
       {{'f', "x", 3, 10, 101 * kSecond}},
       "written x;"},
      {"chmod",
       {{'f', "x", 3, 0, 100 * kSecond, 0644}},
       {{'f', "x", 3, 0, 100 * kSecond, 0600, 0, 50 * kSecond, 300 * kSecond}},
       "modes x;"},
      {"chown of a directory",
       {{'d', "a", 2}},
       {{'d', "a", 2, 0, 100 * kSecond, 0755, 1000, 50 * kSecond, 300 * kSecond}},
       "modes a;"},
      {"a change time alone gives nothing",
       {{'f', "x", 3}},
       {{'f', "x", 3, 0, 100 * kSecond, 0644, 0, 50 * kSecond, 300 * kSecond}},
       ""},
      {"directory times and size alone give nothing",
       {{'d', "a", 2, 4096}, {'f', "a/x", 3}},
       {{'d', "a", 2, 8192, 300 * kSecond, 0755, 0, 50 * kSecond, 301 * kSecond}, {'f', "a/x", 3}},
       ""},
      {"renamed within a directory",
       {{'f', "x", 3}, {'f', "z", 4}},
       {{'f', "y", 3}, {'f', "z", 4}},
       "renamed x -> y;"},
      {"renamed between directories",
       {{'d', "a", 2}, {'d', "b", 5}, {'f', "a/x", 3}},
       {{'d', "a", 2}, {'d', "b", 5}, {'f', "b/x", 3}},
       "renamed a/x -> b/x;"},
      {"renamed and written",
       {{'f', "x", 3, 10}},
       {{'f', "y", 3, 20, 200 * kSecond}},
       "renamed x -> y;written y;"},
      {"renamed over another file",
       {{'f', "x", 3}, {'f', "y", 4}},
       {{'f', "y", 3}},
       "removed y;renamed x -> y;"},
      {"renamed, and a new file at the old path",
       {{'f', "x", 3}},
       {{'f', "x", 7, 0, 200 * kSecond, 0644, 0, 200 * kSecond}, {'f', "y", 3}},
       "made x;renamed x -> y;"},
      {"a directory renamed with changes inside",
       {{'d', "a", 2},
        {'f', "a/keep", 3},
        {'f', "a/grow", 4, 1},
        {'f', "a/gone", 5},
        {'d', "a/sub", 6},
        {'f', "a/sub/deep", 7}},
       {{'d', "b", 2},
        {'f', "b/keep", 3},
        {'f', "b/grow", 4, 2},
        {'f', "b/new", 8},
        {'d', "b/sub", 6},
        {'f', "b/sub/deep", 7},
        {'f', "b/moved", 10}},
       "removed a/gone;renamed a -> b;written b/grow;made b/moved;made b/new;"},
      {"an entry moved out of a renamed directory on its own",
       {{'d', "a", 2}, {'f', "a/x", 3}},
       {{'d', "b", 2}, {'f', "b/y", 3}},
       "renamed a -> b;renamed a/x -> b/y;"},
      {"nested directory renames",
       {{'d', "a", 2}, {'d', "a/b", 3}, {'f', "a/b/f", 4}},
       {{'d', "c", 2}, {'d', "c/d", 3}, {'f', "c/d/f", 4}},
       "renamed a -> c;renamed a/b -> c/d;"},
      {"a directory tree removed",
       {{'d', "a", 2}, {'d', "a/b", 3}, {'f', "a/b/f", 4}, {'f', "z", 5}},
       {{'f', "z", 5}},
       "removed a;removed a/b;removed a/b/f;"},
      {"a tree moved in from outside",
       {{'f', "z", 5}},
       {{'d', "in", 20}, {'f', "in/f", 21}, {'f', "z", 5}},
       "made in;made in/f;"},
      {"inode reuse: removed, and a new file got its inode",
       {{'f', "old", 3, 5, 100 * kSecond, 0644, 0, 50 * kSecond}},
       {{'f', "new", 3, 0, 200 * kSecond, 0644, 0, 200 * kSecond}},
       "made new;removed old;"},
      {"inode reuse with the old modification time kept (an unpacked copy)",
       {{'f', "old", 3, 5, 100 * kSecond, 0644, 0, 50 * kSecond}},
       {{'f', "new", 3, 5, 100 * kSecond, 0644, 0, 200 * kSecond}},
       "made new;removed old;"},
      {"inode reuse at the same path",
       {{'f', "x", 3, 5, 100 * kSecond, 0644, 0, 50 * kSecond}},
       {{'f', "x", 3, 5, 200 * kSecond, 0644, 0, 200 * kSecond}},
       "removed x;made x;"},
      {"inode reuse without birth times: a new modification time",
       {{'f', "old", 3, 5, 100 * kSecond, 0644, 0, 0}},
       {{'f', "new", 3, 5, 200 * kSecond, 0644, 0, 0}},
       "made new;removed old;"},
      {"rename without birth times: the modification time kept",
       {{'f', "old", 3, 5, 100 * kSecond, 0644, 0, 0}},
       {{'f', "new", 3, 5, 100 * kSecond, 0644, 0, 0, 300 * kSecond}},
       "renamed old -> new;"},
      {"inode reuse by another type", {{'f', "x", 3}}, {{'d', "y", 3}}, "removed x;made y;"},
      {"same inode on another device",
       {{'f', "x", 3, 0, 100 * kSecond, 0644, 0, 50 * kSecond, 0, 1}},
       {{'f', "y", 3, 0, 100 * kSecond, 0644, 0, 50 * kSecond, 0, 2}},
       "removed x;made y;"},
      {"a file replaced by a directory",
       {{'f', "x", 3}},
       {{'d', "x", 4}, {'f', "x/f", 5}},
       "removed x;made x;made x/f;"},
      {"names that sort around the slash",
       {{'d', "a", 2}, {'f', "a/x", 3}, {'f', "a!", 4}, {'f', "a.b", 5}},
       {{'d', "a", 2}, {'f', "a/x", 3}, {'f', "a!", 4}, {'f', "a.b", 5, 9}, {'f', "a0", 6}},
       "written a.b;made a0;"},
      {"beneath a partial directory only what both sides hold is compared",
       {{'d', "p", 2}, {'f', "p/x", 3}, {'f', "p/y", 4, 1}, {'f', "q", 5}},
       {{'d', "p", 2, 0, 100 * kSecond, 0755, 0, 50 * kSecond, 0, 1, true}, {'f', "p/y", 4, 2}},
       "written p/y;removed q;"},
  };
  // In the last row p/x is missing below the partial p and gives nothing, p/y grew from 1 to 2 and
  // is written, and q, directly below the complete root, is still removed.
  for (const Case& c : cases) {
    // Puts the row's name into any failure below, since many rows use the same paths.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(compareTrees(tree(c.before), tree(c.now))), c.expected);
  }
}

TEST(CompareTrees, KeepPassesOverWhatItRejectsOnEitherSide) {
  // "cache" is left out as a directory, "*.tmp" as any entry.
  const auto keep = [](std::string_view rel, bool dir) {
    // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole path is the name.
    // For "a/x.tmp" the name starts at 2.
    const std::string_view name = rel.substr(rel.rfind('/') + 1);
    // The directory flag matters only for "cache": a plain file of that name is kept, while
    // "*.tmp" is rejected for either type.
    return !(dir && name == "cache") && !name.ends_with(".tmp");
  };
  // In the row with x.tmp and y.tmp both have inode 3, so without the filter they would show as a
  // rename. Where the file cache became a directory, the old entry passes the filter and the new
  // one does not, and still no removal may be reported.
  struct Case {
    const char* name;
    std::vector<E> before, now;
    std::string expected;
  } cases[] = {
      {"changes in a left-out directory",
       {{'d', "cache", 2}, {'f', "cache/a", 3}, {'f', "cache/b", 4}},
       {{'d', "cache", 2}, {'f', "cache/b", 4, 9}, {'f', "cache/c", 5}},
       ""},
      {"a left-out directory absent from one side's walk",
       {{'d', "cache", 2}, {'f', "cache/a", 3}},
       {},
       ""},
      {"left-out files", {{'f', "x.tmp", 3}}, {{'f', "y.tmp", 3}, {'f', "z.tmp", 4}}, ""},
      {"left out on one side only: a file named cache became a directory",
       {{'f', "cache", 3}},
       {{'d', "cache", 4}, {'f', "cache/a", 5}},
       ""},
      {"kept entries beside them are still compared",
       {{'d', "cache", 2}, {'f', "k", 3}},
       {{'f', "k", 3, 1}},
       "written k;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The filter goes to the comparison, not to tree(), so both listings still hold the rejected
    // entries when they are compared.
    EXPECT_EQ(show(compareTrees(tree(c.before), tree(c.now), keep)), c.expected);
  }
}

TEST(CompareTrees, AnIncompleteSideWithoutItsRootGivesNothing) {
  TreeListing before = tree({{'f', "x", 3}});
  // Built by hand because tree() would add a root entry, and the missing root is the point of this
  // case.
  TreeListing failed;
  failed.root = "/srv";
  failed.complete = false;
  failed.error = "statx /srv: permission denied";
  // Taken as the present state, the failed walk must not look as if all had been removed; taken as
  // the earlier one, in the next check, not as if all had been made.
  EXPECT_EQ(show(compareTrees(before, failed)), "");
  EXPECT_EQ(show(compareTrees(failed, before)), "");
  // A root that is simply gone, walked completely: everything was removed.
  TreeListing gone;
  // Unlike the failed listing, this one leaves complete at its default and has no error, so its
  // lack of entries is taken as fact.
  gone.root = "/srv";
  // The root's own path is empty, which is why nothing stands between "removed " and the first
  // semicolon.
  EXPECT_EQ(show(compareTrees(before, gone)), "removed ;removed x;");
}

}  // namespace
}  // namespace kwol
