// The process's notifier when the system refuses what a start needs: the reaper's thread at
// set-up, memory in the middle of a start.
#include "notify/notifier.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include "sedmsg.hpp"
#include "support.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>

namespace {

// The allocation this thread makes failIn allocations from now fails (once); 0: none fails.
thread_local long failIn = 0;
thread_local bool failedOne = false;

}  // namespace

void* operator new(std::size_t size) {
  if (failIn > 0 && --failIn == 0) {
    failedOne = true;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace kwol {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

const std::string kStub = KWOL_NOTIFIER_STUB;
const std::string kMissing = "/nonexistent/notifier";
const std::string kApp = "app", kCorp = "corp", kSecret = "secret";

#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
// The process's virtual memory now, in bytes.
std::size_t addressSpace() {
  const std::string status = readFile("/proc/self/status");
  const std::size_t at = status.find("VmSize:");
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + 7, nullptr, 10) * 1024;
}

bool gone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}
#endif

// Made while the system refuses new threads (no stack fits in the address space), the
// notifier says so at the next start, which fails and is counted; once threads can be made
// again, the next start starts the reaper, whose thread collects the child.
TEST(NotifierSetUp, AReaperRefusedAtSetUpIsStartedByALaterStart) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtimes map memory of their own under a limit on address space";
#else
  if (Notifier::process() != nullptr)
    GTEST_SKIP() << "an earlier test of this process made its notifier (ctest runs each alone)";
  TempDir dir;
  const std::string printed = dir.path() + "/printed";
  // In a child process of its own: the process's notifier is made once.
  const pid_t tester = ::fork();
  ASSERT_GE(tester, 0);
  if (tester == 0) {
    (void)!std::freopen(printed.c_str(), "w", stdout);
    rlimit old{};
    ::getrlimit(RLIMIT_AS, &old);
    rlimit tight = old;
    tight.rlim_cur = addressSpace() + (4 << 20);  // room for small allocations, not a stack
    if (::setrlimit(RLIMIT_AS, &tight) != 0) ::_exit(10);
    Notifier& n = Notifier::setUp(NotifierOptions{});
    NotifierArgs args{kStub, kApp, kCorp, kSecret};
    std::string first = "refused";
    const Result<pid_t> refused = n.start(args, first);
    ::setrlimit(RLIMIT_AS, &old);
    if (refused.ok()) ::_exit(11);
    std::string second = "started";
    const Result<pid_t> started = n.start(args, second);
    if (!started.ok() || started.value() <= 0) ::_exit(12);
    if (!waitFor([&] {
          const Reaper::Counts c = n.reaper().counts();
          return c.pipes == 0 && c.children() == 0 && gone(started.value());
        }))
      ::_exit(13);
    if (n.limits().failedSinceStart() != 1) ::_exit(14);
    std::fflush(stdout);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(tester, &status, 0), tester);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  const char* why[] = {
      "no limit on address space could be set", "the start with the reaper refused went on",
      "no start once threads could be made again", "the child was never collected: no reaper ran",
      "not exactly the refused start counted as failed"};
  const int code = WEXITSTATUS(status);
  EXPECT_EQ(code, 0) << (code >= 10 && code <= 14 ? why[code - 10] : "");
  EXPECT_NE(readFile(printed).find("Error:The command is err, "), std::string::npos)
      << readFile(printed);
#endif
}

// Memory that runs out at any allocation of a notification, from its message to its start,
// of a notifier that starts or of one that cannot: the dispatch gives its failure (or its
// child), every failure is counted once, the memory line is printed for a notification that
// memory stopped, and no slot is left taken.
TEST(NotifierStart, MemoryShortAtAnyAllocationIsCountedAndGivesTheSlotBack) {
  Notifier& n = Notifier::setUp(NotifierOptions{});
  TempDir dir;
  for (const std::string* program : {&kStub, &kMissing}) {
    SCOPED_TRACE(*program);
    const NotifierSettings settings{"192.0.2.1", kApp, kCorp, kSecret};
    for (long at = 1;; ++at) {
      SCOPED_TRACE("allocation " + std::to_string(at));
      const std::uint64_t failedBefore = n.limits().failedSinceStart();
      Result<pid_t> r = Error{"", 0};
      std::string printed;
      {
        StdoutCapture capture(dir.path());
        failedOne = false;
        failIn = at;
        r = dispatch(n, *program, settings, "创建文件", "/a/path/long/enough/to/be/allocated");
        failIn = 0;
        capture.restore();
        printed = capture.text();
      }
      const bool started = r.ok() && r.value() > 0;
      EXPECT_TRUE(!r.ok() || started) << "a start gone to the queue, which nothing filled";
      EXPECT_EQ(n.limits().failedSinceStart() - failedBefore, started ? 0u : 1u) << printed;
      if (!r.ok() && r.error().code == ENOMEM) {
        EXPECT_NE(printed.find("cannot allocate memory"), std::string::npos) << printed;
      }
      ASSERT_TRUE(waitFor([&] {
        const NotifierLimits::Load load = n.limits().load();
        return load.running == 0 && load.starting == 0;
      })) << "a slot left taken";
      if (!failedOne) {
        EXPECT_EQ(started, program == &kStub);
        break;
      }
    }
  }
}

}  // namespace
}  // namespace kwol
