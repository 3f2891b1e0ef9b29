// The registration walks, acted out against recording actions: every log line (severity,
// text, argument), notification and watch change, in order; and a file system whose
// listings give no entry types, registered as one whose listings give them.
#include "registration.hpp"
#include "event_loop.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include "../support/kit.hpp"
#include "recording_actions.hpp"
#include "watch/walk.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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

// The watch work of a Create: a directory is watched and walked, unless the reader settled
// the Create (it found no directory there); through a link, by the entry's own path, with
// the lines of the entry and of what it holds under the event's path.
TEST_F(RegistrationTable, ACreatesWatchWorkIsDoneByTheDirectorysOwnPathUnlessSettled) {
  mkdirs("real/d/s");
  touch("real/f");
  std::filesystem::create_directory_symlink(dir + "/real", dir + "/link");
  const std::string own = dir + "/real/d", shown = dir + "/link/d";
  struct Case {
    const char* name;
    ChangeEvent ev;
    std::string own;
    std::vector<std::string> done;
  } cases[] = {
      {"a directory made",
       ChangeEvent{own, kCreate, Origin::Made},
       "",
       {"add " + own, "ALRT 添加监控 : |" + own, "ALRT 创建文件 : |" + own + "/s",
        "notify 创建文件|" + own + "/s", "add " + own + "/s", "ALRT 添加监控 : |" + own + "/s"}},
      {"settled by the reader", ChangeEvent{own, kCreate, Origin::Made, true}, "", {}},
      {"a file", ChangeEvent{dir + "/real/f", kCreate, Origin::Made}, "", {}},
      {"made through a link",
       ChangeEvent{shown, kCreate, Origin::Made},
       own,
       {"add " + own, "ALRT 添加监控 : |" + shown, "ALRT 创建文件 : |" + shown + "/s",
        "notify 创建文件|" + shown + "/s", "add " + own + "/s", "ALRT 添加监控 : |" + own + "/s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingActions act;
    watchCreated(act, c.ev, c.own);
    EXPECT_EQ(act.done, c.done);
  }
}

// The watch work of a directory that appears: a watch refused inside it is said, and ends
// that walk; what was watched before stays watched.
TEST_F(RegistrationTable, ARefusedWatchInANewDirectoryIsReportedAndEndsItsWalk) {
  mkdirs("p/a");
  mkdirs("p/b");
  const std::string p = dir + "/p";
  RecordingActions act;
  act.refuse[p + "/a"] = EACCES;
  watchCreated(act, ChangeEvent{p, kCreate, Origin::MovedIn});
  EXPECT_EQ(act.done,
            (std::vector<std::string>{"add " + p, "ALRT 添加监控 : |" + p, "add " + p + "/a",
                                      "EROR 监控失败 : |" + p + "/a: permission denied"}));
}

// A file system whose listings give no entry types is walked, and registered, as one whose
// listings give them: the walk asks the file system itself what each entry is. Both are
// ext2 images (entry types are a feature of the format that mke2fs can leave out), mounted
// in turn at the same place, so that every path and line compares byte for byte. Needs
// root: the mounts are made in a mount namespace of the test's own, gone with it.
TEST(EntryTypes, AFileSystemWithoutEntryTypesIsWalkedAndRegisteredAsOneWithThem) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
  const char* mke2fs = access("/usr/sbin/mke2fs", X_OK) == 0 ? "/usr/sbin/mke2fs"
                       : access("/sbin/mke2fs", X_OK) == 0   ? "/sbin/mke2fs"
                                                             : nullptr;
  if (!mke2fs) GTEST_SKIP() << "needs mke2fs (Debian's e2fsprogs)";
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "cannot have a mount namespace of its own: " << systemMessage(errno);
  testkit::TempDir tmp;
  const std::string at = tmp / "mnt";
  ASSERT_EQ(mkdir(at.c_str(), 0755), 0);
  const std::string r = at + "/r";

  // Made afresh before each walk: files, directories, links to a directory and to a file,
  // one that leads nowhere, a pipe, and a directory and a file that vanish once the root has
  // been listed (when its first entry, a, is visited or watched).
  auto makeTree = [&] {
    fs::remove_all(r);
    fs::create_directories(r + "/a/x");
    fs::create_directories(r + "/gone/inner");
    testkit::writeFile(r + "/a/f", "1");
    testkit::writeFile(r + "/a/x/y", "1");
    testkit::writeFile(r + "/b", "1");
    testkit::writeFile(r + "/gone-file", "1");
    fs::create_directory_symlink("a", r + "/link-dir");
    fs::create_symlink("b", r + "/link-file");
    fs::create_symlink("nowhere", r + "/dangling");
    ASSERT_EQ(mkfifo((r + "/pipe").c_str(), 0644), 0);
  };
  auto vanish = [&](std::string_view path) {
    if (path != r + "/a") return;
    fs::remove_all(r + "/gone");
    fs::remove(r + "/gone-file");
  };

  struct Seen {
    std::vector<std::string> listFirst, visitFirst;  // every visit of the walk, in order
    std::vector<std::string> registered;             // registerTree's actions and lines
    std::vector<std::string> madeThere;              // a new directory's, made in place
  };
  auto walkAll = [&](Seen& seen) {
    for (WalkOrder order : {WalkOrder::ListFirst, WalkOrder::VisitFirst}) {
      ASSERT_NO_FATAL_FAILURE(makeTree());
      std::vector<std::string>& out =
          order == WalkOrder::ListFirst ? seen.listFirst : seen.visitFirst;
      Status st = walkTree(
          r,
          [&](const WalkEntry& e) {
            out.push_back(std::string(e.path) + (e.examined ? " examined" : "") +
                          (e.isDirectory ? " directory" : "") + (e.isRoot() ? " root" : "") +
                          (e.error ? " error " + e.error->text : ""));
            vanish(e.path);
            return Status::success();
          },
          order);
      EXPECT_TRUE(st.ok());
    }
    ASSERT_NO_FATAL_FAILURE(makeTree());
    RecordingActions act;
    act.onAdd = vanish;
    registerTree(act, r);
    seen.registered = act.done;
    ASSERT_NO_FATAL_FAILURE(makeTree());
    act.done.clear();
    EXPECT_TRUE(handleItem(act, ChangeEvent{r, kCreate, Origin::Made}));
    seen.madeThere = act.done;
  };

  Seen shown, hidden;
  for (bool types : {true, false}) {
    SCOPED_TRACE(types ? "entry types shown" : "entry types hidden");
    const std::string image = tmp / (types ? "shown.img" : "hidden.img");
    {
      std::ofstream(image).close();
      ASSERT_EQ(truncate(image.c_str(), 16 << 20), 0);
    }
    const std::string make = std::string(mke2fs) + " -q -F -t ext2 -O " +
                             (types ? "filetype" : "^filetype") + " '" + image + "' >&2";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    const std::string mountIt = "mount -o loop '" + image + "' '" + at + "' >&2";
    if (std::system(mountIt.c_str()) != 0) GTEST_SKIP() << "cannot mount an image: " << mountIt;
    struct Unmount {
      std::string at;
      ~Unmount() { EXPECT_EQ(umount(at.c_str()), 0) << systemMessage(errno); }
    } unmount{at};
    // The file system gives, or hides, the types as meant: else the comparison means nothing.
    ASSERT_NO_FATAL_FAILURE(makeTree());
    std::map<std::string, int> listed;
    DIR* d = opendir(r.c_str());
    ASSERT_NE(d, nullptr);
    while (const dirent* e = readdir(d)) listed[e->d_name] = e->d_type;
    closedir(d);
    EXPECT_EQ(listed["a"], types ? DT_DIR : DT_UNKNOWN);
    EXPECT_EQ(listed["b"], types ? DT_REG : DT_UNKNOWN);
    EXPECT_EQ(listed["link-dir"], types ? DT_LNK : DT_UNKNOWN);
    ASSERT_NO_FATAL_FAILURE(walkAll(types ? shown : hidden));
  }
  // What registration saw (with the types shown; lest both be wrong alike), and the same
  // without them.
  EXPECT_EQ(shown.registered,
            (std::vector<std::string>{"add " + r, "INFO 监控 : |" + r, "add " + r + "/a",
                                      "INFO 监控 : |" + r + "/a", "add " + r + "/a/x",
                                      "INFO 监控 : |" + r + "/a/x"}));
  EXPECT_EQ(hidden.registered, shown.registered);
  // The one difference: a file that vanished after the listing is taken for what the listing
  // said where it gives types (so a directory made in place reports it as made: it was, and
  // its removal's record follows), and is found gone where it does not, as a vanished
  // directory is either way. Nothing else differs.
  const std::string goneFile = r + "/gone-file";
  const std::string lost = goneFile + " error lstat " + goneFile + ": no such file or directory";
  for (auto* visits : {&hidden.listFirst, &hidden.visitFirst}) {
    auto it = std::find(visits->begin(), visits->end(), lost);
    ASSERT_NE(it, visits->end());
    *it = goneFile + " examined";
  }
  EXPECT_EQ(hidden.listFirst, shown.listFirst);
  EXPECT_EQ(hidden.visitFirst, shown.visitFirst);
  std::vector<std::string> made = shown.madeThere;
  std::erase_if(made, [&](const std::string& l) { return l.ends_with("|" + goneFile); });
  EXPECT_EQ(made.size(), shown.madeThere.size() - 2);
  EXPECT_EQ(hidden.madeThere, made);
}

}  // namespace
}  // namespace kwol
