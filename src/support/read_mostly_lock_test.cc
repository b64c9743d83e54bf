#include "support/read_mostly_lock.h"

#include <gtest/gtest.h>

#include <shared_mutex>
#include <thread>
#include <vector>

namespace kivo::support {
namespace {

// Writers keep a == b; a reader that ever saw them differ ran alongside a writer.
TEST(ReadMostlyLock, ReadersNeverSeeAHalfWrite) {
  ReadMostlyLock lock;
  std::uint64_t a = 0, b = 0;
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        if (t < 2) {
          std::unique_lock w(lock);
          ++a;
          std::this_thread::yield();
          ++b;
        } else {
          std::shared_lock r(lock);
          if (a != b) ++torn;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(a, 40000u);
  EXPECT_EQ(b, 40000u);
}

TEST(ReadMostlyLock, ReadersShareAndAWriterWaitsForThem) {
  ReadMostlyLock lock;
  std::shared_lock first(lock);
  std::shared_lock second(lock);  // a second reader on the same thread gets in at once
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    std::unique_lock w(lock);
    wrote = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(wrote.load());
  first.unlock();
  second.unlock();
  writer.join();
  EXPECT_TRUE(wrote.load());
}

}  // namespace
}  // namespace kivo::support
