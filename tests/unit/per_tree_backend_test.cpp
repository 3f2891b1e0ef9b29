// Two backends behind one seam: each path goes to the backend of its tree, and what each
// reads comes back under handles of its own.
#include "watch/per_tree_backend.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "../support/fake_backend.hpp"
#include "../support/kit.hpp"

namespace kwol {
namespace {

using testkit::FakeBackend;

class PerTree : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(a + "/sub");
    std::filesystem::create_directories(b + "/sub");
    auto f = std::make_unique<FakeBackend>();
    auto s = std::make_unique<FakeBackend>();
    first = f.get();
    second = s.get();
    Result<std::unique_ptr<PerTreeBackend>> made = PerTreeBackend::make(std::move(f), std::move(s));
    ASSERT_TRUE(made) << made.error().text;
    both = std::move(made.value());
    both->addSecondTree(b);
  }

  // One read through the seam, decoded.
  std::vector<RawRecord> readOnce() {
    char buffer[256];
    Result<std::size_t> n = both->read(buffer, sizeof buffer);
    EXPECT_TRUE(n);
    std::vector<RawRecord> out;
    both->decode(std::string_view(buffer, n ? n.value() : 0), out);
    for (RawRecord& r : out) names.emplace_back(r.name);  // the views die with the buffer
    return out;
  }

  testkit::TempDir tmp;
  std::string a = tmp.path() + "/a", b = tmp.path() + "/b";
  FakeBackend* first = nullptr;
  FakeBackend* second = nullptr;
  std::unique_ptr<PerTreeBackend> both;
  std::vector<std::string> names;
};

TEST_F(PerTree, EachPathIsWatchedByTheBackendOfItsTreeAndTheSecondsHandlesAreMarked) {
  Result<WatchBackend::Placed> inA = both->watch(a + "/sub", std::nullopt);
  Result<WatchBackend::Placed> inB = both->watch(b + "/sub", std::nullopt);
  Result<WatchBackend::Placed> beside = both->watch(b + "x", std::nullopt);  // not below b
  ASSERT_TRUE(inA && inB);
  EXPECT_FALSE(beside);  // no such directory, and asked of the first
  EXPECT_EQ(first->calls(), (std::vector<std::string>{"watch " + a + "/sub"}));
  EXPECT_EQ(second->calls(), (std::vector<std::string>{"watch " + b + "/sub"}));
  EXPECT_EQ(inA.value().wd & PerTreeBackend::kSecondBit, 0);
  EXPECT_EQ(inB.value().wd & PerTreeBackend::kSecondBit, PerTreeBackend::kSecondBit);
  // A root's return is awaited by the first, wherever it leads.
  ASSERT_TRUE(both->watchArrivals(b));
  EXPECT_EQ(first->calls().back(), "await " + b);
  ASSERT_TRUE(both->unwatch(inB.value().wd).ok());
  EXPECT_EQ(second->calls().back(), "unwatch " + b + "/sub");
  ASSERT_TRUE(both->unwatch(inA.value().wd).ok());
  EXPECT_EQ(first->calls().back(), "unwatch " + a + "/sub");
}

TEST_F(PerTree, EachReadIsOfOneBackendAndItsRecordsComeUnderItsHandles) {
  const int wdA = both->watch(a, std::nullopt).value().wd;
  const int wdB = both->watch(b, std::nullopt).value().wd;
  second->queue({{wdB & ~PerTreeBackend::kSecondBit, kCreated, "x"}});
  std::vector<RawRecord> got = readOnce();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].wd, wdB);
  EXPECT_EQ(got[0].name, "x");
  EXPECT_EQ(both->queuedBytes(), 0u);
  // Both waiting: one read each, in turn; an overflow's record keeps its "no watch".
  first->queue({{wdA, kModified, "y"}});
  second->queue({{-1, kQueueOverflow, ""}});
  std::vector<int> wds;
  for (int i = 0; i < 2; ++i)
    for (const RawRecord& r : readOnce()) wds.push_back(r.wd);
  std::sort(wds.begin(), wds.end());
  EXPECT_EQ(wds, (std::vector<int>{-1, wdA}));
}

// A backend whose descriptor stands for several (the file-system-wide one's: its group, and
// what waits from an earlier read) is waited on by each of them, with no epoll instance
// nested in the seam's: records made ready on any of them are read.
TEST_F(PerTree, ABackendIsWaitedOnByEachOfItsDescriptors) {
  // Made before the seam would look at it: a seam made now takes its descriptors.
  auto f = std::make_unique<FakeBackend>();
  auto s = std::make_unique<FakeBackend>();
  s->behindASecondDescriptor();
  FakeBackend* firstOfTwo = f.get();
  FakeBackend* secondOfTwo = s.get();
  Result<std::unique_ptr<PerTreeBackend>> made = PerTreeBackend::make(std::move(f), std::move(s));
  ASSERT_TRUE(made) << made.error().text;
  both = std::move(made.value());
  both->addSecondTree(b);
  const int wd = both->watch(b, std::nullopt).value().wd & ~PerTreeBackend::kSecondBit;
  secondOfTwo->queue({{wd, kCreated, "x"}});
  std::atomic<bool> read{false};
  std::vector<RawRecord> got;
  std::thread reader([&] {
    got = readOnce();
    read = true;
  });
  const bool ended = testkit::eventually([&] { return read.load(); }, std::chrono::seconds(10));
  if (!ended) firstOfTwo->queue({});  // the reader let go by the first backend
  reader.join();
  ASSERT_TRUE(ended) << "the read waited on the backend's first descriptor alone";
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "x");
}

}  // namespace
}  // namespace kwol
