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

// A repository's calls queued one behind another (as they run behind its hold), each of an
// operation that began at the same moment, on a client whose attempts take `attempt_time` each
// and answer `answer`. Returns when each call ended and how many attempts it made.
struct QueuedCall {
  Nanos ended;
  int attempts;
  support::Result<int, Status> result;
};

std::vector<QueuedCall> run_queue(int calls, Nanos attempt_time, std::optional<Status> answer) {
  FakeEnv fake;
  fake.word = kMaxWord / 2;
  ServiceProgress progress;
  const MonoTime start = fake.now;
  std::vector<QueuedCall> out;
  for (int i = 0; i < calls; ++i) {
    const OperationStart operation(start);
    int attempts = 0;
    auto result = retry_grpc_on(
        RetryConfig::defaults(),
        [&]() -> support::Result<int, Status> {
          ++attempts;
          fake.now += attempt_time;
          if (answer) return support::err(*answer);
          return i;
        },
        [&](const Status&, Nanos delay) { fake.now += delay; }, &progress, fake.env);
    out.push_back(QueuedCall{fake.now - start, attempts, std::move(result)});
  }
  return out;
}

// Behind a call that stalls, the calls queued at the same moment end with it: their budgets ran
// out while they waited, so they make no attempt of their own (each would wait a stall).
TEST(OperationStart, CallsQueuedBehindAStalledCallEndWithIt) {
  const auto queue = run_queue(
      8, seconds(20), Status::make(StatusCode::DeadlineExceeded, "the service sent nothing"));
  ASSERT_EQ(queue.size(), 8u);
  // The first: attempts at 0 s and about 20 s, each stalling, and the budget is spent.
  EXPECT_EQ(queue[0].attempts, 2);
  EXPECT_LT(queue[0].ended, seconds(30) + seconds(20));
  for (std::size_t i = 1; i < queue.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(queue[i].attempts, 0);
    EXPECT_EQ(queue[i].ended, queue[0].ended);
    ASSERT_FALSE(queue[i].result.ok());
    EXPECT_EQ(queue[i].result.error().code, StatusCode::DeadlineExceeded);
    EXPECT_EQ(
        queue[i].result.error().message.rfind("not sent: the service had made no progress for ", 0),
        0u)
        << queue[i].result.error().message;
    EXPECT_NE(queue[i].result.error().message.find("past the retry limit of 30s"),
              std::string::npos);
  }
}

// Behind calls that succeed, however slowly, every call keeps its budget: the queue takes far
// longer than one budget and every call lands, each with one attempt.
TEST(OperationStart, CallsQueuedBehindSlowSuccessesAllLand) {
  const auto queue = run_queue(8, seconds(25), std::nullopt);
  for (std::size_t i = 0; i < queue.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(queue[i].result.ok());
    EXPECT_EQ(queue[i].attempts, 1);
  }
  EXPECT_EQ(queue.back().ended, seconds(25) * 8);
}

// Behind calls the service refuses for good (an answer), the queue goes on as behind successes;
// behind calls it answers Unavailable (no progress), every call ends within one budget of the
// operations' start plus one attempt, the last ones without an attempt.
TEST(OperationStart, PermanentAnswersAreProgressTransientOnesAreNot) {
  const auto refused =
      run_queue(4, seconds(25), Status::make(StatusCode::FailedPrecondition, "refused"));
  for (const QueuedCall& c : refused) EXPECT_EQ(c.attempts, 1);
  const auto unavailable = run_queue(8, seconds(1), Status::make(StatusCode::Unavailable, "busy"));
  EXPECT_GT(unavailable[0].attempts, 1);
  for (const QueuedCall& c : unavailable) EXPECT_LE(c.ended, seconds(30) + seconds(1));
  EXPECT_EQ(unavailable.back().attempts, 0);
}

// An operation that calls two repositories' clients (a copy from one to another): an answer to
// its call on the first moves its start forward for its calls on the second as well. The second
// client owes an answer since the operation began (another operation's call there is out), so
// only the operation's own answers keep the budget of its call there after a long run of answered
// calls on the first.
TEST(OperationStart, AnAnswerOnOneClientMovesTheStartForCallsOnAnother) {
  FakeEnv fake;
  fake.word = kMaxWord / 2;
  ServiceProgress first;
  ServiceProgress second;
  const MonoTime start = fake.now;
  RetryBackoff elsewhere(RetryConfig::defaults(), fake.env, &second);
  const OperationStart operation(start);
  auto call = [&](ServiceProgress& client, Nanos takes) {
    int attempts = 0;
    auto result = retry_grpc_on(
        RetryConfig::defaults(),
        [&]() -> support::Result<int, Status> {
          ++attempts;
          fake.now += takes;
          return attempts;
        },
        [&](const Status&, Nanos delay) { fake.now += delay; }, &client, fake.env);
    EXPECT_TRUE(result.ok()) << result.error().message;
    return attempts;
  };
  // Two slow replies on the first: 50 s after the start, past one budget.
  EXPECT_EQ(call(first, seconds(25)), 1);
  EXPECT_EQ(call(first, seconds(25)), 1);
  EXPECT_EQ(call(second, seconds(1)), 1);
  elsewhere.ended(false);
}

// A call whose operation waited for something other than the service (the client owed nothing
// meanwhile) has its whole budget; so has a call outside any operation, and a zero limit still
// allows the first attempt.
TEST(OperationStart, WaitsWhileTheServiceOwesNothingCostNoBudget) {
  FakeEnv fake;
  ServiceProgress progress;
  const MonoTime start = fake.now;
  const OperationStart operation(start);
  fake.now += seconds(100);
  RetryBackoff idle(RetryConfig::defaults(), fake.env, &progress);
  EXPECT_EQ(idle.spent_before_start(), std::nullopt);
  // It stalls and ends without an answer: the next call counts from its start.
  fake.now += seconds(40);
  idle.ended(false);
  RetryBackoff behind(RetryConfig::defaults(), fake.env, &progress);
  EXPECT_EQ(behind.spent_before_start(), std::optional<Nanos>(seconds(40)));
  behind.ended(false);
  RetryConfig zero;
  zero.max_elapsed_time = Nanos::zero();
  RetryBackoff once(zero, fake.env, &progress);
  EXPECT_EQ(once.spent_before_start(), std::nullopt);
  once.ended(false);
  {
    const OwnRetryBudget apart;
    RetryBackoff own(RetryConfig::defaults(), fake.env, &progress);
    EXPECT_EQ(own.spent_before_start(), std::nullopt);
    own.ended(false);
  }
  RetryBackoff again(RetryConfig::defaults(), fake.env, &progress);
  EXPECT_TRUE(again.spent_before_start().has_value());
  again.ended(false);
}

}  // namespace
}  // namespace kivo::client
