#pragma once
// UpgradableRwLock: a fair read-write lock with three kinds of hold.
//
// Which holds coexist:
//
//                 | shared | upgradable | exclusive
//   shared        |  yes   |    yes     |    no
//   upgradable    |  yes   |    no      |    no
//   exclusive     |  no    |    no      |    no
//
// An upgradable holder reads alongside shared holders and keeps other upgradable and exclusive
// holders out, so it alone may later raise its hold to exclusive (`UpgradableGuard::upgrade`),
// which waits only for the shared holders present to leave.
//
// Fairness: upgradable and exclusive requests are served in arrival order: once any request
// waits, later ones of these kinds queue behind it. (A queued request is woken to take its hold
// itself; a request arriving during that wake-up may get in first, once, and the woken one is
// then handed the hold directly.) A shared request queues only behind a waiting
// exclusive request or an upgrade in progress, so a stream of readers cannot starve an exclusive
// hold or an upgrade (and a stream of writers cannot starve readers), while readers go on when a
// second upgradable request waits for the first. Shared requests queued together are let in
// together.
//
// Waiting blocks the calling thread (callers run on an elastic pool). Holds are not reentrant: a
// thread that holds the lock and asks for another hold on it may deadlock behind a queued writer.
//
// The one rule of waiting: never wait (a join, a task set's join_next, a single-flight waiter, a
// condition) for work that takes any hold on a lock you hold, a shared hold included. Fairness
// makes this deadlock by design: task A holds an upgradable hold and joins a task that asks for a
// shared hold; an exclusive request (say, a change edit) arrives in between; the shared request
// queues behind the exclusive one, which waits for A, which waits for the shared request. Take
// upgradable holds only where a write may follow, and release them before joining.
//
// Guards are movable and may be released on a thread other than the one that acquired them; the
// conversions (upgrade, downgrade) apply only to a guard that holds the lock. A guard refers to
// its lock by pointer; pass `keep_alive` (for example the shared object that contains the lock and
// the data it protects) to make the guard own a counted reference to it, so that the hold may
// outlive every other reference to the lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "support/mutex.h"

namespace kivo::support {

class UpgradableRwLock;
class SharedGuard;
class UpgradableGuard;
class ExclusiveGuard;

namespace rwlock_detail {

// What a guard hands over to a guard of another kind (a conversion), or a new guard receives.
struct Taken {
  UpgradableRwLock* lock;
  std::shared_ptr<const void> keep_alive;
  lock_rank_detail::Hold rank;  // declared last: let go before keep_alive
};

// What all three guards share: the lock they hold (null when empty), an optional owner, and
// release on destruction through Derived::unlock.
template <class Derived>
class GuardBase {
 public:
  GuardBase(const GuardBase&) = delete;
  GuardBase& operator=(const GuardBase&) = delete;

  // True while the guard holds the lock.
  bool owns() const { return lock_ != nullptr; }
  explicit operator bool() const { return owns(); }

  // Gives the hold back early; the guard is empty afterwards.
  void release() {
    if (lock_ == nullptr) return;
    Derived::unlock(*lock_);
    take();  // the lock may go away with keep_alive_, so that is dropped last
  }

 protected:
  GuardBase() = default;
  GuardBase(UpgradableRwLock* lock, std::shared_ptr<const void> keep_alive,
            lock_rank_detail::Hold rank)
      : lock_(lock), keep_alive_(std::move(keep_alive)), rank_(std::move(rank)) {}
  explicit GuardBase(Taken taken)
      : GuardBase(taken.lock, std::move(taken.keep_alive), std::move(taken.rank)) {}
  GuardBase(GuardBase&& other) noexcept
      : lock_(std::exchange(other.lock_, nullptr)),
        keep_alive_(std::move(other.keep_alive_)),
        rank_(std::move(other.rank_)) {}
  GuardBase& operator=(GuardBase&& other) noexcept {
    if (this != &other) {
      release();
      lock_ = std::exchange(other.lock_, nullptr);
      keep_alive_ = std::move(other.keep_alive_);
      rank_ = std::move(other.rank_);
    }
    return *this;
  }
  ~GuardBase() { release(); }

  // Hands the hold over to a guard of another kind; leaves this guard empty.
  Taken take() { return {std::exchange(lock_, nullptr), std::move(keep_alive_), std::move(rank_)}; }

  UpgradableRwLock* lock_ = nullptr;
  std::shared_ptr<const void> keep_alive_;
  // The hold's place in the lock order (support/lock_rank.h), noted where it was taken.
  [[no_unique_address]] lock_rank_detail::Hold rank_;
};

}  // namespace rwlock_detail

// A capability for the analysis, so that data it guards can say so (GUARDED_BY); its holds are
// movable guards, which the analysis does not follow, so such data is reached only through them.
class CAPABILITY("mutex") UpgradableRwLock {
 public:
  UpgradableRwLock() = default;
  // Its holds take their place in the lock order (support/lock_rank.h).
  explicit UpgradableRwLock(LockRank rank) : rank_(rank) {}
  UpgradableRwLock(const UpgradableRwLock&) = delete;
  UpgradableRwLock& operator=(const UpgradableRwLock&) = delete;
  // Destroying a lock that is held or waited for is a bug.
  ~UpgradableRwLock() = default;

  SharedGuard shared(std::shared_ptr<const void> keep_alive = nullptr);
  UpgradableGuard upgradable(std::shared_ptr<const void> keep_alive = nullptr);
  ExclusiveGuard exclusive(std::shared_ptr<const void> keep_alive = nullptr);

  // Take the hold only when the blocking form would be granted at once; never wait.
  std::optional<SharedGuard> try_shared(std::shared_ptr<const void> keep_alive = nullptr);
  std::optional<UpgradableGuard> try_upgradable(std::shared_ptr<const void> keep_alive = nullptr);
  std::optional<ExclusiveGuard> try_exclusive(std::shared_ptr<const void> keep_alive = nullptr);

  // Requests waiting right now, an upgrade in progress included; for diagnostics and tests.
  std::size_t waiting() const;

 private:
  friend class SharedGuard;
  friend class UpgradableGuard;
  friend class ExclusiveGuard;

  enum class Kind { kShared, kUpgradable, kExclusive };

  // The holds live in one atomic word, so an uncontended request or release is one
  // compare-and-swap; the queue and the flags that route requests to it change under mu_.
  static constexpr std::uint64_t kReaderMask = 0xffffffffu;  // shared holders
  static constexpr std::uint64_t kUpgradable = 1ull << 32;   // an upgradable hold
  static constexpr std::uint64_t kWriter = 1ull << 33;       // an exclusive hold
  // An exclusive request or an upgrade waits for readers to leave: new shared requests queue,
  // and leaving readers take the slow path to hand the lock over.
  static constexpr std::uint64_t kBlockReaders = 1ull << 34;
  // Someone waits (queue or upgrade): upgradable and exclusive requests queue, and releases of
  // those holds take the slow path to grant the waiters.
  static constexpr std::uint64_t kQueued = 1ull << 35;

  struct Parker;
  // What a waiter is told when it is taken off the queue.
  enum class Signal : std::uint8_t { kNone, kGranted, kRetry };
  // A blocked request, on the waiting thread's stack. It stays linked in the queue (under mu_)
  // until the queue's turn comes to it; the waking thread then sets `signal` after releasing mu_
  // and wakes the waiter through a counted reference to its parker, so a waiter that leaves at
  // once (its node gone) is never touched again.
  //
  // A waiter is woken to take the hold itself (kRetry) rather than handed a hold while it may
  // still be asleep: a hold handed to a sleeping thread keeps every other thread out for a
  // wake-up latency, and under load the lock then stays in a convoy of such hand-overs. A woken
  // waiter that finds the hold taken again queues at the front with `handoff` set, and is then
  // granted the hold directly (kGranted), so no request loses more than one such race.
  struct Waiter {
    Kind kind;
    bool handoff = false;
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    std::shared_ptr<Parker> parker;
    Signal decision = Signal::kNone;  // guarded by mu_ until published through `signal`
    std::atomic<Signal> signal{Signal::kNone};
  };

  // The fast path: a compare-and-swap when the hold is free. `woken`: the caller was woken
  // from the queue for its turn, so the flags that make new requests queue (behind it or behind
  // requests that queued after it) do not apply to it.
  bool try_acquire(Kind kind, bool woken = false);
  void acquire_slow(Kind kind);
  // Decides, in queue order, which waiters may go now: those with `handoff` are granted the
  // hold, the others are to retry. Returns them unlinked, chained by `next`, to be woken with
  // wake() after mu_ is released.
  Waiter* grant_waiters_locked() REQUIRES(mu_);
  void update_flags_locked() REQUIRES(mu_);
  void enqueue_locked(Waiter* w, bool front) REQUIRES(mu_);
  void unlink_locked(Waiter* w) REQUIRES(mu_);
  static std::shared_ptr<Parker> this_thread_parker();
  static Signal wait_for_signal(const Waiter& w, Parker& parker);
  static void wake(Waiter* chain);

  void release_shared();
  void release_upgradable();
  void release_exclusive();
  void upgrade();
  bool try_upgrade();
  // Swaps `remove` for `add` in the state word under mu_ and grants what that allows.
  void convert(std::uint64_t remove, std::uint64_t add);

  std::atomic<std::uint64_t> state_{0};
  [[no_unique_address]] lock_rank_detail::Rank rank_;
  mutable Mutex mu_;
  Waiter* head_ GUARDED_BY(mu_) = nullptr;  // arrival order
  Waiter* tail_ GUARDED_BY(mu_) = nullptr;
  std::size_t queued_ GUARDED_BY(mu_) = 0;
  std::size_t exclusive_waiting_ GUARDED_BY(mu_) = 0;  // exclusive requests in the queue
  Waiter* upgrader_ GUARDED_BY(mu_) = nullptr;         // the upgrade waiting for readers
};

class SharedGuard : public rwlock_detail::GuardBase<SharedGuard> {
 public:
  SharedGuard() = default;
  SharedGuard(SharedGuard&&) noexcept = default;
  SharedGuard& operator=(SharedGuard&&) noexcept = default;

 private:
  friend class GuardBase<SharedGuard>;
  friend class UpgradableRwLock;
  friend class UpgradableGuard;
  friend class ExclusiveGuard;
  explicit SharedGuard(rwlock_detail::Taken taken) : GuardBase(std::move(taken)) {}
  static void unlock(UpgradableRwLock& lock);
};

class UpgradableGuard : public rwlock_detail::GuardBase<UpgradableGuard> {
 public:
  UpgradableGuard() = default;
  UpgradableGuard(UpgradableGuard&&) noexcept = default;
  UpgradableGuard& operator=(UpgradableGuard&&) noexcept = default;

  // Raises the hold to exclusive, waiting for the shared holders to leave; new shared requests
  // queue meanwhile. Consumes the guard.
  ExclusiveGuard upgrade() &&;
  // Raises the hold only when no shared holder is present; otherwise leaves this guard as it is.
  std::optional<ExclusiveGuard> try_upgrade();
  // Keeps reading but lets the next upgradable or exclusive request in. Consumes the guard.
  SharedGuard downgrade() &&;

 private:
  friend class GuardBase<UpgradableGuard>;
  friend class UpgradableRwLock;
  friend class ExclusiveGuard;
  explicit UpgradableGuard(rwlock_detail::Taken taken) : GuardBase(std::move(taken)) {}
  static void unlock(UpgradableRwLock& lock);
};

class ExclusiveGuard : public rwlock_detail::GuardBase<ExclusiveGuard> {
 public:
  ExclusiveGuard() = default;
  ExclusiveGuard(ExclusiveGuard&&) noexcept = default;
  ExclusiveGuard& operator=(ExclusiveGuard&&) noexcept = default;

  // Both let queued shared requests in at once, with no moment in which another writer could
  // slip in. Consume the guard.
  SharedGuard downgrade() &&;
  UpgradableGuard downgrade_to_upgradable() &&;

 private:
  friend class GuardBase<ExclusiveGuard>;
  friend class UpgradableRwLock;
  friend class UpgradableGuard;
  explicit ExclusiveGuard(rwlock_detail::Taken taken) : GuardBase(std::move(taken)) {}
  static void unlock(UpgradableRwLock& lock);
};

}  // namespace kivo::support
