// The check of a configuration (-check): a table of bad files, each with the lines it must
// give (with their line numbers), against real trees and a real notifier file.
#include "check.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../support/kit.hpp"

namespace kwol {
namespace {

using testkit::makeDirs;
using testkit::TempDir;
using testkit::writeFile;

// Holds the output of -check to its exact text. For each test the fixture makes a fresh temporary
// directory with a tree, a link to it, a plain file and two notifier candidates, one executable
// and one not. A test writes its configuration there, passes it through checkConfiguration and
// checkOutput, and compares the whole result, so an extra, missing or reordered finding fails it.
class Check : public ::testing::Test {
 protected:
  void SetUp() override {
    makeDirs(t / "www/cache");
    writeFile(t / "file", "");
    // A fatal failure in SetUp keeps the test body from running; without the link, the dirname4
    // and dirname5 lines would fail for a misleading reason.
    ASSERT_EQ(::symlink((t / "www").c_str(), (t / "link").c_str()), 0);
    writeFile(t / "notifier", "#!/bin/sh\n", 0755);
    writeFile(t / "plain", "#!/bin/sh\n", 0644);
  }
  // The lines -check prints for the configuration text, with the given notifier.
  std::string lines(const std::string& text, const std::string& notifier = "notifier") {
    // Each call replaces the file's whole content, so the cases of one test can share the
    // directory.
    writeFile(t / "c.ini", text);
    // The label given here, not the temporary path, begins each printed line, which keeps the
    // expected texts the same from run to run.
    return checkOutput("c.ini", checkConfiguration(t / "c.ini", t / notifier));
  }
  TempDir t;
};

TEST_F(Check, AGoodFileGivesOneLineAndNoFinding) {
  // A notifier_timeout of 0 is the low end of its range and draws no finding, while -1 in the
  // table of bad files does.
  const std::string text = "[topicArr]\ndirname1 = " + (t / "www") +
                           "\nexclude1 = cache/\nipaddr = h\nappid = 1\ncorpid = c\n"
                           "corpsecret = s\nmax_notifiers = 4\nnotifier_timeout = 0\n";
  EXPECT_EQ(lines(text), "c.ini: good: 1 tree, 1 exclusion\n");
  writeFile(t / "c.ini", text);
  // The "good" line is checkOutput's own summary, not an entry in findings.
  EXPECT_TRUE(checkConfiguration(t / "c.ini", t / "notifier").findings.empty());
}

TEST_F(Check, EachBadConfigurationGivesItsFindingsWithTheirLines) {
  const std::string www = t / "www";
  const std::string head = "[topicArr]\ndirname1 = " + www + "\n";  // lines 1 and 2
  // A case that gives no notifier gets the executable one, so only the last three cases expect a
  // finding about it.
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
    std::string notifier = "notifier";
  };
  // Findings about one setting carry its line number; those about the whole file or the notifier
  // begin with "c.ini:" alone. The misspelled key is named, but its value "hidden" must not
  // appear. dirname5 is the same link as dirname4 with a trailing slash and gives no line. The
  // pattern of 256 bytes is one byte longer than the longest name.
  const std::vector<Case> cases = {
      {"every line the parser refuses, with its number",
       head + "no separator\n[other]\n  indented after a header\n=x\n",
       "c.ini:3: could not parse line: no separator; the daemon would end here with status 1\n"
       "c.ini:5: could not parse line:   indented after a header; the daemon would end here "
       "with status 1\n"
       "c.ini:6: could not parse line: =x; the daemon would end here with status 1\n"},
      {"a misspelled key, a dirname after the gap, never their values",
       head + "corpsecrte = hidden\ndirname3 = /x\n",
       "c.ini:3: setting not used: corpsecrte (not a setting of kwol_fsnotify)\n"
       "c.ini:4: setting not used: dirname3 (after the end of the dirname list at dirname2, which "
       "is missing or empty)\n"},
      {"a reference that does not expand", head + "ipaddr = %(nowhere)s\n",
       "c.ini:3: ipaddr: Option not found: nowhere; the setting is left out\n"},
      {"no section topicArr, and a near miss", "[TopicArr]\ndirname1 = " + www + "\n",
       "c.ini: no section [topicArr]: nothing is watched (there is a section [TopicArr]: names "
       "are compared exactly)\n"},
      {"no tree", "[topicArr]\nipaddr = h\n",
       "c.ini: no tree is configured (no dirname1 setting)\n"},
      {"trees that are missing, a file, a link",
       head + "dirname2 = " + (t / "gone") + "\ndirname3 = " + (t / "file") +
           "\ndirname4 = " + (t / "link") + "\ndirname5 = " + (t / "link") + "/\n",
       "c.ini:3: dirname2 = " + (t / "gone") +
           ": no such file or directory: nothing of it is watched\n"
           "c.ini:4: dirname3 = " +
           (t / "file") + ": not a directory: nothing of it is watched\n" +
           "c.ini:5: dirname4 = " + (t / "link") +
           ": a symbolic link, which is not watched: give it with a trailing \"/\" to watch the "
           "directory it points to\n"},
      {"exclusions that do not compile or will not match as they seem to",
       head + "exclude1 = [ab\nexclude2 = " + www + "/cache\nexclude3 = " + std::string(256, 'x') +
           "\n",
       "c.ini:3: exclude1 = [ab: an unclosed \"[\"; this pattern is not used\n"
       "c.ini:4: exclude2 = " +
           www + "/cache: it begins with the path of the tree " + www +
           ", but patterns are matched below a tree's root: it leaves out " + www + www +
           "/cache, not " + www + "/cache; write /cache for that\n" +
           "c.ini:5: exclude3 = " + std::string(256, 'x') +
           ": it can match nothing below any root: an element of it matches only names of 256 "
           "bytes or more, and no name is longer than 255\n"},
      {"values out of range", head + "max_notifiers = 0\nnotifier_timeout = -1\n",
       "c.ini:3: max_notifiers = 0: not a whole number from 1 to 65536; 128 is used\n"
       "c.ini:4: notifier_timeout = -1: not a whole number from 0 to 86400; 60 is used\n"},
      {"a notifier that is missing", head,
       "c.ini: the notifier " + (t / "missing") +
           ": no such file or directory; no change would be notified\n",
       "missing"},
      {"a notifier that is not executable", head,
       "c.ini: the notifier " + (t / "plain") + ": not executable; no change would be notified\n",
       "plain"},
      {"a notifier that is a directory", head,
       "c.ini: the notifier " + www + ": not a regular file; no change would be notified\n", "www"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the case's name tells which one
  // failed.
  for (const Case& c : cases) EXPECT_EQ(lines(c.text, c.notifier), c.expected) << c.name;
}

TEST_F(Check, AFileThatCannotBeReadIsOneFinding) {
  // The message names the real path after the label "x". Nothing else is reported once the file
  // cannot be read, not even a missing section.
  EXPECT_EQ(checkOutput("x", checkConfiguration(t / "none.ini", t / "notifier")),
            "x: open " + (t / "none.ini") + ": no such file or directory\n");
  // On Linux a directory can be opened for reading and fails only at the read, so this message
  // says "read" where the missing file's says "open".
  EXPECT_EQ(checkOutput("x", checkConfiguration(t / "www", t / "notifier")),
            "x: read " + (t / "www") + ": is a directory\n");
}

}  // namespace
}  // namespace kwol
