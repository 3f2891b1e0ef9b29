// The hand-over between the reader and the loops: each item to exactly one receiver, in the
// order it was sent, and a sender held back only at the bound.
#include "watch/handover.hpp"

#include <gtest/gtest.h>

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

TEST(Handover, TheSenderWaitsOnlyAtTheBound) {
  Handover<int> h(2, 1 << 20);
  h.send(1, 10);
  h.send(2, 10);  // at the bound now, both sends returned at once
  EXPECT_EQ(h.queued(), 2u);
  auto third = std::async(std::launch::async, [&] { h.send(3, 10); });
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "a send past the bound did not wait";
  EXPECT_EQ(h.receive(), 1);
  ASSERT_EQ(third.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "a taken item did not make room";
  EXPECT_EQ(h.receive(), 2);
  EXPECT_EQ(h.receive(), 3);
  EXPECT_FALSE(h.tryReceive());

  Handover<int> bytes(100, 25);  // the byte bound, and an item always fits an empty queue
  bytes.send(1, 40);
  auto next = std::async(std::launch::async, [&] { bytes.send(2, 1); });
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(bytes.receive(), 1);
  ASSERT_EQ(next.wait_for(std::chrono::seconds(30)), std::future_status::ready);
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
