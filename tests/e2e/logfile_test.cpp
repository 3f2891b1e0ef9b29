// The log file at its fixed path: creation, appending, rotation at start, and the failures
// that must not stop the daemon.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "harness.hpp"

namespace kwol::e2e {
namespace {

const std::string kConsoleSettings =
    "console log setup:{\"level\":\"INFO\",\"color\":false,\"LogLevel\":0}\n";
const std::string kFileSettings =
    "file log setup:{\"filename\":\"/usr/local/kwol_fsnotify/log/fsnotify.log\",\"append\":true,"
    "\"maxlines\":1000000,\"maxsize\":1,\"daily\":false,\"maxdays\":-1,\"level\":\"ALRT\","
    "\"permit\":\"0664\",\"LogLevel\":0}\n";

using LogFile = FreshLogDir;

TEST_F(LogFile, HoldsOnlyChangeLinesWithMode0664AndIsAppendedAcrossRestarts) {
  umask(022);
  {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(daemon->out().substr(0, kConsoleSettings.size() + kFileSettings.size()),
              kConsoleSettings + kFileSettings);
    ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0755), 0);
    ASSERT_TRUE(eventually([] { return count(readFile(kLogFile), "添加监控 :  ") == 1; }));
    daemon.reset();
  }
  struct stat st;
  ASSERT_EQ(stat(kLogFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  std::string first = readFile(kLogFile);
  EXPECT_EQ(linesWith(first, "[ALRT] [event_loop.cpp:").size(), 1u) << first;    // 创建文件
  EXPECT_EQ(linesWith(first, "[ALRT] [registration.cpp:").size(), 1u) << first;  // 添加监控
  EXPECT_EQ(count(first, "\n"), 2u);  // no registration line, no message line

  ASSERT_NO_FATAL_FAILURE(start());
  writeFile(tree + "/f", "");
  ASSERT_TRUE(eventually([&] { return count(readFile(kLogFile), "\n") >= 3; }));
  std::string second = readFile(kLogFile);
  EXPECT_EQ(second.substr(0, first.size()), first);
  EXPECT_NE(second.find("创建文件 :  " + tree + "/f\n"), std::string::npos);
}

TEST_F(LogFile, FileNearTheSizeLimitIsRotatedBeforeTheFirstChangeLine) {
  std::string old(1048576 - 40, 'x');
  old.back() = '\n';
  writeFile(kLogFile, old, 0664);
  ASSERT_NO_FATAL_FAILURE(start());
  writeFile(tree + "/rotate-me", "");
  std::string line;
  ASSERT_TRUE(eventually([&] {
    line = readFile(kLogFile);
    return line.find("rotate-me") != std::string::npos;
  }));
  // The fresh file starts with the change line that made the rotation due.
  EXPECT_EQ(line.find("[ALRT]"), 20u) << line;
  // Exactly one rotated file, numbered 001, holding the old content unchanged.
  int found = 0;
  DIR* dir = opendir(kLogDir.c_str());
  ASSERT_NE(dir, nullptr);
  while (dirent* e = readdir(dir)) {
    std::string n = e->d_name;
    if (n.rfind("fsnotify.", 0) == 0 && n != "fsnotify.log") {
      ++found;
      EXPECT_EQ(n.size(), std::string("fsnotify.YYYY-MM-DD.001.log").size()) << n;
      EXPECT_EQ(n.substr(n.size() - 8), ".001.log") << n;
      EXPECT_EQ(readFile(kLogDir + "/" + n), old);
      struct stat st;
      ASSERT_EQ(stat((kLogDir + "/" + n).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0664u);
    }
  }
  closedir(dir);
  EXPECT_EQ(found, 1);
}

TEST_F(LogFile, MissingLogDirectoryLeavesTheConsoleAtWork) {
  removeTree(kLogDir);
  ASSERT_NE(access(kLogDir.c_str(), F_OK), 0);
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_NE(daemon->err().find("file log setup failed: open " + kLogFile +
                               ": no such file or directory; this log output is ignored\n"),
            std::string::npos)
      << daemon->err();
  writeFile(tree + "/seen", "");
  EXPECT_TRUE(daemon->waitOut("创建文件 :  " + tree + "/seen\n"));
  EXPECT_TRUE(daemon->running());
}

TEST_F(LogFile, FullDiskGivesTheWriteFailureLineAndTheDaemonGoesOn) {
  SmallFileSystem disk(kLogDir);
  ASSERT_TRUE(disk.mounted());
  // Fill the file system up, leaving the log file open-able but not writable.
  ASSERT_NO_FATAL_FAILURE(disk.fill());
  ASSERT_NO_FATAL_FAILURE(start());
  writeFile(tree + "/lost", "");
  ASSERT_TRUE(eventually([&] {
    return daemon->err().find("log line failed to reach sink \"file\": write " + kLogFile +
                              ": no space left on device\n") != std::string::npos;
  })) << daemon->err();
  EXPECT_TRUE(daemon->waitOut("创建文件 :  " + tree + "/lost\n"));
  writeFile(tree + "/still", "");
  EXPECT_TRUE(daemon->waitOut("创建文件 :  " + tree + "/still\n"));
  EXPECT_TRUE(daemon->running());
}

// The file system fills up in the middle of a record: the part already written is taken
// away again, so the next record that fits starts a line of its own.
TEST_F(LogFile, RecordCutShortByAFullDiskLeavesNoFragment) {
  SmallFileSystem disk(kLogDir);
  ASSERT_TRUE(disk.mounted());
  // The log's last page has 40 bytes left, fewer than a change line needs; the filler takes
  // every other page.
  const std::string old = std::string(8192 - 41, 'o') + "\n";
  writeFile(kLogFile, old, 0664);
  ASSERT_NO_FATAL_FAILURE(disk.fill());
  ASSERT_NO_FATAL_FAILURE(start());
  writeFile(tree + "/" + std::string(60, 'n'), "");
  ASSERT_TRUE(eventually([&] {
    return daemon->err().find("log line failed to reach sink \"file\": write " + kLogFile +
                              ": no space left on device\n") != std::string::npos;
  })) << daemon->err();
  std::string now = readFile(kLogFile);
  EXPECT_EQ(now.size(), old.size()) << now.substr(old.size() - 1);
  EXPECT_TRUE(now == old);

  ASSERT_NO_FATAL_FAILURE(disk.makeRoom());
  writeFile(tree + "/after", "");
  std::string log;
  ASSERT_TRUE(eventually([&] {
    log = readFile(kLogFile);
    return log.find("after") != std::string::npos;
  }));
  ASSERT_TRUE(log.compare(0, old.size(), old) == 0);
  std::string added = log.substr(old.size());
  EXPECT_EQ(added.find("[ALRT] [event_loop.cpp:"), 20u) << added;
  EXPECT_EQ(count(added, "\n"), 1u) << added;
  EXPECT_NE(added.find("创建文件 :  " + tree + "/after\n"), std::string::npos) << added;
}

// Started with standard descriptors closed, as some supervisors and scripts do, the daemon
// puts the null device on them before it opens anything: the log file then holds change
// lines only, whatever the daemon writes to standard output or error, the fatal
// configuration line included.
TEST_F(LogFile, ClosedStandardDescriptorsAreOpenedOnTheNullDevice) {
  struct Case {
    std::string redirections;
    std::vector<int> closed;
  } cases[] = {
      {"<&-", {0}},
      {">&-", {1}},
      {"2>&-", {2}},
      {"<&- >&- 2>&-", {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redirections);
    removeTree(kLogDir);
    makeDirs(kLogDir);
    writeFile(kConfig, configText({.dirs = {tree}}));
    Daemon d({}, {}, "", {"/bin/sh", "-c", "exec \"$@\" " + c.redirections, "sh"});
    // With standard output closed nothing says when registration is done: make files
    // until one is logged.
    int n = 0;
    ASSERT_TRUE(eventually([&] {
      writeFile(tree + "/probe" + std::to_string(n++), "");
      return readFile(kLogFile).find("创建文件 :  ") != std::string::npos;
    }));
    for (int fd : c.closed) {
      char target[64] = {};
      std::string link = "/proc/" + std::to_string(d.pid()) + "/fd/" + std::to_string(fd);
      ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << link;
      EXPECT_STREQ(target, "/dev/null") << fd;
    }
    // A configuration that cannot be parsed ends the daemon at the next change, with the
    // fatal line on standard error.
    writeFile(kConfig, "[topicArr\n");
    writeFile(tree + "/last", "");
    EXPECT_EQ(d.waitExit(), 1);
    std::string log = readFile(kLogFile);
    std::size_t lines = count(log, "\n");
    EXPECT_GT(lines, 0u);
    EXPECT_EQ(linesWith(log, "[ALRT] [event_loop.cpp:").size(), lines) << log;
    if (c.closed == std::vector<int>{0}) {
      EXPECT_NE(d.out().find("监控 :  " + tree + "\n"), std::string::npos);
      EXPECT_NE(d.err().find("Fail to find " + kConfig), std::string::npos) << d.err();
    }
  }
}

}  // namespace
}  // namespace kwol::e2e
