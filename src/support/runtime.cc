#include "support/runtime.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <semaphore>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "support/alt_stack.h"
#include "support/mutex.h"
#include "support/panic.h"

namespace kivo::support {

namespace {

thread_local Runtime* t_current_runtime = nullptr;
// The pool whose worker this thread is; nullptr on other threads.
thread_local const detail::Pool* t_worker_pool = nullptr;

// The inline runs (joins of unstarted tasks) in progress on this thread, innermost first: a
// runtime destroyed from inside one of its own tasks must not wait for that run.
struct InlineRunFrame {
  const detail::Pool* pool;
  InlineRunFrame* outer;
};
thread_local InlineRunFrame* t_inline_runs = nullptr;

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

class CurrentRuntimeScope {
 public:
  explicit CurrentRuntimeScope(Runtime* runtime)
      : saved_(std::exchange(t_current_runtime, runtime)) {}
  ~CurrentRuntimeScope() { t_current_runtime = saved_; }
  CurrentRuntimeScope(const CurrentRuntimeScope&) = delete;
  CurrentRuntimeScope& operator=(const CurrentRuntimeScope&) = delete;

 private:
  Runtime* saved_;
};

}  // namespace

namespace detail {

// ---------------------------------------------------------------------------------------------
// TaskCore

TaskCore::TaskCore(Runtime* runtime, trace::Span span)
    : runtime_(runtime), pool_(runtime->pool_), span_(std::move(span)) {}

TaskCore::~TaskCore() = default;

bool TaskCore::try_claim() {
  int expected = kQueued;
  return state_.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel);
}

void TaskCore::run_claimed() noexcept {
  {
    CurrentRuntimeScope runtime_scope(runtime_);
    trace::DetachedContext context;
    try {
      trace::EnterGuard entered = span_.enter();
      invoke();
    } catch (const std::exception& e) {
      record_fault(e.what());
    } catch (...) {
      record_fault(nullptr);
    }
  }
  drop_body();
  span_ = trace::Span();
  complete(kDone);
}

void TaskCore::record_fault(const char* what) noexcept {
  // Still inside the catch: the hook sees the fault on the thread that ran the body.
  report_panic(PanicInfo{what != nullptr ? what : "unknown fault", nullptr});
  try {
    set_fault(TaskFault::panic(what != nullptr ? what : "unknown fault"));
  } catch (...) {
    // No memory for the text: a fault whose message fits in place still completes the task.
    TaskFault fault;
    fault.message = "unknown fault";
    set_fault(std::move(fault));
  }
}

bool TaskCore::try_cancel() {
  int expected = kQueued;
  if (!state_.compare_exchange_strong(expected, kCancelled, std::memory_order_acq_rel)) {
    return false;
  }
  drop_body();
  span_ = trace::Span();
  complete(kCancelled);
  return true;
}

void TaskCore::complete(State final_state) noexcept {
  state_.store(final_state, std::memory_order_release);
  state_.notify_all();
  // Whoever comes second, completion or on_complete, runs the hook.
  if (hook_state_.exchange(kHookCompleted, std::memory_order_acq_rel) == kHookSet) {
    std::function<void()> hook = std::move(hook_);
    hook();
  }
}

void TaskCore::wait() const {
  for (;;) {
    int s = state_.load(std::memory_order_acquire);
    if (s == kDone || s == kCancelled) return;
    state_.wait(s, std::memory_order_acquire);
  }
}

bool TaskCore::finished() const {
  int s = state_.load(std::memory_order_acquire);
  return s == kDone || s == kCancelled;
}

bool TaskCore::cancelled() const { return state_.load(std::memory_order_acquire) == kCancelled; }

void TaskCore::on_complete(std::function<void()> fn) noexcept {
  hook_ = std::move(fn);
  int expected = kHookNone;
  if (!hook_state_.compare_exchange_strong(expected, kHookSet, std::memory_order_acq_rel)) {
    std::function<void()> hook = std::move(hook_);
    hook();
  }
}

// ---------------------------------------------------------------------------------------------
// Pool

// The pool behind a Runtime. Threads are never created while mu_ is held.
//
// Growth: submit wakes an idle worker if there is one, and starts a core worker while fewer than
// `core_threads` run; it never starts an extra worker itself, so a burst of short tasks is served
// by the workers there are. A supervisor thread (started on the first task that finds no idle
// worker) watches the queue instead: when a task queued a grow delay ago is still queued, no
// worker is idle and none has taken a task meanwhile, the workers must be blocked, and it starts
// one extra worker, then looks again.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(Runtime* owner, RuntimeOptions options) : owner_(owner), options_(options) {
    if (options_.core_threads == 0) {
      options_.core_threads = std::max(1u, std::thread::hardware_concurrency());
    }
    options_.max_threads = std::max<std::size_t>(options_.max_threads, 1);
    options_.core_threads = std::min(options_.core_threads, options_.max_threads);
  }

  void submit(std::shared_ptr<TaskCore> task);
  void shutdown();

  void begin_inline_run() { inline_runs_.fetch_add(1, std::memory_order_seq_cst); }
  void end_inline_run() {
    if (inline_runs_.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        shutting_down_.load(std::memory_order_seq_cst)) {
      MutexGuard lock(mu_);
      exited_cv_.notify_all();
    }
  }

  std::size_t worker_count() const {
    MutexGuard lock(mu_);
    return workers_;
  }
  std::size_t idle_worker_count() const {
    MutexGuard lock(mu_);
    return idle_.size();
  }
  std::uint64_t idle_spin_count() const {
    MutexGuard lock(mu_);
    return spins_;
  }

 private:
  // How long a queued task waits, with no worker idle, before the pool grows.
  static constexpr std::chrono::milliseconds kGrowDelay{1};
  // How long a worker that found the queue empty looks again before it sleeps: about as long as
  // waking a sleeping worker takes lately (so spinning never costs more than the wake-up it may
  // save), within these bounds. Where a wake-up is cheap (the woken thread runs on the waker's
  // core) that is a few microseconds: tasks that come in a burst find the worker awake, and a
  // caller that waits for each result before its next call, which comes back later, costs no
  // spinning. Where it is dear (an idle core must be woken; on a virtual machine that takes tens
  // of microseconds, and as much CPU) the spin bridges such a caller's round trip instead.
  static constexpr std::chrono::nanoseconds kMinIdleSpin{2000};
  static constexpr std::chrono::nanoseconds kMaxIdleSpin{50000};
  // Pause turns between clock reads while spinning.
  static constexpr int kSpinTurnsPerClockRead = 16;
  // After this many spins in a row that found no task, idle workers sleep at once: tasks then come
  // further apart than a spin lasts (a caller blocked on the service between calls), and each
  // spin only takes a core from the threads that do the work. Every kSpinProbeEvery-th idle
  // worker still spins, to notice when tasks come close together again.
  static constexpr std::uint32_t kFruitlessSpinLimit = 3;
  static constexpr std::uint32_t kSpinProbeEvery = 8;

  // An idle worker's wake-up. Shared with the thread that wakes it, which releases it after
  // letting go of mu_.
  struct Worker {
    std::binary_semaphore wake{0};
    // When the waker released `wake`, in steady_clock nanoseconds.
    std::atomic<std::int64_t> woken_at{0};
  };

  // Start threads; call without mu_, after counting the thread under it.
  void start_worker(bool core) EXCLUDES(mu_);
  void start_supervisor() EXCLUDES(mu_);
  void worker_main(bool core) EXCLUDES(mu_);
  // Spins until a task is queued (true) or the idle spin's time has passed (false).
  bool spin_for_task() const EXCLUDES(mu_);
  // Whether a worker about to sleep should spin first, given how the last spins fared.
  bool spin_may_pay() REQUIRES(mu_);
  // Folds one wake-up's latency into wake_latency_ns_.
  void note_wake_latency(std::int64_t ns);
  void supervisor_main() EXCLUDES(mu_);

  Runtime* const owner_;
  RuntimeOptions options_;

  mutable Mutex mu_;
  std::deque<std::shared_ptr<TaskCore>> queue_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Worker>> idle_ GUARDED_BY(mu_);  // the back is woken first
  std::size_t workers_ GUARDED_BY(mu_) = 0;
  std::size_t core_workers_ GUARDED_BY(mu_) = 0;
  // Written under mu_: queue_.size(), for idle workers' peeks. A cache line of its own, so that
  // peeking does not slow down the submitter's writes near mu_.
  alignas(64) std::atomic<std::size_t> queued_{0};
  // A moving average of how long woken workers took to run, in nanoseconds.
  std::atomic<std::int64_t> wake_latency_ns_{0};
  // Whether a worker spins: one at a time, so idle workers never burn more than one core. A
  // submit still wakes a sleeping worker when there is one (whichever comes first takes the task;
  // the other sleeps again, and the one that ran the task spins for the next): leaving the task
  // to the spinner alone made a sequential caller's round trip longer (measured).
  bool spinning_ GUARDED_BY(mu_) = false;
  std::uint32_t fruitless_spins_ GUARDED_BY(mu_) = 0;       // in a row, up to kFruitlessSpinLimit
  std::uint32_t skipped_spins_ GUARDED_BY(mu_) = 0;         // since spins stopped paying
  std::uint64_t spins_ GUARDED_BY(mu_) = 0;                 // ever started
  alignas(64) std::uint64_t enqueued_ GUARDED_BY(mu_) = 0;  // tasks ever queued
  std::uint64_t dequeued_ GUARDED_BY(mu_) = 0;              // tasks ever taken by workers
  bool supervisor_running_ GUARDED_BY(mu_) = false;
  bool supervisor_sleeping_ GUARDED_BY(mu_) = false;  // waits for a queued task
  CondVar supervisor_cv_;
  bool shutdown_ GUARDED_BY(mu_) = false;
  CondVar exited_cv_;  // a worker or the supervisor exited, or an inline run ended
  // Inline runs in progress on any thread; shutdown waits for them like for workers.
  std::atomic<std::size_t> inline_runs_{0};
  std::atomic<bool> shutting_down_{false};
};

bool TaskCore::try_run_inline() {
  Pool& pool = *pool_;
  // Counted before the claim, so a destruction that sees no inline run also sees the claim fail.
  pool.begin_inline_run();
  InlineRunFrame frame{&pool, t_inline_runs};
  t_inline_runs = &frame;
  bool claimed = try_claim();
  if (claimed) run_claimed();
  t_inline_runs = frame.outer;
  pool.end_inline_run();
  return claimed;
}

void Pool::submit(std::shared_ptr<TaskCore> task) {
  std::shared_ptr<Worker> wake;
  bool start_core = false;
  bool start_supervisor_thread = false;
  bool notify_supervisor = false;
  {
    MutexGuard lock(mu_);
    if (!shutdown_) {
      queue_.push_back(std::move(task));
      queued_.store(queue_.size(), std::memory_order_relaxed);
      ++enqueued_;
      if (!idle_.empty()) {
        // The most recently idle worker takes it, so the others can time out and exit.
        wake = std::move(idle_.back());
        idle_.pop_back();
      } else if (core_workers_ < options_.core_threads) {
        ++workers_;
        ++core_workers_;
        start_core = true;
      } else if (workers_ < options_.max_threads) {
        if (!supervisor_running_) {
          supervisor_running_ = true;
          start_supervisor_thread = true;
        } else if (supervisor_sleeping_) {
          supervisor_sleeping_ = false;
          notify_supervisor = true;
        }
      }
    }
  }
  if (task) {
    task->try_cancel();  // submitted during shutdown
    return;
  }
  if (wake) {
    wake->woken_at.store(steady_ns(), std::memory_order_relaxed);
    wake->wake.release();
  }
  if (start_core) start_worker(true);
  if (start_supervisor_thread) start_supervisor();
  if (notify_supervisor) supervisor_cv_.notify_one();
}

void Pool::start_worker(bool core) {
  try {
    std::thread([self = shared_from_this(), core] { self->worker_main(core); }).detach();
  } catch (const std::system_error&) {
    // Out of threads: the task waits for a busy worker, or runs in whoever joins it.
    MutexGuard lock(mu_);
    --workers_;
    if (core) --core_workers_;
    exited_cv_.notify_all();
  }
}

void Pool::start_supervisor() {
  try {
    std::thread([self = shared_from_this()] { self->supervisor_main(); }).detach();
  } catch (const std::system_error&) {
    MutexGuard lock(mu_);
    supervisor_running_ = false;  // the next task that finds no idle worker tries again
    exited_cv_.notify_all();
  }
}

void Pool::worker_main(bool core) {
  // A fatal signal here (a task's stack overflow among them) is reported like one on the loading
  // thread; an extra worker frees its stack when it exits.
  const ThreadAltStack alt_stack;
  t_current_runtime = owner_;
  t_worker_pool = this;
  auto self = std::make_shared<Worker>();
  // Woken for a task that another worker took first: that one spins for the next task once its
  // own is done, so this one goes back to sleep rather than spin beside it.
  bool woken_for_nothing = false;
  MutexLock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      woken_for_nothing = false;
      std::shared_ptr<TaskCore> task = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_relaxed);
      ++dequeued_;
      lock.unlock();
      // A task that a joiner claimed or a task set cancelled is skipped here.
      if (task->try_claim()) task->run_claimed();
      task.reset();
      lock.lock();
      continue;
    }
    if (shutdown_) break;
    // Tasks often come in runs: one worker looks again for a moment before sleeping, which saves
    // it a sleep and, when no other worker sleeps, the submitter a wake-up call.
    if (!spinning_ && !woken_for_nothing && spin_may_pay()) {
      spinning_ = true;
      ++spins_;
      lock.unlock();
      const bool found = spin_for_task();
      lock.lock();
      spinning_ = false;
      fruitless_spins_ = found ? 0 : std::min(fruitless_spins_ + 1, kFruitlessSpinLimit);
    }
    if (!queue_.empty() || shutdown_) continue;
    idle_.push_back(self);
    lock.unlock();
    bool woken = true;
    if (core) {
      self->wake.acquire();
    } else {
      woken = self->wake.try_acquire_for(options_.idle_timeout);
    }
    if (woken) note_wake_latency(steady_ns() - self->woken_at.load(std::memory_order_relaxed));
    lock.lock();
    if (woken) {
      woken_for_nothing = true;  // cleared at once if a task waits
      continue;
    }
    auto listed = std::find(idle_.begin(), idle_.end(), self);
    if (listed == idle_.end()) {
      // Taken off the list just as the wait timed out: the wake-up is on its way.
      lock.unlock();
      self->wake.acquire();
      lock.lock();
      continue;
    }
    idle_.erase(listed);
    if (queue_.empty()) break;
  }
  --workers_;
  if (core) --core_workers_;
  exited_cv_.notify_all();
}

void Pool::note_wake_latency(std::int64_t ns) {
  // Weight 1/8: a few wake-ups follow a change of where the threads run. Racing updates may lose
  // one sample, which an average can afford.
  const std::int64_t old = wake_latency_ns_.load(std::memory_order_relaxed);
  wake_latency_ns_.store(old + (std::max<std::int64_t>(ns, 0) - old) / 8,
                         std::memory_order_relaxed);
}

bool Pool::spin_may_pay() {
  if (fruitless_spins_ < kFruitlessSpinLimit) {
    skipped_spins_ = 0;
    return true;
  }
  return ++skipped_spins_ % kSpinProbeEvery == 0;
}

bool Pool::spin_for_task() const {
  const auto spin =
      std::clamp(std::chrono::nanoseconds(wake_latency_ns_.load(std::memory_order_relaxed)),
                 kMinIdleSpin, kMaxIdleSpin);
  const auto deadline = std::chrono::steady_clock::now() + spin;
  for (;;) {
    for (int i = 0; i < kSpinTurnsPerClockRead; ++i) {
      if (queued_.load(std::memory_order_relaxed) != 0) return true;
      cpu_relax();
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

void Pool::supervisor_main() {
  const ThreadAltStack alt_stack;
  MutexLock lock(mu_);
  while (!shutdown_) {
    if (queue_.empty() || !idle_.empty() || workers_ >= options_.max_threads) {
      supervisor_sleeping_ = true;
      supervisor_cv_.wait(lock, [&]() REQUIRES(mu_) { return shutdown_ || !supervisor_sleeping_; });
      supervisor_sleeping_ = false;
      continue;
    }
    std::uint64_t queued_by_now = enqueued_;
    std::uint64_t taken_by_now = dequeued_;
    supervisor_cv_.wait_for(lock, kGrowDelay, [&]() REQUIRES(mu_) { return shutdown_; });
    if (shutdown_) break;
    // A task queued a grow delay ago still waits, no worker is idle, and none has taken a task
    // meanwhile: the workers block (a backlog of short tasks that the workers work through
    // starts no thread).
    if (dequeued_ < queued_by_now && dequeued_ == taken_by_now && idle_.empty() &&
        workers_ < options_.max_threads) {
      ++workers_;
      lock.unlock();
      start_worker(false);
      lock.lock();
    }
  }
  supervisor_running_ = false;
  exited_cv_.notify_all();
}

void Pool::shutdown() {
  std::deque<std::shared_ptr<TaskCore>> queued;
  std::vector<std::shared_ptr<Worker>> idle;
  {
    MutexGuard lock(mu_);
    shutdown_ = true;
    shutting_down_.store(true, std::memory_order_seq_cst);
    queued.swap(queue_);
    queued_.store(0, std::memory_order_relaxed);
    idle.swap(idle_);
  }
  supervisor_cv_.notify_all();
  for (auto& worker : idle) worker->wake.release();
  for (auto& task : queued) task->try_cancel();
  queued.clear();
  // A thread that destroys the runtime from inside one of its tasks cannot wait for itself.
  std::size_t self_worker = t_worker_pool == this ? 1 : 0;
  std::size_t self_inline = 0;
  for (InlineRunFrame* f = t_inline_runs; f != nullptr; f = f->outer) {
    if (f->pool == this) ++self_inline;
  }
  MutexLock lock(mu_);
  exited_cv_.wait(lock, [&]() REQUIRES(mu_) {
    return workers_ <= self_worker && !supervisor_running_ &&
           inline_runs_.load(std::memory_order_seq_cst) <= self_inline;
  });
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Runtime

Runtime::Runtime() : Runtime(RuntimeOptions{}) {}

Runtime::Runtime(RuntimeOptions options) : pool_(std::make_shared<detail::Pool>(this, options)) {}

Runtime::~Runtime() { pool_->shutdown(); }

Runtime* Runtime::current() { return t_current_runtime; }

std::size_t Runtime::worker_count() const { return pool_->worker_count(); }

std::size_t Runtime::idle_worker_count() const { return pool_->idle_worker_count(); }

std::uint64_t Runtime::idle_spin_count() const { return pool_->idle_spin_count(); }

void Runtime::submit(std::shared_ptr<detail::TaskCore> task) { pool_->submit(std::move(task)); }

}  // namespace kivo::support
