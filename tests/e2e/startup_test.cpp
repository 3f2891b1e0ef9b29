// Start-up: the command line, the fatal configuration line, and tree registration.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <regex>

#include "harness.hpp"

namespace kwol::e2e {
namespace {

const std::string kUsage = "Usage of " + kDaemon +
                           ":\n"
                           "  -configfile string\n"
                           "    \tGeneral configuration file (default "
                           "\"/usr/local/kwol_fsnotify/conf/config.ini\")\n"
                           "  -check\n"
                           "    \tCheck the configuration file and exit, without watching "
                           "anything: status 0 when it is good, 1 with one line per finding\n"
                           "  -version\n"
                           "    \tPrint the version and exit\n";

// The registered directories, in the order of their "监控 : " lines.
std::vector<std::string> registered(const std::string& out) {
  std::vector<std::string> dirs;
  for (const auto& line : linesWith(out, "] 监控 :  ")) {
    EXPECT_NE(line.find(" [INFO] [registration.cpp:"), std::string::npos) << line;
    dirs.push_back(line.substr(line.find("监控 :  ") + std::string("监控 :  ").size()));
  }
  return dirs;
}

TEST(CommandLine, ErrorsAndHelpPrintUsageAndExitWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;  // before the usage text; empty for a help request
  } cases[] = {
      {{"-h"}, ""},
      {{"--help=yes"}, ""},
      {{"-nosuch"}, "flag provided but not defined: -nosuch\n"},
      {{"--nosuch=1"}, "flag provided but not defined: -nosuch\n"},
      {{"---configfile"}, "bad flag syntax: ---configfile\n"},
      {{"-=x"}, "bad flag syntax: -=x\n"},
      {{"-configfile"}, "flag needs an argument: -configfile\n"},
  };
  for (const auto& c : cases) {
    Daemon d(c.args);
    EXPECT_EQ(d.waitExit(), 2) << c.args[0];
    EXPECT_EQ(d.err(), c.firstLine + kUsage) << c.args[0];
    // The log set-up has run before the command line is examined.
    EXPECT_NE(d.out().find("{\"level\":\"INFO\",\"color\":false,\"LogLevel\":0}"),
              std::string::npos);
  }
}

TEST(Configuration, UnloadableFileEndsWithTheFatalLineAndStatus1) {
  TempDir t;
  writeFile(
      t / "bad.ini",
      "[topicArr]\ndirname1 = /x\n  indented after a header? no: after an option\n[topicArr\n");
  makeDirs(t / "adir");
  struct Case {
    std::string path, reason;
  } cases[] = {
      {t / "missing.ini", "open " + (t / "missing.ini") + ": no such file or directory"},
      {t / "adir", "read " + (t / "adir") + ": is a directory"},
      {t / "bad.ini", "could not parse line: [topicArr (line 4)"},
  };
  const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  for (const auto& c : cases) {
    Daemon d({"-configfile", c.path});
    EXPECT_EQ(d.waitExit(), 1) << c.path;
    std::string err = d.err();
    EXPECT_TRUE(std::regex_search(err, stamp)) << err;
    ASSERT_GE(err.size(), 20u);
    EXPECT_EQ(err.substr(20), "Fail to find " + c.path + ": " + c.reason + "\n");
    EXPECT_EQ(count(d.out(), "监控"), 0u);
  }
}

// -check and -version do their work without anything of the daemon: no settings lines, no
// log file, no notifier run, no watch.
TEST(CommandLine, CheckAndVersionEndWithoutSettingUpTheDaemon) {
  KWOL_REQUIRE_FIXED_PATHS();
  TempDir t;
  makeDirs(t / "tree");
  makeDirs(kLogDir);
  installRecorder(t / "recs");
  writeFile(t / "bad.ini", configText({.dirs = {t / "tree"}}) + "a line without a separator\n" +
                               "exclude1 = " + (t / "tree") + "/cache\n");
  Daemon check({"-check", "-configfile", t / "bad.ini"});
  EXPECT_EQ(check.waitExit(), 1);
  const std::string lines = check.out();
  EXPECT_NE(lines.find((t / "bad.ini") + ":7: could not parse line: a line without a separator"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find((t / "bad.ini") + ":8: exclude1 = " + (t / "tree") +
                       "/cache: it begins with the path of the tree " + (t / "tree")),
            std::string::npos)
      << lines;
  EXPECT_EQ(lines.find("log setup"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("监控"), std::string::npos) << lines;

  writeFile(t / "good.ini", configText({.dirs = {t / "tree"}}));
  Daemon good({"--configfile=" + (t / "good.ini"), "-check"});
  EXPECT_EQ(good.waitExit(), 0);
  EXPECT_EQ(good.out(), (t / "good.ini") + ": good: 1 tree, 0 exclusions\n");

  Daemon version({"-version"});
  EXPECT_EQ(version.waitExit(), 0);
  EXPECT_TRUE(
      std::regex_match(version.out(), std::regex("kwol_fsnotify [0-9.]+( \\(commit [^)]+\\))?\n")))
      << version.out();
  EXPECT_EQ(version.err(), "");

  EXPECT_FALSE(testkit::exists(kLogFile)) << "a check or version run opened the log file";
  EXPECT_TRUE(readRecords(t / "recs").empty()) << "a check or version run ran the notifier";
}

// An exclusion written as a tree's absolute path is taken, and said at start in a [WARN] line.
TEST(Configuration, AnExclusionWithATreesPathIsSaidAtStart) {
  TempDir t;
  makeDirs(t / "tree/cache");
  writeFile(t / "c.ini", configText({.dirs = {t / "tree"}, .excludes = {(t / "tree") + "/cache"}}));
  Daemon d({"-configfile", t / "c.ini"});
  ASSERT_TRUE(d.waitOut("排除存疑 :  exclude1 = " + (t / "tree") +
                        "/cache: it begins with the path of the tree " + (t / "tree") +
                        ", but patterns are matched below a tree's root: it leaves out " +
                        (t / "tree") + (t / "tree") + "/cache, not " + (t / "tree") +
                        "/cache; write /cache for that\n"))
      << d.out();
  EXPECT_EQ(linesWith(d.out(), "排除存疑").front().find(" [WARN] [kwol_fsnotify_nosend.cpp:"),
            std::size_t{19})
      << d.out();
}

TEST(Configuration, DefaultPathIsTheInstalledConfiguration) {
  KWOL_REQUIRE_FIXED_PATHS();
  TempDir t;
  makeDirs(t / "tree");
  writeFile(kConfig, configText({.dirs = {t / "tree"}}));
  // An argument that does not begin with "-" ends the examination: the option after it is
  // ignored and the default path is used.
  Daemon d({"stray", "-configfile", t / "nowhere.ini"});
  ASSERT_TRUE(d.waitOut("监控 :  " + (t / "tree") + "\n"));
  EXPECT_TRUE(d.running());
  EXPECT_EQ(d.err().find("Fail to find"), std::string::npos);
}

TEST(Registration, WalksInByteOrderWithEachSubtreeBeforeItsNextSibling) {
  TempDir t;
  std::string site = t / "site";
  for (const char* d : {"b", "a/x", "A", "a/x/deep"}) makeDirs(site + "/" + d);
  writeFile(site + "/a/file", "");
  ASSERT_EQ(symlink((site + "/b").c_str(), (site + "/link-to-b").c_str()), 0);  // never walked
  writeFile(t / "c.ini", configText({.dirs = {site}}));
  Daemon d({"--configfile=" + (t / "c.ini")});
  ASSERT_TRUE(d.waitOut("监控 :  " + site + "/b\n"));
  EXPECT_EQ(registered(d.out()),
            (std::vector<std::string>{site, site + "/A", site + "/a", site + "/a/x",
                                      site + "/a/x/deep", site + "/b"}));
  EXPECT_TRUE(d.running());
}

TEST(Registration, ConfiguredRootsAreCleanedAndMadeAbsolute) {
  TempDir t;
  makeDirs(t / "site/sub");
  makeDirs(t / "other");
  writeFile(t / "c.ini", "[topicArr]\ndirname1 = " + (t / "site/") + "\ndirname2 = " + t.path() +
                             "//site/.\ndirname3 = other\n");
  Daemon d({"-configfile", t / "c.ini"}, {}, t.path());
  ASSERT_TRUE(d.waitOut("监控 :  " + (t / "other") + "\n"));
  EXPECT_EQ(registered(d.out()), (std::vector<std::string>{t / "site", t / "site/sub", t / "site",
                                                           t / "site/sub", t / "other"}));
}

TEST(Registration, SymbolicLinkRootIsWatchedOnlyWithATrailingSlash) {
  TempDir t;
  makeDirs(t / "real/inner");
  ASSERT_EQ(symlink((t / "real").c_str(), (t / "link").c_str()), 0);
  makeDirs(t / "marker");
  writeFile(t / "c.ini", "[topicArr]\ndirname1 = " + (t / "link") + "\ndirname2 = " +
                             (t / "link/") + "\ndirname3 = " + (t / "marker") + "\n");
  Daemon d({"-configfile", t / "c.ini"});
  ASSERT_TRUE(d.waitOut("监控 :  " + (t / "marker") + "\n"));
  EXPECT_EQ(registered(d.out()),
            (std::vector<std::string>{t / "link", t / "link/inner", t / "marker"}));
  EXPECT_EQ(count(d.out(), "EROR"), 0u);
}

TEST(Registration, ListEndsAtTheFirstMissingNumberAndAMissingRootIsReported) {
  TempDir t;
  makeDirs(t / "one");
  makeDirs(t / "three");
  writeFile(t / "c.ini", "[topicArr]\ndirname1 = " + (t / "gone") + "\ndirname2 = " + (t / "one") +
                             "\ndirname4 = " + (t / "three") + "\n");
  Daemon d({"-configfile", t / "c.ini"});
  ASSERT_TRUE(d.waitOut("监控 :  " + (t / "one") + "\n"));
  auto errors = linesWith(d.out(), "[EROR]");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("lstat " + (t / "gone") + ": no such file or directory"),
            std::string::npos)
      << errors[0];
  EXPECT_EQ(registered(d.out()), std::vector<std::string>{t / "one"});
  EXPECT_TRUE(d.running());
}

// The system calls would see a configured root cut at a NUL byte, and watch another
// directory than the one named: such a root cannot be examined.
TEST(Registration, RootHoldingANulByteIsReportedAndNotRegistered) {
  TempDir t;
  makeDirs(t / "tree/sub");
  makeDirs(t / "next");
  writeFile(t / "c.ini", "[topicArr]\ndirname1 = " + (t / "tree") + std::string(1, '\0') +
                             "/sub\ndirname2 = " + (t / "next") + "\n");
  Daemon d({"-configfile", t / "c.ini"});
  ASSERT_TRUE(d.waitOut("监控 :  " + (t / "next") + "\n")) << d.out();
  EXPECT_EQ(registered(d.out()), std::vector<std::string>{t / "next"});
  auto errors = linesWith(d.out(), "[EROR]");
  ASSERT_EQ(errors.size(), 1u) << d.out();
  EXPECT_NE(
      errors[0].find("监控失败 :  lstat " + (t / "tree") + "\\0/sub: the path holds a NUL byte"),
      std::string::npos)
      << errors[0];
  EXPECT_TRUE(d.running());
}

// Run as an unprivileged user, a directory it may not read refuses its watch: the refusal is
// reported, and the walk of that tree ends there, as the kernel's watch limit would end it.
TEST(Registration, RefusedWatchIsReportedAndEndsTheWalkOfThatTree) {
  if (!realRoot() || access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "needs root and setpriv to run the daemon as another user";
  TempDir t;
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  std::string site = t / "site";
  for (const char* d : {"a", "b/inner", "c", "d"}) makeDirs(site + "/" + d);
  ASSERT_EQ(chmod((site + "/b/inner").c_str(), 0), 0);
  makeDirs(t / "next");
  writeFile(t / "c.ini", "[topicArr]\ndirname1 = " + site + "\ndirname2 = " + (t / "next") + "\n");
  Daemon d({"-configfile", t / "c.ini"}, {}, "",
           {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  ASSERT_TRUE(d.waitOut("监控 :  " + (t / "next") + "\n")) << d.out() << d.err();
  // Walk order: site, a, b, b/inner (refused); c and d come after it and stay unwatched.
  EXPECT_EQ(registered(d.out()),
            (std::vector<std::string>{site, site + "/a", site + "/b", t / "next"}));
  auto errors = linesWith(d.out(), "[EROR]");
  ASSERT_EQ(errors.size(), 1u) << d.out();
  EXPECT_NE(errors[0].find("监控失败 :  " + site + "/b/inner: permission denied"),
            std::string::npos)
      << errors[0];
}

// A chain of directories of the given depth below root: at every level "d" leads on and
// "e" is a leaf that sorts after it, so the walk comes back to each level after the whole
// chain below it. Made and removed through descriptors, since the paths may be too long
// for the system calls.
void makeChain(const std::string& root, int depth) {
  makeDirs(root);
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(mkdirat(fd, "d", 0755), 0) << i;
    ASSERT_EQ(mkdirat(fd, "e", 0755), 0) << i;
    int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    ASSERT_GE(next, 0) << i;
    fd = next;
  }
  close(fd);
}

void removeChain(const std::string& root, int depth) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  int reached = 0;
  for (; reached < depth; ++reached) {
    int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) break;
    close(fd);
    fd = next;
  }
  for (; reached > 0; --reached) {
    int up = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    if (up < 0) return;
    fd = up;
    unlinkat(fd, "d/e", AT_REMOVEDIR);
    unlinkat(fd, "d", AT_REMOVEDIR);
  }
  unlinkat(fd, "e", AT_REMOVEDIR);
  close(fd);
}

// The walk holds a bounded number of descriptors whatever the depth: with a limit of 64, a
// chain of 1,500 levels is registered whole, in walk order, and a change at its bottom is
// reported. Only the kernel's path limit ends a deeper chain, with the line of the refused
// watch.
TEST(Registration, DepthIsBoundedOnlyByThePathLimit) {
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs prlimit";
  TempDir t;
  struct Case {
    std::string name;
    int depth;
  } cases[] = {{"deep", 1500}, {"deeper", 2100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = t / c.name;
    makeChain(root, c.depth);
    struct Cleanup {
      std::string root;
      int depth;
      ~Cleanup() { removeChain(root, depth); }
    } cleanup{root, c.depth};
    makeDirs(t / "next");
    writeFile(t / "c.ini",
              "[topicArr]\ndirname1 = " + root + "\ndirname2 = " + (t / "next") + "\n");
    Daemon d({"-configfile", t / "c.ini"}, {}, "", {"/usr/bin/prlimit", "--nofile=64:64"});
    ASSERT_TRUE(d.waitOut("监控 :  " + (t / "next") + "\n")) << d.err();

    // Walk order: the chain down, then each level's "e" on the way back up. The walk of
    // the deeper chain ends at the first path that is too long.
    std::vector<std::string> chain{root};
    while (static_cast<int>(chain.size()) <= c.depth && chain.back().size() < PATH_MAX)
      chain.push_back(chain.back() + "/d");
    const bool whole = chain.back().size() < PATH_MAX;
    const std::string tooLong = whole ? "" : chain.back();
    if (!whole) chain.pop_back();
    std::vector<std::string> expected = chain;
    if (whole) {
      for (int i = c.depth - 1; i >= 0; --i) expected.push_back(chain[i] + "/e");
    }
    expected.push_back(t / "next");
    std::vector<std::string> got = registered(d.out());
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    auto errors = linesWith(d.out(), "[EROR]");
    if (whole) {
      EXPECT_EQ(errors.size(), 0u) << errors[0];
      // A change at the bottom of the chain is reported.
      const std::string& bottom = chain.back();
      writeFile(bottom + "/f", "");
      EXPECT_TRUE(d.waitOut("创建文件 :  " + bottom + "/f\n"));
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_NE(errors[0].find("监控失败 :  " + tooLong + ": file name too long"),
                std::string::npos)
          << errors[0].substr(0, 200);
    }
  }
}

// A directory that cannot be listed (here: no descriptor is left for it) is watched itself,
// and the failure is reported, naming it.
TEST(Registration, ListingThatFailsIsReported) {
  KWOL_REQUIRE_FIXED_PATHS();  // the log file must open, to take the descriptor it takes
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs prlimit";
#if defined(__SANITIZE_ADDRESS__)
  // UBSan tests the readability of memory through a pipe of its own: with no descriptor
  // left it reports a false invalid vptr and ends the daemon.
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
  TempDir t;
  makeDirs(t / "tree/sub/below");
  writeFile(t / "c.ini", configText({.dirs = {t / "tree"}}));
  // 0, 1, 2, the log file, the inotify instance, the reader's wake-up and the mount table,
  // and one for the configuration file and then the tree's root: nothing is left to open
  // sub with.
  Daemon d({"-configfile", t / "c.ini"}, {}, "", {"/usr/bin/prlimit", "--nofile=8:8"});
  ASSERT_TRUE(d.waitOut("监控 :  " + (t / "tree/sub") + "\n")) << d.out() << d.err();
  EXPECT_EQ(registered(d.out()), (std::vector<std::string>{t / "tree", t / "tree/sub"}));
  std::vector<std::string> errors;
  EXPECT_TRUE(eventually([&] {
    errors = linesWith(d.out(), "[EROR]");
    return !errors.empty();
  }));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("监控失败 :  open " + (t / "tree/sub") +
                           ": too many open files (nothing below it is watched)"),
            std::string::npos)
      << errors[0];
}

TEST(Watcher, NoInotifyInstanceEndsWithStatus3) {
  KWOL_REQUIRE_FIXED_PATHS();
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs prlimit";
#if defined(__SANITIZE_ADDRESS__)
  // UBSan tests the readability of memory through a pipe of its own: with no descriptor
  // left it reports a false invalid vptr at the signal thread's start and ends the daemon.
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
  TempDir t;
  makeDirs(t / "tree");
  writeFile(t / "c.ini", configText({.dirs = {t / "tree"}}));
  // Four descriptors: 0, 1 and 2, and one that the loader uses while it maps the libraries
  // and the log file then keeps, so inotify_init1 fails for EMFILE.
  Daemon d({"-configfile", t / "c.ini"}, {}, "", {"/usr/bin/prlimit", "--nofile=4:4"});
  EXPECT_EQ(d.waitExit(), 3);
  EXPECT_NE(d.err().find("cannot create the change watcher: inotify_init1: too many open files"),
            std::string::npos)
      << d.err();
  EXPECT_EQ(count(d.out(), "监控"), 0u);
}

// A thread the system refuses: run as a user of its own with a limit on processes (which
// counts threads), the signal thread, the reader or the event loop after them, cannot be started.
// The limit is raised one by one from 1, since a sanitizer's runtime may hold a thread of its own,
// until the daemon starts; each run before ends with status 3 and one line.
TEST(Watcher, ThreadThatCannotBeStartedEndsWithStatus3) {
  if (!realRoot() || access("/usr/bin/setpriv", X_OK) != 0 || access("/usr/bin/prlimit", X_OK) != 0)
    GTEST_SKIP() << "needs root, setpriv and prlimit to run the daemon as a user of its own";
  TempDir t;
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  makeDirs(t / "tree");
  writeFile(t / "c.ini", configText({.dirs = {t / "tree"}}));
  // A user id that runs nothing else, so the limit counts the daemon's threads alone.
  const std::string uid = std::to_string(unusedUid());
  const std::string reader =
      "kwol_fsnotify: cannot create the change watcher: cannot start the reader thread: "
      "resource temporarily unavailable; no change could ever be reported, exiting with "
      "status 3\n";
  const std::string signals =
      "kwol_fsnotify: cannot start the signal thread: resource temporarily unavailable; "
      "exiting with status 3\n";
  const std::string loop =
      "kwol_fsnotify: cannot start an event loop thread: resource temporarily unavailable; "
      "exiting with status 3\n";
  std::vector<std::string> ends;  // the line of each run that ended, in the order of runs
  bool started = false;
  for (int nproc = 1; nproc <= 8 && !started; ++nproc) {
    SCOPED_TRACE(nproc);
    Daemon d({"-configfile", t / "c.ini"}, {}, "",
             {"/usr/bin/prlimit", "--nproc=" + std::to_string(nproc), "/usr/bin/setpriv",
              "--reuid=" + uid, "--regid=" + uid, "--clear-groups"});
    // Started for good once a change is handled; until then it may still end.
    int n = 0;
    ASSERT_TRUE(eventually([&] {
      if (!d.running()) return true;
      writeFile(t / ("tree/f" + std::to_string(n++)), "");
      return d.out().find("创建文件 :  ") != std::string::npos;
    }));
    if (d.running()) {
      started = true;
      break;
    }
    EXPECT_EQ(d.waitExit(), 3) << d.err();
    // The log file is not the daemon's to open as that user: its set-up failure comes first.
    auto lines = linesWith(d.err(), "kwol_fsnotify: ");
    ASSERT_EQ(lines.size(), 1u) << d.err();
    ends.push_back(lines[0] + "\n");
  }
  EXPECT_TRUE(started);
  // The signal thread is started first, then the reader, then the notifiers' reaper (whose
  // refusal ends nothing: each notification tries it again), then the first loop: first runs
  // without the signal thread, then without the reader, then without the loop.
  ASSERT_GE(ends.size(), 3u);
  EXPECT_EQ(ends.front(), signals);
  EXPECT_EQ(ends.back(), loop);
  auto firstReader = std::find(ends.begin(), ends.end(), reader);
  auto firstLoop = std::find(ends.begin(), ends.end(), loop);
  EXPECT_NE(firstReader, ends.end());
  EXPECT_TRUE(std::all_of(ends.begin(), firstReader, [&](const auto& e) { return e == signals; }));
  EXPECT_TRUE(std::all_of(firstReader, firstLoop, [&](const auto& e) { return e == reader; }));
  EXPECT_TRUE(std::all_of(firstLoop, ends.end(), [&](const auto& e) { return e == loop; }));
}

TEST(Registration, NoTreeConfiguredStaysUp) {
  TempDir t;
  writeFile(t / "c.ini", "[topicArr]\ndirname1 =\ndirname2 = " + t.path() + "\n");
  Daemon d({"-configfile", t / "c.ini"});
  ASSERT_TRUE(d.waitOut("file log setup"));
  // Nothing to wait for but time: the daemon must still be there with nothing registered.
  EXPECT_FALSE(eventually([&] { return !d.running(); }, std::chrono::milliseconds(500)));
  EXPECT_EQ(count(d.out(), "监控"), 0u);
}

// A configuration that leaves nothing watched ends registration with one warning naming
// the file and the section; the daemon stays up as before.
TEST(Registration, NothingWatchedIsWarnedOnceNamingTheFileAndSection) {
  TempDir t;
  makeDirs(t / "tree");
  writeFile(t / "file", "");
  const std::string noTree = "no tree is configured (no dirname1 setting)";
  struct Case {
    std::string name, config, says;
  } cases[] = {
      {"misspelled section", "[topicArrr]\ndirname1 = " + (t / "tree") + "\n", noTree},
      {"misspelled key", "[topicArr]\ndirname = " + (t / "tree") + "\n", noTree},
      {"empty first tree", "[topicArr]\ndirname1 =\ndirname2 = " + (t / "tree") + "\n", noTree},
      {"roots that are all files or missing",
       "[topicArr]\ndirname1 = " + (t / "file") + "\ndirname2 = " + (t / "gone") + "\n",
       "none of the 2 trees of dirname1 to dirname2 is a directory that could be watched"},
  };
  for (const auto& c : cases) {
    writeFile(t / "c.ini", c.config);
    Daemon d({"-configfile", t / "c.ini"});
    ASSERT_TRUE(d.waitOut("no directory is watched")) << c.name << "\n" << d.out();
    auto warnings = linesWith(d.out(), "] no directory is watched : ");
    ASSERT_EQ(warnings.size(), 1u) << c.name << "\n" << d.out();
    EXPECT_NE(warnings[0].find("] no directory is watched :  " + (t / "c.ini") +
                               ", section [topicArr]: " + c.says),
              std::string::npos)
        << c.name << "\n"
        << warnings[0];
    EXPECT_NE(warnings[0].find(" [WARN] [kwol_fsnotify_nosend.cpp:"), std::string::npos);
    EXPECT_EQ(count(d.out(), "监控 : "), 0u) << c.name;
    EXPECT_TRUE(d.running()) << c.name;
  }

  // One watched directory among files and missing roots: no warning. The change round trip
  // comes after registration has looked at its last tree.
  writeFile(t / "c.ini", "[topicArr]\ndirname1 = " + (t / "file") + "\ndirname2 = " + (t / "tree") +
                             "\ndirname3 = " + (t / "gone") + "\n");
  Daemon d({"-configfile", t / "c.ini"});
  ASSERT_TRUE(d.waitOut("监控 :  " + (t / "tree") + "\n"));
  ASSERT_TRUE(d.waitOut("lstat " + (t / "gone")));
  writeFile(t / "tree/new", "");
  ASSERT_TRUE(d.waitOut("创建文件 :  " + (t / "tree/new") + "\n"));
  EXPECT_EQ(count(d.out(), "[WARN]"), 0u) << d.out();
}

// The daemon with the configuration file config, its standard output on fd (and no other
// descriptor of the test's: every other one is close-on-exec), started directly so that
// the test holds the other end.
pid_t startWritingTo(int fd, const std::string& config) {
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 1);
    execl(kDaemon.c_str(), kDaemon.c_str(), "-configfile", config.c_str(), nullptr);
    _exit(127);
  }
  return pid;
}

// Lines longer than a pipe keeps in one piece (the invocation line with a long appid) stay
// whole while several loops write to the same pipe. The pipe is shrunk to one page and read
// only once every change is made, so writers keep meeting a full pipe midway.
TEST(Output, LongLinesOnAPipeAreNeverSplitByOtherLines) {
  KWOL_REQUIRE_FIXED_PATHS();  // the notifier path must be the test's own (here: missing)
  TempDir t;
  const std::string tree = t / "tree";
  makeDirs(tree);
  Settings settings{.dirs = {tree, tree, tree, tree}, .appid = std::string(6000, 'a')};
  writeFile(t / "c.ini", configText(settings));
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
  pid_t pid = startWritingTo(fds[1], t / "c.ini");
  close(fds[1]);
  std::string out;
  // Reads whatever the daemon writes until done() holds or the deadline passes.
  auto readUntil = [&](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < end) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[65536];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return done();
  };
  const std::string lastRegistration = "监控 :  " + tree + "\n";
  ASSERT_TRUE(readUntil([&] { return count(out, lastRegistration) == 4; }));
  constexpr int kFiles = 100;
  for (int i = 0; i < kFiles; ++i) writeFile(tree + "/f" + std::to_string(i), "");
  const std::string invocationHead = kNotifier + " -c \"";
  EXPECT_TRUE(readUntil([&] {
    return count(out, "Error:The command is err, ") >= kFiles && out.back() == '\n';
  })) << count(out, invocationHead);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(fds[0]);

  const std::regex logLine(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[(INFO|ALRT)\] \[[a-z_]+\.cpp:\d+\] )"
      "(监控 :  " +
      tree + "|创建文件 :  " + tree + "/f\\d+)$");
  const std::regex message("192\\.0\\.2\\.10 \\d\\d:\\d\\d:\\d\\d 创建文件 " + tree + "/f\\d+");
  const std::regex other("^(console log setup:|file log setup:|Error:The command is err, ).*");
  const std::string invocationTail = "\" -i " + settings.appid + " -p corp-2 -s ******";
  int invocations = 0, bad = 0;
  for (const std::string& line : linesWith(out, "")) {
    // An invocation line: the head, the message (a message line's text) and the tail.
    const std::size_t tail = line.rfind(invocationTail);
    if (line.rfind(invocationHead, 0) == 0 && tail != std::string::npos &&
        tail + invocationTail.size() == line.size() &&
        std::regex_match(line.substr(invocationHead.size(), tail - invocationHead.size()),
                         message)) {
      ++invocations;
    } else if (!std::regex_match(line, logLine) && !std::regex_match(line, message) &&
               !std::regex_match(line, other)) {
      if (++bad <= 3) ADD_FAILURE() << "line mixed with another: " << line.substr(0, 300);
    }
  }
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(invocations, kFiles);
}

TEST(Output, ClosedStandardOutputDoesNotEndTheDaemon) {
  TempDir t;
  makeDirs(t / "tree");
  writeFile(t / "c.ini", configText({.dirs = {t / "tree"}}));
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  pid_t pid = startWritingTo(fds[1], t / "c.ini");
  close(fds[1]);
  close(fds[0]);  // every later write to standard output fails with EPIPE
  for (int i = 0; i < 5; ++i) writeFile(t / ("tree/f" + std::to_string(i)), "x");
  EXPECT_FALSE(eventually(
      [&] {
        int st;
        return waitpid(pid, &st, WNOHANG) == pid;
      },
      std::chrono::milliseconds(1000)));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Whether a task of process pid is blocked in write.
bool stuckInWrite(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  bool stuck = false;
  if (DIR* d = opendir(tasks.c_str())) {
    while (dirent* e = readdir(d)) {
      std::ifstream in(tasks + "/" + e->d_name + "/syscall");
      std::string nr;
      if (e->d_name[0] != '.' && (in >> nr) && nr == std::to_string(SYS_write)) stuck = true;
    }
    closedir(d);
  }
  return stuck;
}

// Sends SIGTERM to pid and waits for its end (st: its wait status); one still running at
// the deadline is killed, and false is given.
bool endsOnSigterm(pid_t pid, int& st) {
  if (kill(pid, SIGTERM) != 0) return false;
  const bool ended = eventually([&] { return waitpid(pid, &st, WNOHANG) == pid; });
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return ended;
}

// Standard output stalled from the first line (a journal that stalls at boot): the pipe is
// full before the daemon starts, so its very first write blocks. SIGTERM must end it all
// the same, by that signal.
TEST(Output, StandardOutputStalledFromTheStartDoesNotKeepSigtermFromEndingTheDaemon) {
  TempDir t;
  makeDirs(t / "tree");
  writeFile(t / "c.ini", configText({.dirs = {t / "tree"}}));
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  const std::string fill(4096, 'x');
  while (write(fds[1], fill.data(), fill.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  // Blocking again: the daemon's writes wait, as on a stalled journal.
  ASSERT_EQ(fcntl(fds[1], F_SETFL, 0), 0);
  pid_t pid = startWritingTo(fds[1], t / "c.ini");
  close(fds[1]);
  EXPECT_TRUE(eventually([&] { return stuckInWrite(pid); })) << "never blocked in write";
  int st = 0;
  const bool ended = endsOnSigterm(pid, st);
  close(fds[0]);
  ASSERT_TRUE(ended) << "still running after SIGTERM";
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
}

// Standard output stalled: its reader stopped reading, the pipe is full and a task is stuck
// writing there. SIGTERM must still end the daemon, by that signal; its line may be lost.
TEST(Output, StalledStandardOutputDoesNotKeepSigtermFromEndingTheDaemon) {
  TempDir t;
  makeDirs(t / "tree");
  writeFile(t / "c.ini", configText({.dirs = {t / "tree"}}));
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  pid_t pid = startWritingTo(fds[1], t / "c.ini");
  close(fds[1]);
  // Registered (its line read), then nothing is read any more.
  std::string seen;
  bool registered = false;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !registered && std::chrono::steady_clock::now() < end;) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;  // the daemon ended
    seen.append(buf, static_cast<std::size_t>(n));
    registered = seen.find("监控") != std::string::npos;
  }
  if (!registered) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(fds[0]);
    FAIL() << "no registration line within 30 s, or the daemon ended; it wrote: " << seen;
  }
  int made = 0;
  EXPECT_TRUE(eventually([&] {
    for (int i = 0; i < 100; ++i) writeFile(t / ("tree/f" + std::to_string(made++)), "");
    return stuckInWrite(pid);
  }));
  int st = 0;
  const bool ended = endsOnSigterm(pid, st);
  close(fds[0]);
  ASSERT_TRUE(ended) << "still running after SIGTERM, " << made << " files made";
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
}

}  // namespace
}  // namespace kwol::e2e
