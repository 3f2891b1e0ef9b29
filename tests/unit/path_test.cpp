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

}  // namespace
}  // namespace kwol
