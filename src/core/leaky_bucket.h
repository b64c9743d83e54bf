#pragma once
// LeakyBucket: the periodic task that sweeps a WriteWal.
//
// The task ticks every `wal_sweep_period`, the first tick at once; ticks missed during a long
// sweep are skipped, never caught up, and sweeps never overlap. It holds the log only weakly
// between ticks: once the log is gone it logs TRACE "LeakyBucket: callback signalled Break,
// exiting" and ends. The log stops the ticks when it is destroyed, so the task ends then rather
// than at its next tick and no thread keeps waiting for an instance that is gone.
//
// The task runs on the runtime that starts it (Runtime::current()), or on a process-wide runtime
// of the core when the start runs outside any runtime, inside the span it is given (the
// instance's span), so its events reach the instance's log.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "support/interval.h"
#include "support/mutex.h"
#include "support/runtime.h"
#include "support/trace.h"

namespace kivo::core {

class WriteWal;

class LeakyBucket {
 public:
  enum class Flow { Continue, Break };

  LeakyBucket() = default;
  LeakyBucket(const LeakyBucket&) = delete;
  LeakyBucket& operator=(const LeakyBucket&) = delete;

  // Starts the sweeper of `wal` once, running inside `span`; a second call logs WARN
  // "LeakyBucket::start called twice; ignoring" and changes nothing.
  static void start(const std::shared_ptr<WriteWal>& wal,
                    support::trace::Span span = support::trace::Span::current());
  // The task's body: tick, call, until the callback says Break or the ticks are stopped.
  static void run(support::Interval& ticks, const std::function<Flow()>& callback);

  // Ends the ticks; the task ends once a sweep in progress has finished. Never waits.
  void stop();
  // Whether the task has ended (false before start); for tests.
  bool finished() const;

 private:
  mutable support::Mutex mu_;
  std::optional<support::JoinHandle<void>> task_ GUARDED_BY(mu_);
  std::shared_ptr<support::Interval> ticks_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace kivo::core
