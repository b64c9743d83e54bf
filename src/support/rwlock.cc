#include "support/rwlock.h"

#include "support/check.h"

namespace kivo::support {

SharedGuard UpgradableRwLock::shared(std::shared_ptr<const void> keep_alive) {
  acquire(Kind::kShared);
  return SharedGuard(this, std::move(keep_alive));
}

UpgradableGuard UpgradableRwLock::upgradable(std::shared_ptr<const void> keep_alive) {
  acquire(Kind::kUpgradable);
  return UpgradableGuard(this, std::move(keep_alive));
}

ExclusiveGuard UpgradableRwLock::exclusive(std::shared_ptr<const void> keep_alive) {
  acquire(Kind::kExclusive);
  return ExclusiveGuard(this, std::move(keep_alive));
}

std::optional<SharedGuard> UpgradableRwLock::try_shared(std::shared_ptr<const void> keep_alive) {
  if (!try_acquire(Kind::kShared)) return std::nullopt;
  return SharedGuard(this, std::move(keep_alive));
}

std::optional<UpgradableGuard> UpgradableRwLock::try_upgradable(
    std::shared_ptr<const void> keep_alive) {
  if (!try_acquire(Kind::kUpgradable)) return std::nullopt;
  return UpgradableGuard(this, std::move(keep_alive));
}

std::optional<ExclusiveGuard> UpgradableRwLock::try_exclusive(
    std::shared_ptr<const void> keep_alive) {
  if (!try_acquire(Kind::kExclusive)) return std::nullopt;
  return ExclusiveGuard(this, std::move(keep_alive));
}

std::size_t UpgradableRwLock::waiting() const {
  std::lock_guard lk(mu_);
  return queue_.size() + (upgrading_ ? 1 : 0);
}

bool UpgradableRwLock::can_grant(Kind kind) const {
  switch (kind) {
    case Kind::kShared:
      return !writer_ && !upgrading_;
    case Kind::kUpgradable:
      return !writer_ && !upgradable_;
    case Kind::kExclusive:
      return !writer_ && !upgradable_ && readers_ == 0;
  }
  return false;
}

void UpgradableRwLock::take(Kind kind) {
  switch (kind) {
    case Kind::kShared:
      ++readers_;
      break;
    case Kind::kUpgradable:
      upgradable_ = true;
      break;
    case Kind::kExclusive:
      writer_ = true;
      break;
  }
}

bool UpgradableRwLock::can_grant_now(Kind kind) const {
  // A shared request queues only behind a waiting exclusive request (or an upgrade in progress,
  // which can_grant checks): readers go on while a second upgradable request waits. Upgradable
  // and exclusive requests pass nobody, or a waiting writer could starve.
  if (kind == Kind::kShared) return exclusive_waiting_ == 0 && can_grant(kind);
  return queue_.empty() && can_grant(kind);
}

void UpgradableRwLock::acquire(Kind kind) {
  std::unique_lock lk(mu_);
  if (can_grant_now(kind)) {
    take(kind);
    return;
  }
  Waiter waiter;
  waiter.kind = kind;
  queue_.push_back(&waiter);
  if (kind == Kind::kExclusive) ++exclusive_waiting_;
  waiter.cv.wait(lk, [&] { return waiter.granted; });
}

bool UpgradableRwLock::try_acquire(Kind kind) {
  std::lock_guard lk(mu_);
  if (!can_grant_now(kind)) return false;
  take(kind);
  return true;
}

void UpgradableRwLock::grant_waiters() {
  for (auto it = queue_.begin(); it != queue_.end();) {
    Waiter* w = *it;
    if (!can_grant(w->kind)) {
      // Shared requests behind an upgradable one that must wait go on; nothing passes a waiting
      // exclusive request, and nothing can be granted while a shared request cannot.
      if (w->kind == Kind::kUpgradable) {
        ++it;
        continue;
      }
      break;
    }
    it = queue_.erase(it);
    if (w->kind == Kind::kExclusive) --exclusive_waiting_;
    take(w->kind);
    w->granted = true;
    // Notified under mu_: the waiter cannot return (and destroy its condition variable) before
    // it reacquires mu_.
    w->cv.notify_one();
  }
}

void UpgradableRwLock::release_shared() {
  std::lock_guard lk(mu_);
  --readers_;
  if (upgrading_) {
    if (readers_ == 0) upgrade_cv_.notify_one();
    return;  // nothing queued can be granted while an upgrade waits
  }
  grant_waiters();
}

void UpgradableRwLock::release_upgradable() {
  std::lock_guard lk(mu_);
  upgradable_ = false;
  grant_waiters();
}

void UpgradableRwLock::release_exclusive() {
  std::lock_guard lk(mu_);
  writer_ = false;
  grant_waiters();
}

void UpgradableRwLock::upgrade() {
  std::unique_lock lk(mu_);
  upgrading_ = true;
  upgrade_cv_.wait(lk, [&] { return readers_ == 0; });
  upgrading_ = false;
  upgradable_ = false;
  writer_ = true;
}

bool UpgradableRwLock::try_upgrade() {
  std::lock_guard lk(mu_);
  if (readers_ != 0) return false;
  upgradable_ = false;
  writer_ = true;
  return true;
}

void UpgradableRwLock::downgrade_exclusive_to_shared() {
  std::lock_guard lk(mu_);
  writer_ = false;
  ++readers_;
  grant_waiters();
}

void UpgradableRwLock::downgrade_exclusive_to_upgradable() {
  std::lock_guard lk(mu_);
  writer_ = false;
  upgradable_ = true;
  grant_waiters();
}

void UpgradableRwLock::downgrade_upgradable_to_shared() {
  std::lock_guard lk(mu_);
  upgradable_ = false;
  ++readers_;
  grant_waiters();
}

void SharedGuard::unlock(UpgradableRwLock& lock) { lock.release_shared(); }

void UpgradableGuard::unlock(UpgradableRwLock& lock) { lock.release_upgradable(); }

void ExclusiveGuard::unlock(UpgradableRwLock& lock) { lock.release_exclusive(); }

ExclusiveGuard UpgradableGuard::upgrade() && {
  KIVO_CHECK(owns(), "upgrade() of an empty UpgradableGuard");
  auto [lock, keep_alive] = take();
  lock->upgrade();
  return ExclusiveGuard(lock, std::move(keep_alive));
}

std::optional<ExclusiveGuard> UpgradableGuard::try_upgrade() {
  if (lock_ == nullptr || !lock_->try_upgrade()) return std::nullopt;
  auto [lock, keep_alive] = take();
  return ExclusiveGuard(lock, std::move(keep_alive));
}

SharedGuard UpgradableGuard::downgrade() && {
  KIVO_CHECK(owns(), "downgrade() of an empty UpgradableGuard");
  auto [lock, keep_alive] = take();
  lock->downgrade_upgradable_to_shared();
  return SharedGuard(lock, std::move(keep_alive));
}

SharedGuard ExclusiveGuard::downgrade() && {
  KIVO_CHECK(owns(), "downgrade() of an empty ExclusiveGuard");
  auto [lock, keep_alive] = take();
  lock->downgrade_exclusive_to_shared();
  return SharedGuard(lock, std::move(keep_alive));
}

UpgradableGuard ExclusiveGuard::downgrade_to_upgradable() && {
  KIVO_CHECK(owns(), "downgrade_to_upgradable() of an empty ExclusiveGuard");
  auto [lock, keep_alive] = take();
  lock->downgrade_exclusive_to_upgradable();
  return UpgradableGuard(lock, std::move(keep_alive));
}

}  // namespace kivo::support
