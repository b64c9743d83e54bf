#include "support/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/capture_layer.h"

namespace kivo::support::testing {
// Defined in alloc_failure_test.cc.
void fail_allocations_on_this_thread(bool fail);
}  // namespace kivo::support::testing

namespace kivo::support {
namespace {

using namespace std::chrono_literals;
using trace::Level;

// Holds tasks back until opened (at the latest when the gate goes). Tasks wait on a copy of the
// future, so they never touch the gate itself.
class Gate {
 public:
  ~Gate() { open(); }
  std::shared_future<void> waiter() const { return future_; }
  void open() {
    if (!opened_.exchange(true)) promise_.set_value();
  }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
  std::atomic<bool> opened_{false};
};

// Runs on `rt`'s single worker and returns once every task queued before it was taken off the
// queue (the queue is first in, first out).
void drain_single_worker(Runtime& rt) {
  std::promise<void> done;
  auto ran = done.get_future();
  rt.spawn([&done] { done.set_value(); });
  ran.wait();
}

// Waits up to a generous bound for pred to hold; the bound only turns a hang into a failure.
template <class Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Makes every allocation of this thread fail while it lives.
class FailAllocations {
 public:
  FailAllocations() { testing::fail_allocations_on_this_thread(true); }
  ~FailAllocations() { testing::fail_allocations_on_this_thread(false); }
  FailAllocations(const FailAllocations&) = delete;
  FailAllocations& operator=(const FailAllocations&) = delete;
};

RuntimeOptions single_worker() { return RuntimeOptions{.core_threads = 1, .max_threads = 1}; }

std::uint64_t leaves_below(int depth) {
  if (depth == 0) return 1;
  Runtime* rt = Runtime::current();
  std::vector<JoinHandle<std::uint64_t>> children;
  for (int i = 0; i < 3; ++i)
    children.push_back(rt->spawn([depth] { return leaves_below(depth - 1); }));
  std::uint64_t sum = 0;
  for (auto& child : children) sum += child.join().value();
  return sum;
}

TEST(Runtime, TaskTreeBlockingOnChildrenCompletesAtTheCap) {
  // 1093 tasks, each blocking on its three children, on at most 3 threads.
  Runtime rt(RuntimeOptions{.core_threads = 2, .max_threads = 3});
  auto root = rt.spawn([] { return leaves_below(6); });
  auto leaves = root.join();
  ASSERT_TRUE(leaves.ok());
  EXPECT_EQ(*leaves, 729u);
  EXPECT_LE(rt.worker_count(), 3u);
}

TEST(Runtime, FaultReachesTheJoiner) {
  Runtime rt(RuntimeOptions{.core_threads = 1, .max_threads = 2});
  auto boom = rt.spawn([]() -> int { throw std::runtime_error("boom"); }).join();
  ASSERT_TRUE(boom.is_err());
  EXPECT_EQ(boom.error().kind, TaskFault::Kind::Panic);
  EXPECT_EQ(fmt::format("{}", boom.error()), "boom");

  auto odd = rt.spawn([] { throw 42; }).join();
  ASSERT_TRUE(odd.is_err());
  EXPECT_EQ(odd.error().message, "unknown fault");

  // The worker survives a fault.
  EXPECT_EQ(rt.spawn([] { return 5; }).join().value(), 5);
}

TEST(Runtime, JoinOfAnUnstartedTaskRunsItInlineExactlyOnce) {
  Runtime rt(single_worker());
  Gate gate;
  rt.spawn([w = gate.waiter()] { w.wait(); });
  std::atomic<int> runs{0};
  std::thread::id ran_on;
  Runtime* current_in_task = nullptr;
  auto handle = rt.spawn([&] {
    ++runs;
    ran_on = std::this_thread::get_id();
    current_in_task = Runtime::current();
  });
  EXPECT_TRUE(handle.join().ok());
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(current_in_task, &rt);
  EXPECT_EQ(Runtime::current(), nullptr);

  gate.open();
  drain_single_worker(rt);  // the worker has now passed the claimed task
  EXPECT_EQ(runs.load(), 1);
}

TEST(Runtime, DroppingATaskSetCancelsUnstartedTasksWithoutBlocking) {
  Runtime rt(single_worker());
  Gate gate;
  rt.spawn([w = gate.waiter()] { w.wait(); });
  std::atomic<int> runs{0};
  auto captured = std::make_shared<int>(0);
  {
    TaskSet<void> set;
    for (int i = 0; i < 5; ++i) set.spawn(rt, [&runs, captured] { ++runs; });
    EXPECT_EQ(set.size(), 5u);
  }  // the worker is still held by the gate: a blocking drop would hang here
  EXPECT_EQ(captured.use_count(), 1);  // the cancelled bodies were released
  gate.open();
  drain_single_worker(rt);
  EXPECT_EQ(runs.load(), 0);
}

TEST(Runtime, TaskSetCollectsEveryTaskEvenWhenNoWorkerIsFree) {
  Runtime rt(single_worker());
  Gate gate;
  rt.spawn([w = gate.waiter()] { w.wait(); });
  TaskSet<int> set;
  for (int i = 1; i <= 4; ++i) set.spawn(rt, [i] { return i; });
  set.spawn(rt, []() -> int { throw std::logic_error("bad"); });
  int sum = 0;
  int faults = 0;
  while (auto next = set.join_next()) {
    if (next->ok()) {
      sum += **next;
    } else {
      ++faults;
    }
  }
  EXPECT_EQ(sum, 10);
  EXPECT_EQ(faults, 1);
  EXPECT_TRUE(set.empty());
}

TEST(Runtime, DestroyingTheRuntimeCancelsQueuedTasksForTheirJoiners) {
  auto rt = std::make_unique<Runtime>(single_worker());
  Gate gate;
  rt->spawn([w = gate.waiter()] { w.wait(); });
  auto queued = rt->spawn([] { return 1; });
  // The destructor waits for the gated task; open the gate once it has cancelled the queue.
  std::thread opener([&] {
    eventually([&] { return queued.is_finished(); });
    gate.open();
  });
  rt.reset();
  opener.join();
  auto result = queued.join();
  ASSERT_TRUE(result.is_err());
  EXPECT_TRUE(result.error().is_cancelled());
  EXPECT_EQ(fmt::format("{}", result.error()), "task was cancelled");
}

// Spawns `n` tasks that each wait until all `n` are running at once. `workers_meanwhile`, when
// given, gets the worker count seen while all `n` ran: counted afterwards, idle extra workers may
// already have exited.
bool all_run_together(Runtime& rt, int n, std::size_t* workers_meanwhile = nullptr) {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  TaskSet<bool> set;
  for (int i = 0; i < n; ++i) {
    set.spawn(rt, [&] {
      std::unique_lock lock(mu);
      if (++arrived == n && workers_meanwhile != nullptr) *workers_meanwhile = rt.worker_count();
      cv.notify_all();
      return cv.wait_for(lock, 20s, [&] { return arrived == n; });
    });
  }
  bool all = true;
  while (auto r = set.join_next()) all = all && r->ok() && **r;
  return all;
}

TEST(Runtime, PoolGrowsWhenEveryWorkerBlocks) {
  Runtime rt(RuntimeOptions{.core_threads = 2, .max_threads = 64});
  // join_next may run one task on this thread; the other 15 need 15 workers.
  EXPECT_TRUE(all_run_together(rt, 16));
  EXPECT_GE(rt.worker_count(), 15u);
}

TEST(Runtime, TasksQueuedRightAfterOneFinishesEachFindAWorker) {
  // Right after a task ends its worker looks for the next one for a moment; a pair of tasks
  // queued then, the first waiting for the second, needs both workers (there is no third). The
  // test thread only watches, so that no join runs either task in its place.
  Runtime rt(RuntimeOptions{.core_threads = 2, .max_threads = 2});
  for (int round = 0; round < 100; ++round) {
    std::this_thread::sleep_for(1ms);  // both workers asleep
    auto warm = rt.spawn([] {});
    while (!warm.is_finished()) {
    }
    Gate second_ran;
    Gate first_done;
    auto first = rt.spawn([ran = second_ran.waiter(), &first_done] {
      ran.wait();
      first_done.open();
    });
    auto second = rt.spawn([&second_ran] { second_ran.open(); });
    const bool both_ran = first_done.waiter().wait_for(10s) == std::future_status::ready;
    ASSERT_TRUE(second.join().ok());
    ASSERT_TRUE(first.join().ok());
    ASSERT_TRUE(both_ran) << "round " << round;
  }
}

TEST(Runtime, IdleWorkersStopSpinningWhenTasksComeFurtherApartThanASpin) {
  // A caller that waits on the service between calls: each task comes long after the spin of
  // the worker that ran the last one has timed out. Past the first few, such spins only take a
  // core from the caller; the occasional probe is all that remains.
  Runtime rt(single_worker());
  constexpr int kTasks = 64;
  for (int i = 0; i < kTasks; ++i) {
    std::promise<void> ran;
    auto done = ran.get_future();
    (void)rt.spawn([&ran] { ran.set_value(); });
    done.wait();
    std::this_thread::sleep_for(2ms);  // far longer than any spin
  }
  EXPECT_LE(rt.idle_spin_count(), kTasks / 4u);
  EXPECT_GE(rt.idle_spin_count(), 1u);
}

TEST(Runtime, IdleExtraWorkersExit) {
  Runtime rt(RuntimeOptions{.core_threads = 1, .max_threads = 8, .idle_timeout = 20ms});
  std::size_t grown_to = 0;
  ASSERT_TRUE(all_run_together(rt, 6, &grown_to));
  EXPECT_GE(grown_to, 5u);
  EXPECT_TRUE(eventually([&] { return rt.worker_count() == 1; })) << rt.worker_count();
  // The core worker stays and still serves.
  EXPECT_EQ(rt.spawn([] { return 3; }).join().value(), 3);
}

TEST(Runtime, TasksRunInTheirSpawnSpanOnly) {
  trace::ScopedCapture capture;
  const char* target = "kivo_test";
  Runtime rt(single_worker());
  trace::Span span = KIVO_SPAN(Level::Info, target, "kivo_fs");
  ASSERT_FALSE(span.is_none());
  {
    auto entered = span.enter();
    ASSERT_TRUE(rt.spawn_in(span, [&] { KIVO_INFO(target, "in span"); }).join().ok());
    ASSERT_TRUE(rt.spawn([&] { KIVO_INFO(target, "plain"); }).join().ok());
    // With the worker held, join runs the task here, inside `span`: the task still has none.
    Gate gate;
    rt.spawn([w = gate.waiter()] { w.wait(); });
    ASSERT_TRUE(rt.spawn([&] { KIVO_INFO(target, "inline"); }).join().ok());
    ASSERT_TRUE(rt.spawn_in(span, [&] { KIVO_INFO(target, "inline in span"); }).join().ok());
    KIVO_INFO(target, "after join");
  }
  struct Case {
    const char* message;
    std::uint64_t parent_id;
  };
  for (const Case& c : {Case{"in span", span.id()}, Case{"plain", 0}, Case{"inline", 0},
                        Case{"inline in span", span.id()}, Case{"after join", span.id()}}) {
    auto e = capture->find_event(c.message);
    ASSERT_TRUE(e) << c.message;
    EXPECT_EQ(e->parent_id, c.parent_id) << c.message;
  }
}

TEST(Runtime, DestructionWaitsForATaskThatAJoinerRunsInline) {
  auto rt = std::make_unique<Runtime>(single_worker());
  Gate gate;
  rt->spawn([w = gate.waiter()] { w.wait(); });
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  auto task = rt->spawn([&] {
    started = true;
    // Long enough for the runtime to be destroyed meanwhile unless destruction waits for us.
    std::this_thread::sleep_for(50ms);
    auto inner = Runtime::current()->spawn([] { return 1; }).join();
    finished = true;
    return inner.ok() ? *inner : 0;
  });
  std::thread joiner([&] { EXPECT_TRUE(task.join().ok()); });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  gate.open();
  rt.reset();
  EXPECT_TRUE(finished);
  joiner.join();
}

TEST(Runtime, CompletionSurvivesAllocationFailure) {
  trace::ScopedCapture capture;
  Runtime rt(single_worker());
  Gate gate;
  rt.spawn([w = gate.waiter()] { w.wait(); });
  trace::Span span = KIVO_SPAN(Level::Info, "kivo_test", "task_span");
  // Entering the task's span fails: the join still yields a fault.
  auto in_span = rt.spawn_in(span, [] { return 1; });
  std::optional<Result<int, TaskFault>> entered;
  {
    FailAllocations fail;
    entered.emplace(in_span.join());
  }
  ASSERT_TRUE(entered->is_err());
  EXPECT_EQ(entered->error().kind, TaskFault::Kind::Panic);
  // Recording the fault's text fails: the join yields a fault without it.
  auto throwing = rt.spawn([]() -> int {
    std::runtime_error e(std::string(100, 'x'));
    testing::fail_allocations_on_this_thread(true);
    throw e;
  });
  std::optional<Result<int, TaskFault>> faulted;
  {
    FailAllocations fail;
    faulted.emplace(throwing.join());
  }
  ASSERT_TRUE(faulted->is_err());
  EXPECT_EQ(faulted->error().kind, TaskFault::Kind::Panic);
}

TEST(Runtime, TaskSetPushThatFailsCountsNothing) {
  Runtime rt(single_worker());
  Gate gate;
  rt.spawn([w = gate.waiter()] { w.wait(); });
  TaskSet<int> set;
  for (int i = 1; i <= 3; ++i) set.spawn(rt, [i] { return i; });
  auto fourth = rt.spawn([] { return 4; });
  {
    FailAllocations fail;
    EXPECT_THROW(set.push(std::move(fourth)), std::bad_alloc);
  }
  ASSERT_EQ(set.size(), 3u);
  int sum = 0;
  while (auto next = set.join_next()) sum += next->value();
  EXPECT_EQ(sum, 6);
}

TEST(Runtime, TaskSetCompletionNeverAllocatesWhateverTheSetSize) {
  // Many tasks pushed before any finishes: each completion must find its room reserved, so a
  // set whose tasks complete while memory runs out still collects every one.
  Runtime rt(single_worker());
  Gate gate;
  rt.spawn([w = gate.waiter()] { w.wait(); });
  TaskSet<int> set;
  constexpr int kTasks = 40;
  for (int i = 1; i <= kTasks; ++i) set.spawn(rt, [i] { return i; });
  int sum = 0;
  {
    FailAllocations fail;
    while (auto next = set.join_next()) sum += next->value();
  }
  EXPECT_EQ(sum, kTasks * (kTasks + 1) / 2);
}

TEST(RuntimeDeathTest, MisuseOfEmptyHandlesAndMovedFromSetsIsReported) {
  // Threads of earlier tests may still be winding down: re-execute rather than fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)JoinHandle<int>().join(), "join\\(\\) of an empty JoinHandle");
  EXPECT_DEATH((void)JoinHandle<int>().is_finished(), "is_finished\\(\\) of an empty JoinHandle");
  Runtime rt(single_worker());
  EXPECT_DEATH(
      {
        TaskSet<int> set;
        TaskSet<int> moved(std::move(set));
        set.spawn(rt, [] { return 1; });
      },
      "TaskSet used after it was moved from");
  EXPECT_DEATH(
      {
        TaskSet<int> set;
        TaskSet<int> moved(std::move(set));
        (void)set.join_next();
      },
      "TaskSet used after it was moved from");
}

}  // namespace
}  // namespace kivo::support
