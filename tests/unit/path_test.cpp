#include "watch/path.hpp"

#include <gtest/gtest.h>

namespace kwol {
namespace {

TEST(CleanPath, FollowsTheLexicalRules) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/data/site", "/data/site"},
      {"/data/site/", "/data/site"},
      {"/data//site/.", "/data/site"},
      {"data///site//", "data/site"},
      {"./site", "site"},
      {"site/./a/.", "site/a"},
      {"/a/b/..", "/a"},
      {"/a/..", "/"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../../a", "../../a"},  // leading ".." of a relative path stays
      {"../a/../..", "../.."},
      {"/../a", "/a"},  // leading ".." of an absolute path drops
      {"/..", "/"},
      {"/a/b/../../../c", "/c"},
      {"a/b/c/../../d", "a/d"},
      {"...", "..."},  // not a dot element
      {"/a/.b/..c", "/a/.b/..c"},
      {"/a b/ c ", "/a b/ c "},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << "input: \"" << c.in << "\"";
}

// The quick test that lets a clean path through as it is: never true of a path that
// cleaning would change, true of every path the walk makes.
TEST(IsCleanPath, HoldsOnlyForPathsThatCleaningLeavesAsTheyAre) {
  const char* clean[] = {"/",         "/data/site", "data/site", "a",     "...",
                         "/a/.b/..c", "/a b/ c ",   "/.x",       "/a/b.", "/a/b../c"};
  for (const char* p : clean) {
    EXPECT_TRUE(isCleanPath(p)) << "\"" << p << "\"";
    EXPECT_EQ(cleanPath(p), p);
  }
  const char* unclean[] = {"",     ".",   "//",    "/data/site/", "/data//site", "/data/./site",
                           "/a/.", "./a", "a/..",  "/a/../b",     "/..",         "/a/b/..",
                           "a//",  "//a", "a/./b", ".."};
  for (const char* p : unclean) EXPECT_FALSE(isCleanPath(p)) << "\"" << p << "\"";
}

}  // namespace
}  // namespace kwol
