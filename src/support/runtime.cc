#include "support/runtime.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>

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
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_mu_);
    completed_ = true;
    hook = std::move(hook_);
  }
  if (hook) hook();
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
  {
    std::lock_guard lock(hook_mu_);
    if (!completed_) {
      hook_ = std::move(fn);
      return;
    }
  }
  fn();
}

// ---------------------------------------------------------------------------------------------
// Pool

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
      std::lock_guard lock(mu_);
      exited_cv_.notify_all();
    }
  }

  std::size_t worker_count() const {
    std::lock_guard lock(mu_);
    return workers_;
  }
  std::size_t idle_worker_count() const {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

 private:
  // A worker waiting for a task; submit hands the wake-up to exactly one of them.
  struct IdleSlot {
    std::condition_variable cv;
    bool woken = false;
  };

  void start_worker_locked();
  void worker_main(bool core);

  Runtime* const owner_;
  RuntimeOptions options_;

  mutable std::mutex mu_;
  std::deque<std::shared_ptr<TaskCore>> queue_;  // guarded by mu_
  std::vector<IdleSlot*> idle_;                  // guarded by mu_; the back is woken first
  std::size_t workers_ = 0;                      // guarded by mu_
  std::size_t core_workers_ = 0;                 // guarded by mu_
  bool shutdown_ = false;                        // guarded by mu_
  std::condition_variable exited_cv_;            // a worker exited or the last inline run ended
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
  {
    std::lock_guard lock(mu_);
    if (!shutdown_) {
      queue_.push_back(task);
      if (!idle_.empty()) {
        // The most recently idle worker takes it, so the others can time out and exit.
        IdleSlot* slot = idle_.back();
        idle_.pop_back();
        slot->woken = true;
        slot->cv.notify_one();
      } else if (workers_ < options_.max_threads) {
        start_worker_locked();
      }
      return;
    }
  }
  task->try_cancel();
}

void Pool::start_worker_locked() {
  bool core = core_workers_ < options_.core_threads;
  ++workers_;
  if (core) ++core_workers_;
  try {
    std::thread([self = shared_from_this(), core] { self->worker_main(core); }).detach();
  } catch (const std::system_error&) {
    // Out of threads: the task waits for a busy worker, or runs in whoever joins it.
    --workers_;
    if (core) --core_workers_;
  }
}

void Pool::worker_main(bool core) {
  t_current_runtime = owner_;
  t_worker_pool = this;
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      std::shared_ptr<TaskCore> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      // A task that a joiner claimed or a task set cancelled is skipped here.
      if (task->try_claim()) task->run_claimed();
      task.reset();
      lock.lock();
      continue;
    }
    if (shutdown_) break;
    IdleSlot slot;
    idle_.push_back(&slot);
    auto ready = [&] { return slot.woken || shutdown_; };
    bool timed_out = false;
    if (core) {
      slot.cv.wait(lock, ready);
    } else {
      timed_out = !slot.cv.wait_for(lock, options_.idle_timeout, ready);
    }
    if (!slot.woken) std::erase(idle_, &slot);
    if (timed_out && queue_.empty()) break;
  }
  --workers_;
  if (core) --core_workers_;
  exited_cv_.notify_all();
}

void Pool::shutdown() {
  std::deque<std::shared_ptr<TaskCore>> queued;
  {
    std::lock_guard lock(mu_);
    shutdown_ = true;
    shutting_down_.store(true, std::memory_order_seq_cst);
    queued.swap(queue_);
    for (IdleSlot* slot : idle_) slot->cv.notify_one();
  }
  for (auto& task : queued) task->try_cancel();
  queued.clear();
  // A thread that destroys the runtime from inside one of its tasks cannot wait for itself.
  std::size_t self_worker = t_worker_pool == this ? 1 : 0;
  std::size_t self_inline = 0;
  for (InlineRunFrame* f = t_inline_runs; f != nullptr; f = f->outer) {
    if (f->pool == this) ++self_inline;
  }
  std::unique_lock lock(mu_);
  exited_cv_.wait(lock, [&] {
    return workers_ <= self_worker &&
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

void Runtime::submit(std::shared_ptr<detail::TaskCore> task) { pool_->submit(std::move(task)); }

// ---------------------------------------------------------------------------------------------
// Interval

Interval::Interval(std::chrono::nanoseconds period)
    : period_(period), start_(std::chrono::steady_clock::now()), next_(start_) {
  if (period <= std::chrono::nanoseconds::zero()) {
    throw std::invalid_argument("`period` must be non-zero.");
  }
}

namespace {

// t + n * period, or the clock's last time point when that lies beyond it. Periods come from user
// configuration and may be huge.
std::chrono::steady_clock::time_point saturating_advance(std::chrono::steady_clock::time_point t,
                                                          std::int64_t n,
                                                          std::chrono::nanoseconds period) {
  using Clock = std::chrono::steady_clock;
  const auto room = (Clock::time_point::max() - t).count();
  const auto step = std::chrono::duration_cast<Clock::duration>(period).count();
  if (n > 0 && step > room / n) return Clock::time_point::max();
  return t + Clock::duration(n * step);
}

}  // namespace

std::optional<std::chrono::steady_clock::time_point> Interval::tick() {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, next_, [&] { return stopped_; });
  if (stopped_) return std::nullopt;
  auto scheduled = next_;
  auto now = std::chrono::steady_clock::now();
  // The first multiple of the period after now: a late tick does not make up for missed ones.
  std::int64_t periods = (now - start_) / period_ + 1;
  next_ = std::max(saturating_advance(scheduled, 1, period_),
                   saturating_advance(start_, periods, period_));
  return scheduled;
}

void Interval::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

}  // namespace kivo::support
