// The patterns of paths to leave out: how each is read, what it matches, and how the
// filter finds the path below its tree's root.
#include "watch/exclude.hpp"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kwol {
namespace {

ExcludePattern compiled(const std::string& text) {
  Result<ExcludePattern> p = ExcludePattern::compile(text);
  EXPECT_TRUE(p.ok()) << text << ": " << (p.ok() ? "" : p.error().text);
  return p.ok() ? p.value() : ExcludePattern::compile("never-matched-anywhere").value();
}

ExcludeSet setOf(const std::vector<std::string>& texts) {
  ExcludeSet s;
  for (const std::string& t : texts) s.add(compiled(t));
  return s;
}

TEST(ExcludeCompile, PatternsThatCannotBeParsedSayWhy) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[abc", "an unclosed \"[\""},
      {"a/[b", "an unclosed \"[\""},
      {"[]", "an unclosed \"[\""},  // a "]" first is one of the set
      {"[[:alpha:]", "an unclosed \"[\""},
      {"[[:alpha]]", "an unclosed \"[:\""},
      {"[[:letter:]]", "an unknown class \"[:letter:]\""},
      {"name\\", "it ends in a lone \"\\\""},
      {"a//b", "it holds an empty element (\"//\"), which no path has"},
      {"./a", "it holds an element \".\", which no path below a root has"},
      {"a/../b", "it holds an element \"..\", which no path below a root has"},
      {"/", "it names no entry, only \"/\""},
      {"//", "it names no entry, only \"/\""},
      {std::string("a\0b", 3), "it holds a NUL byte"},
  };
  for (const auto& [text, why] : cases) {
    SCOPED_TRACE(text);
    Result<ExcludePattern> p = ExcludePattern::compile(text);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().text, why);
  }
  for (const char* fine : {"[]a]", "[!a]", "[^a]", "[[:alpha:]]x", "[a\\]]", "\\*", "**", "a/**/b",
                           "/build", "cache/", "[[.a.][=b=]]"}) {
    EXPECT_TRUE(ExcludePattern::compile(fine).ok()) << fine;
  }
}

TEST(ExcludeCompile, HowEachIsAppliedIsSaid) {
  EXPECT_EQ(compiled("*.swp").describe(), "matched against the name of each entry");
  EXPECT_EQ(compiled("cache/").describe(),
            "matched against the name of each entry, directories only");
  EXPECT_EQ(compiled("/build").describe(), "matched against each path below a tree's root");
  EXPECT_EQ(compiled("a/**/tmp/").describe(),
            "matched against each path below a tree's root, directories only");
}

TEST(ExcludeMatch, PatternsAgainstTheEntry) {
  struct Case {
    const char* pattern;
    const char* rel;
    bool dir;
    bool match;
  };
  const std::vector<Case> cases = {
      // Without "/": the entry's name, at every depth.
      {"cache", "cache", true, true},
      {"cache", "a/b/cache", true, true},
      {"cache", "cache", false, true},
      {"cache", "cache2", true, false},
      {"cache", "a/cache/x", false, false},  // the entry only: its directories are asked apart
      {"*.swp", ".name.swp", false, true},   // "*" takes a leading "." too
      {"*.swp", "a/.b.swp", false, true},
      {"*.swp", "swp", false, false},
      {".*.swp", ".a.swp", false, true},
      {".*.swp", "a.swp", false, false},
      {"*~", "name~", false, true},
      {"*~", "~name", false, false},
      {"x*", "x", false, true},
      {"x*", "yx", false, false},
      {"a*b", "ab", false, true},
      {"a*a", "a", false, false},  // the two literal parts may not overlap
      {"a*b", "aXb", false, true},
      {"*", "anything", false, true},
      {"**", "a/anything", false, true},
      {"?", "a", false, true},
      {"?", "ab", false, false},
      {"[Bb]uild", "x/Build", true, true},
      {"[Bb]uild", "xbuild", true, false},
      {"[!a]*", "b1", false, true},
      {"[!a]*", "a1", false, false},
      {"[[:digit:]]*", "1a", false, true},
      {"[[:digit:]]*", "a1", false, false},
      {"\\*", "*", false, true},
      {"\\*", "a", false, false},
      // A trailing "/": directories only.
      {"cache/", "cache", true, true},
      {"cache/", "a/cache", true, true},
      {"cache/", "cache", false, false},
      // With "/": the path below the root, element by element.
      {"build/*.o", "build/x.o", false, true},
      {"build/*.o", "build/sub/x.o", false, false},  // "*" takes no "/"
      {"build/*.o", "x/build/y.o", false, false},    // from the root
      {"build/*.o", "build", true, false},
      {"/build", "build", true, true},
      {"/build", "a/build", true, false},
      {"a/b/", "a/b", true, true},
      {"a/b/", "a/b", false, false},
      // "**": any number of directories, none included.
      {"**/tmp", "tmp", true, true},
      {"**/tmp", "a/b/tmp", true, true},
      {"**/tmp", "a/tmp/b", true, false},
      {"a/**/b", "a/b", true, true},
      {"a/**/b", "a/x/y/b", true, true},
      {"a/**/b", "a/x/c", true, false},
      {"a/**/b", "b", true, false},
      {"a/**", "a", true, true},
      {"a/**", "a/x/y", false, true},
      {"a/**", "b/x", false, false},
      {"**/x/**/y", "p/x/q/r/y", false, true},
      {"**/x/**/y", "p/x/q/r/z", false, false},
      {"a/**/**/b", "a/b", false, true},
      {"**/*.log/", "d/x.log", true, true},
      {"**/*.log/", "d/x.log", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " against " + c.rel + (c.dir ? " (directory)" : ""));
    EXPECT_EQ(compiled(c.pattern).matches(c.rel, c.dir), c.match);
    // The set takes the plain names apart, compared directly: the same answer.
    EXPECT_EQ(setOf({c.pattern}).matchesEntry(c.rel, c.dir), c.match);
  }
}

TEST(ExcludeMatch, TheFastFormsAnswerAsFnmatchDoes) {
  // Literal, prefix, suffix and prefix-and-suffix patterns are matched without fnmatch.
  const std::vector<std::string> patterns = {"a", "ab", "a*", "*a", "a*a", "ab*ba",
                                             "*", ".*", "*.", "*~", ".git"};
  const std::vector<std::string> names = {"a",     "aa",    "aba", "ab",   "ba", "abba",
                                          "aba",   ".a",    ".",   "a.",   "a~", ".git",
                                          "abba~", "abxba", "b",   "ab.ba"};
  for (const std::string& p : patterns) {
    for (const std::string& n : names) {
      SCOPED_TRACE(p + " against " + n);
      EXPECT_EQ(compiled(p).matches(n, false), fnmatch(p.c_str(), n.c_str(), 0) == 0);
    }
  }
}

TEST(ExcludeMatch, APathIsLeftOutWithEveryDirectoryOnTheWayToIt) {
  const ExcludeSet s = setOf({"cache", "b/k/", "*.o"});
  EXPECT_TRUE(s.matchesPath("a/cache/b/c", false));
  EXPECT_TRUE(s.matchesPath("b/k/x", false));  // b/k is a directory on the way
  EXPECT_TRUE(s.matchesPath("x.o/y", false));
  EXPECT_FALSE(s.matchesPath("a/b/c", false));
  EXPECT_FALSE(s.matchesPath("b/k", false));  // a file b/k: the pattern is for directories
  EXPECT_FALSE(s.matchesEntry("a/cache/b", false));
}

TEST(ExcludeFilterRoots, ThePathBelowItsInnermostRoot) {
  ExcludeFilter f(setOf({"cache", "s/p", "p/e"}));
  EXPECT_EQ(f.addRoot("/r"), nullptr);
  EXPECT_EQ(f.addRoot("/r/s"), nullptr);
  // Below the root: the name, and the path below the innermost root that holds it.
  EXPECT_TRUE(f.leftOut("/r/cache", true));
  EXPECT_TRUE(f.leftOut("/r/a/cache/x/y", false));
  EXPECT_FALSE(f.skipEntry("/r/a/cache/x/y", false));  // the walk asks about the entry alone
  EXPECT_TRUE(f.skipEntry("/r/a/cache", true));
  EXPECT_FALSE(f.leftOut("/r/s/p", true));  // below /r/s it is p
  EXPECT_TRUE(f.leftOut("/r/s/p/e", false));
  EXPECT_FALSE(f.leftOut("/r/x/s/p", true));
  // A root is never left out, nor is what lies outside every root.
  EXPECT_FALSE(f.leftOut("/r/s", true));
  EXPECT_FALSE(f.leftOut("/r", true));
  EXPECT_FALSE(f.leftOut("/other/cache", true));
  EXPECT_FALSE(f.leftOut("/rx/cache", true));  // /r is no root of /rx
  EXPECT_FALSE(f.leftOut("", false));
  // A root whose own name a pattern matches is named, and watched all the same.
  const ExcludePattern* p = f.addRoot("/srv/cache");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->text(), "cache");
  EXPECT_FALSE(f.leftOut("/srv/cache", true));
  EXPECT_FALSE(f.leftOut("/srv/cache/x", true));
  EXPECT_TRUE(f.leftOut("/srv/cache/cache/x", true));
}

TEST(ExcludeFilterRoots, BelowTheRootOfAllPathsBeginWithTwoSlashes) {
  // The kernel's records below a watched "/" give "//name"; the walk gives "/name".
  ExcludeFilter f(setOf({"/tmp", "cache"}));
  EXPECT_EQ(f.addRoot("/"), nullptr);
  EXPECT_TRUE(f.leftOut("//tmp", true));
  EXPECT_TRUE(f.skipEntry("/tmp", true));
  EXPECT_TRUE(f.leftOut("/var/cache/x", false));
  EXPECT_FALSE(f.leftOut("/var/tmp", true));
  EXPECT_FALSE(f.leftOut("/", true));
}

}  // namespace
}  // namespace kwol

namespace kwol {
namespace {

// What the start-up's warning and the check say of a pattern, against the trees' roots.
TEST(ExcludeDoubts, APatternThatWillNotLeaveOutWhatItSeemsToSaysWhy) {
  const std::vector<std::string> roots = {"/srv/www", "/home/shared"};
  const std::string name256(256, 'n');
  struct Case {
    const char* name;
    std::string pattern;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"a plain name", "cache/", {}},
      {"a path below the root", "/uploads/tmp", {}},
      {"a root's name alone, matched as a name", "www", {}},
      {"an absolute path in the tree",
       "/srv/www/cache",
       {"it begins with the path of the tree /srv/www, but patterns are matched below a tree's "
        "root: it leaves out /srv/www/srv/www/cache, not /srv/www/cache; write /cache for that"}},
      {"the same without the leading slash, directories only",
       "srv/www/cache/",
       {"it begins with the path of the tree /srv/www, but patterns are matched below a tree's "
        "root: it leaves out /srv/www/srv/www/cache, not /srv/www/cache/; write /cache/ for "
        "that"}},
      {"a tree's root itself",
       "/home/shared",
       {"it is the path of the tree /home/shared, but patterns are matched below a tree's root, "
        "and a root is always watched: it leaves out only /home/shared/home/shared"}},
      {"only a part of a root's path", "/srv/cache", {}},
      {"an element no name can match",
       "logs/" + name256 + "*",
       {"it can match nothing below any root: an element of it matches only names of 256 bytes "
        "or more, and no name is longer than 255"}},
      {"a class counts one byte", "[ab]" + std::string(253, 'x') + "?", {}},
      {"an escape counts one byte",
       "\\*" + std::string(255, 'x'),
       {"it can match nothing below any root: an element of it matches only names of 256 bytes "
        "or more, and no name is longer than 255"}},
  };
  for (const Case& c : cases) {
    Result<ExcludePattern> p = ExcludePattern::compile(c.pattern);
    ASSERT_TRUE(p.ok()) << c.name;
    EXPECT_EQ(p.value().doubts(roots), c.expected) << c.name;
  }
  // The root "/" holds every absolute path: no pattern begins with it in this sense.
  EXPECT_TRUE(ExcludePattern::compile("/etc/x").value().doubts({"/"}).empty());
}

}  // namespace
}  // namespace kwol
