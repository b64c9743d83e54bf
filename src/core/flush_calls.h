#pragma once
// The service calls of a write log's flushes, whoever flushes (the sweeper, a rename, a release):
// which flushes are in progress and when their calls last moved, and a seal after which none of
// them sends anything that may change what the service holds. A release that reports what it
// could not store waits for the flushes in progress, seals, and then counts: a flush still in
// progress then cannot store afterwards a write the report names as lost (core/release_flush.h).
// Its reads still go out: a flush whose snapshot was answered after the seal has stored its file,
// and ends well only once it has read the snapshot's tree.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "client/call_progress.h"
#include "support/mutex.h"

namespace kivo::core {

class FlushCalls {
 public:
  using Clock = std::chrono::steady_clock;

  // One flush in progress on the calling thread: for the scope's life the thread's service calls
  // report their progress here, and each asks here before its request goes out.
  class Scope final : public client::CallProgress {
   public:
    explicit Scope(FlushCalls& calls);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    // A request sent whole, or a reply.
    void advanced() override;
    // False once sealed for a call that may change what the service holds; a read still goes
    // out (it stores nothing, and a flush whose last change was answered needs it to end well).
    // A call let through counts as progress (it is out from then on).
    bool may_send(bool changes) override;

   private:
    FlushCalls& calls_;
    const client::WatchCallProgress watch_;
  };

  // Told whenever a call of a flush went out or moved, or a flush ended; on the flushing thread,
  // under no lock of this tracker.
  class Listener {
   public:
    virtual void flush_calls_changed() = 0;

   protected:
    ~Listener() = default;
  };

  FlushCalls() = default;
  FlushCalls(const FlushCalls&) = delete;
  FlushCalls& operator=(const FlushCalls&) = delete;

  // Flushes in progress.
  std::size_t in_flight() const;
  // The latest progress of a flush still in progress; none when none has moved since it began.
  // A flush that ends takes its progress with it.
  std::optional<Clock::time_point> last_progress() const;
  // From now on no call of a flush that may change what the service holds goes out (it fails at
  // once); calls already out are left to end.
  void seal();
  // Tells `listener` of every change from now on, while it lives.
  void listen(std::weak_ptr<Listener> listener);

 private:
  // Tells the listeners still alive; with `mu_` not held.
  void changed();

  mutable support::Mutex mu_;
  // Each flush in progress and its last progress.
  std::map<const Scope*, std::optional<Clock::time_point>> flights_ GUARDED_BY(mu_);
  bool sealed_ GUARDED_BY(mu_) = false;
  std::vector<std::weak_ptr<Listener>> listeners_ GUARDED_BY(mu_);
};

}  // namespace kivo::core
