#include "addon/warm_hand_off.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "support/capture_layer.h"

namespace kivo::addon {
namespace {

namespace trace = support::trace;

// Threads that call poll() again and again until stopped; when the object goes, none polls.
class Pollers {
 public:
  explicit Pollers(int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        while (!stop_.load()) WarmHandOff::poll();
      });
    }
  }
  ~Pollers() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
  }
  std::thread::id id(int i) const { return threads_[i].get_id(); }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Pollers that lose their CPU on a busy machine pause polling; here they poll again at once, so
// that jobs do get handed over.
class WarmHandOffTest : public ::testing::Test {
 protected:
  void SetUp() override { WarmHandOff::set_quiet(std::chrono::nanoseconds(0)); }
  void TearDown() override { WarmHandOff::set_quiet(WarmHandOff::kQuiet); }
};

TEST_F(WarmHandOffTest, WithoutAPollerTheCallerKeepsTheJob) {
  bool ran = false;
  std::unique_ptr<Job> job = make_job(trace::Span(), [&ran] { ran = true; });
  EXPECT_FALSE(WarmHandOff::try_hand_over(job));
  ASSERT_NE(job, nullptr);
  job->run();
  EXPECT_TRUE(ran);
}

TEST_F(WarmHandOffTest, AHandedJobRunsOnThePollerInsideItsSpan) {
  trace::ScopedCapture capture(trace::Level::Info);
  const trace::Span span = trace::Span::create(trace::Level::Info, "kivo_napi::telemetry", "kivo_fs");
  ASSERT_FALSE(span.is_none());
  std::atomic<bool> done{false};
  std::thread::id ran_on;
  std::uint64_t ran_in = 0;
  Pollers pollers(1);
  std::unique_ptr<Job> job = make_job(span, [&] {
    ran_on = std::this_thread::get_id();
    ran_in = trace::Span::current().id();
    done.store(true);
    done.notify_all();
  });
  // The poller may not poll yet, or may pause after losing its CPU: try until it takes the job.
  while (!WarmHandOff::try_hand_over(job)) std::this_thread::yield();
  EXPECT_EQ(job, nullptr);
  done.wait(false);
  EXPECT_EQ(ran_on, pollers.id(0));
  EXPECT_EQ(ran_in, span.id());
}

TEST_F(WarmHandOffTest, EveryJobRunsExactlyOnceWithCallersAndPollersRacing) {
  constexpr int kCallers = 2;
  constexpr int kHandedEach = 1000;
  std::atomic<long> created{0};
  std::atomic<long> ran{0};
  {
    Pollers pollers(2);
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&] {
        for (int handed = 0; handed < kHandedEach;) {
          std::unique_ptr<Job> job = make_job(trace::Span(), [&ran] { ran.fetch_add(1); });
          created.fetch_add(1);
          if (WarmHandOff::try_hand_over(job)) {
            ++handed;
          } else {
            job->run();
          }
        }
      });
    }
    for (auto& t : callers) t.join();
  }  // a job handed over is run before its poller stops
  EXPECT_EQ(ran.load(), created.load());
}

}  // namespace
}  // namespace kivo::addon
