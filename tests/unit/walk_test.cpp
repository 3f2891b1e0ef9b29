// The registration walk, where its bounded descriptors make it open a directory again by
// name: what it then lists must still be the directory it listed before.
#include "watch/walk.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../support/kit.hpp"

namespace kwol {
namespace {

using testkit::TempDir;

// root/a holds a chain deep enough that the walk closes a (its shallowest open level) while
// it walks the chain, and then a file e that the walk reaches only by opening a again.
TEST(Walk, DirectoryReplacedWhileClosedIsNotListedAsTheOldOne) {
  constexpr int kChain = 24;  // deeper than the levels the walk keeps open
  struct Case {
    const char* name;
    bool replace;  // a is renamed away and a new a, with its own e, is made in its place
    bool eVisited;
  } cases[] = {
      {"untouched", false, true},
      {"replaced during the walk", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string deepest = dir / "a/d";
    for (int i = 1; i <= kChain; ++i) deepest.append("/").append(std::to_string(i));
    testkit::makeDirs(deepest);
    testkit::writeFile(dir / "a/e", "");

    std::vector<std::string> visited;
    Status st = walkTree(dir.path(), [&](const WalkEntry& e) {
      visited.emplace_back(e.path);
      if (c.replace && e.path == deepest) {
        EXPECT_EQ(std::rename((dir / "a").c_str(), (dir / "a.old").c_str()), 0);
        EXPECT_EQ(::mkdir((dir / "a").c_str(), 0755), 0);
        testkit::writeFile(dir / "a/e", "");  // same name, another directory
      }
      return Status::success();
    });
    EXPECT_TRUE(st.ok());
    bool eVisited = false;
    for (const std::string& p : visited) eVisited |= p == dir / "a/e";
    EXPECT_EQ(eVisited, c.eVisited);
    EXPECT_EQ(visited.size(), 3u + kChain + (c.eVisited ? 1 : 0));  // root, a, d, the chain
  }
}

// A walk for the directories visits the root and every directory, in the order a full walk
// visits them, and no file or link, which it was told about by the listing.
TEST(Walk, AWalkForTheDirectoriesVisitsThemAloneInTheSameOrder) {
  TempDir dir;
  testkit::makeDirs(dir / "b/x");
  testkit::makeDirs(dir / "a/c");
  testkit::makeDirs(dir / "B");
  for (const char* f : {"f", "a/f", "a/c/f", "b/x/g", "B/h"}) testkit::writeFile(dir / f, "");
  ASSERT_EQ(::symlink((dir / "a").c_str(), (dir / "b/link").c_str()), 0);  // to a directory
  ASSERT_EQ(::mkfifo((dir / "a/fifo").c_str(), 0644), 0);

  std::vector<std::string> visited;
  Status st = walkDirectories(dir.path(), Skip(), [&](const WalkEntry& e) {
    EXPECT_TRUE(e.examined) << e.path;
    visited.push_back(std::string(e.path) + (e.isDirectory ? "/" : ""));
    return Status::success();
  });
  EXPECT_TRUE(st.ok());
  // Byte order: "B" before "a" and "b".
  const std::vector<std::string> expected = {dir.path() + "/", dir / "B/", dir / "a/",
                                             dir / "a/c/",     dir / "b/", dir / "b/x/"};
  EXPECT_EQ(visited, expected);
}

}  // namespace
}  // namespace kwol
