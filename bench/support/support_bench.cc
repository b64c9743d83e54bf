// support_bench: the support library's primitives against plain baselines, each figure a ratio of
// two measurements taken in this one run (so a loaded machine skews both sides alike).
//
//   spawn burst         workers left after 1,000 no-op tasks from one thread (2 core threads)
//   spawn (detached)    per task, against a plain 2-worker mutex/condition-variable pool
//   spawn + join        per task, against the plain pool with a promise per task
//   tracing             per event / per span create+drop with one no-op layer, on
//                       min(4, cores) threads against 1 thread; disabled events
//   UpgradableRwLock    uncontended shared hold, and min(4, cores) threads with 1 request in
//                       16 exclusive, against std::shared_mutex

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "support/runtime.h"
#include "support/rwlock.h"
#include "support/trace.h"

namespace {

using Clock = std::chrono::steady_clock;
using kivo::support::Runtime;
using kivo::support::RuntimeOptions;
using kivo::support::UpgradableRwLock;
namespace trace = kivo::support::trace;

// Elapsed time since start in nanoseconds, as a double so that dividing by a task count keeps the
// fraction.
double ns_since(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// The best of a few runs of fn() (which returns ns per operation): the figure least disturbed by
// other load on the machine.
template <class F>
double best_of(int runs, F&& fn) {
  // fn always runs at least once, even when runs is 1 or less, because the first call sits outside
  // the loop.
  double best = fn();
  for (int i = 1; i < runs; ++i) best = std::min(best, fn());
  return best;
}

// hardware_concurrency may report 0; the clamp maps that to 1 and caps large machines at 4.
unsigned contended_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

// The baseline: a fixed pool of workers over one mutex, one condition variable and a deque.
class PlainPool {
 public:
  // Workers capture this, so the pool must outlive them; the destructor joins them before any
  // member goes away.
  explicit PlainPool(int n) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
  }
  // stop_ is set under the mutex before notifying, so a worker that has just checked the predicate
  // cannot miss the wake-up. Workers return only once the queue is empty, so tasks still queued at
  // destruction run first.
  ~PlainPool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void submit(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  // The lock is held while waiting and dropped around fn(), so submit and the other worker can
  // proceed during a task.
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Spins with yield until n increments are seen; acquire pairs with the tasks' release increments.
void wait_for(const std::atomic<int>& counter, int n) {
  while (counter.load(std::memory_order_acquire) < n) std::this_thread::yield();
}

void bench_spawn() {
  {
    // Peak workers are sampled after each spawn and once more after all tasks finish; for example
    // a peak of 5 prints 3 beyond the two core threads.
    Runtime rt(RuntimeOptions{.core_threads = 2});
    std::atomic<int> done{0};
    std::size_t peak = 0;
    for (int i = 0; i < 1000; ++i) {
      rt.spawn([&done] { done.fetch_add(1, std::memory_order_release); });
      peak = std::max(peak, rt.worker_count());
    }
    wait_for(done, 1000);
    peak = std::max(peak, rt.worker_count());
    fmt::print(
        "spawn burst: 1000 no-op tasks on 2 core threads: {} workers at most, {} beyond the "
        "core (target <= 4)\n",
        peak, peak > 2 ? peak - 2 : 0);
  }
  constexpr int kTasks = 100000;
  // Each of the three runs uses a fresh runtime. The return value is computed before the runtime's
  // destructor runs, so teardown falls outside the timing.
  double runtime_detached = best_of(3, [] {
    Runtime rt(RuntimeOptions{.core_threads = 2});
    std::atomic<int> done{0};
    auto start = Clock::now();
    for (int i = 0; i < kTasks; ++i) {
      rt.spawn([&done] { done.fetch_add(1, std::memory_order_release); });
    }
    wait_for(done, kTasks);
    return ns_since(start) / kTasks;
  });
  double plain_detached = best_of(3, [] {
    PlainPool pool(2);
    std::atomic<int> done{0};
    auto start = Clock::now();
    for (int i = 0; i < kTasks; ++i) {
      pool.submit([&done] { done.fetch_add(1, std::memory_order_release); });
    }
    wait_for(done, kTasks);
    return ns_since(start) / kTasks;
  });
  fmt::print(
      "spawn detached: {:.0f} ns/task vs plain pool {:.0f} ns/task: ratio {:.2f} (target "
      "<= 3)\n",
      runtime_detached, plain_detached, runtime_detached / plain_detached);

  constexpr int kJoins = 20000;
  double runtime_join = best_of(3, [] {
    Runtime rt(RuntimeOptions{.core_threads = 2});
    std::int64_t sum = 0;
    auto start = Clock::now();
    // Each task is joined before the next is spawned, so this is round-trip latency rather than
    // throughput. The sum of 0..19999 is never negative, so the print never fires; it only keeps
    // the results in use.
    for (int i = 0; i < kJoins; ++i) sum += rt.spawn([i] { return i; }).join().value();
    double ns = ns_since(start) / kJoins;
    if (sum < 0) fmt::print("");
    return ns;
  });
  double plain_join = best_of(3, [] {
    PlainPool pool(2);
    std::int64_t sum = 0;
    auto start = Clock::now();
    for (int i = 0; i < kJoins; ++i) {
      // The promise is held through a shared pointer because std::function needs a copyable
      // callable and a promise is move-only.
      auto promise = std::make_shared<std::promise<int>>();
      auto future = promise->get_future();
      pool.submit([promise, i] { promise->set_value(i); });
      sum += future.get();
    }
    double ns = ns_since(start) / kJoins;
    if (sum < 0) fmt::print("");
    return ns;
  });
  fmt::print(
      "spawn + join: {:.0f} ns/task vs plain pool {:.0f} ns/task: ratio {:.2f} (target "
      "<= 3)\n",
      runtime_join, plain_join, runtime_join / plain_join);
}

// Adds no overrides of its own; registering it shows the cost of dispatching to one layer.
class NoopLayer : public trace::Layer {};

// ns per operation per thread when `threads` threads each run op() `n` times at once.
template <class Op>
double per_thread(unsigned threads, int n, Op op) {
  // Threads announce themselves through ready, then spin until go, so all start their loops
  // together. The result is the mean of the per-thread ns per operation.
  std::atomic<unsigned> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  std::vector<double> ns(threads);
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      auto start = Clock::now();
      for (int i = 0; i < n; ++i) op(i);
      ns[t] = ns_since(start) / n;
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  go = true;
  for (auto& t : pool) t.join();
  double sum = 0;
  for (double v : ns) sum += v;
  return sum / threads;
}

void bench_tracing() {
  constexpr const char* kTarget = "kivo_bench";
  const unsigned threads = contended_threads();
  constexpr int kOps = 300000;
  // Both run at Info; the span is created and dropped within each call, since it goes out of scope
  // at the end of the lambda.
  auto event = [](int i) { KIVO_INFO(kTarget, "bench event", trace::field("i", i)); };
  auto span = [](int i) {
    trace::Span s = KIVO_SPAN(trace::Level::Info, kTarget, "bench_span", trace::field("i", i));
  };
  // Measured before add_layer below, with ten times the operations because each call is expected
  // to be cheap.
  double disabled = best_of(3, [&] { return per_thread(1, kOps * 10, event); });
  trace::LayerHandle handle = trace::add_layer(std::make_shared<NoopLayer>(), trace::Level::Info);
  double event_one = best_of(3, [&] { return per_thread(1, kOps, event); });
  double event_many = best_of(3, [&] { return per_thread(threads, kOps, event); });
  double span_one = best_of(3, [&] { return per_thread(1, kOps, span); });
  double span_many = best_of(3, [&] { return per_thread(threads, kOps, span); });
  fmt::print("tracing: disabled event {:.1f} ns\n", disabled);
  fmt::print(
      "tracing: event {:.0f} ns on 1 thread, {:.0f} ns per thread on {}: ratio {:.2f} "
      "(target <= 2)\n",
      event_one, event_many, threads, event_many / event_one);
  fmt::print(
      "tracing: span create+drop {:.0f} ns on 1 thread, {:.0f} ns per thread on {}: ratio "
      "{:.2f} (target <= 2)\n",
      span_one, span_many, threads, span_many / span_one);
}

void bench_rwlock() {
  constexpr int kOps = 2000000;
  double ours = best_of(5, [] {
    UpgradableRwLock lock;
    // The guard dies at the end of every call, so each operation is one shared acquire and
    // release.
    return per_thread(1, kOps, [&](int) { auto g = lock.shared(); });
  });
  double theirs = best_of(5, [] {
    std::shared_mutex mu;
    return per_thread(1, kOps, [&](int) { std::shared_lock g(mu); });
  });
  fmt::print(
      "UpgradableRwLock: uncontended shared hold {:.1f} ns vs std::shared_mutex {:.1f} ns: "
      "ratio {:.2f} (target <= 1.5)\n",
      ours, theirs, ours / theirs);

  const unsigned threads = contended_threads();
  constexpr int kMixed = 200000;
  // A short critical section on shared data; every 16th request writes.
  double ours_mixed = best_of(3, [&] {
    UpgradableRwLock lock;
    std::uint64_t data = 0;
    std::atomic<std::uint64_t> seen{0};
    return per_thread(threads, kMixed, [&](int i) {
      if (i % 16 == 0) {
        auto g = lock.exclusive();
        ++data;
      } else {
        auto g = lock.shared();
        seen.fetch_add(data & 1, std::memory_order_relaxed);
      }
    });
  });
  double theirs_mixed = best_of(3, [&] {
    std::shared_mutex mu;
    std::uint64_t data = 0;
    std::atomic<std::uint64_t> seen{0};
    return per_thread(threads, kMixed, [&](int i) {
      if (i % 16 == 0) {
        std::unique_lock g(mu);
        ++data;
      } else {
        std::shared_lock g(mu);
        seen.fetch_add(data & 1, std::memory_order_relaxed);
      }
    });
  });
  fmt::print(
      "UpgradableRwLock: {} threads, 1 in 16 exclusive: {:.0f} ns vs std::shared_mutex "
      "{:.0f} ns per request: ratio {:.2f} (target <= 2)\n",
      threads, ours_mixed, theirs_mixed, ours_mixed / theirs_mixed);
}

}  // namespace

// The three groups run one after another, so their threads never overlap.
int main() {
  fmt::print("support_bench on {} hardware threads\n", std::thread::hardware_concurrency());
  bench_spawn();
  bench_tracing();
  bench_rwlock();
  return 0;
}
