// The limits on running notifiers end to end: the bound on how many run at once, the time
// limit, and starts the system refuses for want of descriptors, processes or memory.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "harness.hpp"

namespace kwol::e2e {
namespace {

class NotifierLimits : public WatchedTree {
 protected:
  void TearDown() override { unlink(hold.c_str()); }

  // Starts the daemon with extra lines in section topicArr, an environment (which its
  // notifiers get too) and a wrapper, and waits for its registration line.
  void start(const std::string& extra, std::map<std::string, std::string> env = {},
             std::vector<std::string> wrapper = {}) {
    ASSERT_NO_FATAL_FAILURE(WatchedTree::start(
        {.more = extra}, {.env = std::move(env), .wrapper = std::move(wrapper)}));
  }

  // The file names ("f3") that a notifier recorded, each once at most.
  std::set<std::string> notifiedNames() {
    std::set<std::string> names;
    for (const std::string& m : recordedMessages(recs)) {
      std::string name = m.substr(m.rfind('/') + 1);
      EXPECT_TRUE(names.insert(name).second) << "notified twice: " << m;
    }
    return names;
  }

  void makeFiles(int n, const std::string& prefix = "f") {
    for (int i = 0; i < n; ++i) writeFile(tree + "/" + prefix + std::to_string(i), "");
  }

  const std::string hold = kNotifier + ".hold";
};

// With max_notifiers = 3 and notifiers that take half a second, a burst of 24 changes never
// has more than 3 running: each of them is notified, after one line that says
// notifications wait and, at the end, one that they go on.
TEST_F(NotifierLimits, BoundKeepsRunningNotifiersWithinItAndLosesNothing) {
  ASSERT_NO_FATAL_FAILURE(start("max_notifiers = 3\n", {{"KWOL_STUB_SLEEP_MS", "500"}}));
  constexpr int kFiles = 24;
  makeFiles(kFiles);
  std::size_t most = 0;
  ASSERT_TRUE(eventually(
      [&] {
        most = std::max(most, children());
        return readRecords(recs).size() >= kFiles;
      },
      std::chrono::seconds(120)))
      << readRecords(recs).size() << "\n"
      << daemon->out();
  std::string out;
  EXPECT_TRUE(eventually([&] {
    most = std::max(most, children());
    out = daemon->out();
    return count(out, "通知继续 :  ") > 0;
  })) << out;
  EXPECT_LE(most, 3u);
  EXPECT_EQ(notifiedNames().size(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(count(out,
                  "通知等待 :  notifiers running: 3, the most that max_notifiers (3) allows; "
                  "notifications wait for earlier ones to end\n"),
            1u)
      << out;
  EXPECT_EQ(count(out, "[WARN]"), 1u) << out;
  EXPECT_EQ(count(out, "通知继续 :  notifications go on (notifiers running: "), 1u) << out;
  EXPECT_LT(out.find("通知等待"), out.find("通知继续"));
  EXPECT_EQ(count(out, "Error:"), 0u) << out;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The messages the notifiers were started with, in the order they started (their records'
// names carry the time each started).
std::vector<std::string> messagesInStartOrder(const std::string& recs) {
  std::vector<std::pair<std::string, std::string>> started;  // time, message
  for (const auto& e : std::filesystem::directory_iterator(recs)) {
    const std::string name = e.path().filename();
    if (name.rfind("rec.", 0) != 0 || name.find(".tmp") != std::string::npos) continue;
    const std::string at = name.substr(name.rfind('.') + 1);  // seconds, then 1e9 + ns
    Record r = testkit::parseNotifierRecord(readFile(e.path()));
    started.emplace_back(std::string(24 - std::min<std::size_t>(at.size(), 24), '0') + at,
                         r.argv.size() > 2 ? r.argv[2] : "");
  }
  std::sort(started.begin(), started.end());
  std::vector<std::string> messages;
  for (auto& s : started) messages.push_back(std::move(s.second));
  return messages;
}

// A burst behind max_notifiers = 1, with the one notifier held until the test lets it go:
// every change line, with its message and invocation lines right after it, is written while
// the notifications wait, one "通知等待" line says so, one "通知继续" line comes once the last
// has started, and they start in the order they were dispatched. A second burst is a second
// episode, with its own two lines.
TEST_F(NotifierLimits, LinesGoOnWhileNotificationsWaitInTheirQueue) {
  ASSERT_NO_FATAL_FAILURE(start("max_notifiers = 1\n"));
  const std::string waitLine =
      "通知等待 :  notifiers running: 1, the most that max_notifiers (1) allows; notifications "
      "wait for earlier ones to end\n";
  const std::string goOnLine = "通知继续 :  notifications go on (notifiers running: 1)\n";
  std::size_t before = 0;  // records of earlier rounds
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    writeFile(hold, "");
    const std::string prefix = "r" + std::to_string(round) + "-";
    makeFiles(30, prefix);
    // Handled in the kernel's order by the one loop: its lines come after all the others,
    // its invocation line last.
    writeFile(tree + "/" + prefix + "last", "");
    std::string out;
    ASSERT_TRUE(eventually(
        [&] {
          out = daemon->out();
          return count(out, "创建文件 :  " + tree + "/" + prefix + "last\n") == 1 &&
                 count(out, "创建文件 " + tree + "/" + prefix + "last\" -i ") == 1;
        },
        std::chrono::seconds(20)))
        << "the change lines wait for the notifications: " << readRecords(recs).size() - before
        << " notifier(s) of this round started\n"
        << out;
    // The one notifier allowed is held: the others wait.
    EXPECT_LE(readRecords(recs).size(), before + 1);
    EXPECT_EQ(count(out, goOnLine), static_cast<std::size_t>(round - 1)) << out;
    EXPECT_EQ(count(out, waitLine), static_cast<std::size_t>(round)) << out;

    // Each change line of the round, then its message line and its invocation line.
    std::vector<std::string> lines = splitLines(out);
    std::vector<std::string> dispatched;  // the round's messages, in the order printed
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& l = lines[i];
      if (l.find(" [ALRT] ") == std::string::npos ||
          l.find(tree + "/" + prefix) == std::string::npos)
        continue;
      const std::size_t sep = l.find(" :  ");
      const std::string label = l.substr(l.rfind("] ", sep) + 2, sep - l.rfind("] ", sep) - 2);
      const std::string path = l.substr(sep + 4);
      ASSERT_LT(i + 2, lines.size()) << out;
      const std::string& message = lines[i + 1];
      EXPECT_TRUE(message.size() > label.size() + path.size() &&
                  message.substr(message.size() - label.size() - path.size() - 1) ==
                      label + " " + path)
          << "after " << l << " comes " << message;
      EXPECT_EQ(lines[i + 2].find(kNotifier + " -c \"" + message + "\" -i "), 0u)
          << "after " << message << " comes " << lines[i + 2];
      dispatched.push_back(message);
    }
    ASSERT_GE(dispatched.size(), 31u) << out;

    unlink(hold.c_str());
    // Notifications go on once the last that waited has started: with one at a time, every
    // earlier one has run by then. It is the one running.
    std::size_t startedThen = 0;
    ASSERT_TRUE(eventually([&] {
      // The line first, then the records, which only grow.
      const bool said = count(daemon->out(), goOnLine) == static_cast<std::size_t>(round);
      startedThen = readRecords(recs).size();
      return said;
    })) << daemon->out();
    EXPECT_GE(startedThen, before + dispatched.size() - 1)
        << "notifications went on with " << before + dispatched.size() - startedThen
        << " still to start\n"
        << daemon->out();
    ASSERT_TRUE(eventually([&] {
      return readRecords(recs).size() == before + dispatched.size() && children() == 0;
    })) << readRecords(recs).size() - before
        << " of " << dispatched.size() << " started\n"
        << daemon->out();
    out = daemon->out();
    EXPECT_EQ(count(out, waitLine), static_cast<std::size_t>(round)) << out;
    EXPECT_EQ(count(out, "[WARN]"), static_cast<std::size_t>(round)) << out;
    // Said once the last waiting one has started, after every line of the round.
    EXPECT_GT(out.rfind(goOnLine), out.rfind(dispatched.back())) << out;
    std::vector<std::string> started = messagesInStartOrder(recs);
    started.erase(started.begin(), started.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(started, dispatched);
    before += dispatched.size();
  }
  EXPECT_EQ(count(daemon->out(), "Error:"), 0u);
}

// A notifier that hangs is ended after notifier_timeout seconds, by SIGTERM, or by SIGKILL
// after the grace when it ignores SIGTERM, and reported; the notifications after it run,
// and ending in time, are not touched.
TEST_F(NotifierLimits, HangingNotifierIsEndedAfterItsTimeAndTheNextOnesRun) {
  struct Case {
    const char* name;
    bool ignoresTerm;
    std::string how;
  } cases[] = {
      {"ends on SIGTERM", false, "killed by signal 15 (SIGTERM)"},
      {"ignores SIGTERM", true, "killed by signal 9 (SIGKILL)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    removeTree(recs);
    makeDirs(recs);
    std::map<std::string, std::string> env;
    if (c.ignoresTerm) env["KWOL_STUB_IGNORE_TERM"] = "1";
    ASSERT_NO_FATAL_FAILURE(start("notifier_timeout = 1\n", env));
    writeFile(hold, "");
    const std::string name = std::string("hangs-") + (c.ignoresTerm ? "1" : "0");
    writeFile(tree + "/" + name, "");
    ASSERT_TRUE(daemon->waitOut("[EROR]")) << daemon->out();
    std::string out = daemon->out();
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(out, m, std::regex("\n([^\n]* 创建文件 " + tree + "/" + name + ")\n")))
        << out;
    EXPECT_EQ(count(out, "通知失败 :  the notifier was ended after its time limit of 1 s (" +
                             c.how + "): " + m[1].str() + "\n"),
              1u)
        << out;
    unlink(hold.c_str());
    makeFiles(3, name + "-after");
    EXPECT_TRUE(eventually([&] { return notifiedNames().size() == 4; })) << daemon->out();
    EXPECT_TRUE(eventually([&] { return children() == 0; }));
    EXPECT_EQ(count(daemon->out(), "通知失败"), 1u) << daemon->out();
    daemon->stop();
  }
}

// The daemon's threads and its virtual size, from /proc.
long statusField(pid_t pid, const std::string& key) {
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("\n" + key + ":");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + key.size() + 2);
}

std::size_t openDescriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++n;
  return n;
}

bool prlimit(pid_t pid, const std::string& option) {
  std::string cmd = "/usr/bin/prlimit --pid " + std::to_string(pid) + " " + option;
  return std::system(cmd.c_str()) == 0;
}

// Starts the system refuses, by the limit they meet, set on the running daemon just above
// what it holds once it has started a notifier: the descriptor limit, the limit on
// processes (for a user of its own) and the limit on address space. Every change ends up
// notified or reported by its error line, and the daemon goes on: its settings lookups
// never find the descriptors taken, nothing ends it.
TEST_F(NotifierLimits, RefusedStartsWaitOrAreReportedAndTheDaemonGoesOn) {
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs prlimit";
  struct Case {
    const char* name;
    bool asUser;  // and the limit set at its start, measured on a first run: a user's limit
                  // on processes can only be set from the start
    // The limit to set, from the daemon's pid.
    std::function<std::string(pid_t)> limit;
    bool allDelivered;  // else: delivered or reported
    int files = 12;
    // Notifiers held until every file is made, one at a time, so that changes pile up in the
    // daemon's memory; the C library's heap in one arena that grows in small steps, so that
    // the limit is met by that pile.
    bool pileUp = false;
  } cases[] = {
      {"descriptors: 4 above the daemon's own", false,
       [](pid_t pid) {
         std::size_t n = openDescriptors(pid) + 4;
         return "--nofile=" + std::to_string(n) + ":" + std::to_string(n);
       },
       true},
      {"processes: room for one notifier", true,
       [](pid_t pid) {
         std::string n = std::to_string(statusField(pid, "Threads") + 1);
         return "--nproc=" + n + ":" + n;
       },
       true},
      {"address space: 256 KiB above the daemon's size, with changes piling up", false,
       [](pid_t pid) {
         std::string n = std::to_string((statusField(pid, "VmSize") + 256) * 1024);
         return "--as=" + n + ":" + n;
       },
       false, 3000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.asUser && !realRoot()) {
      std::cout << "skipped row \"" << c.name << "\": needs root to run as another user\n";
      continue;
    }
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtimes start threads and map memory of their own at any time.
    if (c.asUser || !c.allDelivered) {
      std::cout << "skipped row \"" << c.name << "\" under a sanitizer\n";
      continue;
    }
#endif
    removeTree(recs);
    makeDirs(recs);
    removeTree(tree);
    makeDirs(tree);
    std::vector<std::string> wrapper;
    if (c.asUser) {
      const std::string uid = std::to_string(unusedUid());
      wrapper = {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups"};
      ASSERT_EQ(chmod(recs.c_str(), 0777), 0);
      ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
      ASSERT_EQ(chmod(tree.c_str(), 0777), 0);
    }
    auto startAndNotifyOnce = [&](std::vector<std::string> w, const std::string& first) {
      std::map<std::string, std::string> env{{"MALLOC_ARENA_MAX", "1"}, {"MALLOC_TOP_PAD_", "0"}};
      if (!c.pileUp) env = {{"KWOL_STUB_SLEEP_MS", "200"}};
      ASSERT_NO_FATAL_FAILURE(start(c.pileUp ? "max_notifiers = 1\n" : "", env, std::move(w)));
      // One notification first: whatever the first start maps or opens for good is in place.
      const std::size_t before = readRecords(recs).size();
      writeFile(tree + "/" + first, "");
      ASSERT_TRUE(eventually([&] { return readRecords(recs).size() > before && children() == 0; }));
    };
    ASSERT_NO_FATAL_FAILURE(startAndNotifyOnce(wrapper, "first"));
    std::string limit = c.limit(daemon->pid());
    if (c.asUser) {
      daemon->stop();
      wrapper.insert(wrapper.begin(), {"/usr/bin/prlimit", limit});
      removeTree(recs);
      makeDirs(recs);
      ASSERT_EQ(chmod(recs.c_str(), 0777), 0);
      ASSERT_NO_FATAL_FAILURE(startAndNotifyOnce(wrapper, "first-again"));
    } else {
      ASSERT_TRUE(prlimit(daemon->pid(), limit));
    }
    const std::size_t kFiles = static_cast<std::size_t>(c.files);
    if (c.pileUp) writeFile(hold, "");
    makeFiles(c.files, "n" + std::string(c.pileUp ? 200 : 0, 'x'));
    unlink(hold.c_str());
    std::string out;
    // One notifier at a time, 3,000 of them in the piling row: how long that takes depends
    // on the machine's load, so the wait lasts while notifications go on being delivered.
    std::size_t handled = 0;
    ASSERT_TRUE(whileProgressing(
        [&] {
          out = daemon->out();
          handled = readRecords(recs).size() + count(out, "Error:");
          return count(out, "创建文件 :  " + tree + "/n") == kFiles && handled >= kFiles + 1 &&
                 children() == 0;
        },
        [&] { return handled; }))
        << readRecords(recs).size() << " records, " << count(out, "创建文件 :  " + tree + "/n")
        << " changes, " << children() << " children\n"
        << out << daemon->err();
    if (c.allDelivered) {
      EXPECT_EQ(notifiedNames().size(), static_cast<std::size_t>(kFiles + 1));
      EXPECT_EQ(count(out, "Error:"), 0u) << out;
    }
    EXPECT_TRUE(daemon->running()) << daemon->err();
    // And the daemon still notices and notifies, within the limit.
    const std::size_t before = readRecords(recs).size() + count(out, "Error:");
    writeFile(tree + "/last", "");
    EXPECT_TRUE(eventually([&] {
      return readRecords(recs).size() + count(daemon->out(), "Error:") > before;
    })) << daemon->out();
    EXPECT_TRUE(daemon->running()) << daemon->err();
    daemon->stop();
  }
}

}  // namespace
}  // namespace kwol::e2e
