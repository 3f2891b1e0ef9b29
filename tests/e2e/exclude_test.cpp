// Paths left out by the exclude settings, end to end: a tree with a cache directory, editor
// swap files and a .git directory, filled by tar and edited in both parts. What is kept
// must be reported exactly as without the patterns; what is left out not at all, and it
// must hold no kernel watch.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "harness.hpp"

namespace kwol::e2e {
namespace {

const std::vector<std::string> kPatterns = {"cache", ".git/", "*.swp", "*~"};

// The test's own reading of kPatterns: a path below the tree with an element that one of
// them names (.git taken as a directory, as it is in the trees here).
bool leftOutByName(const std::string& rel) {
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = rel.find('/', start);
    std::string e =
        rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (e == "cache" || e == ".git" || e.ends_with(".swp") || e.ends_with("~")) return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

class Exclude : public WatchedTree {
 protected:
  // Starts the daemon with the patterns, its notifier recording into recsDir.
  void start(const std::vector<std::string>& excludes, const std::string& recsDir) {
    recs = recsDir;
    makeDirs(recs);
    installRecorder(recs);
    ASSERT_NO_FATAL_FAILURE(WatchedTree::start({.excludes = excludes}));
  }

  // Makes a file and waits for its report: with one tree there is one loop, which handles
  // the records in the kernel's order, so everything before it has been handled.
  void settle(const std::string& name) {
    writeFile(tree + "/" + name, "");
    ASSERT_TRUE(daemon->waitOut("创建文件 :  " + tree + "/" + name + "\n")) << daemon->out();
    // Each notification's message line is on standard output before its notifier starts.
    ASSERT_TRUE(eventually(
        [&] { return readRecords(recs).size() == count(daemon->out(), kNotifier + " -c \""); }));
  }

  // The registration and change lines, in order, without their time and location.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    const std::string text = daemon->out();
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      const bool change = line.find(" [ALRT] [") != std::string::npos;
      const bool watch = line.find("] 监控 :  ") != std::string::npos;
      if (!change && !watch) continue;
      const std::size_t loc = line.find("] ", line.find("] [") + 3);
      out.push_back(line.substr(loc + 2));
    }
    return out;
  }

  // Whether the line or message names a path that kPatterns leave out.
  bool namesLeftOut(const std::string& s) const {
    const std::size_t at = s.find(tree + "/");
    return at != std::string::npos && leftOutByName(s.substr(at + tree.size() + 1));
  }

  // The directories of the tree that kPatterns keep (all of them when keepAll), root included.
  int directories(bool keepAll) const {
    int n = 1;
    namespace fs = std::filesystem;
    for (auto it = fs::recursive_directory_iterator(tree); it != fs::end(it); ++it) {
      if (!it->is_directory() || it->is_symlink()) continue;
      if (!keepAll && leftOutByName(fs::relative(it->path(), tree).string())) {
        it.disable_recursion_pending();
        continue;
      }
      ++n;
    }
    return n;
  }
};

TEST_F(Exclude, KeptPartReportedAsWithoutPatternsLeftOutPartNotAtAll) {
  // The archive: a site with its cache, a repository, swap and backup files.
  const std::string src = t / "src";
  makeDirs(src + "/site/css");
  makeDirs(src + "/site/cache/c1/deep");
  makeDirs(src + "/site/.git/objects/ab");
  writeFile(src + "/site/index.html", "<p>");
  writeFile(src + "/site/css/a.css", "p{}");
  writeFile(src + "/site/.index.html.swp", "swap");
  writeFile(src + "/site/index.html~", "old");
  writeFile(src + "/site/cache/c1/deep/blob", "x");
  writeFile(src + "/site/.git/HEAD", "ref");
  writeFile(src + "/site/.git/objects/ab/cd", "obj");
  const std::string archive = t / "site.tar";
  sh(src, "tar -cf '" + archive + "' site");

  struct Run {
    std::vector<std::string> lines;
    std::multiset<std::string> notified;
    long watches = 0;
    long directories = 0;
  };
  // Void, so that a fatal failure in it (a daemon that does not come up, a change never
  // reported) returns at once, and the caller's ASSERT_NO_FATAL_FAILURE stops the test.
  auto run = [&](const std::vector<std::string>& excludes, const std::string& recs, Run& r) {
    removeTree(tree);
    makeDirs(tree + "/kept/a");
    makeDirs(tree + "/cache/x");
    makeDirs(tree + "/.git/refs");
    writeFile(tree + "/kept/f", "1");
    writeFile(tree + "/kept/.f.swp", "1");
    writeFile(tree + "/cache/x/y", "1");
    ASSERT_NO_FATAL_FAILURE(start(excludes, recs));
    shWhileStopped(tree, "tar -xf '" + archive + "'");
    ASSERT_NO_FATAL_FAILURE(settle("after-tar"));
    // Edits in both parts.
    shWhileStopped(tree,
                   "echo more >> site/index.html && chmod 600 site/css/a.css && "
                   "mv site/css/a.css site/css/a.css~ && mv site/.index.html.swp site/restored && "
                   "mv site/index.html~ site/index.html.1~ && "
                   "echo z >> site/cache/c1/deep/blob && mkdir site/cache/c2 && touch "
                   "site/cache/c2/n && rm -rf site/.git/objects && touch .git/refs/main && "
                   "mkdir kept/new && touch kept/new/g && rm kept/f && vi_swap=kept/.g.swp && "
                   "touch $vi_swap && mv $vi_swap kept/g~ && rm -r cache/x");
    ASSERT_NO_FATAL_FAILURE(settle("after-edits"));
    r = Run{lines(), notified(), kernelWatches(daemon->pid()), directories(excludes.empty())};
    daemon->stop();
  };

  Run today, now;
  ASSERT_NO_FATAL_FAILURE(run({}, t / "recs-today", today));
  ASSERT_NO_FATAL_FAILURE(run(kPatterns, t / "recs-now", now));

  // Without patterns the left-out part is reported: the comparison below means something.
  ASSERT_TRUE(std::any_of(today.lines.begin(), today.lines.end(),
                          [&](const std::string& l) { return namesLeftOut(l); }));
  std::vector<std::string> kept;
  std::copy_if(today.lines.begin(), today.lines.end(), std::back_inserter(kept),
               [&](const std::string& l) { return !namesLeftOut(l); });
  EXPECT_EQ(now.lines, kept);
  std::multiset<std::string> keptNotified;
  for (const std::string& m : today.notified)
    if (!namesLeftOut(m)) keptNotified.insert(m);
  EXPECT_EQ(now.notified, keptNotified);
  EXPECT_LT(keptNotified.size(), today.notified.size());
  // One kernel watch per kept directory, none for a left-out one.
  EXPECT_EQ(today.watches, today.directories);
  EXPECT_EQ(now.watches, now.directories);
  EXPECT_LT(now.watches, today.watches);
}

TEST_F(Exclude, LeftOutDirectoryRenamedToAKeptNameIsWatchedWholeAndBackIsLeftOutAgain) {
  makeDirs(tree + "/cache/sub/deeper");
  writeFile(tree + "/cache/f", "");
  ASSERT_NO_FATAL_FAILURE(start({"cache"}, t / "recs"));
  EXPECT_EQ(daemon->out().find("/cache"), std::string::npos) << daemon->out();
  EXPECT_EQ(kernelWatches(daemon->pid()), 1);

  // Renamed to a kept name: moved in, watched whole, its entries not reported one by one.
  ASSERT_EQ(rename((tree + "/cache").c_str(), (tree + "/kept").c_str()), 0);
  for (const char* d : {"/kept", "/kept/sub", "/kept/sub/deeper"})
    ASSERT_TRUE(daemon->waitOut("添加监控 :  " + tree + d + "\n")) << d << daemon->out();
  writeFile(tree + "/kept/sub/deeper/n", "");
  ASSERT_TRUE(daemon->waitOut("创建文件 :  " + tree + "/kept/sub/deeper/n\n"));
  std::string out = daemon->out();
  EXPECT_EQ(count(out, "创建文件 :  " + tree + "/kept\n"), 1u);
  EXPECT_EQ(count(out, "创建文件 :  " + tree + "/kept/"), 1u);  // n alone
  EXPECT_EQ(out.find("/cache"), std::string::npos);
  EXPECT_EQ(kernelWatches(daemon->pid()), 4);

  // And back: moved out, its watches go, and nothing in it is reported any more.
  ASSERT_EQ(rename((tree + "/kept").c_str(), (tree + "/cache").c_str()), 0);
  ASSERT_TRUE(daemon->waitOut("重命名文件 :  " + tree + "/kept\n"));
  ASSERT_TRUE(eventually([&] { return kernelWatches(daemon->pid()) == 1; }));
  writeFile(tree + "/cache/sub/deeper/m", "");
  writeFile(tree + "/cache/g", "");
  writeFile(tree + "/marker", "");
  ASSERT_TRUE(daemon->waitOut("创建文件 :  " + tree + "/marker\n"));
  out = daemon->out();
  EXPECT_EQ(out.find("/cache"), std::string::npos) << out;
  EXPECT_EQ(out.find("/m\n"), std::string::npos) << out;

  // Moved in from outside the trees: a kept directory is watched but for its left-out part,
  // a left-out one not at all.
  const std::string outside = t / "outside";
  makeDirs(outside + "/proj/cache/z");
  makeDirs(outside + "/proj/src");
  makeDirs(outside + "/x/cache/w");
  ASSERT_EQ(rename((outside + "/proj").c_str(), (tree + "/proj").c_str()), 0);
  ASSERT_TRUE(daemon->waitOut("添加监控 :  " + tree + "/proj/src\n"));
  ASSERT_EQ(rename((outside + "/x/cache").c_str(), (tree + "/proj/src/cache").c_str()), 0);
  writeFile(tree + "/proj/cache/z/f", "");
  writeFile(tree + "/proj/src/cache/w/g", "");
  writeFile(tree + "/marker2", "");
  ASSERT_TRUE(daemon->waitOut("创建文件 :  " + tree + "/marker2\n"));
  out = daemon->out();
  EXPECT_EQ(out.find("/cache"), std::string::npos) << out;
  EXPECT_EQ(kernelWatches(daemon->pid()), 3);  // the root, proj and proj/src
}

TEST_F(Exclude, EachPatternIsListedAtStartAndNoneIsDroppedSilently) {
  makeDirs(tree + "/cach[e");  // what the unparsable pattern would have left out
  makeDirs(tree + "/tree");
  makeDirs(tree + "/keep");
  ASSERT_NO_FATAL_FAILURE(start({"tree", "cach[e", "keep/", "/"}, t / "recs"));
  // The start waits for the root's line; the walk below it may still be going on.
  ASSERT_TRUE(daemon->waitOut("监控 :  " + tree + "/cach[e\n")) << daemon->out();
  const std::string out = daemon->out();
  const std::vector<std::string> want = {
      "[INFO] ",
      "排除 :  exclude1 = tree (matched against the name of each entry)\n",
      "[WARN] ",
      "排除无效 :  exclude2 = cach[e: an unclosed \"[\"; this pattern is not used\n",
      "[INFO] ",
      "排除 :  exclude3 = keep/ (matched against the name of each entry, directories only)\n",
      "[WARN] ",
      "排除无效 :  exclude4 = /: it names no entry, only \"/\"; this pattern is not used\n",
      "[WARN] ",
      "不排除根 :  " + tree +
          ": its name matches the pattern tree, but the root of a tree is watched all the same\n",
  };
  std::size_t at = 0;
  for (std::size_t i = 0; i < want.size(); i += 2) {
    at = out.find(want[i + 1], at);
    ASSERT_NE(at, std::string::npos) << want[i + 1] << out;
    EXPECT_EQ(out.compare(out.rfind('\n', at) + 21, want[i].size(), want[i]), 0) << want[i + 1];
  }
  // The root is watched all the same; below it, its name is left out like any other.
  EXPECT_EQ(count(out, "监控 :  " + tree + "\n"), 1u);
  EXPECT_EQ(count(out, "监控 :  " + tree + "/cach[e\n"), 1u);
  EXPECT_EQ(out.find("监控 :  " + tree + "/tree"), std::string::npos);
  EXPECT_EQ(out.find("监控 :  " + tree + "/keep"), std::string::npos);
  EXPECT_EQ(kernelWatches(daemon->pid()), 2);
}

TEST_F(Exclude, WithoutTheSettingNothingIsSaidOrLeftOut) {
  makeDirs(tree + "/cache");
  ASSERT_NO_FATAL_FAILURE(start({}, t / "recs"));
  ASSERT_TRUE(daemon->waitOut("监控 :  " + tree + "/cache\n"));
  EXPECT_EQ(daemon->out().find("排除"), std::string::npos);
}

}  // namespace
}  // namespace kwol::e2e
