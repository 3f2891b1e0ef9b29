// A notifier that fails leaves one console line naming how it ended and the message it was
// to deliver; one that succeeds leaves none. The secret appears nowhere.
#include <fcntl.h>
#include <unistd.h>

#include "harness.hpp"

namespace kwol::e2e {
namespace {

// Replaces the notifier at the fixed path atomically: a run already started keeps its own.
void installNotifier(const std::string& script) {
  writeFile(kNotifier + ".tmp", "#!/bin/sh\n" + script + "\n", 0755);
  ASSERT_EQ(rename((kNotifier + ".tmp").c_str(), kNotifier.c_str()), 0);
}

void createFile(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  close(fd);
}

TEST(Notifier, FailureIsLoggedWithItsStatusOrSignalAndTheMessageNeverTheSecret) {
  KWOL_REQUIRE_FIXED_PATHS();
  TempDir t;
  makeDirs(t / "tree");
  Settings s{.dirs = {t / "tree"}, .corpsecret = "very-secret-token"};
  writeFile(kConfig, configText(s));
  Daemon d({});
  ASSERT_TRUE(d.waitOut("监控 :  " + (t / "tree") + "\n")) << d.out() << d.err();

  // Succeeds: leaves a mark, so the test knows it has run, and no line.
  installNotifier(": >\"" + (t / "ran-ok") + "\"; exit 0");
  createFile(t / "tree/ok");
  ASSERT_TRUE(eventually([&] { return access((t / "ran-ok").c_str(), F_OK) == 0; }));

  struct Case {
    std::string script, file, ended;
  } cases[] = {
      {"exit 7", "seven", "ended with exit status 7"},
      {"kill -KILL $$", "killed", "was killed by signal 9 (SIGKILL)"},
  };
  for (const Case& c : cases) {
    installNotifier(c.script);
    std::string path = t / ("tree/" + c.file);
    createFile(path);
    const std::string head = "通知失败 :  the notifier " + c.ended + ": ";
    ASSERT_TRUE(eventually([&] { return !linesWith(d.out(), head).empty(); })) << c.script << "\n"
                                                                               << d.out();
    auto lines = linesWith(d.out(), head);
    ASSERT_EQ(lines.size(), 1u) << d.out();
    EXPECT_NE(lines[0].find(" [EROR] [notify/notifier.cpp:"), std::string::npos) << lines[0];
    // The message whole, as its own line showed it: host, time of day, label, path.
    std::string message;
    for (const auto& m : linesWith(d.out(), " 创建文件 " + path))
      if (m.rfind(s.ipaddr + " ", 0) == 0) message = m;
    ASSERT_FALSE(message.empty()) << d.out();
    EXPECT_EQ(lines[0].substr(lines[0].find(head) + head.size()), message);
  }

  EXPECT_EQ(linesWith(d.out(), "通知失败").size(), 2u) << d.out();
  EXPECT_TRUE(linesWith(d.out(), "通知失败 :  the notifier ended with exit status 0").empty());
  EXPECT_EQ(d.out().find(s.corpsecret), std::string::npos);
  EXPECT_EQ(d.err().find(s.corpsecret), std::string::npos);
  EXPECT_TRUE(d.running());
}

}  // namespace
}  // namespace kwol::e2e
