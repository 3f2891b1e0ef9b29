// The hand-over between the reader and the loops: each item to exactly one receiver, in the
// order it was sent, and a sender held back only at the bound.
#include "watch/handover.hpp"

#include "common/memory.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <new>
#include <thread>
#include <vector>

namespace kwol {
namespace {

TEST(Handover, SeveralReceiversTakeEachItemOnceInTheSendersOrder) {
  constexpr int kItems = 200000, kReceivers = 4;
  Handover<int> h;
  std::vector<std::vector<int>> taken(kReceivers);
  std::vector<std::thread> receivers;
  for (int r = 0; r < kReceivers; ++r) {
    receivers.emplace_back([&h, &mine = taken[r]] {
      for (int v; (v = h.receive()) >= 0;) mine.push_back(v);
    });
  }
  for (int i = 0; i < kItems; ++i) h.send(i, 1);
  for (int r = 0; r < kReceivers; ++r) h.send(-1, 1);  // one end mark for each receiver
  for (std::thread& t : receivers) t.join();

  std::vector<int> all;
  for (const std::vector<int>& mine : taken) {
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end())) << "a receiver took items out of order";
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), std::size_t(kItems)) << "items lost or taken twice";
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(all[i], i);
}

// Runs send on a thread of its own and gives whether it returned within the deadline. A
// send still waiting then is released by taking items until it returns, before the caller
// asserts anything, so that a failed test never waits for its time limit.
template <class T>
bool sendReturns(Handover<T>& h, T item, std::size_t bytes, std::chrono::milliseconds deadline,
                 std::vector<T>* drained = nullptr) {
  auto sent = std::async(std::launch::async, [&h, item, bytes] { h.send(item, bytes); });
  if (sent.wait_for(deadline) == std::future_status::ready) return true;
  while (sent.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    if (auto taken = h.tryReceive(); taken && drained) drained->push_back(*taken);
  }
  return false;
}

TEST(Handover, TheSenderWaitsOnlyAtTheBound) {
  using std::chrono::milliseconds;
  Handover<int> h(2, 1 << 20);
  h.send(1, 10);
  h.send(2, 10);  // at the bound now, both sends returned at once
  EXPECT_EQ(h.queued(), 2u);
  {
    auto third = std::async(std::launch::async, [&] { h.send(3, 10); });
    const bool waited = third.wait_for(milliseconds(50)) == std::future_status::timeout;
    const int first = h.receive();  // makes room, so the send returns before any assertion
    const bool returned = third.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    while (third.wait_for(milliseconds(1)) != std::future_status::ready) h.tryReceive();
    EXPECT_TRUE(waited) << "a send past the bound did not wait";
    EXPECT_EQ(first, 1);
    ASSERT_TRUE(returned) << "a taken item did not make room";
  }
  EXPECT_EQ(h.receive(), 2);
  EXPECT_EQ(h.receive(), 3);
  EXPECT_FALSE(h.tryReceive());

  Handover<int> bytes(100, 25);  // the byte bound, and an item always fits an empty queue
  bytes.send(1, 40);
  std::vector<int> drained;
  EXPECT_FALSE(sendReturns(bytes, 2, 1, milliseconds(50), &drained))
      << "a send past the byte bound did not wait";
  // The first item taken made room; the sender's own may have been taken after it.
  ASSERT_FALSE(drained.empty());
  EXPECT_EQ(drained.front(), 1);
}

// The bytes of an item taken are free again: the queue's byte count follows what it holds,
// not what ever passed through it (else, over a long life, the sender would come to wait
// at every item).
TEST(Handover, TakingAnItemGivesItsBytesBack) {
  Handover<int> h(100, 25);
  h.send(0, 10);
  for (int i = 1; i <= 20; ++i) {
    // One item stays queued, so the bound applies: 10 + 10 fits 25, whatever came before.
    ASSERT_TRUE(sendReturns(h, i, 10, std::chrono::seconds(10)))
        << "send " << i << " waited with only 10 of 25 bytes queued";
    ASSERT_EQ(h.receive(), i - 1);
  }
  EXPECT_EQ(h.receive(), 20);
}

}  // namespace
}  // namespace kwol

namespace kwol {
namespace {

// While memory is short, as after a failed allocation, the sender waits until the queue
// has drained to half of what it held, and then goes on with the reserve taken again.
TEST(Handover, SenderWaitsWhileMemoryIsShortUntilTheQueueHasDrainedToHalf) {
  installMemoryReserve(std::size_t{1} << 20);
  Handover<int> h;
  for (int i = 0; i < 10; ++i) h.send(i, 1);
  std::get_new_handler()();  // what a failed allocation calls: the reserve goes
  ASSERT_TRUE(memoryShort());
  std::atomic<bool> started{false}, sent{false};
  std::thread sender([&] {
    started = true;
    h.send(10, 1);
    sent = true;
  });
  while (!started) std::this_thread::yield();
  for (int i = 0; i < 1000 && !sent; ++i) std::this_thread::yield();  // its chance to be wrong
  int received = 0;
  int whenSent = -1;
  while (received < 11) {
    if (sent && whenSent < 0) whenSent = received;
    EXPECT_EQ(h.receive(), received);
    ++received;
  }
  sender.join();
  if (whenSent < 0) whenSent = 10;
  EXPECT_GE(whenSent, 5) << "the item was queued while memory was short";
  EXPECT_FALSE(memoryShort());
}

}  // namespace
}  // namespace kwol

namespace kwol {
namespace {

// A shortage ends only with the reserve held again, ready for the next failed allocation.
TEST(MemoryReserve, ShortageEndsWithTheReserveTakenAgain) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' allocators do not report the C library's mappings";
#else
  // A fixed threshold: the reserve is a mapping of its own, counted in hblkhd, both times.
  ASSERT_EQ(::mallopt(M_MMAP_THRESHOLD, 256 << 10), 1);
  constexpr std::size_t kBytes = std::size_t{8} << 20;
  installMemoryReserve(kBytes);
  const std::size_t with = ::mallinfo2().hblkhd;
  std::get_new_handler()();  // what a failed allocation calls: the reserve goes
  ASSERT_TRUE(memoryShort());
  const std::size_t without = ::mallinfo2().hblkhd;
  ASSERT_GE(with - without, kBytes) << "the reserve was not given back";
  ASSERT_TRUE(retakeMemoryReserve());
  EXPECT_FALSE(memoryShort());
  EXPECT_GE(::mallinfo2().hblkhd - without, kBytes)
      << "memory no longer short without the reserve taken again";
#endif
}

}  // namespace
}  // namespace kwol
