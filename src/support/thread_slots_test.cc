/*
 * Tests that StripedCounter keeps every addition when threads share slots, and that kThreadSlots
 * threads asking together get distinct slots.
 */
#include "support/thread_slots.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace kivo::support {
namespace {

TEST(StripedCounter, AdditionsOfManyThreadsAllCount) {
  StripedCounter counter;
  constexpr int kThreads = kThreadSlots + 4;  // some threads share a slot
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10000; ++i) counter.fetch_add(static_cast<std::uint64_t>(t) + 1);
    });
  }
  for (auto& th : threads) th.join();
  // Thread t adds t+1 ten thousand times, so 20 threads total 10000 × 20 × 21 / 2 = 2,100,000.
  EXPECT_EQ(counter.load(), 10000u * kThreads * (kThreads + 1) / 2);
}

TEST(ThreadSlots, ThreadsStartedTogetherGetSlotsOfTheirOwn) {
  std::vector<std::size_t> slots(kThreadSlots);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreadSlots; ++t) {
    threads.emplace_back([&, t] { slots[t] = thread_slot(); });
  }
  for (auto& th : threads) th.join();
  // Slots come from one counter modulo kThreadSlots. Any 16 consecutive values are distinct
  // whatever earlier tests took, provided no other thread asks meanwhile.
  EXPECT_EQ(std::set<std::size_t>(slots.begin(), slots.end()).size(), kThreadSlots);
}

}  // namespace
}  // namespace kivo::support
