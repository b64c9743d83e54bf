// LeakyBucket: starting, running and stopping the sweeper task of a WriteWal.

#include "core/leaky_bucket.h"

#include "core/core_runtime.h"
#include "core/write_wal.h"
#include "support/trace.h"

namespace kivo::core {

namespace trace = support::trace;

namespace {
constexpr std::string_view kBucketTarget = "kivo_core::leaky_bucket";
}  // namespace

void LeakyBucket::start(const std::shared_ptr<WriteWal>& wal, trace::Span span) {
  std::weak_ptr<WriteWal> weak = wal;
  const WalSettings& settings = wal->settings();
  LeakyBucket& self = wal->bucket();
  support::MutexLock lock(self.mu_);
  // A stop that comes before any start also refuses here, because stop sets stopped_ even when no
  // task exists yet, so no sweeper is ever spawned afterwards.
  if (self.task_ || self.stopped_) {
    KIVO_WARN(kBucketTarget, "LeakyBucket::start called twice; ignoring");
    return;
  }
  // Made here, so that a zero period fails the start on the caller's thread.
  self.ticks_ = std::make_shared<support::Interval>(settings.wal_sweep_period);
  self.task_ =
      core_runtime().spawn_in(std::move(span), [ticks = self.ticks_, weak = std::move(weak)] {
        // The strong pointer lives only for one sweep, so the log can be destroyed between ticks.
        // A failed lock then returns Break and ends the loop.
        run(*ticks, [&weak] {
          std::shared_ptr<WriteWal> log = weak.lock();
          if (!log) return Flow::Break;
          log->sweep();
          return Flow::Continue;
        });
      });
}

void LeakyBucket::run(support::Interval& ticks, const std::function<Flow()>& callback) {
  // tick() returning false, after stop() on the shared Interval, ends the loop without a further
  // callback.
  while (ticks.tick()) {
    if (callback() == Flow::Break) break;
  }
  KIVO_TRACE(kBucketTarget, "LeakyBucket: callback signalled Break, exiting");
}

void LeakyBucket::stop() {
  support::MutexLock lock(mu_);
  stopped_ = true;
  // ticks_ is still null when stop runs before start, so only the flag is set.
  if (ticks_) ticks_->stop();
}

bool LeakyBucket::finished() const {
  support::MutexLock lock(mu_);
  return task_ && task_->is_finished();
}

}  // namespace kivo::core
