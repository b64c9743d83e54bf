#pragma once
// The elastic runtime: a thread pool whose tasks may block.
//
// A Runtime keeps up to `core_threads` workers for good. It starts an extra worker (up to
// `max_threads`) only when a queued task has waited about a millisecond while no worker was idle
// and none took a task: short tasks never start threads, and a pool whose workers all block grows
// within milliseconds. An extra worker that stays idle for `idle_timeout` exits. So a task may
// block on I/O, a lock or another task's result without starving the pool. Besides the workers, a
// runtime that ever had to queue a task keeps one supervisor thread that watches for this.
//
// `spawn(fn)` gives a JoinHandle; `join()` yields fn's value, or a TaskFault when an exception
// escaped fn (a fault) or the task was cancelled. A join of a task that no worker has started
// runs it on the joining thread instead (claimed atomically, so it runs exactly once): a tree of
// tasks that block on their children's results therefore completes even at the thread cap.
// Dropping a JoinHandle detaches the task; dropping a TaskSet cancels its tasks that have not
// started, without waiting for the others.
//
// Never wait (join, join_next) for a task that takes any hold, shared included, on a lock you
// hold: with fair locks a shared request queues behind a waiting exclusive one, which waits for
// you. Take upgradable holds only where a write may follow, and release them before joining (see
// support/rwlock.h).
//
// A task starts with no current span, wherever it runs; `spawn_in(span, fn)` runs it inside
// `span`. `Runtime::current()` is the runtime of the running task (or of the worker thread).
//
// Destroying a Runtime cancels its queued tasks and waits for the running ones, those that a
// joiner runs on its own thread included. Process-wide runtimes are meant to be leaked at exit:
// their owners create them on first use and never destroy them, so no static destructor joins
// workers that may still be busy.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/check.h"
#include "support/interval.h"
#include "support/mutex.h"
#include "support/result.h"
#include "support/trace.h"

namespace kivo::support {

// Why a join yields no value.
struct TaskFault {
  enum class Kind { Panic, Cancelled };

  Kind kind = Kind::Panic;
  // For Panic: the escaping exception's what() text, or "unknown fault".
  std::string message;

  static TaskFault panic(std::string message) { return TaskFault{Kind::Panic, std::move(message)}; }
  static TaskFault cancelled() { return TaskFault{Kind::Cancelled, {}}; }
  bool is_cancelled() const { return kind == Kind::Cancelled; }
};

class Runtime;

namespace detail {

class Pool;

// The shared state of one task: claimed exactly once, by a worker or by a joiner, or cancelled.
class TaskCore {
 public:
  TaskCore(Runtime* runtime, trace::Span span);
  virtual ~TaskCore();
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;

  // Takes the right to run the task; false when it was already started or cancelled.
  bool try_claim();
  // Runs a claimed task on this thread, as its runtime's task and inside its span only. Never
  // throws: a fault, even one that cannot be recorded in full, completes the task.
  void run_claimed() noexcept;
  // Claims and runs the task on this (non-worker or worker) thread; false when it was already
  // started or cancelled. The runtime's destruction waits for such a run.
  bool try_run_inline();
  // Cancels the task unless it has started; its body is dropped unrun.
  bool try_cancel();
  // Blocks until the task has run or was cancelled.
  void wait() const;
  bool finished() const;
  bool cancelled() const;
  // Calls fn once the task has run or was cancelled (at once, here, if it already has). fn runs
  // on the completing thread and must neither block nor throw. At most one call per task.
  void on_complete(std::function<void()> fn) noexcept;

 protected:
  // Runs the body and stores its value; exceptions propagate to run_claimed.
  virtual void invoke() = 0;
  // Must not throw for a fault whose message needs no allocation (moved in).
  virtual void set_fault(TaskFault fault) = 0;
  // Releases the body and what it captured.
  virtual void drop_body() = 0;

 private:
  enum State : int { kQueued, kRunning, kDone, kCancelled };
  void complete(State final_state) noexcept;
  void record_fault(const char* what) noexcept;

  Runtime* const runtime_;
  // Keeps the pool's bookkeeping alive for inline runs, even past the runtime's destruction.
  const std::shared_ptr<Pool> pool_;
  trace::Span span_;  // touched only by whoever claimed or cancelled the task
  std::atomic<int> state_{kQueued};
  // The completion hook: written by on_complete before it publishes kHookSet, taken by whoever
  // moves hook_state_ second (completion or on_complete).
  enum HookState : int { kHookNone, kHookSet, kHookCompleted };
  std::function<void()> hook_;
  std::atomic<int> hook_state_{kHookNone};
};

template <class T>
class Task : public TaskCore {
 public:
  using TaskCore::TaskCore;

  // The outcome, once finished(); call at most once.
  Result<T, TaskFault> take_result() {
    if (cancelled()) return err(TaskFault::cancelled());
    return std::move(*result_);
  }

 protected:
  void set_fault(TaskFault fault) override { result_.emplace(err(std::move(fault))); }
  std::optional<Result<T, TaskFault>> result_;  // written by the runner before completion
};

template <class T, class F>
class TaskImpl final : public Task<T> {
 public:
  TaskImpl(Runtime* runtime, trace::Span span, F fn)
      : Task<T>(runtime, std::move(span)), fn_(std::move(fn)) {}

 private:
  void invoke() override {
    if constexpr (std::is_void_v<T>) {
      (*fn_)();
      this->result_.emplace();
    } else {
      this->result_.emplace((*fn_)());
    }
  }
  void drop_body() override { fn_.reset(); }

  std::optional<F> fn_;
};

}  // namespace detail

template <class T>
class TaskSet;

// The handle of a spawned task. Move-only; dropping it detaches the task.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::Task<T>> task) : task_(std::move(task)) {}

  bool valid() const { return task_ != nullptr; }
  // Requires valid().
  bool is_finished() const {
    KIVO_CHECK(task_ != nullptr, "is_finished() of an empty JoinHandle");
    return task_->finished();
  }

  // Waits for the task's outcome, running the task on this thread if no worker has started it.
  // Consumes the handle; requires valid().
  Result<T, TaskFault> join() {
    KIVO_CHECK(task_ != nullptr, "join() of an empty JoinHandle");
    std::shared_ptr<detail::Task<T>> task = std::move(task_);
    if (!task->try_run_inline()) task->wait();
    return task->take_result();
  }

 private:
  friend class TaskSet<T>;
  std::shared_ptr<detail::Task<T>> task_;
};

struct RuntimeOptions {
  // Workers that never exit; 0 means one per hardware thread.
  std::size_t core_threads = 0;
  // The most workers alive at once, core ones included.
  std::size_t max_threads = 1024;
  // How long an extra worker waits for a task before it exits.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(10);
};

class Runtime {
 public:
  Runtime();
  explicit Runtime(RuntimeOptions options);
  // Cancels the queued tasks and waits for the running ones to end.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The runtime whose task this thread runs (a worker's own runtime, or the runtime of a task
  // that a join runs inline); nullptr elsewhere.
  static Runtime* current();

  // Starts fn() as a task with no current span.
  template <class F>
  auto spawn(F&& fn) {
    return spawn_in(trace::Span(), std::forward<F>(fn));
  }

  // Starts fn() as a task running inside `span` (an empty span: none).
  template <class F>
  auto spawn_in(trace::Span span, F&& fn) {
    using Fn = std::decay_t<F>;
    using T = std::invoke_result_t<Fn&>;
    static_assert(!std::is_reference_v<T>, "a task returns a value, not a reference");
    auto task =
        std::make_shared<detail::TaskImpl<T, Fn>>(this, std::move(span), Fn(std::forward<F>(fn)));
    submit(task);
    return JoinHandle<T>(std::move(task));
  }

  // Workers alive, and those of them waiting for a task.
  std::size_t worker_count() const;
  std::size_t idle_worker_count() const;
  // How many times an idle worker has spun, looking for a next task, before sleeping.
  std::uint64_t idle_spin_count() const;

 private:
  friend class detail::TaskCore;
  void submit(std::shared_ptr<detail::TaskCore> task);

  std::shared_ptr<detail::Pool> pool_;
};

// A set of tasks collected in the order they finish. Dropping the set cancels the tasks that
// have not started (they never run) and never waits for the running ones. A moved-from set may
// only be destroyed.
template <class T>
class TaskSet {
 public:
  TaskSet() : shared_(std::make_shared<Shared>()) {}
  TaskSet(TaskSet&& other) noexcept
      : shared_(std::move(other.shared_)),
        tasks_(std::move(other.tasks_)),
        remaining_(std::exchange(other.remaining_, 0)),
        claim_cursor_(std::exchange(other.claim_cursor_, 0)) {}
  TaskSet& operator=(TaskSet&&) = delete;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() {
    for (auto& task : tasks_) {
      if (task) task->try_cancel();
    }
  }

  template <class F>
  void spawn(Runtime& runtime, F&& fn) {
    KIVO_CHECK(shared_ != nullptr, "TaskSet used after it was moved from");
    push(runtime.spawn(std::forward<F>(fn)));
  }

  // Adds a spawned task. When this throws (out of memory) the set is as it was and the task is
  // detached.
  void push(JoinHandle<T> handle) {
    KIVO_CHECK(shared_ != nullptr, "TaskSet used after it was moved from");
    KIVO_CHECK(handle.valid(), "push() of an empty JoinHandle");
    std::size_t index = tasks_.size();
    // Everything that can fail comes first; the completion hook then only fills reserved room.
    std::function<void()> hook = [shared = shared_, index] {
      MutexLock lock(shared->mu);
      shared->done.push_back(index);
      shared->cv.notify_one();
    };
    reserve_room(tasks_, index + 1);
    {
      // Every task pushed so far may finish before any is collected.
      MutexLock lock(shared_->mu);
      reserve_room(shared_->done, index + 1);
    }
    tasks_.push_back(std::move(handle.task_));
    ++remaining_;
    tasks_.back()->on_complete(std::move(hook));
  }

  // Tasks not collected yet.
  std::size_t size() const { return remaining_; }
  bool empty() const { return remaining_ == 0; }

  // The outcome of the next task to finish; nullopt when every task was collected. While none
  // has finished, a task that no worker has started is run on this thread.
  std::optional<Result<T, TaskFault>> join_next() {
    KIVO_CHECK(shared_ != nullptr, "TaskSet used after it was moved from");
    while (remaining_ > 0) {
      if (auto index = pop_done()) {
        std::shared_ptr<detail::Task<T>> task = std::move(tasks_[*index]);
        --remaining_;
        return task->take_result();
      }
      if (!run_one_unstarted()) {
        MutexLock lock(shared_->mu);
        shared_->cv.wait(lock, [&]() REQUIRES(shared_->mu) {
          return shared_->done_head < shared_->done.size();
        });
      }
    }
    return std::nullopt;
  }

 private:
  struct Shared {
    Mutex mu;
    CondVar cv;
    // Indexes of finished tasks in order; entries before done_head were collected. Room for
    // every task is reserved when it is pushed, so completion never allocates.
    std::vector<std::size_t> done GUARDED_BY(mu);
    std::size_t done_head GUARDED_BY(mu) = 0;
  };

  // Makes room for at least n elements, doubling so that pushes stay amortised constant.
  template <class V>
  static void reserve_room(V& v, std::size_t n) {
    if (v.capacity() < n) v.reserve(std::max({std::size_t{8}, n, v.capacity() * 2}));
  }

  std::optional<std::size_t> pop_done() {
    MutexLock lock(shared_->mu);
    if (shared_->done_head == shared_->done.size()) return std::nullopt;
    return shared_->done[shared_->done_head++];
  }

  bool run_one_unstarted() {
    while (claim_cursor_ < tasks_.size()) {
      const auto& task = tasks_[claim_cursor_++];
      if (task && task->try_run_inline()) return true;
    }
    return false;
  }

  std::shared_ptr<Shared> shared_;
  std::vector<std::shared_ptr<detail::Task<T>>> tasks_;  // null once collected
  std::size_t remaining_ = 0;
  std::size_t claim_cursor_ = 0;  // tasks before it were started, cancelled or collected
};

}  // namespace kivo::support

template <>
struct fmt::formatter<kivo::support::TaskFault> : fmt::formatter<std::string_view> {
  auto format(const kivo::support::TaskFault& fault, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(
        fault.is_cancelled() ? std::string_view("task was cancelled") : fault.message, ctx);
  }
};
