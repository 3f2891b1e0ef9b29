// What the daemon says is true, and where it goes blind it says so: directories moved away
// and back are not reported anew and keep their watches, a refused watch is said, a root
// that goes is said and watched again when it is back, and the kernel's watches are the
// directories of the trees, links among moves and removals included.
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"

namespace kwol::e2e {
namespace {

// The directories of the tree at root, found without following links, root included.
long directoriesIn(const std::string& root) {
  struct stat st;
  if (lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  long n = 1;
  DIR* d = opendir(root.c_str());
  if (!d) return n;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  for (const std::string& name : names) n += directoriesIn(root + "/" + name);
  return n;
}

// The notifier is absent: each change costs a line only.
class Truth : public WatchedTree {
 protected:
  void SetUp() override {
    WatchedTree::SetUp();
    if (IsSkipped()) return;
    other = t / "other";
    makeDirs(other);
    unlink(kNotifier.c_str());
  }

  void start(std::vector<std::string> dirs, std::vector<std::string> wrapper = {}) {
    ASSERT_NO_FATAL_FAILURE(WatchedTree::start({.dirs = dirs}, {.wrapper = wrapper}));
  }

  // At a quiet moment: the kernel's watches are exactly the directories of the trees.
  void watchesAreTheDirectories(const std::vector<std::string>& roots) {
    long dirs = 0;
    for (const std::string& r : roots) dirs += directoriesIn(r);
    EXPECT_TRUE(eventually([&] { return kernelWatches(daemon->pid()) == dirs; }))
        << kernelWatches(daemon->pid()) << " kernel watches for " << dirs << " directories";
  }

  std::string other;

  // The random operations (links: links to directories among them), then the oracle.
  void run(bool links);
};

struct MoveCase {
  const char* name;
  int rounds;
  bool betweenTrees;
  bool chain;         // d -> a -> b -> d, else d -> e -> d
  bool fileEachMove;  // a file made in the moved directory after every move
};

// However a watched directory travels, nothing it held before is reported as made, what is
// made in it is reported where it is when the change is read, and it stays watched whole.
TEST_F(Truth, DirectoriesMovedAwayAndBackAreNeverReportedAnewAndKeepTheirWatches) {
  const std::vector<MoveCase> cases = {
      {"one round trip in one tree", 1, false, false, false},
      {"one round trip, a file after each move", 1, false, false, true},
      {"5 round trips between trees", 5, true, false, false},
      {"5 round trips between trees, a file after each move", 5, true, false, true},
      {"50 round trips in one tree", 50, false, false, false},
      {"50 round trips between trees, a file after each move", 50, true, false, true},
      {"a chain of three names, 5 rounds", 5, false, true, true},
  };
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    removeTree(tree);
    removeTree(other);
    makeDirs(tree);
    makeDirs(other);
    sh(tree, "mkdir -p d/s/u d/t d/v && touch d/old0 d/s/old1 d/s/u/old2 d/t/old3 d/v/old4");
    ASSERT_NO_FATAL_FAILURE(start({tree, other}));
    std::vector<std::string> hops;
    if (c.chain) {
      hops = {tree + "/a", tree + "/b", tree + "/d"};
    } else if (c.betweenTrees) {
      hops = {other + "/d", tree + "/d"};
    } else {
      hops = {tree + "/e", tree + "/d"};
    }
    std::string script, at = tree + "/d";
    std::vector<std::string> made;
    for (int r = 0; r < c.rounds; ++r) {
      for (const std::string& to : hops) {
        script += "mv '" + at + "' '" + to + "' && ";
        at = to;
        if (c.fileEachMove) {
          const std::string f = at + "/s/u/n" + std::to_string(made.size());
          script += "touch '" + f + "' && ";
          made.push_back(f);
        }
      }
    }
    script += "touch '" + at + "/s/u/last'";
    sh(t.path(), script);
    ASSERT_TRUE(reported("创建文件", at + "/s/u/last")) << daemon->out();
    for (const std::string& f : made)
      EXPECT_TRUE(reported("创建文件", f))
          << f << "\n"
          << testing::PrintToString(linesWith(daemon->out(), f.substr(f.rfind('/'))));
    const std::string out = daemon->out();
    for (const std::string& line : linesWith(out, "创建文件 :  "))
      EXPECT_EQ(line.find("/old"), std::string::npos) << "reported as made: " << line;
    EXPECT_EQ(linesWith(out, "[EROR]").size(), 0u) << out;
    watchesAreTheDirectories({tree, other});
    daemon->stop();
  }
}

// A uid that no process of the machine runs as and no account names: one of the test's own.
std::string unusedUid() {
  std::set<long> used;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      std::ifstream status(std::string("/proc/") + e->d_name + "/status");
      for (std::string line; std::getline(status, line);)
        if (line.rfind("Uid:", 0) == 0) used.insert(std::strtol(line.c_str() + 4, nullptr, 10));
    }
    closedir(d);
  }
  std::ifstream passwd("/etc/passwd");
  for (std::string line; std::getline(passwd, line);) {
    std::size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b != std::string::npos) used.insert(std::strtol(line.c_str() + b + 1, nullptr, 10));
  }
  for (long uid = 61000 + getpid() % 4000;; ++uid)
    if (!used.count(uid)) return std::to_string(uid);
}

// A directory that appears and may not be read: the refusal is said like the start-up's,
// no "添加监控" is written for it, and the rest goes on.
TEST_F(Truth, ANewDirectoryThatCannotBeWatchedIsSaidAndNotCalledWatched) {
  if (!realRoot() || access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "needs root and setpriv to run the daemon as a user of its own";
  const std::string uid = unusedUid();
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  for (const std::string& d : {tree, other}) ASSERT_EQ(chmod(d.c_str(), 0777), 0);
  ASSERT_EQ(chmod(kConfig.substr(0, kConfig.rfind('/')).c_str(), 0755), 0);
  ASSERT_NO_FATAL_FAILURE(
      start({tree}, {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups"}));
  // Made by root, readable by nobody else.
  sh(tree, "mkdir -m 0700 secret && mkdir open");
  ASSERT_TRUE(daemon->waitOut("监控失败 :  " + tree + "/secret: permission denied\n"))
      << daemon->out();
  ASSERT_TRUE(reported("添加监控", tree + "/open"));
  sh(tree, "touch open/f");
  ASSERT_TRUE(reported("创建文件", tree + "/open/f"));
  const std::string out = daemon->out();
  EXPECT_EQ(count(out, "添加监控 :  " + tree + "/secret"), 0u) << out;
  auto errors = linesWith(out, "[EROR]");
  ASSERT_EQ(errors.size(), 1u) << out;
}

// A root removed and made again, moved away and back, and unmounted: one line each, then
// the new root is registered with the registration's lines and what happens in it is
// reported.
TEST_F(Truth, ARootThatGoesIsSaidAndWatchedAgainWhenItIsBack) {
  const std::string root = t / "site";
  makeDirs(root + "/a");
  writeFile(root + "/a/old", "");
  ASSERT_NO_FATAL_FAILURE(start({root}));

  sh(t.path(), "rm -rf site");
  ASSERT_TRUE(daemon->waitOut("监控失败 :  " + root + ": the root of this tree was removed"))
      << daemon->out();
  sh(t.path(), "mkdir -p site/b && touch site/b/made");
  ASSERT_TRUE(daemon->waitOut("[INFO] ")) << daemon->out();
  ASSERT_TRUE(eventually([&] { return count(daemon->out(), "监控 :  " + root + "/b\n") == 1; }))
      << daemon->out();
  sh(root, "touch b/later");
  ASSERT_TRUE(reported("创建文件", root + "/b/later")) << daemon->out();
  EXPECT_TRUE(reported("创建文件", root + "/b/made"));

  sh(t.path(), "mv site site.old");
  ASSERT_TRUE(daemon->waitOut("监控失败 :  " + root + ": the root of this tree was moved away"))
      << daemon->out();
  sh(t.path(), "touch site.old/b/away && mv site.old site");
  ASSERT_TRUE(eventually([&] { return count(daemon->out(), "监控 :  " + root + "/b\n") == 2; }))
      << daemon->out();
  sh(root, "touch b/back");
  ASSERT_TRUE(reported("创建文件", root + "/b/back")) << daemon->out();
  // Moved there: what it holds is not reported entry by entry.
  EXPECT_EQ(count(daemon->out(), "/away"), 0u) << daemon->out();
  EXPECT_EQ(count(daemon->out(), "创建文件 :  " + root + "/b/made\n"), 1u);
  watchesAreTheDirectories({root});

  if (mount("kwol-root", root.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    daemon->stop();
    GTEST_SKIP() << "cannot mount a tmpfs here: the unmounted root is not tried";
  }
  // The root is now the tmpfs's; what the daemon watches is the directory beneath it, so
  // start again to watch the mounted one.
  daemon->stop();
  ASSERT_NO_FATAL_FAILURE(start({root}));
  sh(root, "mkdir in");
  ASSERT_TRUE(reported("添加监控", root + "/in"));
  ASSERT_EQ(umount(root.c_str()), 0);
  ASSERT_TRUE(daemon->waitOut("监控失败 :  " + root + ": the root of this tree was unmounted"))
      << daemon->out();
  // The directory beneath the mount is at the root's path again.
  ASSERT_TRUE(eventually([&] { return count(daemon->out(), "监控 :  " + root + "/b\n") == 1; }))
      << daemon->out();
  sh(root, "touch b/after");
  ASSERT_TRUE(reported("创建文件", root + "/b/after")) << daemon->out();
  watchesAreTheDirectories({root});
}

// Two filled directories swapped (mv A T; mv B A; mv T B), round after round, within one
// tree or between two, at full speed or with the daemon stopped meanwhile (the reader then
// meets every record when the disk has moved on): no entry that existed is reported as
// made, no line lacks its path, and every directory stays watched.
struct SwapCase {
  const char* name;
  int rounds;
  bool twoTrees;
  bool stopped;
};
void PrintTo(const SwapCase& c, std::ostream* os) {
  *os << c.name;
}
class Swaps : public Truth, public testing::WithParamInterface<SwapCase> {};

TEST_P(Swaps, NothingThatExistedIsMadeAndEveryDirectoryStaysWatched) {
  const SwapCase& c = GetParam();
  const std::string one = t / "one", two = c.twoTrees ? t / "two" : t / "one";
  for (const std::string& d : {one + "/A/sub", two + "/B/sub"}) {
    makeDirs(d);
    for (const char* f : {"/f1", "/f2", "/f3"}) {
      writeFile(d + f, "x");
      writeFile(d + "/.." + f, "x");
    }
  }
  std::vector<std::string> roots{one};
  if (c.twoTrees) roots.push_back(two);
  ASSERT_NO_FATAL_FAILURE(start(roots));
  std::string swaps;
  for (int i = 0; i < c.rounds; ++i)
    swaps += "mv '" + one + "/A' '" + one + "/T' && mv '" + two + "/B' '" + one + "/A' && mv '" +
             one + "/T' '" + two + "/B' && ";
  swaps += "true";
  if (c.stopped) {
    ASSERT_NO_FATAL_FAILURE(shWhileStopped(t.path(), swaps));
  } else {
    sh(t.path(), swaps);
  }
  // Quiet again: a file made now is reported once everything before it was read.
  sh(one, "touch quiet");
  ASSERT_TRUE(reported("创建文件", one + "/quiet")) << daemon->out();
  const std::string out = daemon->out();
  for (const std::string label : {"创建文件", "重命名文件", "删除文件", "写入文件", "修改权限"}) {
    const std::string line = label + " :  \n", message = " " + label + " \n";
    EXPECT_EQ(count(out, line), 0u) << label << " without a path";
    EXPECT_EQ(count(out, message), 0u) << label << " message without path";
  }
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find("创建文件 :  ");
    if (at == std::string::npos) continue;
    const std::string path = line.substr(at + std::string("创建文件 :  ").size());
    const std::string name = path.substr(path.rfind('/') + 1);
    EXPECT_TRUE(name == "A" || name == "B" || name == "T" || name == "quiet")
        << "an entry that existed was reported as made: " << path;
  }
  watchesAreTheDirectories(roots);
}

INSTANTIATE_TEST_SUITE_P(Table, Swaps,
                         testing::Values(SwapCase{"TwoRounds", 2, false, false},
                                         SwapCase{"FiveRounds", 5, false, false},
                                         SwapCase{"TwentyRounds", 20, false, false},
                                         SwapCase{"TwentyRoundsTwoTrees", 20, true, false},
                                         SwapCase{"TwoRoundsStopped", 2, false, true},
                                         SwapCase{"FiveRoundsStopped", 5, false, true},
                                         SwapCase{"TwentyRoundsStopped", 20, false, true},
                                         SwapCase{"TwentyRoundsTwoTreesStopped", 20, true, true}),
                         [](const testing::TestParamInfo<SwapCase>& info) {
                           return info.param.name;
                         });

// A file system mounted or unmounted on a root or on a directory inside a tree: inotify
// says nothing of a mount, so the daemon follows the mount table. Each mount is said in one
// line, what stands at the path now is watched, and changes on it are reported.
TEST_F(Truth, AMountOnARootOrInsideATreeIsSeenAndWhatIsThereNowWatched) {
  const std::string root = t / "site";
  makeDirs(root + "/inner/below");
  if (mount("kwol-root", root.c_str(), "tmpfs", 0, "mode=0755") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  makeDirs(root + "/on-tmpfs");
  ASSERT_NO_FATAL_FAILURE(start({root}));

  // The root's file system goes: the directory beneath is watched.
  ASSERT_EQ(umount(root.c_str()), 0);
  ASSERT_TRUE(daemon->waitOut("监控失败 :  " + root + ": the root of this tree was unmounted"))
      << daemon->out();
  ASSERT_TRUE(daemon->waitOut("监控 :  " + root + "/inner/below\n")) << daemon->out();
  // And comes again: what it holds is watched in place of the directory it covers.
  ASSERT_EQ(mount("kwol-root", root.c_str(), "tmpfs", 0, "mode=0755"), 0);
  ASSERT_TRUE(
      daemon->waitOut("file system mounted :  " + root + "; what stands there now is watched\n"))
      << daemon->out();
  ASSERT_TRUE(daemon->waitOut("监控 :  " + root + "\n")) << daemon->out();
  sh(root, "touch new-on-tmpfs");
  ASSERT_TRUE(reported("创建文件", root + "/new-on-tmpfs")) << daemon->out();
  watchesAreTheDirectories({root});

  // A file system mounted on a directory inside the tree, and unmounted again.
  makeDirs(root + "/inner");
  makeDirs(root + "/inner/old");
  ASSERT_TRUE(reported("添加监控", root + "/inner/old")) << daemon->out();
  const std::string inner = root + "/inner";
  ASSERT_EQ(mount("kwol-inner", inner.c_str(), "tmpfs", 0, "mode=0755"), 0);
  ASSERT_TRUE(daemon->waitOut("file system mounted :  " + inner)) << daemon->out();
  sh(inner, "mkdir d && touch d/f");
  ASSERT_TRUE(reported("创建文件", inner + "/d/f")) << daemon->out();
  watchesAreTheDirectories({root});
  ASSERT_EQ(umount(inner.c_str()), 0);
  ASSERT_TRUE(daemon->waitOut("file system unmounted :  " + inner)) << daemon->out();
  sh(inner, "touch old/back");
  ASSERT_TRUE(reported("创建文件", inner + "/old/back")) << daemon->out();
  watchesAreTheDirectories({root});
  (void)umount(root.c_str());
}

// Random operations with a fixed seed in two trees, with or without links to directories
// among them: at the end the kernel's watches are the directories, and a file made in every
// directory is reported under a path that leads to it.
TEST_F(Truth, RandomOperationsKeepEveryDirectoryWatched) {
  run(false);
}

// Links to directories, the roots included, among the moves and removals: a directory made
// or moved in a link's target is watched by its own path too, so no change to a link costs
// it its watch, and what is made in it is reported under a path that leads there.
TEST_F(Truth, RandomOperationsWithLinksKeepEveryDirectoryWatched) {
  run(true);
}

// A directory made in a link's target is reported under the link's path, but watched by
// its own: when the link no longer leads there (the target moved away, the link replaced by
// one to elsewhere), what is made in the directory, and in the target itself, is still
// watched and reported under a path that leads there.
TEST_F(Truth, ADirectoryMadeThroughALinkKeepsItsWatchWhenTheLinkNoLongerLeadsThere) {
  makeDirs(tree + "/R");
  makeDirs(tree + "/S");
  makeDirs(tree + "/elsewhere");
  ASSERT_NO_FATAL_FAILURE(start({tree}));
  sh(tree, "ln -s '" + tree + "/R' L && ln -s '" + tree + "/S' M");
  ASSERT_TRUE(reported("添加监控", tree + "/M")) << daemon->out();
  sh(tree, "mkdir R/x S/x");
  ASSERT_TRUE(reported("添加监控", tree + "/M/x")) << daemon->out();
  EXPECT_TRUE(reported("添加监控", tree + "/L/x")) << daemon->out();
  // The target moves away from its link.
  sh(tree, "mv R R2 && mkdir R2/x/y && touch R2/g R2/x/y/f");
  EXPECT_TRUE(reported("创建文件", tree + "/R2/x/y/f")) << daemon->out();
  EXPECT_TRUE(reported("创建文件", tree + "/R2/g")) << daemon->out();
  // The link is replaced, in one rename, by one to another directory.
  sh(tree, "ln -s '" + tree + "/elsewhere' M.new && mv -T M.new M && mkdir S/x/y && touch S/x/y/f");
  EXPECT_TRUE(reported("创建文件", tree + "/S/x/y/f")) << daemon->out();
  watchesAreTheDirectories({tree});
}

void Truth::run(bool links) {
  ASSERT_NO_FATAL_FAILURE(start({tree, other}));
  std::mt19937 rng(15);
  std::vector<std::string> dirs = {tree, other};
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  std::string script = "set -e; ";
  int serial = 0;
  // Kept in step with what the script does, so each operation names what exists.
  for (int op = 0; op < 400; ++op) {
    const std::string n = std::to_string(serial++);
    switch (rng() % 6) {
      case 0:
      case 1: {
        const std::string d = pick(dirs) + "/d" + n;
        script += "mkdir '" + d + "'; ";
        dirs.push_back(d);
        break;
      }
      case 2:
        script += "touch '" + pick(dirs) + "/f" + n + "'; ";
        break;
      case 3: {
        if (!links) break;
        // A link to a directory, beside it or elsewhere.
        const std::string target = pick(dirs);
        script += "ln -s '" + target + "' '" + pick(dirs) + "/l" + n + "'; ";
        break;
      }
      case 4: {
        // A directory moved under another that is not inside it.
        if (dirs.size() < 4) break;
        const std::string from = dirs[2 + rng() % (dirs.size() - 2)];
        const std::string into = pick(dirs);
        if (into == from || into.rfind(from + "/", 0) == 0) break;
        const std::string to = into + "/m" + n;
        script += "mv '" + from + "' '" + to + "'; ";
        for (std::string& d : dirs)
          if (d == from || d.rfind(from + "/", 0) == 0) d = to + d.substr(from.size());
        break;
      }
      case 5: {
        if (dirs.size() < 4) break;
        const std::string gone = dirs[2 + rng() % (dirs.size() - 2)];
        script += "rm -rf '" + gone + "'; ";
        std::vector<std::string> left;
        for (const std::string& d : dirs)
          if (d != gone && d.rfind(gone + "/", 0) != 0) left.push_back(d);
        dirs = left;
        break;
      }
    }
  }
  sh(t.path(), script);
  for (const std::string& d : dirs) sh(d, "touch zz-last");
  // The directories of which no report of zz-last leads to the file made in them.
  auto unreported = [&] {
    std::set<std::string> left(dirs.begin(), dirs.end());
    const std::string marker = "创建文件 :  ";
    for (const std::string& line : linesWith(daemon->out(), marker)) {
      const std::string p = line.substr(line.find(marker) + marker.size());
      if (p.size() < 8 || p.substr(p.size() - 8) != "/zz-last") continue;
      struct stat a;
      if (stat(p.c_str(), &a) != 0) continue;
      for (auto it = left.begin(); it != left.end(); ++it) {
        struct stat b;
        if (stat((*it + "/zz-last").c_str(), &b) == 0 && a.st_ino == b.st_ino &&
            a.st_dev == b.st_dev) {
          left.erase(it);
          break;
        }
      }
    }
    return left;
  };
  EXPECT_TRUE(eventually([&] { return unreported().empty(); }))
      << "no report leads to the file made in " << testing::PrintToString(unreported()) << "\n"
      << testing::PrintToString(linesWith(daemon->out(), "[EROR]"))
      << testing::PrintToString(linesWith(daemon->out(), "zz-last"));
  watchesAreTheDirectories({tree, other});
}

}  // namespace
}  // namespace kwol::e2e
