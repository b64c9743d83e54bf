#pragma once
// InodeHandle: a counted reference to one record of the inode layer's table (InodeTable,
// core/inode_table.h). Counting and eviction are core/inode_table.cc's; what keeps a record alive:
// docs/inode-lifetime.md.

#include <cstdint>
#include <memory>
#include <utility>

namespace kivo::core {

class KivoLL;
struct KivoLLState;

// A counted reference to one inode-table record plus a weak reference to the state. A live handle
// accounts for one unit of its record's reference count; dropping it releases that unit, and the
// release that brings an unpinned record to zero evicts it with its side data. Handles are
// movable, not copyable, and may be made and dropped on any thread. A default-made handle is
// inert: dropping it does nothing.
class InodeHandle {
 public:
  InodeHandle() = default;
  InodeHandle(InodeHandle&& other) noexcept
      : state_(std::move(other.state_)),
        ino_(std::exchange(other.ino_, 0)),
        counted_(std::exchange(other.counted_, false)) {}
  InodeHandle& operator=(InodeHandle&& other) noexcept;
  InodeHandle(const InodeHandle&) = delete;
  InodeHandle& operator=(const InodeHandle&) = delete;
  ~InodeHandle() { release(); }

  // Counts one unit on n's record when it exists; the handle is returned either way. A handle
  // that counted nothing gives nothing back when it is released, also when a record has been made
  // for n since (that record's units belong to its own holders).
  static InodeHandle acquire(const KivoLL& ll, std::uint64_t n);
  // The same through a weak reference that the caller hands over; counts nothing when the state
  // is gone (or `state` never pointed at one).
  static InodeHandle from_weak(std::uint64_t n, std::weak_ptr<KivoLLState> state);

  std::uint64_t ino() const { return ino_; }

  // Gives the unit back now; the handle is inert afterwards.
  void release();

 private:
  friend class KivoLL;
  InodeHandle(std::weak_ptr<KivoLLState> state, std::uint64_t ino, bool counted)
      : state_(std::move(state)), ino_(ino), counted_(counted) {}

  std::weak_ptr<KivoLLState> state_;
  std::uint64_t ino_ = 0;
  // Whether this handle holds a unit of its record's count, so release has one to give back.
  bool counted_ = false;
};

}  // namespace kivo::core
