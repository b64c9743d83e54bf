#include "support/rwlock.h"

#include "support/check.h"

namespace kivo::support {

SharedGuard UpgradableRwLock::shared(std::shared_ptr<const void> keep_alive) {
  lock_rank_detail::Hold rank(rank_.rank(), /*checked=*/true);
  if (!try_acquire(Kind::kShared)) acquire_slow(Kind::kShared);
  return SharedGuard({this, std::move(keep_alive), std::move(rank)});
}

UpgradableGuard UpgradableRwLock::upgradable(std::shared_ptr<const void> keep_alive) {
  lock_rank_detail::Hold rank(rank_.rank(), /*checked=*/true);
  if (!try_acquire(Kind::kUpgradable)) acquire_slow(Kind::kUpgradable);
  return UpgradableGuard({this, std::move(keep_alive), std::move(rank)});
}

ExclusiveGuard UpgradableRwLock::exclusive(std::shared_ptr<const void> keep_alive) {
  lock_rank_detail::Hold rank(rank_.rank(), /*checked=*/true);
  if (!try_acquire(Kind::kExclusive)) acquire_slow(Kind::kExclusive);
  return ExclusiveGuard({this, std::move(keep_alive), std::move(rank)});
}

std::optional<SharedGuard> UpgradableRwLock::try_shared(std::shared_ptr<const void> keep_alive) {
  if (!try_acquire(Kind::kShared)) return std::nullopt;
  lock_rank_detail::Hold rank(rank_.rank(), /*checked=*/false);  // a try never waits
  return SharedGuard({this, std::move(keep_alive), std::move(rank)});
}

std::optional<UpgradableGuard> UpgradableRwLock::try_upgradable(
    std::shared_ptr<const void> keep_alive) {
  if (!try_acquire(Kind::kUpgradable)) return std::nullopt;
  lock_rank_detail::Hold rank(rank_.rank(), /*checked=*/false);  // a try never waits
  return UpgradableGuard({this, std::move(keep_alive), std::move(rank)});
}

std::optional<ExclusiveGuard> UpgradableRwLock::try_exclusive(
    std::shared_ptr<const void> keep_alive) {
  if (!try_acquire(Kind::kExclusive)) return std::nullopt;
  lock_rank_detail::Hold rank(rank_.rank(), /*checked=*/false);  // a try never waits
  return ExclusiveGuard({this, std::move(keep_alive), std::move(rank)});
}

std::size_t UpgradableRwLock::waiting() const {
  MutexLock lk(mu_);
  return queued_ + (upgrader_ != nullptr ? 1 : 0);
}

// Where a thread sleeps while its request waits. Owned by the thread and by whoever is about to
// wake it, so a wake-up that comes after the waiter has left touches live memory.
struct UpgradableRwLock::Parker {
  std::atomic<std::uint32_t> signalled{0};

  void park() {
    signalled.wait(0, std::memory_order_acquire);
    signalled.exchange(0, std::memory_order_acquire);
  }
  void unpark() {
    signalled.store(1, std::memory_order_release);
    signalled.notify_one();
  }
};

std::shared_ptr<UpgradableRwLock::Parker> UpgradableRwLock::this_thread_parker() {
  thread_local std::shared_ptr<Parker> parker = std::make_shared<Parker>();
  return parker;
}

namespace {

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Spins before queueing or sleeping: most holds are short, and a context switch costs more. Kept
// short: on an oversubscribed machine a spinning waiter takes the CPU from the holder it waits for.
constexpr int kSpins = 8;

}  // namespace

bool UpgradableRwLock::try_acquire(Kind kind, bool woken) {
  const std::uint64_t ignored = woken ? (kQueued | kBlockReaders) : 0;
  std::uint64_t s = state_.load(std::memory_order_relaxed);
  for (;;) {
    std::uint64_t next = 0;
    switch (kind) {
      case Kind::kShared:
        if (s & (kWriter | kBlockReaders) & ~ignored) return false;
        next = s + 1;
        break;
      case Kind::kUpgradable:
        if (s & (kUpgradable | kWriter | kQueued) & ~ignored) return false;
        next = s | kUpgradable;
        break;
      case Kind::kExclusive:
        if (s & ~ignored) return false;
        next = s | kWriter;
        break;
    }
    if (state_.compare_exchange_weak(s, next, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return true;
    }
  }
}

void UpgradableRwLock::acquire_slow(Kind kind) {
  for (int i = 0; i < kSpins; ++i) {
    spin_pause();
    if (try_acquire(kind)) return;
  }
  // The waiter parks through its own reference; the node's one goes to the waking thread.
  std::shared_ptr<Parker> parker = this_thread_parker();
  for (bool woken = false;;) {
    Waiter w;
    w.kind = kind;
    {
      MutexLock lk(mu_);
      if (try_acquire(kind, woken)) return;
      w.parker = parker;
      // Woken for its turn but beaten to the hold: it keeps its place and is handed the hold
      // next time.
      w.handoff = woken;
      enqueue_locked(&w, /*front=*/woken);
      update_flags_locked();
      // A holder may have left through its fast path before the flags sent it here.
      wake(grant_waiters_locked());
    }
    if (wait_for_signal(w, *parker) == Signal::kGranted) return;
    woken = true;
    if (try_acquire(kind, woken)) return;
  }
}

void UpgradableRwLock::enqueue_locked(Waiter* w, bool front) {
  if (front) {
    w->prev = nullptr;
    w->next = head_;
    (head_ != nullptr ? head_->prev : tail_) = w;
    head_ = w;
  } else {
    w->prev = tail_;
    w->next = nullptr;
    (tail_ != nullptr ? tail_->next : head_) = w;
    tail_ = w;
  }
  ++queued_;
  if (w->kind == Kind::kExclusive) ++exclusive_waiting_;
}

void UpgradableRwLock::unlink_locked(Waiter* w) {
  (w->prev != nullptr ? w->prev->next : head_) = w->next;
  (w->next != nullptr ? w->next->prev : tail_) = w->prev;
  --queued_;
  if (w->kind == Kind::kExclusive) --exclusive_waiting_;
}

void UpgradableRwLock::update_flags_locked() {
  std::uint64_t flags = 0;
  if (head_ != nullptr || upgrader_ != nullptr) flags |= kQueued;
  if (exclusive_waiting_ > 0 || upgrader_ != nullptr) flags |= kBlockReaders;
  std::uint64_t s = state_.load(std::memory_order_relaxed);
  while (!state_.compare_exchange_weak(s, (s & ~(kQueued | kBlockReaders)) | flags,
                                       std::memory_order_acq_rel, std::memory_order_relaxed)) {
  }
}

UpgradableRwLock::Waiter* UpgradableRwLock::grant_waiters_locked() {
  Waiter* chosen_head = nullptr;
  Waiter** chosen_tail = &chosen_head;
  // The holds that the waiters woken to retry so far will take: they count as held, so that no
  // conflicting waiter goes with them.
  std::uint64_t pending_readers = 0;
  std::uint64_t pending_bits = 0;
  for (Waiter* w = head_; w != nullptr;) {
    Waiter* next = w->next;
    bool go = false;
    bool stop = false;
    // Decided on the word as it is now, with a compare-and-swap for a hand-over: readers and
    // woken waiters take holds without mu_ meanwhile.
    std::uint64_t s = state_.load(std::memory_order_relaxed);
    for (;;) {
      const std::uint64_t planned = (s | pending_bits) + pending_readers;
      std::uint64_t after = 0;
      switch (w->kind) {
        case Kind::kShared:
          // Only a writer or an upgrade in progress hold a queued reader back here: a waiting
          // exclusive request ahead of it stopped the scan already.
          stop = (planned & kWriter) || upgrader_ != nullptr;
          go = !stop;
          after = s + 1;
          break;
        case Kind::kUpgradable:
          // Cannot go while another upgradable hold is out; readers behind it go on.
          go = !(planned & (kUpgradable | kWriter));
          after = s | kUpgradable;
          break;
        case Kind::kExclusive:
          stop = (planned & (kReaderMask | kUpgradable | kWriter)) != 0;
          go = !stop;
          after = s | kWriter;
          break;
      }
      if (!go || !w->handoff) break;
      if (state_.compare_exchange_weak(s, after, std::memory_order_acq_rel,
                                       std::memory_order_relaxed)) {
        break;
      }
    }
    if (stop) break;
    if (go) {
      if (w->handoff) {
        w->decision = Signal::kGranted;
      } else {
        w->decision = Signal::kRetry;
        if (w->kind == Kind::kShared) {
          ++pending_readers;
        } else {
          pending_bits |= w->kind == Kind::kUpgradable ? kUpgradable : kWriter;
        }
      }
      unlink_locked(w);
      w->next = nullptr;
      *chosen_tail = w;
      chosen_tail = &w->next;
      // One exclusive waiter at a time: everything behind it conflicts with it.
      if (w->kind == Kind::kExclusive) break;
    }
    w = next;
  }
  update_flags_locked();
  return chosen_head;
}

UpgradableRwLock::Signal UpgradableRwLock::wait_for_signal(const Waiter& w, Parker& parker) {
  // A waiter that is awake when its turn comes takes over at once; a parked one costs a
  // wake-up latency. So spin a little before parking.
  for (int i = 0; i < kSpins * 4; ++i) {
    Signal s = w.signal.load(std::memory_order_acquire);
    if (s != Signal::kNone) return s;
    spin_pause();
  }
  for (;;) {
    Signal s = w.signal.load(std::memory_order_acquire);
    if (s != Signal::kNone) return s;
    parker.park();
  }
}

void UpgradableRwLock::wake(Waiter* chain) {
  // Called with or without mu_: a chosen waiter's node is read before its signal is published,
  // and its parker is reached through our own reference afterwards.
  while (chain != nullptr) {
    Waiter* next = chain->next;
    std::shared_ptr<Parker> parker = std::move(chain->parker);
    // Publishing the signal releases the node to its owner, which may return and free it.
    chain->signal.store(chain->decision, std::memory_order_release);
    parker->unpark();
    chain = next;
  }
}

void UpgradableRwLock::release_shared() {
  std::uint64_t s = state_.load(std::memory_order_relaxed);
  while (!(s & kBlockReaders)) {
    if (state_.compare_exchange_weak(s, s - 1, std::memory_order_release,
                                     std::memory_order_relaxed)) {
      return;
    }
  }
  Waiter* granted = nullptr;
  {
    MutexLock lk(mu_);
    std::uint64_t after = state_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (upgrader_ != nullptr) {
      // The last reader hands the lock to the waiting upgrade, unless a reader woken from the
      // queue came in meanwhile (it passes the flags without mu_); that one hands it over then.
      s = after;
      while ((s & kReaderMask) == 0) {
        if (state_.compare_exchange_weak(s, (s & ~kUpgradable) | kWriter, std::memory_order_acq_rel,
                                         std::memory_order_relaxed)) {
          granted = std::exchange(upgrader_, nullptr);
          granted->decision = Signal::kGranted;
          granted->next = nullptr;
          update_flags_locked();
          break;
        }
      }
    } else {
      granted = grant_waiters_locked();
    }
  }
  wake(granted);
}

void UpgradableRwLock::release_upgradable() {
  std::uint64_t s = state_.load(std::memory_order_relaxed);
  while (!(s & kQueued)) {
    if (state_.compare_exchange_weak(s, s & ~kUpgradable, std::memory_order_release,
                                     std::memory_order_relaxed)) {
      return;
    }
  }
  convert(kUpgradable, 0);
}

void UpgradableRwLock::release_exclusive() {
  std::uint64_t s = kWriter;
  if (state_.compare_exchange_strong(s, 0, std::memory_order_release, std::memory_order_relaxed)) {
    return;
  }
  convert(kWriter, 0);
}

void UpgradableRwLock::convert(std::uint64_t remove, std::uint64_t add) {
  Waiter* granted = nullptr;
  {
    MutexLock lk(mu_);
    std::uint64_t s = state_.load(std::memory_order_relaxed);
    while (!state_.compare_exchange_weak(s, (s & ~remove) + add, std::memory_order_acq_rel,
                                         std::memory_order_relaxed)) {
    }
    granted = grant_waiters_locked();
  }
  wake(granted);
}

void UpgradableRwLock::upgrade() {
  if (try_upgrade()) return;
  std::shared_ptr<Parker> parker = this_thread_parker();
  Waiter w;
  w.kind = Kind::kExclusive;
  {
    MutexLock lk(mu_);
    if (try_upgrade()) return;
    w.parker = parker;
    upgrader_ = &w;
    update_flags_locked();
    // Readers that left through their fast path before the flags sent them here.
    std::uint64_t s = state_.load(std::memory_order_relaxed);
    while ((s & kReaderMask) == 0) {
      if (state_.compare_exchange_weak(s, (s & ~kUpgradable) | kWriter, std::memory_order_acq_rel,
                                       std::memory_order_relaxed)) {
        upgrader_ = nullptr;
        update_flags_locked();
        return;
      }
    }
  }
  wait_for_signal(w, *parker);  // only ever granted
}

bool UpgradableRwLock::try_upgrade() {
  // One compare-and-swap on the word that readers take their holds in: no reader can slip in
  // between the check and the change.
  std::uint64_t s = state_.load(std::memory_order_relaxed);
  while ((s & kReaderMask) == 0) {
    if (state_.compare_exchange_weak(s, (s & ~kUpgradable) | kWriter, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void SharedGuard::unlock(UpgradableRwLock& lock) { lock.release_shared(); }

void UpgradableGuard::unlock(UpgradableRwLock& lock) { lock.release_upgradable(); }

void ExclusiveGuard::unlock(UpgradableRwLock& lock) { lock.release_exclusive(); }

ExclusiveGuard UpgradableGuard::upgrade() && {
  KIVO_CHECK(owns(), "upgrade() of an empty UpgradableGuard");
  rank_.check_raise();  // the upgrade waits for the shared holders
  rwlock_detail::Taken taken = take();
  taken.lock->upgrade();
  return ExclusiveGuard(std::move(taken));
}

std::optional<ExclusiveGuard> UpgradableGuard::try_upgrade() {
  if (lock_ == nullptr || !lock_->try_upgrade()) return std::nullopt;
  return ExclusiveGuard(take());
}

SharedGuard UpgradableGuard::downgrade() && {
  KIVO_CHECK(owns(), "downgrade() of an empty UpgradableGuard");
  rwlock_detail::Taken taken = take();
  taken.lock->convert(UpgradableRwLock::kUpgradable, 1);
  return SharedGuard(std::move(taken));
}

SharedGuard ExclusiveGuard::downgrade() && {
  KIVO_CHECK(owns(), "downgrade() of an empty ExclusiveGuard");
  rwlock_detail::Taken taken = take();
  taken.lock->convert(UpgradableRwLock::kWriter, 1);
  return SharedGuard(std::move(taken));
}

UpgradableGuard ExclusiveGuard::downgrade_to_upgradable() && {
  KIVO_CHECK(owns(), "downgrade_to_upgradable() of an empty ExclusiveGuard");
  rwlock_detail::Taken taken = take();
  taken.lock->convert(UpgradableRwLock::kWriter, UpgradableRwLock::kUpgradable);
  return UpgradableGuard(std::move(taken));
}

}  // namespace kivo::support
