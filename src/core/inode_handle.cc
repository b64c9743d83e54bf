// InodeHandle: a handle unit on a record of the state's inode table, given back at release.

#include "core/inode_handle.h"

#include "core/kivo_ll.h"
#include "core/kivo_ll_internal.h"

namespace kivo::core {

InodeHandle& InodeHandle::operator=(InodeHandle&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    ino_ = std::exchange(other.ino_, 0);
    counted_ = std::exchange(other.counted_, false);
  }
  return *this;
}

InodeHandle InodeHandle::acquire(const KivoLL& ll, std::uint64_t n) {
  const bool counted = ll.inodes().acquire(n);
  return InodeHandle(ll.state(), n, counted);
}

InodeHandle InodeHandle::from_weak(std::uint64_t n, std::weak_ptr<KivoLLState> state) {
  bool counted = false;
  if (std::shared_ptr<KivoLLState> strong = state.lock()) {
    counted = KivoLL(std::move(strong)).inodes().acquire(n);
  }
  return InodeHandle(std::move(state), n, counted);
}

void InodeHandle::release() {
  const std::weak_ptr<KivoLLState> weak = std::move(state_);
  state_.reset();
  const std::uint64_t n = std::exchange(ino_, 0);
  if (!std::exchange(counted_, false)) return;
  // Declared first, so that it is dropped last: the state may end with this reference.
  std::shared_ptr<KivoLLState> state = weak.lock();
  if (!state) return;
  const KivoLL ll(std::move(state));
  ll.inodes().release(n);
}

}  // namespace kivo::core
