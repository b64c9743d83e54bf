#include "support/interval.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace kivo::support {
namespace {

using namespace std::chrono_literals;

TEST(Interval, SkipsMissedTicks) {
  const auto period = 10ms;
  Interval interval(period);
  auto first = interval.tick();
  const auto first_returned = std::chrono::steady_clock::now();
  ASSERT_TRUE(first);
  std::this_thread::sleep_for(period * 5 + period / 2);
  // The late tick fires at once; the next one lands on the next multiple after the stall
  // instead of catching up on the four missed ticks.
  auto late = interval.tick();
  auto next = interval.tick();
  ASSERT_TRUE(late && next);
  // Only when the first tick itself was on time: a loaded machine that stalls this thread for a
  // period before it returns rightly moves the second tick on too.
  if (first_returned < *first + period) {
    EXPECT_EQ(*late - *first, period);
  }
  EXPECT_EQ((*late - *first) % period, std::chrono::nanoseconds::zero());
  auto periods = (*next - *first) / period;
  EXPECT_GE(periods, 6);
  EXPECT_EQ((*next - *first) % period, std::chrono::nanoseconds::zero());
  EXPECT_THROW(Interval(0ms), std::invalid_argument);
}

TEST(Interval, StopEndsAWaitingTick) {
  Interval interval(1h);
  ASSERT_TRUE(interval.tick());  // the first tick is at once
  std::thread stopper([&] {
    std::this_thread::sleep_for(5ms);
    interval.stop();
  });
  EXPECT_FALSE(interval.tick());
  stopper.join();
  EXPECT_FALSE(interval.tick());
}

TEST(Interval, HugePeriodSaturatesInsteadOfWrapping) {
  Interval interval(std::chrono::nanoseconds::max());
  std::atomic<int> ticks{0};
  std::thread ticker([&] {
    while (interval.tick()) ++ticks;
  });
  // The first tick is at once (however late the ticker thread runs); the next lies centuries
  // ahead, so none follows it while we wait.
  while (ticks.load() == 0) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);
  interval.stop();
  ticker.join();
  EXPECT_EQ(ticks.load(), 1);
}

}  // namespace
}  // namespace kivo::support
