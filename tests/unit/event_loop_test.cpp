// The loop's step and the registration walk, acted out against recording actions: every
// log line (severity, text, argument), notification and watch change, in order.
#include "event_loop.hpp"
#include "registration.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include "../support/kit.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kwol {
namespace {

namespace fs = std::filesystem;

class RecordingActions final : public LoopActions {
 public:
  void write(Severity s, std::string_view text, std::string_view arg,
             std::source_location) override {
    done.push_back(std::string(severityName(s)) + " " + std::string(text) + "|" + std::string(arg));
  }
  void notify(std::string_view label, std::string_view path) override {
    done.push_back("notify " + std::string(label) + "|" + std::string(path));
  }
  Status addWatch(std::string_view path, bool* isKnown) override {
    done.push_back("add " + std::string(path));
    if (isKnown) *isKnown = known.count(std::string(path)) > 0;
    if (onAdd) onAdd(std::string(path));
    auto it = refuse.find(std::string(path));
    if (it != refuse.end()) return Error{systemMessage(it->second), it->second};
    return Status::success();
  }
  Status removeWatch(std::string_view path) override {
    done.push_back("remove " + std::string(path));
    return Status::success();
  }
  Status removeWatchTree(std::string_view path) override {
    done.push_back("removeTree " + std::string(path));
    return Status::success();
  }

  ExcludeFilter* exclusions() const override { return filter; }

  std::vector<std::string> done;
  ExcludeFilter* filter = nullptr;
  std::map<std::string, int> refuse;  // path -> errno of a refused watch
  std::set<std::string> known;        // paths whose watch was there already
  std::function<void(const std::string&)> onAdd;
};

class Scratch : public testing::Test {
 protected:
  void touch(const std::string& p) { std::ofstream(dir + "/" + p).put('x'); }
  void mkdirs(const std::string& p) { fs::create_directories(dir + "/" + p); }
  testkit::TempDir tmp;
  std::string dir = tmp.path();
};

// What stands at the event's path when the step runs.
enum class At { Nothing, File, EmptyDir, FilledDir, LinkToFilledDir };

struct StepCase {
  const char* name;
  std::uint32_t kinds;
  bool moved;
  At at;
  std::vector<std::string> done;  // "@" stands for the event's path
};

using HandleItemTable = Scratch;

TEST_F(HandleItemTable, FlagsAndWhatIsAtThePathGiveTheActionsInOrder) {
  const std::vector<StepCase> cases = {
      {"no flag", 0, false, At::File, {}},
      {"create: a file", kCreate, false, At::File, {"ALRT 创建文件 : |@", "notify 创建文件|@"}},
      {"create: gone again",
       kCreate,
       false,
       At::Nothing,
       {"ALRT 创建文件 : |@", "notify 创建文件|@"}},
      {"create: an empty directory",
       kCreate,
       false,
       At::EmptyDir,
       {"ALRT 创建文件 : |@", "notify 创建文件|@", "add @", "ALRT 添加监控 : |@"}},
      {"create: a directory made with entries: each reported as made, a directory before "
       "its watch, in byte order, a subtree before its next sibling",
       kCreate,
       false,
       At::FilledDir,
       {"ALRT 创建文件 : |@", "notify 创建文件|@", "add @", "ALRT 添加监控 : |@",
        "ALRT 创建文件 : |@/A", "notify 创建文件|@/A", "ALRT 创建文件 : |@/s",
        "notify 创建文件|@/s", "add @/s", "ALRT 添加监控 : |@/s", "ALRT 创建文件 : |@/s/f",
        "notify 创建文件|@/s/f", "ALRT 创建文件 : |@/t", "notify 创建文件|@/t", "add @/t",
        "ALRT 添加监控 : |@/t"}},
      {"create: a directory moved in: watched whole, entries not reported",
       kCreate,
       true,
       At::FilledDir,
       {"ALRT 创建文件 : |@", "notify 创建文件|@", "add @", "ALRT 添加监控 : |@", "add @/s",
        "ALRT 添加监控 : |@/s", "add @/t", "ALRT 添加监控 : |@/t"}},
      {"create: a link to a directory is watched by its path, never walked",
       kCreate,
       false,
       At::LinkToFilledDir,
       {"ALRT 创建文件 : |@", "notify 创建文件|@", "add @", "ALRT 添加监控 : |@"}},
      {"write", kWrite, false, At::File, {"ALRT 写入文件 : |@", "notify 写入文件|@"}},
      {"remove: gone", kRemove, false, At::Nothing, {"ALRT 删除文件 : |@", "notify 删除文件|@"}},
      {"remove: a file there again",
       kRemove,
       false,
       At::File,
       {"ALRT 删除文件 : |@", "notify 删除文件|@"}},
      {"remove: a directory there again: its lines, but its watch is not touched (it may be "
       "the new directory's)",
       kRemove,
       false,
       At::EmptyDir,
       {"ALRT 删除文件 : |@", "notify 删除文件|@", "ALRT 删除监控 : |@", "notify 删除监控|@"}},
      {"rename: no watch changes by path (the reader made them when it read the move)",
       kRename,
       false,
       At::EmptyDir,
       {"ALRT 重命名文件 : |@", "notify 重命名文件|@"}},
      {"chmod", kChmod, false, At::File, {"ALRT 修改权限 : |@", "notify 修改权限|@"}},
      {"every flag: Create, Write, Remove, Rename, Chmod",
       kChmod | kRename | kRemove | kWrite | kCreate,
       false,
       At::File,
       {"ALRT 创建文件 : |@", "notify 创建文件|@", "ALRT 写入文件 : |@", "notify 写入文件|@",
        "ALRT 删除文件 : |@", "notify 删除文件|@", "ALRT 重命名文件 : |@", "notify 重命名文件|@",
        "ALRT 修改权限 : |@", "notify 修改权限|@"}},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = dir + "/p";
    fs::remove_all(p);
    fs::remove_all(dir + "/target");
    switch (c.at) {
      case At::Nothing:
        break;
      case At::File:
        touch("p");
        break;
      case At::EmptyDir:
        mkdirs("p");
        break;
      case At::FilledDir:
        mkdirs("p/s");
        mkdirs("p/t");
        touch("p/A");
        touch("p/s/f");
        break;
      case At::LinkToFilledDir:
        mkdirs("target/s");
        fs::create_directory_symlink(dir + "/target", p);
        break;
    }
    RecordingActions act;
    EXPECT_TRUE(handleItem(act, ChangeEvent{p, c.kinds, c.moved ? Origin::MovedIn : Origin::Made}));
    std::vector<std::string> want;
    for (std::string w : c.done) {
      for (std::size_t at; (at = w.find('@')) != std::string::npos;) w.replace(at, 1, p);
      want.push_back(w);
    }
    EXPECT_EQ(act.done, want);
  }
}

TEST_F(HandleItemTable, AWatcherErrorIsLoggedAndEndsTheLoop) {
  RecordingActions act;
  EXPECT_FALSE(handleItem(act, Error{"inotify event queue overflowed: changes were lost"}));
  EXPECT_EQ(act.done, (std::vector<std::string>{
                          "EROR error : |inotify event queue overflowed: changes were lost"}));
}

TEST_F(HandleItemTable, ARefusedWatchInANewDirectoryIsReportedAndEndsItsWalk) {
  mkdirs("p/a");
  mkdirs("p/b");
  const std::string p = dir + "/p";
  RecordingActions act;
  act.refuse[p + "/a"] = EACCES;
  EXPECT_TRUE(handleItem(act, ChangeEvent{p, kCreate, Origin::MovedIn}));
  EXPECT_EQ(act.done,
            (std::vector<std::string>{"ALRT 创建文件 : |" + p, "notify 创建文件|" + p, "add " + p,
                                      "ALRT 添加监控 : |" + p, "add " + p + "/a",
                                      "EROR 监控失败 : |" + p + "/a: permission denied"}));
}

TEST_F(HandleItemTable, WhatADirectoryWatchedAlreadyHoldsIsNotReportedAgain) {
  mkdirs("p/s/u");
  mkdirs("p/t");
  touch("p/s/f");
  const std::string p = dir + "/p";
  RecordingActions act;
  act.known = {p + "/s"};  // registered by an earlier walk, which reported what it held
  EXPECT_TRUE(handleItem(act, ChangeEvent{p, kCreate, Origin::Made}));
  EXPECT_EQ(
      act.done,
      (std::vector<std::string>{
          "ALRT 创建文件 : |" + p, "notify 创建文件|" + p, "add " + p, "ALRT 添加监控 : |" + p,
          "ALRT 创建文件 : |" + p + "/s", "notify 创建文件|" + p + "/s", "add " + p + "/s",
          "ALRT 添加监控 : |" + p + "/s", "add " + p + "/s/u", "ALRT 添加监控 : |" + p + "/s/u",
          "ALRT 创建文件 : |" + p + "/t", "notify 创建文件|" + p + "/t", "add " + p + "/t",
          "ALRT 添加监控 : |" + p + "/t"}));
  // Moved within the trees: registered there, so only what no loop had registered yet when
  // the move came (here t) is reported; a directory moved in from elsewhere reports nothing.
  act.done.clear();
  act.known = {p, p + "/s", p + "/s/u"};
  touch("p/t/g");
  EXPECT_TRUE(handleItem(act, ChangeEvent{p, kCreate, Origin::MovedWithin}));
  EXPECT_EQ(
      act.done,
      (std::vector<std::string>{
          "ALRT 创建文件 : |" + p, "notify 创建文件|" + p, "add " + p, "ALRT 添加监控 : |" + p,
          "add " + p + "/s", "ALRT 添加监控 : |" + p + "/s", "add " + p + "/s/u",
          "ALRT 添加监控 : |" + p + "/s/u", "add " + p + "/t", "ALRT 添加监控 : |" + p + "/t",
          "ALRT 创建文件 : |" + p + "/t/g", "notify 创建文件|" + p + "/t/g"}));
  act.done.clear();
  act.known.clear();
  EXPECT_TRUE(handleItem(act, ChangeEvent{p, kCreate, Origin::MovedIn}));
  EXPECT_EQ(
      act.done,
      (std::vector<std::string>{
          "ALRT 创建文件 : |" + p, "notify 创建文件|" + p, "add " + p, "ALRT 添加监控 : |" + p,
          "add " + p + "/s", "ALRT 添加监控 : |" + p + "/s", "add " + p + "/s/u",
          "ALRT 添加监控 : |" + p + "/s/u", "add " + p + "/t", "ALRT 添加监控 : |" + p + "/t"}));
}

using RegistrationTable = Scratch;

TEST_F(RegistrationTable, EachDirectoryIsWatchedAndLoggedAndFailuresSayWhy) {
  struct Case {
    const char* name;
    std::string root;  // below dir
    std::map<std::string, int> refuse;
    std::vector<std::string> done;  // "@" stands for the root's path
  };
  const std::string hint =
      " (the limit on inotify watches is reached: raise the sysctl fs.inotify.max_user_watches;"
      " this tree and the trees after it are watched only in part)";
  const std::vector<Case> cases = {
      {"every directory, in walk order; files and links are not watched",
       "r",
       {},
       {"add @", "INFO 监控 : |@", "add @/a", "INFO 监控 : |@/a", "add @/a/x", "INFO 监控 : |@/a/x",
        "add @/b", "INFO 监控 : |@/b"}},
      {"a root that cannot be examined",
       "missing",
       {},
       {"EROR 监控失败 : |lstat @: no such file or directory"}},
      {"a refused watch ends the walk: nothing after it in walk order",
       "r",
       {{"r/a/x", EACCES}},
       {"add @", "INFO 监控 : |@", "add @/a", "INFO 监控 : |@/a", "add @/a/x",
        "EROR 监控失败 : |@/a/x: permission denied"}},
      {"the watch limit, with its hint",
       "r",
       {{"r/a", ENOSPC}},
       {"add @", "INFO 监控 : |@", "add @/a",
        "EROR 监控失败 : |@/a: no space left on device" + hint}},
  };
  mkdirs("r/a/x");
  mkdirs("r/b");
  touch("r/a/file");
  fs::create_directory_symlink(dir + "/r/b", dir + "/r/a/link");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingActions act;
    for (const auto& [p, err] : c.refuse) act.refuse[dir + "/" + p] = err;
    registerTree(act, dir + "/" + c.root);
    std::vector<std::string> want;
    for (std::string w : c.done) {
      for (std::size_t at; (at = w.find('@')) != std::string::npos;)
        w.replace(at, 1, dir + "/" + c.root);
      want.push_back(w);
    }
    EXPECT_EQ(act.done, want);
  }
}

TEST_F(RegistrationTable, AnEntryThatVanishesDuringTheWalkIsNoFailure) {
  mkdirs("r/a");
  mkdirs("r/gone");
  mkdirs("r/z");
  const std::string r = dir + "/r";
  RecordingActions act;
  // The root is listed before it is watched: the entry goes after the listing.
  act.onAdd = [&](const std::string& p) {
    if (p == r) fs::remove(r + "/gone");
  };
  registerTree(act, r);
  EXPECT_EQ(act.done, (std::vector<std::string>{"add " + r, "INFO 监控 : |" + r, "add " + r + "/a",
                                                "INFO 监控 : |" + r + "/a", "add " + r + "/z",
                                                "INFO 监控 : |" + r + "/z"}));
}

TEST_F(RegistrationTable, LeftOutEntriesAreNeitherWatchedNorReportedNorWalked) {
  ExcludeSet patterns;
  for (const char* p : {"cache", ".git", "*.swp", "b/k/", "r"})
    patterns.add(ExcludePattern::compile(p).value());
  ExcludeFilter filter(std::move(patterns));
  mkdirs("r/a/cache/x");
  mkdirs("r/.git/objects");
  mkdirs("r/b/k/deep");
  mkdirs("r/b/kept");
  touch("r/a/f.swp");
  touch("r/a/f");
  touch("r/b/kept/k");  // a file k: "b/k/" is for directories
  const std::string r = dir + "/r";
  RecordingActions act;
  act.filter = &filter;
  registerTree(act, r);
  // The root's own name matches "r": watched all the same, and said so.
  EXPECT_EQ(act.done,
            (std::vector<std::string>{
                "WARN 不排除根 : |" + r +
                    ": its name matches the pattern r, but the root of a tree is watched all "
                    "the same",
                "add " + r, "INFO 监控 : |" + r, "add " + r + "/a", "INFO 监控 : |" + r + "/a",
                "add " + r + "/b", "INFO 监控 : |" + r + "/b", "add " + r + "/b/kept",
                "INFO 监控 : |" + r + "/b/kept"}));
  // A new directory's walk leaves out the same, and reports only what it keeps.
  mkdirs("r/n/cache/y");
  mkdirs("r/n/b/k");  // not b/k below the root: kept
  touch("r/n/g.swp");
  touch("r/n/g");
  act.done.clear();
  const std::string n = r + "/n";
  EXPECT_TRUE(handleItem(act, ChangeEvent{n, kCreate, Origin::Made}));
  EXPECT_EQ(
      act.done,
      (std::vector<std::string>{
          "ALRT 创建文件 : |" + n, "notify 创建文件|" + n, "add " + n, "ALRT 添加监控 : |" + n,
          "ALRT 创建文件 : |" + n + "/b", "notify 创建文件|" + n + "/b", "add " + n + "/b",
          "ALRT 添加监控 : |" + n + "/b", "ALRT 创建文件 : |" + n + "/b/k",
          "notify 创建文件|" + n + "/b/k", "add " + n + "/b/k", "ALRT 添加监控 : |" + n + "/b/k",
          "ALRT 创建文件 : |" + n + "/g", "notify 创建文件|" + n + "/g"}));
}

}  // namespace
}  // namespace kwol
