// Under a tight limit on address space the daemon goes on reporting and notifying: the
// limit is set on the running daemon at its size and 64 MiB more, then a burst comes.
#include <sys/resource.h>

#include <fstream>
#include <string>

#include "harness.hpp"

namespace kwol::e2e {
namespace {

// The address space a process uses now, in bytes.
long long addressSpace(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stoll(line.substr(7)) * 1024;
  return -1;
}

class AddressSpaceLimit : public WatchedTree {};

TEST_F(AddressSpaceLimit, ABurstUnderATightLimitIsReportedAndNotifiedWhole) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtime sets terabytes of address space aside";
#endif
  ASSERT_NO_FATAL_FAILURE(start());
  const long long used = addressSpace(daemon->pid());
  ASSERT_GT(used, 0);
  const rlimit limit{static_cast<rlim_t>(used + (64 << 20)),
                     static_cast<rlim_t>(used + (64 << 20))};
  ASSERT_EQ(::prlimit(daemon->pid(), RLIMIT_AS, &limit, nullptr), 0);
  constexpr int kFiles = 2000;
  for (int i = 0; i < kFiles; ++i) writeFile(tree + "/f" + std::to_string(i), "");
  ASSERT_TRUE(whileProgressing([&] { return notified().size() >= kFiles; },
                               [&] { return notified().size(); }))
      << notified().size() << " of " << kFiles << " notified; " << daemon->out().substr(0, 2000);
  EXPECT_EQ(daemon->out().find("cannot allocate memory"), std::string::npos)
      << "a start was refused for want of memory that was there";
  writeFile(tree + "/later", "");
  EXPECT_TRUE(reported("创建文件", tree + "/later"));
}

}  // namespace
}  // namespace kwol::e2e
