/*
 * Checks how options are read from a config file, which values survive a later reading, and what
 * happens when the file cannot be loaded. Most tests replace the file and look keys up in a table
 * that the fixture keeps, so each step builds on the entries left by the one before. The
 * process-wide lookups run in child processes instead, which report back through their exit code
 * and standard error.
 */
#include "config/settings.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>
#include "../support/kit.hpp"

#include <string>
#include <thread>
#include <vector>

namespace kwol {
namespace {

class Settings : public ::testing::Test {
 protected:
  // Returns void because the ASSERT macros need it; a failed one leaves this function, not the
  // calling test.
  void write(const std::string& content) {
    // Replaced by rename, as an editor would, so a reader never sees half a file.
    const std::string tmp = path_ + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    ASSERT_EQ(rename(tmp.c_str(), path_.c_str()), 0);
  }
  // Folds a failure into the returned string, so one comparison covers both outcomes. A key
  // without an entry gives an empty string, not an error.
  std::string lookup(std::string_view key) {
    Result<std::string> v = lookupInto(table_, path_, key);
    return v ? v.value() : "error: " + v.error().text;
  }
  testkit::TempDir tmp_;
  // Built from tmp_, and path_ from dir_, so the order of these members matters.
  std::string dir_ = tmp_.path(), path_ = dir_ + "/config.ini";
  SettingsTable table_;
};

TEST_F(Settings, WorkedExample) {
  ASSERT_EQ(setenv("KWOL_T_HOSTNAME", "web-7", 1), 0);
  write(
      "; watcher settings\n"
      "root = /data\n"
      "[ topicArr ]\n"
      "dirname1 = %(root)s/www    # web tree\n"
      "dirname2: /srv/upload\n"
      "ipaddr = ${KWOL_T_HOSTNAME}\n"
      "note = first part\n"
      "\n"
      "\tsecond part ; old\n"
      "dirname3 =\n"
      "dirname4 = /srv/more\n");
  EXPECT_EQ(lookup("dirname1"), "/data/www");
  // Looking up one key has loaded the whole section, not just that key.
  EXPECT_EQ(table_, (SettingsTable{{"dirname1", "/data/www"},
                                   {"dirname2", "/srv/upload"},
                                   {"dirname3", ""},
                                   {"dirname4", "/srv/more"},
                                   {"ipaddr", "web-7"},
                                   {"note", "first part\nsecond part"}}));
  EXPECT_EQ(lookup("root"), "") << "DEFAULT options never enter the table";
  EXPECT_EQ(lookup("dirname5"), "");
}

TEST_F(Settings, EntriesKeepTheirLastValue) {
  // Makes sure the reference in d cannot be expanded, whatever the environment holds.
  unsetenv("KWOL_T_UNSET");
  write("x = 2\n[topicArr]\na = 1\nb = %(x)s\nc = 3\nd = ${KWOL_T_UNSET}\n");
  EXPECT_EQ(lookup("b"), "2");
  EXPECT_EQ(table_, (SettingsTable{{"a", "1"}, {"b", "2"}, {"c", "3"}}))
      << "an expansion that never worked leaves no entry";

  // a removed, b no longer expands, c changed.
  write("[topicArr]\nb = %(x)s\nc = 4\n");
  // The default x is gone from the file, so b cannot be expanded and stays 2, while c takes its
  // new value 4.
  EXPECT_EQ(lookup("a"), "1");
  EXPECT_EQ(table_, (SettingsTable{{"a", "1"}, {"b", "2"}, {"c", "4"}}));

  // The whole section gone, or only under another name.
  write("[TopicArr]\na = 9\n");
  // Section names are case-sensitive: a = 9 under TopicArr is not taken.
  EXPECT_EQ(lookup("a"), "1");
  EXPECT_EQ(table_, (SettingsTable{{"a", "1"}, {"b", "2"}, {"c", "4"}}));

  // A failed load changes nothing and gives its reason.
  write("[topicArr]\na = 5\nbroken\n");
  // The valid a = 5 stands before the bad line, yet it is not stored either: a load takes effect
  // whole or not at all.
  EXPECT_EQ(lookup("a"), "error: could not parse line: broken (line 3)");
  EXPECT_EQ(table_, (SettingsTable{{"a", "1"}, {"b", "2"}, {"c", "4"}}));
}

TEST_F(Settings, SeveralKeysInTheirOrder) {
  write("[topicArr]\nipaddr = 10.0.0.1\nappid = a1\ncorpid = c1\n");
  Result<std::vector<std::string>> v =
      lookupInto(table_, path_, {"corpsecret", "corpid", "ipaddr", "appid", "ipaddr"});
  ASSERT_TRUE(v);
  EXPECT_EQ(v.value(), (std::vector<std::string>{"", "c1", "10.0.0.1", "a1", "10.0.0.1"}));

  write("[topicArr]\nipaddr = 10.0.0.2\nbroken\n");
  v = lookupInto(table_, path_, {"ipaddr", "appid"});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text, "could not parse line: broken (line 3)");
  EXPECT_EQ(lookup("ipaddr"), "error: could not parse line: broken (line 3)");
}

TEST(FatalLine, Layout) {
  EXPECT_EQ(fatalLine(LocalTime{2019, 5, 7, 10, 20, 30}, "/etc/k.ini",
                      "open /etc/k.ini: no such file or directory"),
            "2019/05/07 10:20:30 Fail to find /etc/k.ini: open /etc/k.ini: no such file or "
            "directory\n");
  // An empty path leaves its places in the text empty; the layout stays the same.
  EXPECT_EQ(fatalLine(LocalTime{2024, 12, 31, 0, 0, 5}, "", "open : no such file or directory"),
            "2024/12/31 00:00:05 Fail to find : open : no such file or directory\n");
}

// readconf works on process-wide state, and ends the process on a file it cannot load: each
// case below runs in a forked child.
void lookUpFromSeveralThreads(const std::string& path) {
  // The path has to be set before the first lookup, which reads from it.
  setConfigFile(path);
  // The number picks the option dirname1, dirname2 and so on. 10 checks a two-digit number, and
  // 11, which the file lacks, gives an empty string.
  bool ok = readconf("ipaddr") == "10.0.0.1" && getnamelist(1) == "/d1" &&
            getnamelist(9) == "/d9" && getnamelist(10) == "/d10" && getnamelist(11).empty();
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes only its own element and no lock is needed.
  std::vector<int> good(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&good, t] {
      for (int i = 0; i < 50; ++i) good[t] += readconf("dirname2") == "/d2";
    });
  }
  for (std::thread& t : threads) t.join();
  for (int g : good) ok = ok && g == 50;
  // Leaves the child at once, without running exit handlers; 7 marks a wrong value.
  _exit(ok ? 0 : 7);
}

TEST_F(Settings, ReadconfAndGetnamelist) {
  std::string content = "[topicArr]\nipaddr = 10.0.0.1\n";
  for (int i = 1; i <= 10; ++i) {
    content += "dirname" + std::to_string(i) + " = /d" + std::to_string(i) + "\n";
  }
  write(content);
  EXPECT_EXIT(lookUpFromSeveralThreads(path_), ::testing::ExitedWithCode(0), "");
}

// Each lookup reads the file afresh, also when its bytes are those of the last reading in
// all but a few: an edit that keeps the file's length, a file replaced by one with the same
// bytes, an environment variable changed between two readings of the same file, and a file
// that can no longer be loaded.
void lookUpAcrossEdits(const std::string& path) {
  setConfigFile(path);
  std::string failed;
  // Collects mismatches as text, because a test failure recorded in the child would not reach the
  // parent.
  auto expect = [&](const char* what, std::initializer_list<std::string_view> keys,
                    const std::vector<std::string>& want) {
    if (readconf(keys) != want) failed += std::string(what) + "; ";
  };
  ::setenv("KWOL_T_SITE", "north", 1);
  const std::string plain = "[topicArr]\nipaddr = 10.0.0.1\nappid = 7\n";
  const std::string withEnv = plain + "site = ${KWOL_T_SITE}\n";
  testkit::writeFile(path, plain);
  expect("first reading", {"ipaddr", "appid"}, {"10.0.0.1", "7"});
  expect("the same file again", {"ipaddr", "appid"}, {"10.0.0.1", "7"});
  testkit::writeFile(path, "[topicArr]\nipaddr = 10.0.0.2\nappid = 8\n");
  expect("an edit of the same length", {"ipaddr", "appid"}, {"10.0.0.2", "8"});
  testkit::writeFile(path, plain);
  expect("the first bytes back", {"ipaddr", "appid"}, {"10.0.0.1", "7"});
  testkit::writeFile(path, withEnv);
  expect("an environment reference", {"site"}, {"north"});
  ::setenv("KWOL_T_SITE", "south", 1);
  expect("the variable changed, the file not", {"site", "ipaddr"}, {"south", "10.0.0.1"});
  testkit::writeFile(path, "[topicArr]\nappid = 9\n");
  expect("a setting removed keeps its last value", {"ipaddr", "appid"}, {"10.0.0.1", "9"});
  if (!failed.empty()) {
    // The parent captures standard error and shows it when the exit does not match, so the failed
    // steps are named there.
    ssize_t n = ::write(2, failed.data(), failed.size());
    (void)n;
    _exit(7);
  }
  ::unlink(path.c_str());
  (void)readconf({"ipaddr"});  // ends the process: the file is gone
  // Reached only if the lookup returned; 8 differs from the expected 1.
  _exit(8);
}

TEST_F(Settings, ReadconfReadsTheFileAfreshAtEveryLookup) {
  EXPECT_EXIT(lookUpAcrossEdits(path_), ::testing::ExitedWithCode(1),
              ::testing::EndsWith(" Fail to find " + path_ + ": open " + path_ +
                                  ": no such file or directory\n"));
}

void lookUp(const std::string& path) {
  setConfigFile(path);
  getnamelist(1);
  // Exit status 0 would mean that the lookup returned, which fails the expectation of 1.
  _exit(0);
}

TEST_F(Settings, ReadconfEndsOnAFileThatCannotBeLoaded) {
  const std::string missing = dir_ + "/none.ini";
  EXPECT_EXIT(
      lookUp(missing), ::testing::ExitedWithCode(1),
      ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                              "Fail to find " +
                              missing + ": open " + missing + ": no such file or directory\n"));
  // A directory can be opened for reading but not read, so the reason names the read and not the
  // open.
  EXPECT_EXIT(
      lookUp(dir_), ::testing::ExitedWithCode(1),
      ::testing::EndsWith(" Fail to find " + dir_ + ": read " + dir_ + ": is a directory\n"));
}

}  // namespace
}  // namespace kwol
