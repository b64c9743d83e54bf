#pragma once
// Bindings: the binding of names to inode numbers (the inode table's child index) and the lock
// that makes a rename's change of trees, heap part and names one step for whoever binds a name.
// The lock's place in the order: docs/lock-order.md.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/inode_table.h"
#include "support/lock_rank.h"
#include "support/rwlock.h"

namespace kivo::core {

class Bindings {
 public:
  // `inodes` holds the child index; it must outlive this.
  explicit Bindings(InodeTable& inodes) : inodes_(inodes) {}
  Bindings(const Bindings&) = delete;
  Bindings& operator=(const Bindings&) = delete;

  // Held exclusively while a rename re-points its directories at the new trees, moves the heap
  // part and rebinds the name, and shared while a lookup or a listing binds the names it read: so
  // no name is bound from a state that a rename has half made (the old name to the heap part left
  // behind, or the new name to the heap part alone).
  support::SharedGuard shared() { return lock_.shared(); }
  support::ExclusiveGuard exclusive() { return lock_.exclusive(); }
  // How many callers wait for the lock, for tests.
  std::size_t waiting() const { return lock_.waiting(); }

  // The number bound to (parent, name), binding the next free one on first sight; racing callers
  // agree on one number.
  std::uint64_t bind(std::uint64_t parent, std::string_view name) {
    return inodes_.child_ino(parent, name);
  }
  // The number bound to (parent, name), none when unbound; binds nothing.
  std::optional<std::uint64_t> bound(std::uint64_t parent, std::string_view name) const {
    return inodes_.bound(parent, name);
  }
  // Unbinds (parent, name); its number is not reused.
  void forget(std::uint64_t parent, std::string_view name) { inodes_.forget_child(parent, name); }
  // Moves the old pair's number to the new pair unless the new pair is bound already (then the
  // moved number is dropped).
  void rebind(std::uint64_t old_parent, std::string_view old_name, std::uint64_t new_parent,
              std::string_view new_name) {
    inodes_.rebind_child(old_parent, old_name, new_parent, new_name);
  }

 private:
  InodeTable& inodes_;
  support::UpgradableRwLock lock_{support::LockRank::kBindings};
};

}  // namespace kivo::core
