#include "client/retry.h"

#include <gtest/gtest.h>

#include <vector>

namespace kivo::client {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A clock that only moves when told to, and a fixed random word.
struct FakeEnv {
  MonoTime now{};
  std::uint64_t word = 0;
  RetryEnv env{[this] { return now; }, [this] { return word; }, [](Nanos) {}};
};

constexpr std::uint64_t kMaxWord = ~std::uint64_t{0};

TEST(RetryConfig, DefaultsAreTheDocumentedValues) {
  RetryConfig c = RetryConfig::defaults();
  EXPECT_EQ(c.initial_interval, milliseconds(100));
  EXPECT_EQ(c.multiplier, 2.0);
  EXPECT_EQ(c.randomization_factor, 0.25);
  EXPECT_EQ(c.max_interval, seconds(10));
  EXPECT_EQ(c.max_elapsed_time, std::optional<Nanos>(seconds(30)));
}

TEST(RetryBackoff, DelayFormulaAtTheEndsOfTheRandomRange) {
  struct Case {
    std::uint64_t word;
    Nanos initial;
    double factor;
    Nanos expected;
  };
  const Case cases[] = {
      {0, milliseconds(100), 0.25, milliseconds(75)},
      // r just below 1: in doubles, r * (high - low + 1) rounds up to the whole span plus one.
      {kMaxWord, milliseconds(100), 0.25, Nanos(125'000'001)},
      // r = 0.5 exactly: 75ms + 0.5 * (50ms + 1ns), truncated.
      {std::uint64_t{1} << 63, milliseconds(100), 0.25, Nanos(100'000'000)},
      {kMaxWord, milliseconds(100), 0.0, Nanos(100'000'001)},
      {0, Nanos(3), 0.5, Nanos(1)},
  };
  for (const Case& c : cases) {
    FakeEnv fake;
    fake.word = c.word;
    RetryConfig config;
    config.initial_interval = c.initial;
    config.randomization_factor = c.factor;
    RetryBackoff backoff(config, fake.env);
    EXPECT_EQ(backoff.next_delay(), std::optional<Nanos>(c.expected))
        << "word " << c.word << " initial " << c.initial.count();
  }
}

TEST(RetryBackoff, UnitIntervalUsesTheUpperFiftyThreeBits) {
  EXPECT_EQ(unit_interval(0), 0.0);
  EXPECT_EQ(unit_interval(std::uint64_t{1} << 63), 0.5);
  EXPECT_EQ(unit_interval(0x7FF), 0.0);  // the low 11 bits are dropped
  EXPECT_LT(unit_interval(kMaxWord), 1.0);
}

TEST(RetryBackoff, NominalIntervalGrowsAndLandsOnTheCap) {
  FakeEnv fake;
  RetryConfig config;
  config.max_elapsed_time.reset();
  RetryBackoff backoff(config, fake.env);
  std::vector<Nanos> nominal;
  for (int i = 0; i < 9; ++i) {
    nominal.push_back(backoff.current_interval());
    ASSERT_TRUE(backoff.next_delay().has_value());
  }
  const std::vector<Nanos> expected = {
      milliseconds(100),  milliseconds(200),   milliseconds(400),
      milliseconds(800),  milliseconds(1600),  milliseconds(3200),
      milliseconds(6400), milliseconds(10000), milliseconds(10000)};
  EXPECT_EQ(nominal, expected);
}

TEST(RetryBackoff, CappedDelayMayExceedTheCapByTheSpread) {
  FakeEnv fake;
  fake.word = kMaxWord;
  RetryConfig config;
  config.max_elapsed_time.reset();
  RetryBackoff backoff(config, fake.env);
  std::optional<Nanos> last;
  for (int i = 0; i < 10; ++i) last = backoff.next_delay();
  EXPECT_EQ(last, std::optional<Nanos>(milliseconds(12500) + Nanos(1)));
}

TEST(RetryBackoff, StopsWhenElapsedPlusDelayPassesTheLimit) {
  FakeEnv fake;
  RetryConfig config;  // 30 s limit; word 0 gives the low end, 75% of each nominal interval
  RetryBackoff backoff(config, fake.env);
  fake.now += seconds(29);
  EXPECT_EQ(backoff.next_delay(), std::optional<Nanos>(milliseconds(75)));
  fake.now += milliseconds(925);  // 29.925 s + 150 ms > 30 s
  EXPECT_EQ(backoff.next_delay(), std::nullopt);
}

TEST(RetryBackoff, StopsOnceElapsedIsPastTheLimit) {
  FakeEnv fake;
  RetryConfig config;
  config.max_elapsed_time = seconds(1);
  RetryBackoff backoff(config, fake.env);
  fake.now += seconds(1) + Nanos(1);
  EXPECT_EQ(backoff.next_delay(), std::nullopt);
}

TEST(RetryBackoff, ZeroLimitAllowsNoRetry) {
  FakeEnv fake;
  RetryConfig config;
  config.max_elapsed_time = Nanos::zero();
  RetryBackoff backoff(config, fake.env);
  EXPECT_EQ(backoff.next_delay(), std::nullopt);
}

TEST(RetryBackoff, NoLimitRetriesAfterAnyElapsedTime) {
  FakeEnv fake;
  RetryConfig config;
  config.max_elapsed_time.reset();
  RetryBackoff backoff(config, fake.env);
  fake.now += std::chrono::hours(24 * 365);
  EXPECT_TRUE(backoff.next_delay().has_value());
}

TEST(RetryBackoff, ClockBeforeStartCountsAsNoElapsedTime) {
  FakeEnv fake;
  fake.now += seconds(100);
  RetryConfig config;
  config.max_elapsed_time = milliseconds(200);
  RetryBackoff backoff(config, fake.env);
  fake.now -= seconds(50);
  EXPECT_EQ(backoff.next_delay(), std::optional<Nanos>(milliseconds(75)));
}

TEST(RetryClassification, OnlyTheFourTransientCodes) {
  for (int code = -1; code <= 17; ++code) {
    const bool expected = code == 4 || code == 8 || code == 13 || code == 14;
    EXPECT_EQ(is_transient_grpc(code), expected) << code;
  }
}

}  // namespace
}  // namespace kivo::client
