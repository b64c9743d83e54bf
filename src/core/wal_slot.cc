// WalSlot: setting the slot once and reading it.

#include "core/wal_slot.h"

namespace kivo::core {

bool WalSlot::set(std::shared_ptr<WriteWal> wal) {
  support::MutexGuard lock(mu_);
  if (set_.load(std::memory_order_relaxed)) return false;
  wal_ = std::move(wal);
  set_.store(true, std::memory_order_release);
  return true;
}

std::shared_ptr<WriteWal> WalSlot::get() const {
  if (!set_.load(std::memory_order_acquire)) return nullptr;
  return wal_;
}

}  // namespace kivo::core
