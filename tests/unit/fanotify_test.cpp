// The file-system-wide backend over real file systems: a tmpfs and a loop-mounted ext4
// image, each mounted in a mount namespace of the test's own (needs root; skipped with its
// reason where a file system cannot be mounted). What the backend's records say is followed
// as a reader follows it (a path per handle, moves rewriting the paths below) and written as
// one line per record; the expected lines are written by hand. The translation of crafted
// kernel events, and the probe's refusals, are tested apart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../support/kit.hpp"
#include "common/result.hpp"
#include "event_loop.hpp"
#include "registration.hpp"
#include "watch/fanotify/backend.hpp"
#include "watch/fanotify/events.hpp"
#include "watch/watcher.hpp"

namespace fs = std::filesystem;

namespace kwol {
namespace {

// A mount namespace of the process's own, so that what a test mounts goes with it.
std::optional<std::string> privateMounts() {
  if (geteuid() != 0) return "needs root to mount a file system";
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "cannot have a mount namespace of its own: " + systemMessage(errno);
  return std::nullopt;
}

const char* mkfsExt4() {
  for (const char* p : {"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"})
    if (access(p, X_OK) == 0) return p;
  return nullptr;
}

// Mounts a file system of the kind at `at`: "tmpfs", or "ext4" (an image in dir). Gives the
// reason it cannot.
std::optional<std::string> mountKind(const std::string& kind, const std::string& dir,
                                     const std::string& at) {
  if (kind == "tmpfs") {
    if (mount("kwol-fan", at.c_str(), "tmpfs", 0, "mode=0755") != 0)
      return "cannot mount a tmpfs: " + systemMessage(errno);
    return std::nullopt;
  }
  const char* mkfs = mkfsExt4();
  if (!mkfs) return "needs mkfs.ext4 (Debian's e2fsprogs)";
  const std::string image = dir + "/ext4.img";
  std::ofstream(image).close();
  if (truncate(image.c_str(), 64 << 20) != 0)
    return "cannot make an image: " + systemMessage(errno);
  const std::string make = std::string(mkfs) + " -q -F '" + image + "' >&2";
  if (std::system(make.c_str()) != 0) return "cannot make an ext4 file system: " + make;
  const std::string mountIt = "mount -o loop '" + image + "' '" + at + "' >&2";
  if (std::system(mountIt.c_str()) != 0) return "cannot mount an image: " + mountIt;
  return std::nullopt;
}

// What a reader does with the backend's records, in brief: a path per handle, moves of
// directories rewriting the paths below them, a directory moved in walked and watched, one
// moved out forgotten and unwatched. One line per record of a
// handle it knows: "<what> <path below the base>", " dir" after a directory's.
class Follower {
 public:
  Follower(FanotifyBackend& backend, std::string base) : be_(backend), base_(std::move(base)) {}

  // Watches the directory and every directory below it. One gone again by now (read while
  // the changes go on: removed after the record at hand) is passed over, as the reader
  // does; the first must be there.
  void walk(const std::string& path, bool first = true) {
    Result<WatchBackend::Placed> placed = be_.watch(path, std::nullopt);
    if (!first && !placed.ok() && placed.error().code == ENOENT) return;
    ASSERT_TRUE(placed.ok()) << path << ": " << placed.error().text;
    paths_[placed.value().wd] = path;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(path, ec))
      if (e.is_directory() && !e.is_symlink()) walk(e.path().string(), false);
  }
  // Reads and follows what the backend holds now: every change made before the call.
  void drain() {
    std::vector<char> buffer(65536);
    std::vector<RawRecord> records;
    for (;;) {
      pollfd pfd{be_.descriptor(), POLLIN, 0};
      if (::poll(&pfd, 1, 0) <= 0) return;
      Result<std::size_t> n = be_.read(buffer.data(), buffer.size());
      ASSERT_TRUE(n.ok()) << n.error().text;
      be_.decode(std::string_view(buffer.data(), n.value()), records);
      for (const RawRecord& r : records) follow(r);
    }
  }
  std::vector<std::string> take() { return std::exchange(lines, {}); }
  // The handle the records gave the directory at path, -1 for none.
  int idOf(const std::string& path) const {
    for (const auto& [wd, p] : paths_)
      if (p == path) return wd;
    return -1;
  }
  std::string shown(const std::string& path) const {
    return path.compare(0, base_.size(), base_) == 0 ? path.substr(base_.size() + 1) : path;
  }

  std::vector<std::string> lines;

 private:
  void follow(const RawRecord& r) {
    if (r.mask & kQueueOverflow) lines.push_back("overflow");
    auto it = paths_.find(r.wd);
    if (it == paths_.end()) return;
    const std::string path = r.name.empty() ? it->second : it->second + "/" + std::string(r.name);
    static const std::pair<std::uint32_t, const char*> kWhat[] = {
        {kCreated, "create"},    {kModified, "write"},        {kAttributes, "attrib"},
        {kDelete, "delete"},     {kMovedFrom, "from"},        {kMovedTo, "to"},
        {kMoveSelf, "moveself"}, {kDeleteSelf, "deleteself"}, {kWatchEnded, "ended"}};
    std::string what;
    for (const auto& [bit, name] : kWhat)
      if (r.mask & bit) what.append(what.empty() ? "" : "+").append(name);
    lines.push_back(what + " " + shown(path) + (r.mask & kIsDir ? " dir" : ""));
    if (!(r.mask & kIsDir) && !(r.mask & kWatchEnded)) return;
    if (r.mask & kCreated) {
      EXPECT_GE(r.child, 0) << "a new directory's handle is given with its creation: " << path;
      if (r.child >= 0) paths_[r.child] = path;
    } else if (r.mask & kMovedFrom) {
      from_[r.cookie] = path;
    } else if (r.mask & kMovedTo) {
      auto was = from_.find(r.cookie);
      if (was != from_.end()) {
        const std::string old = was->second;
        from_.erase(was);
        for (auto& [wd, p] : paths_)
          if (p == old || p.compare(0, old.size() + 1, old + "/") == 0)
            p = path + p.substr(old.size());
      } else {
        walk(path, false);  // moved in: watched whole (what it holds is no news)
        if (r.child >= 0 && idOf(path) >= 0) {
          EXPECT_EQ(paths_[r.child], path);
        }
      }
    } else if (r.mask & kMoveSelf) {
      // No arrival between its departure and its own move: it left the trees.
      for (auto m = from_.begin(); m != from_.end(); ++m) {
        if (m->second != it->second) continue;
        const std::string old = m->second;
        from_.erase(m);
        for (auto p = paths_.begin(); p != paths_.end();) {
          if (p->second == old || p->second.compare(0, old.size() + 1, old + "/") == 0) {
            (void)be_.unwatch(p->first);  // as the reader: may have no entry by now
            p = paths_.erase(p);
          } else {
            ++p;
          }
        }
        break;
      }
    } else if (r.mask & kWatchEnded) {
      paths_.erase(r.wd);
    }
  }

  FanotifyBackend& be_;
  std::string base_;
  std::map<int, std::string> paths_;
  std::map<std::uint32_t, std::string> from_;
};

void touch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
  ::close(fd);
}
void append(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  ::close(fd);
}
void run(const std::string& script) {
  ASSERT_EQ(std::system(script.c_str()), 0) << script;
}

// One step of a case: what is done ("mkdir d", "touch f", "write f", "chmod f", "mv a b",
// "rm f", "rmdir d", "sh <script>" run by a shell in the base), then the lines of the records
// read after it.
struct Step {
  std::vector<std::string> done;
  std::vector<std::string> said;
};
struct Case {
  const char* name;
  std::vector<std::string> made;  // before the watches: "d/" a directory, else a file
  std::vector<Step> steps;        // the tree at "w" watched before the first
};
std::ostream& operator<<(std::ostream& os, const Case& c) {
  return os << c.name;
}

const Case kCases[] = {
    {"AFileMadeWrittenChangedAndRemoved",
     {"w/"},
     {{{"touch w/f"}, {"create w/f"}},
      {{"write w/f"}, {"write w/f"}},
      {{"chmod w/f"}, {"attrib w/f"}},
      // Its link count's change is the file's own, said by no directory.
      {{"rm w/f"}, {"delete w/f"}}}},
    {"ADirectoryMadeFilledChangedAndRemovedBeforeAnyWatchOfIt",
     {"w/"},
     {{{"mkdir w/d", "mkdir w/d/e", "touch w/d/e/f", "write w/d/e/f"},
       {"create w/d dir", "create w/d/e dir", "create w/d/e/f", "write w/d/e/f"}},
      // Said by its parent under its name, and by itself, as a directory's watch says it.
      {{"chmod w/d"}, {"attrib w/d dir", "attrib w/d dir"}},
      {{"rm w/d/e/f", "rmdir w/d/e"},
       {"delete w/d/e/f", "deleteself w/d/e dir", "ended w/d/e", "delete w/d/e dir"}},
      // Gone, it says nothing more: its handle has no entry.
      {{"rmdir w/d"}, {"deleteself w/d dir", "ended w/d", "delete w/d dir"}}}},
    {"MovesWithinADirectoryAndBetweenWatchedOnes",
     {"w/a/", "w/b/", "w/a/f"},
     {{{"mv w/a/f w/a/g"}, {"from w/a/f", "to w/a/g"}},
      {{"mv w/a/g w/b/g"}, {"from w/a/g", "to w/b/g"}},
      // A directory's move: the pair, then its own report, under its new path; what happens in
      // it afterwards is said under the new path too.
      {{"mv w/a w/b/a"}, {"from w/a dir", "to w/b/a dir", "moveself w/b/a dir"}},
      {{"touch w/b/a/h"}, {"create w/b/a/h"}},
      {{"chmod w/b/a"}, {"attrib w/b/a dir", "attrib w/b/a dir"}}}},
    {"ADirectoryMovedOutSaysNothingMoreAndOneMovedInIsKnownAtOnce",
     {"w/d/", "w/d/in/", "out/m/", "out/m/y"},
     {{{"mv w/d out/d"}, {"from w/d dir", "moveself w/d dir"}},
      {{"touch out/d/x", "touch out/d/in/x"}, {}},
      // Moved in from outside: known by its handle from the move itself, before any watch.
      {{"mv out/m w/m", "touch w/m/z"}, {"to w/m dir", "create w/m/z"}},
      // A file moved out, and one moved in.
      {{"mv w/m/z out/z", "mv out/z w/z"}, {"from w/m/z", "to w/z"}}}},
    {"TheRenameScriptNamesEachFileByThePathItHadWhenItWasMade",
     {"w/r1/sub/", "outside/"},
     {{{"sh cd w && touch r1/sub/f1 && mv r1 r2 && touch r2/sub/f2 && mv r2 ../outside/r && "
        "touch ../outside/r/sub/f3 && mv ../outside/r r3 && touch r3/sub/f4"},
       // Read after it ran, by a reader that forgot r2 when it left: f3, made outside, is
       // not said; f4, made once r3 came in, is said under r3, whose return gave the same
       // handles again. Its arrival from outside is all of its move in, as for a directory
       // whose watch ended when it left: no report of its own move under its new path.
       // touch changes the times of the file it makes.
       {"create w/r1/sub/f1", "attrib w/r1/sub/f1", "from w/r1 dir", "to w/r2 dir",
        "moveself w/r2 dir", "create w/r2/sub/f2", "attrib w/r2/sub/f2", "from w/r2 dir",
        "moveself w/r2 dir", "to w/r3 dir", "create w/r3/sub/f4", "attrib w/r3/sub/f4"}}}},
};

// A file system of the kind mounted at base, in a mount namespace of the test's own.
class Mounted {
 protected:
  void mountIt(const std::string& kind) {
    if (auto why = privateMounts()) GTEST_SKIP() << *why;
    base = tmp / "mnt";
    ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
    if (auto why = mountKind(kind, tmp.path(), base)) GTEST_SKIP() << *why;
    mounted = true;
    // As root, on these file systems, a mark is refused only for want of the privilege.
    if (auto why = fanotifyRefusal(base)) {
      if (why->find("CAP_SYS_ADMIN") != std::string::npos) GTEST_SKIP() << *why;
      FAIL() << "refused: " << *why;
    }
  }
  void unmountIt() {
    if (mounted) {
      EXPECT_EQ(umount2(base.c_str(), MNT_DETACH), 0) << systemMessage(errno);
    }
  }
  std::string at(const std::string& rel) const { return base + "/" + rel; }
  void change(const std::string& step) {
    const std::size_t space = step.find(' ');
    const std::string op = step.substr(0, space), args = step.substr(space + 1);
    const std::size_t second = args.find(' ');
    if (op == "mkdir") {
      ASSERT_EQ(::mkdir(at(args).c_str(), 0755), 0) << step;
    } else if (op == "touch") {
      touch(at(args));
    } else if (op == "write") {
      append(at(args));
    } else if (op == "chmod") {
      ASSERT_EQ(::chmod(at(args).c_str(), 0700), 0) << step;
    } else if (op == "mv") {
      ASSERT_EQ(
          std::rename(at(args.substr(0, second)).c_str(), at(args.substr(second + 1)).c_str()), 0)
          << step;
    } else if (op == "rm") {
      ASSERT_EQ(::unlink(at(args).c_str()), 0) << step;
    } else if (op == "rmdir") {
      ASSERT_EQ(::rmdir(at(args).c_str()), 0) << step;
    } else if (op == "sh") {
      run("cd '" + base + "' && " + args);
    } else {
      FAIL() << "no such step: " << step;
    }
  }

  testkit::TempDir tmp;
  std::string base;
  bool mounted = false;
};

class FanotifyRecords : public testing::TestWithParam<std::tuple<const char*, Case>>,
                        public Mounted {
 protected:
  void SetUp() override { mountIt(std::get<0>(GetParam())); }
  void TearDown() override { unmountIt(); }
};

class FanotifyWorkloads : public testing::TestWithParam<const char*>, public Mounted {
 protected:
  void SetUp() override { mountIt(GetParam()); }
  void TearDown() override { unmountIt(); }
};

TEST_P(FanotifyRecords, SayWhatADirectoryWatchWouldSay) {
  const Case& c = std::get<1>(GetParam());
  for (const std::string& m : c.made) {
    if (m.back() == '/') {
      testkit::makeDirs(at(m.substr(0, m.size() - 1)));
    } else {
      testkit::writeFile(at(m), "");
    }
  }
  Result<std::unique_ptr<FanotifyBackend>> opened = FanotifyBackend::open();
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  Follower follower(*opened.value(), base);
  ASSERT_NO_FATAL_FAILURE(follower.walk(at("w")));
  for (const Step& step : c.steps) {
    for (const std::string& d : step.done) ASSERT_NO_FATAL_FAILURE(change(d));
    ASSERT_NO_FATAL_FAILURE(follower.drain());
    EXPECT_EQ(follower.take(), step.said) << "after " << testing::PrintToString(step.done);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FanotifyRecords,
                         testing::Combine(testing::Values("tmpfs", "ext4"),
                                          testing::ValuesIn(kCases)),
                         [](const testing::TestParamInfo<std::tuple<const char*, Case>>& info) {
                           return std::string(std::get<0>(info.param)) + "_" +
                                  std::get<1>(info.param).name;
                         });

// Runs the script in dir by a shell, reading the backend meanwhile (while running: the
// reader keeps pace as it can) or only once the script has ended (the reader as far behind
// as it gets). Gives the lines read.
std::vector<std::string> runAndFollow(Follower& follower, const std::string& dir,
                                      const std::string& script, bool whileRunning) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  EXPECT_GT(pid, 0) << systemMessage(errno);
  int status = 0;
  // No deadline of its own: the script ends by itself, and the test's time limit bounds it.
  while (whileRunning && waitpid(pid, &status, WNOHANG) == 0) follower.drain();
  if (!whileRunning) waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << script;
  follower.drain();
  return follower.take();
}

// mkdir -p a/b/c/d && touch a/b/c/d/f && rm -rf a, 1,000 times: every f is said, under the
// path it had, though its directories were gone long before the records were read; the
// table holds no more than before.
TEST_P(FanotifyWorkloads, DirectoriesMadeFilledAndRemovedNameEveryFileTruly) {
  testkit::makeDirs(at("w"));
  Result<std::unique_ptr<FanotifyBackend>> opened = FanotifyBackend::open();
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  FanotifyBackend& backend = *opened.value();
  Follower follower(backend, base);
  ASSERT_NO_FATAL_FAILURE(follower.walk(at("w")));
  const std::size_t held = backend.tableSize();
  for (bool whileRunning : {false, true}) {
    SCOPED_TRACE(whileRunning ? "read while it ran" : "read after it ran");
    const std::vector<std::string> lines = runAndFollow(
        follower, at("w"),
        "i=0; while [ $i -lt 1000 ]; do mkdir -p a/b/c/d && touch a/b/c/d/f && rm -rf a; "
        "i=$((i+1)); done",
        whileRunning);
    std::map<std::string, int> made;
    for (const std::string& l : lines)
      if (l.rfind("create ", 0) == 0) ++made[l.substr(7)];
    EXPECT_EQ(made, (std::map<std::string, int>{{"w/a dir", 1000},
                                                {"w/a/b dir", 1000},
                                                {"w/a/b/c dir", 1000},
                                                {"w/a/b/c/d dir", 1000},
                                                {"w/a/b/c/d/f", 1000}}));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "delete w/a/b/c/d/f"), 1000);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "ended w/a"), 1000);
    EXPECT_EQ(backend.tableSize(), held);
  }
}

// The rename script, read while it runs, 50 times: whatever the reader's pace, no
// file is said under a path it did not have when it was made, and f3, made outside, never.
TEST_P(FanotifyWorkloads, TheRenameScriptReadWhileItRunsSaysNothingFalse) {
  testkit::makeDirs(at("outside"));
  testkit::makeDirs(at("w"));
  Result<std::unique_ptr<FanotifyBackend>> opened = FanotifyBackend::open();
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  Follower follower(*opened.value(), base);
  ASSERT_NO_FATAL_FAILURE(follower.walk(at("w")));
  for (int round = 0; round < 50; ++round) {
    const std::vector<std::string> lines = runAndFollow(
        follower, at("w"),
        "mkdir -p r1/sub && touch r1/sub/f1 && mv r1 r2 && touch r2/sub/f2 && mv r2 ../outside/r "
        "&& touch ../outside/r/sub/f3 && mv ../outside/r r3 && touch r3/sub/f4 && rm -rf r3",
        true);
    for (const std::string& l : lines) {
      const std::size_t f = l.rfind("/f");
      if (l.rfind("create ", 0) != 0 || f == std::string::npos) continue;
      const std::string file = l.substr(f + 1);
      const std::string truth = file == "f1"   ? "create w/r1/sub/f1"
                                : file == "f2" ? "create w/r2/sub/f2"
                                : file == "f4" ? "create w/r3/sub/f4"
                                               : "never";
      EXPECT_EQ(l, truth) << "round " << round;
    }
    // Made in directories the table follows from their making on: always said.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "create w/r1/sub/f1"), 1) << round;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "create w/r2/sub/f2"), 1) << round;
  }
}

// The real reader over the backend: a tar extraction of 2,000 files in 200 directories,
// read only once it is over (the reader as far behind as it gets), is said whole: every
// directory and file made, every file's write, each under its path.
TEST_P(FanotifyWorkloads, TheReaderSaysEveryEntryAndWriteOfATarExtraction) {
  const std::string src = at("src"), root = at("w");
  std::set<std::string> dirs, files;
  for (int top = 0; top < 20; ++top) {
    const std::string t = "d" + std::to_string(top);
    dirs.insert(t);
    for (int sub = 0; sub < 10; ++sub) {
      const std::string d = sub == 0 ? t : t + "/e" + std::to_string(sub);
      dirs.insert(d);
      testkit::makeDirs(src + "/" + d);
      for (int f = 0; f < 10; ++f) {
        const std::string file = d + "/f" + std::to_string(f);
        files.insert(file);
        testkit::writeFile(src + "/" + file, "content\n");
      }
    }
  }
  ASSERT_EQ(dirs.size(), 200u);
  ASSERT_EQ(files.size(), 2000u);
  ASSERT_NO_FATAL_FAILURE(run("tar -cf '" + at("a.tar") + "' -C '" + src + "' ."));
  testkit::makeDirs(root);

  Result<std::unique_ptr<FanotifyBackend>> opened = FanotifyBackend::open();
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  auto created = ChangeWatcher::create(std::move(opened.value()), ReaderThread::None,
                                       readerWork(handleCreate));
  ASSERT_TRUE(created.ok()) << created.error().text;
  ChangeWatcher& w = *created.value();
  ASSERT_TRUE(w.addWatch(root));
  w.rootWatched(root);
  ASSERT_NO_FATAL_FAILURE(run("tar -xf '" + at("a.tar") + "' -C '" + root + "'"));
  while (w.handlePending()) {
  }
  std::set<std::string> made, written;
  auto below = [&](const std::string& path) {
    return path.compare(0, root.size() + 1, root + "/") == 0 ? path.substr(root.size() + 1)
                                                             : "not below the root: " + path;
  };
  while (std::optional<WatcherItem> item = w.tryReceive()) {
    if (auto* ev = std::get_if<ChangeEvent>(&*item)) {
      if (ev->kinds & kCreate) made.insert(below(ev->path));
      if (ev->kinds & kWrite) written.insert(below(ev->path));
    } else if (auto* batch = std::get_if<OutputBatch>(&*item)) {
      for (const OutputLine& l : batch->lines)
        if (l.text == "创建文件 : ") made.insert(below(l.arg));
    }
  }
  std::set<std::string> all = dirs;
  all.insert(files.begin(), files.end());
  EXPECT_EQ(made, all);
  EXPECT_EQ(written, files);
}

// A watch asked for by a path whose directory is gone by then (the reader handles the
// creation long after the removal) gives the handle the directory's records came by, found
// by the names the events gave the directories, moves included.
TEST_P(FanotifyWorkloads, AWatchOfAPathGoneSinceGivesTheHandleItsRecordsCameBy) {
  testkit::makeDirs(at("w"));
  Result<std::unique_ptr<FanotifyBackend>> opened = FanotifyBackend::open();
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  FanotifyBackend& backend = *opened.value();
  Follower follower(backend, base);
  ASSERT_NO_FATAL_FAILURE(follower.walk(at("w")));
  ASSERT_NO_FATAL_FAILURE(
      run("mkdir -p '" + at("w/x/y") + "' && mv '" + at("w/x") + "' '" + at("w/z") + "'"));
  ASSERT_NO_FATAL_FAILURE(follower.drain());
  const int y = follower.idOf(at("w/z/y"));
  ASSERT_GE(y, 0) << testing::PrintToString(follower.take());
  ASSERT_NO_FATAL_FAILURE(run("rm -rf '" + at("w/z") + "'"));
  Result<WatchBackend::Placed> placed = backend.watch(at("w/z/y"), std::nullopt);
  ASSERT_TRUE(placed.ok()) << placed.error().text;
  EXPECT_EQ(placed.value().wd, y);
  // Once its removal is read, the path names nothing any more.
  ASSERT_NO_FATAL_FAILURE(follower.drain());
  EXPECT_FALSE(backend.watch(at("w/z/y"), std::nullopt).ok());
}

// The mark goes with the last watch of its file system (its other writers stop paying for
// it), and comes back with the next.
TEST_P(FanotifyWorkloads, TheMarkGoesWithTheLastWatchOfItsFileSystem) {
  testkit::makeDirs(at("w"));
  Result<std::unique_ptr<FanotifyBackend>> opened = FanotifyBackend::open();
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  FanotifyBackend& backend = *opened.value();
  Result<WatchBackend::Placed> placed = backend.watch(at("w"), std::nullopt);
  ASSERT_TRUE(placed.ok()) << placed.error().text;
  ASSERT_NO_FATAL_FAILURE(touch(at("w/f")));
  EXPECT_GT(backend.queuedBytes(), 0u);
  Follower follower(backend, base);
  ASSERT_NO_FATAL_FAILURE(follower.drain());
  ASSERT_TRUE(backend.unwatch(placed.value().wd).ok());
  EXPECT_FALSE(backend.unwatch(placed.value().wd).ok()) << "a watch ends once";
  EXPECT_EQ(backend.tableSize(), 0u);
  ASSERT_NO_FATAL_FAILURE(touch(at("w/g")));
  EXPECT_EQ(backend.queuedBytes(), 0u);
  ASSERT_NO_FATAL_FAILURE(follower.walk(at("w")));
  ASSERT_NO_FATAL_FAILURE(touch(at("w/h")));
  ASSERT_NO_FATAL_FAILURE(follower.drain());
  EXPECT_EQ(follower.take(), std::vector<std::string>{"create w/h"});
}

// The reader on its own thread translates while another thread registers a tree (the
// table is both's), with a writer busy in the tree meanwhile: afterwards a file made in
// each directory is said under its path.
TEST_P(FanotifyWorkloads, ATreeRegisteredWhileTheReaderReadsIsFollowedWhole) {
  const std::string root = at("w");
  std::vector<std::string> dirs{root};
  for (int d = 0; d < 100; ++d) dirs.push_back(root + "/d" + std::to_string(d));
  for (const std::string& d : dirs) testkit::makeDirs(d);
  Result<std::unique_ptr<FanotifyBackend>> opened = FanotifyBackend::open();
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  auto created = ChangeWatcher::create(std::move(opened.value()), ReaderThread::Start,
                                       readerWork(handleCreate));
  ASSERT_TRUE(created.ok()) << created.error().text;
  ChangeWatcher& w = *created.value();
  const pid_t writer = fork();
  if (writer == 0) {
    // Files made and removed in the tree until the test ends it.
    for (unsigned i = 0;; ++i) {
      const std::string f = dirs[i % dirs.size()] + "/busy";
      const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
      ::unlink(f.c_str());
    }
  }
  ASSERT_GT(writer, 0);
  for (const std::string& d : dirs) EXPECT_TRUE(w.addWatch(d)) << d;
  w.rootWatched(root);
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  std::set<std::string> expected, said;
  for (const std::string& d : dirs) {
    ASSERT_NO_FATAL_FAILURE(touch(d + "/probe"));
    expected.insert(d + "/probe");
  }
  const bool all = testkit::eventually([&] {
    while (std::optional<WatcherItem> item = w.tryReceive())
      if (auto* ev = std::get_if<ChangeEvent>(&*item))
        if ((ev->kinds & kCreate) && ev->path.ends_with("/probe")) said.insert(ev->path);
    return said == expected;
  });
  EXPECT_TRUE(all) << said.size() << " of " << expected.size() << " said";
}

// Events whose records do not fit the room a read gives wait their turn: the descriptor
// stays readable for them though the kernel holds nothing more, and they come in order. A
// directory's own change takes more room as records (its name, from the table) than as an
// event.
TEST_P(FanotifyWorkloads, EventsReadBeyondTheRoomOfAReadComeInTurn) {
  const std::string root = at("w");
  std::vector<std::string> dirs;
  for (int d = 0; d < 60; ++d) {
    char name[8];
    std::snprintf(name, sizeof name, "%03d", d);
    dirs.push_back(root + "/" + name + std::string(200, 'x'));
    testkit::makeDirs(dirs.back());
  }
  Result<std::unique_ptr<FanotifyBackend>> opened = FanotifyBackend::open();
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  FanotifyBackend& backend = *opened.value();
  Follower follower(backend, base);
  ASSERT_NO_FATAL_FAILURE(follower.walk(root));
  for (const std::string& d : dirs) ASSERT_EQ(::chmod(d.c_str(), 0700), 0);
  std::vector<std::string> said;
  int reads = 0;
  std::vector<char> buffer(4096);
  std::vector<RawRecord> records;
  for (pollfd pfd{backend.descriptor(), POLLIN, 0}; ::poll(&pfd, 1, 0) > 0; ++reads) {
    Result<std::size_t> n = backend.read(buffer.data(), buffer.size());
    ASSERT_TRUE(n.ok()) << n.error().text;
    backend.decode(std::string_view(buffer.data(), n.value()), records);
    for (const RawRecord& r : records)
      said.push_back(std::to_string(r.wd) + " " + std::string(r.name));
  }
  std::vector<std::string> expected;
  for (const std::string& d : dirs) {
    const std::string name = d.substr(root.size() + 1);
    expected.push_back(std::to_string(follower.idOf(root)) + " " + name);
    expected.push_back(std::to_string(follower.idOf(d)) + " ");
  }
  EXPECT_EQ(said, expected);
  EXPECT_GT(reads, 3) << "the records fitted a few reads: the case is not made";
  EXPECT_EQ(backend.queuedBytes(), 0u);
}

// Another writer of the marked file system that never pauses keeps the group full of changes
// outside the trees: a read still gives the reader its turn back, so that its stop and its
// other duties never wait for that writer to end.
TEST_P(FanotifyWorkloads, AReadEndsWhileAnotherWriterKeepsTheGroupBusy) {
  testkit::makeDirs(at("w"));
  testkit::makeDirs(at("outside"));
  Result<std::unique_ptr<FanotifyBackend>> opened = FanotifyBackend::open();
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  FanotifyBackend& be = *opened.value();
  ASSERT_TRUE(be.watch(at("w"), std::nullopt).ok());
  std::atomic<bool> stop{false}, read{false};
  // Two of them, so that the group never runs empty while the read pauses.
  std::vector<std::thread> writers;
  for (const char* name : {"outside/one", "outside/two"})
    writers.emplace_back([&, name] {
      const int fd = ::open(at(name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      while (!stop) (void)!::write(fd, "x", 1);
      ::close(fd);
    });
  std::thread reader([&] {
    std::vector<char> buffer(65536);
    (void)be.read(buffer.data(), buffer.size());
    read = true;
  });
  const bool ended = testkit::eventually([&] { return read.load(); }, std::chrono::seconds(20));
  stop = true;
  for (std::thread& w : writers) w.join();
  reader.join();
  EXPECT_TRUE(ended) << "the read went on for as long as the other writer wrote";
}

INSTANTIATE_TEST_SUITE_P(Kinds, FanotifyWorkloads, testing::Values("tmpfs", "ext4"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

// Crafted kernel events, for what a real file system does not give at will.
class CraftedEvents : public testing::Test {
 protected:
  static constexpr char kFsid[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  static std::string key(const std::string& handle) {
    return HandleTable::key(kFsid, 1, handle.data(), handle.size());
  }
  // An information record naming the object with this handle (and name, for the named types).
  static std::string info(std::uint8_t type, const std::string& handle,
                          std::optional<std::string> name = std::nullopt) {
    std::string body(kFsid, 8);
    const auto bytes = static_cast<std::uint32_t>(handle.size());
    const std::int32_t handleType = 1;
    body.append(reinterpret_cast<const char*>(&bytes), 4);
    body.append(reinterpret_cast<const char*>(&handleType), 4);
    body += handle;
    if (name) body += *name + '\0';
    while ((body.size() + 4) % 4 != 0) body += '\0';
    fanotify_event_info_header h{type, 0, static_cast<std::uint16_t>(4 + body.size())};
    return std::string(reinterpret_cast<const char*>(&h), sizeof h) + body;
  }
  static std::string event(std::uint64_t mask, const std::vector<std::string>& infos) {
    std::string rest;
    for (const std::string& i : infos) rest += i;
    fanotify_event_metadata m{};
    m.event_len = static_cast<std::uint32_t>(sizeof m + rest.size());
    m.vers = FANOTIFY_METADATA_VERSION;
    m.metadata_len = sizeof m;
    m.mask = mask;
    m.fd = FAN_NOFD;
    m.pid = 1;
    return std::string(reinterpret_cast<const char*>(&m), sizeof m) + rest;
  }
  // The records of the events, one line each: "wd mask name [cookie] [child]".
  std::vector<std::string> translate(const std::string& events, std::size_t* taken = nullptr) {
    std::vector<char> out(65536);
    const std::size_t n = translateEvents(events, state, out.data(), out.size(), taken);
    std::vector<RawRecord> records;
    decodeTranslated(std::string_view(out.data(), n), records);
    std::vector<std::string> lines;
    for (const RawRecord& r : records) {
      char mask[16];
      std::snprintf(mask, sizeof mask, "%x", r.mask);
      lines.push_back(std::to_string(r.wd) + " " + mask + " " + std::string(r.name) +
                      (r.cookie ? " c" + std::to_string(r.cookie) : "") +
                      (r.child >= 0 ? " child " + std::to_string(r.child) : ""));
    }
    return lines;
  }
  void SetUp() override { ASSERT_EQ(state.table.add(key("root"), -1, "", true), 1); }
  Translation state;
};

TEST_F(CraftedEvents, EachKindOfEventGivesTheRecordsOfADirectoryWatch) {
  using V = std::vector<std::string>;
  constexpr auto DN = FAN_EVENT_INFO_TYPE_DFID_NAME;
  constexpr auto F = FAN_EVENT_INFO_TYPE_FID;
  // An overflow has no handle: its record has none either.
  EXPECT_EQ(translate(event(FAN_Q_OVERFLOW, {})), V{"-1 4000 "});
  // A file system's error has the bit of a watch's end: never taken for one.
  fanotify_event_info_error err{{FAN_EVENT_INFO_TYPE_ERROR, 0, sizeof err}, EIO, 1};
  EXPECT_EQ(translate(event(FAN_FS_ERROR, {std::string(reinterpret_cast<char*>(&err), sizeof err),
                                           info(F, "root")})),
            V{});
  // Merged by the kernel: the bits in the order of one entry's life.
  EXPECT_EQ(translate(event(FAN_CREATE | FAN_MODIFY | FAN_ATTRIB | FAN_DELETE,
                            {info(DN, "root", "f"), info(F, "file")})),
            (V{"1 100 f", "1 2 f", "1 4 f", "1 200 f"}));
  // A directory made and removed before its events were read: known from its creation,
  // ended with its removal; the table holds what it held before.
  EXPECT_EQ(
      translate(event(FAN_CREATE | FAN_DELETE | FAN_ONDIR, {info(DN, "root", "d"), info(F, "d")})),
      (V{"1 40000100 d child 2", "2 40000400 ", "1 40000200 d", "2 8000 "}));
  EXPECT_EQ(state.table.size(), 1u);
  // Outside the table: nothing, and nothing learnt.
  EXPECT_EQ(translate(event(FAN_CREATE | FAN_ONDIR, {info(DN, "elsewhere", "x"), info(F, "x")})),
            V{});
  EXPECT_EQ(state.table.size(), 1u);
  // A directory's own change merged with its end: the end's place is lost, so it comes with
  // the removal from its parent.
  EXPECT_EQ(translate(event(FAN_CREATE | FAN_ONDIR, {info(DN, "root", "e"), info(F, "e")})),
            V{"1 40000100 e child 3"});
  EXPECT_EQ(translate(event(FAN_ATTRIB | FAN_DELETE_SELF | FAN_ONDIR, {info(DN, "e", ".")})),
            (V{"1 40000004 e", "3 40000004 "}));
  EXPECT_EQ(translate(event(FAN_DELETE | FAN_ONDIR, {info(DN, "root", "e"), info(F, "e")})),
            (V{"3 40000400 ", "1 40000200 e", "3 8000 "}));
  // A rename into a directory of the table from outside, of a directory: an arrival that
  // gives its handle; from the table out: a departure and its own move.
  EXPECT_EQ(translate(event(FAN_RENAME | FAN_ONDIR,
                            {info(FAN_EVENT_INFO_TYPE_OLD_DFID_NAME, "elsewhere", "m"),
                             info(FAN_EVENT_INFO_TYPE_NEW_DFID_NAME, "root", "n"), info(F, "m")})),
            V{"1 40000080 n c1 child 4"});
  EXPECT_EQ(
      translate(event(FAN_RENAME | FAN_ONDIR,
                      {info(FAN_EVENT_INFO_TYPE_OLD_DFID_NAME, "root", "n"),
                       info(FAN_EVENT_INFO_TYPE_NEW_DFID_NAME, "elsewhere", "m"), info(F, "m")})),
      (V{"1 40000040 n c2", "4 40000800 "}));
  // Seen, never watched, gone out: its entry went with it.
  EXPECT_EQ(state.table.size(), 1u);
}

TEST_F(CraftedEvents, AnEventCutShortIsNotTranslated) {
  const std::string whole = event(FAN_CREATE, {info(FAN_EVENT_INFO_TYPE_DFID_NAME, "root", "f")});
  std::size_t taken = 99;
  EXPECT_EQ(translate(whole.substr(0, whole.size() - 1), &taken), std::vector<std::string>{});
  EXPECT_EQ(taken, 0u);
  EXPECT_EQ(translate(whole + whole.substr(0, 30), &taken), std::vector<std::string>{"1 100 f"});
  EXPECT_EQ(taken, whole.size());
}

// The probe's refusals: a file system that reports by no file handle, and a process without
// the privilege. Each said as the reason, for the warning that names the tree.
TEST(FanotifyRefusal, AnOverlayIsRefusedForItsFileSystem) {
  if (auto why = privateMounts()) GTEST_SKIP() << *why;
  testkit::TempDir tmp;
  const std::string t = tmp / "t";
  ASSERT_EQ(::mkdir(t.c_str(), 0755), 0);
  if (mount("kwol-fan", t.c_str(), "tmpfs", 0, "mode=0755") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs: " << systemMessage(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmountTmp{t};
  for (const char* d : {"lower", "upper", "work", "merged"})
    ASSERT_EQ(::mkdir((t + "/" + d).c_str(), 0755), 0);
  const std::string merged = t + "/merged";
  const std::string options =
      "lowerdir=" + t + "/lower,upperdir=" + t + "/upper,workdir=" + t + "/work";
  if (mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0)
    GTEST_SKIP() << "cannot mount an overlay: " << systemMessage(errno);
  Unmount unmountOverlay{merged};
  const std::optional<std::string> why = fanotifyRefusal(merged);
  ASSERT_TRUE(why.has_value());
  EXPECT_NE(why->find("its file system cannot report changes by file handle"), std::string::npos)
      << *why;
  EXPECT_EQ(fanotifyRefusal(t), std::nullopt);  // what it overlays can have the mark
}

TEST(FanotifyRefusal, AProcessWithoutCapSysAdminIsRefusedForThePrivilege) {
  testkit::TempDir tmp;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    // Drops CAP_SYS_ADMIN, effective and permitted, for good.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    std::string said;
    if (syscall(SYS_capget, &header, data) != 0) said = "capget failed";
    data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective &= ~CAP_TO_MASK(CAP_SYS_ADMIN);
    data[CAP_TO_INDEX(CAP_SYS_ADMIN)].permitted &= ~CAP_TO_MASK(CAP_SYS_ADMIN);
    if (said.empty() && syscall(SYS_capset, &header, data) != 0) said = "capset failed";
    if (said.empty()) {
      const std::optional<std::string> why = fanotifyRefusal(tmp.path());
      said = why ? *why : "accepted";
      Result<std::unique_ptr<FanotifyBackend>> opened = FanotifyBackend::open();
      said += opened ? "\nopened" : "\nopen: " + std::to_string(opened.error().code);
    }
    (void)!::write(fds[1], said.data(), said.size());
    _exit(0);
  }
  ::close(fds[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(said,
            "a file system mark needs the CAP_SYS_ADMIN capability, which this process lacks "
            "(fanotify_init: " +
                systemMessage(EPERM) + ")\nopen: " + std::to_string(EPERM));
}

}  // namespace
}  // namespace kwol
