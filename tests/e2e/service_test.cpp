// The daemon as an operator's tools and a service manager meet it: signals, logrotate, a log
// directory that turns read-only and back, the settings it does not use, readiness and
// status on NOTIFY_SOCKET, and the journal's entries. The service manager and the journal
// are stood in for by datagram sockets of the test's own, which speak their protocols.
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

#include "harness.hpp"

namespace kwol::e2e {
namespace {

unsigned modeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A datagram socket bound at a path, as the service manager's notification socket and the
// journal's socket are.
class Datagrams {
 public:
  struct Message {
    std::string data;
    timespec received{};  // the kernel's time of arrival
  };

  explicit Datagrams(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path.c_str());
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const int on = 1;
    if (bound_) ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  }
  ~Datagrams() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool bound() const { return bound_; }

  // The next datagram, waiting up to deadline (0: only one already queued).
  std::optional<Message> next(std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(deadline.count())) <= 0) return std::nullopt;
    std::string buffer(1 << 17, '\0');
    char control[256];
    iovec io{buffer.data(), buffer.size()};
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &m, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    Message message;
    message.data = buffer.substr(0, static_cast<size_t>(n));
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
        std::memcpy(&message.received, CMSG_DATA(c), sizeof message.received);
    return message;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// The fields of one entry of the journal's native protocol: "NAME=value\n", or for a value
// that holds a line feed "NAME\n", its length as 64-bit little endian, the value and "\n".
std::map<std::string, std::string> journalFields(const std::string& d) {
  std::map<std::string, std::string> fields;
  size_t at = 0;
  while (at < d.size()) {
    size_t nl = d.find('\n', at);
    if (nl == std::string::npos) break;
    std::string head = d.substr(at, nl - at);
    size_t eq = head.find('=');
    if (eq != std::string::npos) {
      fields[head.substr(0, eq)] = head.substr(eq + 1);
      at = nl + 1;
      continue;
    }
    if (nl + 9 > d.size()) break;
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = length << 8 | static_cast<unsigned char>(d[nl + 1 + i]);
    fields[head] = d.substr(nl + 9, length);
    at = nl + 9 + length + 1;
  }
  return fields;
}

class Service : public FreshLogDir {
 protected:
  void TearDown() override {
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    ::unlink((kNotifier + ".hold").c_str());
  }

  bool logHas(const std::string& file, const std::string& text) {
    return eventually([&] { return readFile(file).find(text) != std::string::npos; });
  }

  std::vector<std::string> mounts;
};

// The lines of text that are change lines.
std::vector<std::string> changeLines(const std::string& text) {
  return linesWith(text, " [ALRT] ");
}

TEST_F(Service, SignalsReopenTheLogOrEndTheDaemonWithOneLine) {
  struct Case {
    int sig;
    std::string name;
    bool ends;
  } cases[] = {{SIGHUP, "SIGHUP", false}, {SIGTERM, "SIGTERM", true}, {SIGINT, "SIGINT", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    removeTree(kLogDir);
    makeDirs(kLogDir);
    ASSERT_NO_FATAL_FAILURE(start());
    writeFile(tree + "/before-" + c.name, "");
    ASSERT_TRUE(logHas(kLogFile, "创建文件 :  " + tree + "/before-" + c.name + "\n"));
    ASSERT_EQ(::rename(kLogFile.c_str(), (kLogFile + ".1").c_str()), 0);  // as logrotate does
    ASSERT_EQ(::kill(daemon->pid(), c.sig), 0);
    const std::string said = c.ends ? "] ending on signal :  " + c.name + "\n"
                                    : "] log file reopened on SIGHUP :  " + kLogFile + "\n";
    ASSERT_TRUE(daemon->waitOut(said)) << daemon->out();
    if (c.ends) {
      const int status = daemon->waitStatus();
      // Ended by the signal itself, as without the line: the service manager counts an end
      // by SIGTERM or SIGINT as clean, a shell sees 128 + its number.
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;
      EXPECT_FALSE(exists(kLogFile));  // nothing reopened
    } else {
      writeFile(tree + "/after", "");
      ASSERT_TRUE(logHas(kLogFile, "创建文件 :  " + tree + "/after\n"));
      EXPECT_EQ(readFile(kLogFile).find("/before"), std::string::npos);
      EXPECT_EQ(modeOf(kLogFile), 0664u);
      EXPECT_TRUE(daemon->running());
    }
    EXPECT_EQ(changeLines(readFile(kLogFile + ".1")),
              std::vector<std::string>{changeLines(daemon->out()).front()});
    auto lines = linesWith(daemon->out(), said.substr(2, said.size() - 3));
    ASSERT_EQ(lines.size(), 1u) << daemon->out();
    EXPECT_NE(lines[0].find(" [INFO] ["), std::string::npos) << lines[0];
    EXPECT_EQ(daemon->err(), "");
  }
}

// The packaged logrotate file, run by the real logrotate while changes keep coming: every
// change line is in the moved file or the fresh one, exactly once and whole, in the order
// the console shows them.
TEST_F(Service, LogrotateMovesTheLogAndNoChangeLineIsLostOrSplit) {
  if (::access("/usr/sbin/logrotate", X_OK) != 0) GTEST_SKIP() << "needs logrotate";
  std::string conf = readFile(kSourceDir + "/packaging/kwol_fsnotify.logrotate");
  const size_t from = conf.find("    postrotate\n"), to = conf.find("    endscript\n");
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << conf;
  ASSERT_NE(conf.find("systemctl reload kwol_fsnotify.service", from), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(start());
  // The packaged postrotate reaches the daemon through its unit; this one is signalled directly.
  conf = conf.substr(0, from) + "    postrotate\n        kill -HUP " +
         std::to_string(daemon->pid()) + "\n" + conf.substr(to);
  writeFile(t / "logrotate.conf", conf);

  constexpr int kFiles = 200;
  std::thread changes([&] {
    for (int i = 0; i < kFiles; ++i) writeFile(tree + "/f" + std::to_string(i), "");
  });
  ASSERT_TRUE(logHas(kLogFile, "创建文件 :  " + tree + "/f20\n"));
  const std::string command = "/usr/sbin/logrotate -f -s " + (t / "state") + " " +
                              (t / "logrotate.conf") + " >" + (t / "logrotate.out") + " 2>&1";
  const int rotated = std::system(command.c_str());
  changes.join();
  ASSERT_EQ(rotated, 0) << readFile(t / "logrotate.out");
  const std::string last = "创建文件 :  " + tree + "/f" + std::to_string(kFiles - 1) + "\n";
  ASSERT_TRUE(logHas(kLogFile, last)) << readFile(kLogFile);
  ASSERT_TRUE(daemon->waitOut("] log file reopened on SIGHUP :  " + kLogFile + "\n"));

  const std::string moved = readFile(kLogFile + ".1"), fresh = readFile(kLogFile);
  ASSERT_FALSE(moved.empty());
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(moved.back(), '\n');
  std::vector<std::string> both = changeLines(moved);
  for (const std::string& line : changeLines(fresh)) both.push_back(line);
  EXPECT_EQ(both, changeLines(daemon->out()));
  EXPECT_EQ(
      std::count(moved.begin(), moved.end(), '\n') + std::count(fresh.begin(), fresh.end(), '\n'),
      static_cast<long>(both.size()));  // nothing else in them, no piece of a line
  EXPECT_EQ(modeOf(kLogFile), 0664u);
  EXPECT_TRUE(daemon->running());
}

// A rotation falls due while the log directory is read-only: it fails, and every change line
// tries again, also the shorter ones, until the directory is writable again; from then on
// logging goes on in a fresh file.
TEST_F(Service, RotationMetByAReadOnlyLogDirectoryIsTriedAgainUntilItWorks) {
  const std::string longName = std::string(240, 'L');
  // Near the limit: a line about the long name makes the rotation due, a short one does not.
  const size_t longRecord = 64 + (tree + "/" + longName).size() + 1;
  writeFile(kLogFile, std::string(1048576 - longRecord + 40 - 1, 'x') + "\n", 0664);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(::mount(kLogDir.c_str(), kLogDir.c_str(), nullptr, MS_BIND, nullptr), 0);
  mounts.push_back(kLogDir);
  ASSERT_EQ(::mount(nullptr, kLogDir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
            0);
  writeFile(tree + "/" + longName, "");
  ASSERT_TRUE(daemon->waitOut("创建文件 :  " + tree + "/" + longName + "\n"));
  ASSERT_TRUE(eventually([&] {
    return daemon->err().find("write " + kLogFile + ": bad file descriptor") != std::string::npos;
  })) << daemon->err();
  EXPECT_NE(daemon->err().find("Rotate StartLogger: open " + kLogFile + ": read-only file system"),
            std::string::npos)
      << daemon->err();
  writeFile(tree + "/short-while-read-only", "");  // tries again, and fails again
  ASSERT_TRUE(eventually([&] { return count(daemon->err(), "bad file descriptor") == 2; }))
      << daemon->err();

  ASSERT_EQ(::umount2(kLogDir.c_str(), 0), 0);
  mounts.pop_back();
  const size_t errBefore = daemon->err().size();
  for (int i = 0; i < 200; ++i) writeFile(tree + "/s" + std::to_string(i), "");
  ASSERT_TRUE(logHas(kLogFile, "创建文件 :  " + tree + "/s199\n")) << daemon->err();
  const std::string fresh = readFile(kLogFile);
  EXPECT_EQ(changeLines(fresh).size(), 200u);
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(count(fresh, "创建文件 :  " + tree + "/s" + std::to_string(i) + "\n"), 1u) << i;
  // The one rotation that worked: the full file under its dated name, nothing lost since.
  EXPECT_EQ(daemon->err().substr(errBefore), "");
  std::vector<std::string> rotated;
  if (DIR* dir = opendir(kLogDir.c_str())) {
    while (dirent* e = readdir(dir))
      if (std::strncmp(e->d_name, "fsnotify.2", 10) == 0) rotated.push_back(e->d_name);
    closedir(dir);
  }
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_EQ(readFile(kLogDir + "/" + rotated[0]).substr(0, 10), std::string(10, 'x'));
}

TEST_F(Service, SettingsThatAreNotUsedAreNamedAtStartAndStayUnused) {
  const std::string other = t / "other";
  makeDirs(other);
  ASSERT_NO_FATAL_FAILURE(
      start({.more = "dirname3 = " + other + "\ncorpsecrte = hidden-value\ndirname_1 = " + other +
                     "\nexclude1 = *.tmp\nmax_notifiers = 4\n"
                     "notifier_timeout = 30\n"}));
  const std::vector<std::string> expected = {
      "setting not used :  corpsecrte (not a setting of kwol_fsnotify)",
      "setting not used :  dirname3 (after the end of the dirname list at dirname2, which is "
      "missing or empty)",
      "setting not used :  dirname_1 (not a setting of kwol_fsnotify)",
  };
  ASSERT_TRUE(daemon->waitOut(expected.back() + "\n")) << daemon->out();
  auto warnings = linesWith(daemon->out(), " [WARN] ");
  ASSERT_EQ(warnings.size(), expected.size()) << daemon->out();
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NE(warnings[i].find(" [WARN] [kwol_fsnotify_nosend.cpp:"), std::string::npos);
    EXPECT_TRUE(warnings[i].ends_with("] " + expected[i])) << warnings[i];
  }
  EXPECT_EQ(daemon->out().find("hidden-value"), std::string::npos);  // a value is never shown
  EXPECT_EQ(count(daemon->out(), "监控 : "), 1u) << daemon->out();   // still not used
  writeFile(other + "/unseen", "");
  writeFile(tree + "/seen", "");
  ASSERT_TRUE(daemon->waitOut("创建文件 :  " + tree + "/seen\n"));
  EXPECT_EQ(daemon->out().find("/unseen"), std::string::npos);
}

// "READY=1" once every tree is registered, then the status line whenever it changed, checked
// once a second, never twice within a second.
TEST_F(Service, ReadyOnceEveryTreeIsRegisteredAndTheStatusFollowsAtMostOnceASecond) {
  const std::string second = t / "second";
  makeDirs(tree + "/sub");
  makeDirs(second);
  Datagrams notify(t / "notify");
  ASSERT_TRUE(notify.bound());
  ASSERT_NO_FATAL_FAILURE(start({.dirs = {tree, second}}, {.env = {{"NOTIFY_SOCKET", t / "notify"},
                                                                   {"KWOL_STUB_EXIT", "7"}}}));

  std::vector<Datagrams::Message> statuses;  // STATUS= alone, in order
  auto nextStatus = [&]() -> std::string {
    auto m = notify.next();
    if (!m) return "(none)";
    EXPECT_EQ(m->data.rfind("STATUS=", 0), 0u) << m->data;
    statuses.push_back(*m);
    return m->data.substr(7);
  };
  for (;;) {
    auto m = notify.next();
    ASSERT_TRUE(m) << daemon->out();
    if (m->data.rfind("READY=1\n", 0) == 0) {
      EXPECT_EQ(m->data,
                "READY=1\nSTATUS=2 trees, 3 directories watched, 0 changes waiting, 0 notifiers "
                "running, 0 notifiers failed since start, 0 queue overflows since start, no change "
                "seen yet");
      break;
    }
    EXPECT_EQ(m->data.rfind("STATUS=registering: ", 0), 0u) << m->data;
  }
  EXPECT_NE(daemon->out().find("监控 :  " + second + "\n"), std::string::npos);  // before READY

  // A notifier that hangs, then fails: running, then failed.
  writeFile(kNotifier + ".hold", "");
  writeFile(tree + "/a", "");
  std::string status;
  ASSERT_TRUE(eventually([&] {
    status = nextStatus();
    return status.find(" 1 notifier running, 0 notifiers failed since start") != std::string::npos;
  })) << status;
  const std::regex seen(
      ", 0 queue overflows since start, last change seen "
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$)");
  EXPECT_EQ(status.rfind("2 trees, 3 directories watched, 0 changes waiting, 1 notifier running, 0 "
                         "notifiers failed since start, ",
                         0),
            0u)
      << status;
  EXPECT_TRUE(std::regex_search(status, seen)) << status;
  ::unlink((kNotifier + ".hold").c_str());
  makeDirs(tree + "/new");
  ASSERT_TRUE(eventually([&] {
    status = nextStatus();
    return status.find("4 directories") != std::string::npos &&
           status.find(" 0 notifiers running, ") != std::string::npos &&
           status.find(" failed since start") != std::string::npos &&
           status.find(" 0 notifiers failed") == std::string::npos;
  })) << status;
  ASSERT_TRUE(eventually([&] { return count(daemon->out(), "通知失败 : ") == 2; }))
      << daemon->out();
  while (status.find(" 2 notifiers failed since start") == std::string::npos) {
    status = nextStatus();
    ASSERT_NE(status, "(none)");
  }
  EXPECT_EQ(
      status.rfind("2 trees, 4 directories watched, 0 changes waiting, 0 notifiers running, 2 "
                   "notifiers failed since start, ",
                   0),
      0u)
      << status;
  EXPECT_TRUE(std::regex_search(status, seen)) << status;
  ASSERT_GE(statuses.size(), 2u);
  // At most one status per tick of a second: over the span between the first and the last,
  // no more than its whole seconds and one. Counted over the span rather than gap by gap, so
  // that a tick sent late (a loaded machine, a sanitizer) does not make the next one "early".
  const double span =
      static_cast<double>(statuses.back().received.tv_sec - statuses.front().received.tv_sec) +
      (statuses.back().received.tv_nsec - statuses.front().received.tv_nsec) / 1e9;
  EXPECT_LE(static_cast<double>(statuses.size() - 1), span + 1.0) << statuses.size();
}

// With the service manager's watchdog on (WATCHDOG_USEC), WATCHDOG=1 comes once a second
// while every loop and the reader are alive, and stops while a loop is held still in one
// step: here one that waits for a notifier slot that a hanging notifier keeps (max_notifiers
// = 1). Once the loop moves on, the pings come again.
TEST_F(Service, TheWatchdogIsFedOnlyWhileEveryLoopMovesOn) {
  Datagrams notify(t / "notify");
  ASSERT_TRUE(notify.bound());
  ASSERT_NO_FATAL_FAILURE(
      start({.more = "max_notifiers = 1\n"},
            {.env = {{"NOTIFY_SOCKET", t / "notify"}, {"WATCHDOG_USEC", "30000000"}}}));
  // The next WATCHDOG=1 within the deadline; other messages are passed over.
  auto ping = [&](std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto m = notify.next(left);
      if (!m) return false;
      if (m->data == "WATCHDOG=1") return true;
    }
  };
  ASSERT_TRUE(ping(std::chrono::seconds(30))) << "no WATCHDOG=1 from a live daemon";
  ASSERT_TRUE(ping(std::chrono::seconds(30))) << "not once a second";

  // A loop held still in its settings lookup: the configuration file is a FIFO that nothing
  // writes to (as a file on a server that hangs), so the notification's reading of it waits
  // in its open. (A notifier that must wait no longer holds its loop: it waits in a queue.)
  const std::string fifo = kConfig + ".fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
  ASSERT_EQ(::rename(fifo.c_str(), kConfig.c_str()), 0) << std::strerror(errno);
  writeFile(tree + "/first", "");
  ASSERT_TRUE(daemon->waitOut("创建文件 :  " + tree + "/first\n")) << daemon->out();
  // Within a while, 3 s without a ping. A live daemon pings every second.
  bool stopped = false;
  for (int i = 0; i < 20 && !stopped; ++i) stopped = !ping(std::chrono::seconds(3));
  EXPECT_TRUE(stopped) << "WATCHDOG=1 went on while a loop was held still";

  // The file back, then the FIFO's reader given its text and its end.
  const std::string plain = kConfig + ".plain";
  writeFile(plain, configText(settings));
  const int writer = ::open(kConfig.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(writer, 0) << "no lookup waits in the FIFO: " << std::strerror(errno);
  ASSERT_EQ(::rename(plain.c_str(), kConfig.c_str()), 0) << std::strerror(errno);
  if (writer >= 0) {
    const std::string text = configText(settings);
    EXPECT_EQ(::write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(writer);
  }
  EXPECT_TRUE(ping(std::chrono::seconds(60))) << "no WATCHDOG=1 once the loop moved on";
}

// Under the journal (JOURNAL_STREAM names standard output), each line is an entry of its own
// with the priority of its Severity and the same text, and a change line carries its label
// and path; nothing goes to the stream itself. A stream that is not standard output changes
// nothing.
TEST_F(Service, UnderTheJournalEveryLineIsAnEntryWithItsPriorityAndAChangeItsLabelAndPath) {
  // A /run of this test's own, with the test's socket where the journal's is.
  ASSERT_EQ(::mount("kwol-run", "/run", "tmpfs", 0, "mode=0755"), 0);
  mounts.push_back("/run");
  makeDirs("/run/systemd/journal");
  Datagrams journal("/run/systemd/journal/socket");
  ASSERT_TRUE(journal.bound());
  writeFile(kConfig, configText({.dirs = {tree}}) + "corpsecrte = x\n");
  Daemon d({}, {{"JOURNAL_STREAM", Daemon::kThisStdout}, {"KWOL_STUB_EXIT", "7"}});

  std::vector<std::map<std::string, std::string>> entries;
  auto until = [&](const std::string& text) {
    for (const auto& e : entries)
      if (e.count("MESSAGE") && e.at("MESSAGE").find(text) != std::string::npos) return true;
    while (auto m = journal.next()) {
      entries.push_back(journalFields(m->data));
      if (entries.back()["MESSAGE"].find(text) != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(until("监控 :  " + tree)) << d.err();
  const std::string path = tree + "/two\nlines";
  writeFile(path, "");
  ASSERT_TRUE(until("通知失败 : ")) << d.err();
  auto entry = [&](const std::string& text) {
    for (const auto& e : entries)
      if (e.at("MESSAGE").find(text) != std::string::npos) return e;
    ADD_FAILURE() << "no entry with " << text;
    return std::map<std::string, std::string>{};
  };
  const std::regex stamp("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");

  auto setup = entry("console log setup:");
  EXPECT_EQ(setup["MESSAGE"],
            "console log setup:{\"level\":\"INFO\",\"color\":false,\"LogLevel\":0}");
  EXPECT_EQ(setup["PRIORITY"], "6");
  EXPECT_EQ(setup["SYSLOG_IDENTIFIER"], "kwol_fsnotify");
  // Each kind of line has its fixed MESSAGE_ID, written out here: filters rely on them.
  const std::string summaryId = "2e9a271a0b0b4fe29bc2649d67b92129";
  EXPECT_EQ(setup["MESSAGE_ID"], summaryId);

  auto registered = entry("监控 :  " + tree);
  EXPECT_EQ(registered["PRIORITY"], "6");
  EXPECT_EQ(registered["CODE_FILE"], "registration.cpp");
  EXPECT_TRUE(std::regex_match(registered["MESSAGE"],
                               std::regex("[-0-9: ]{20}\\[INFO\\] \\[registration.cpp:" +
                                          registered["CODE_LINE"] + "\\] 监控 :  .*")))
      << registered["MESSAGE"];
  EXPECT_EQ(registered.count("KWOL_PATH"), 0u);
  EXPECT_EQ(registered["MESSAGE_ID"], "83e4182204f349c6bc523386627f39de");

  EXPECT_EQ(entry("setting not used :  corpsecrte")["PRIORITY"], "4");
  EXPECT_EQ(entry("setting not used :  corpsecrte")["MESSAGE_ID"], summaryId);

  auto change = entry("[ALRT]");
  EXPECT_EQ(change["PRIORITY"], "5");
  EXPECT_EQ(change["KWOL_LABEL"], "创建文件");
  EXPECT_EQ(change["KWOL_PATH"], path);
  EXPECT_EQ(change["KWOL_TREE"], tree);
  EXPECT_EQ(change["MESSAGE_ID"], "99706d71ba21426388057db8d8d570fe");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(change["MESSAGE"], m, stamp) && m.position(0) == 0);
  EXPECT_TRUE(change["MESSAGE"].ends_with("] 创建文件 :  " + path)) << change["MESSAGE"];
  EXPECT_EQ(readFile(kLogFile), change["MESSAGE"] + "\n");  // the same text as the log file's

  auto message = entry(" 创建文件 " + path);
  EXPECT_EQ(message["PRIORITY"], "6");
  EXPECT_EQ(message["MESSAGE"].rfind("192.0.2.10 ", 0), 0u);
  EXPECT_EQ(message["MESSAGE_ID"], "9e099d2ca1114c17b2f1b6ddac248294");
  EXPECT_EQ(entry("通知失败 : ")["PRIORITY"], "3");
  EXPECT_EQ(entry("通知失败 : ")["MESSAGE_ID"], "573dd8e0c6dd445491aa0a75c0388e32");
  EXPECT_EQ(entry(" -s ******")["PRIORITY"], "6");
  EXPECT_EQ(entry(" -s ******")["MESSAGE_ID"], "9e099d2ca1114c17b2f1b6ddac248294");
  // A notifier that cannot be started at all: its line is an error.
  ::unlink(kNotifier.c_str());
  writeFile(tree + "/unsent", "");
  ASSERT_TRUE(until("Error:The command is err, ")) << d.err();
  EXPECT_EQ(entry("Error:The command is err, ")["PRIORITY"], "3");
  EXPECT_EQ(entry("Error:The command is err, ")["MESSAGE_ID"], "573dd8e0c6dd445491aa0a75c0388e32");
  for (const auto& e : entries) EXPECT_EQ(e.at("MESSAGE").find("s3cr3t-value"), std::string::npos);
  EXPECT_EQ(d.out(), "");
  // The journal's socket is the daemon's own: the notifier gets none of it.
  std::vector<Record> records = readRecords(t / "recs");
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().fds.size(), 3u) << testing::PrintToString(records.front().fds);

  d.stop();
  while (journal.next(std::chrono::milliseconds(0))) {
  }

  // Standard error on the same stream (as StandardError=journal gives): its lines are
  // entries too, at err; here the log directory is missing.
  removeTree(kLogDir);
  Daemon both({}, {{"JOURNAL_STREAM", Daemon::kThisStdout}}, "",
              {"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh"});
  entries.clear();
  ASSERT_TRUE(until("file log setup failed: open " + kLogFile));
  EXPECT_EQ(entry("file log setup failed: ")["PRIORITY"], "3");
  EXPECT_EQ(entry("file log setup failed: ")["MESSAGE_ID"], "9bdec7651d83425094cfe1628bbacaa8");
  EXPECT_EQ(both.out(), "");
  both.stop();
  while (journal.next(std::chrono::milliseconds(0))) {
  }
  makeDirs(kLogDir);

  // JOURNAL_STREAM set, but naming another file: standard output as ever, no entry.
  Daemon plain({}, {{"JOURNAL_STREAM", "1:1"}});
  ASSERT_TRUE(plain.waitOut("监控 :  " + tree + "\n"));
  EXPECT_EQ(plain.out().rfind("console log setup:{", 0), 0u);
  EXPECT_FALSE(journal.next(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace kwol::e2e
