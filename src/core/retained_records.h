#pragma once
// RetainedRecords: the inode records kept after their last handle went (held by InodeTable,
// core/inode_table.h, which fills and empties it).

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>
#include <vector>

#include "support/mutex.h"

namespace kivo::core {

// How many records the inode table keeps after their last handle went, by default.
inline constexpr std::size_t kRetainedRecords = 256;

// The records kept in the inode table after their last handle went, oldest first, so that a name
// read again soon (a file read over and over through the path layer) finds its record under the
// table's shared lock instead of making it and evicting it again under the exclusive one. The list
// holds one handle unit on each record it names: to the rest of the table a listed record is
// simply held. A record leaves the list when it is full (the oldest goes), when its name is
// forgotten or rebound away, when the repository reset detaches it, and with the state; the
// caller then gives the unit back, which evicts the record unless somebody else holds it.
// Thread-safe; see docs/lock-order.md.
class RetainedRecords {
 public:
  explicit RetainedRecords(std::size_t capacity) : capacity_(capacity) {}
  RetainedRecords(const RetainedRecords&) = delete;
  RetainedRecords& operator=(const RetainedRecords&) = delete;

  struct Pushed {
    bool listed = false;
    // When the list was full: the oldest number, taken out; its unit is the caller's to give back.
    std::optional<std::uint64_t> oldest;
  };
  // Lists n, read at tree epoch `epoch`, with the unit the caller hands over (n must not be
  // listed; capacity must not be 0). Refused (the unit stays the caller's) when `epoch` is not
  // the epoch of the last take_all, so that nothing read from a replaced tree is listed after it.
  Pushed push(std::uint64_t n, std::uint64_t epoch);
  // Takes every number out (their units are the caller's to give back) and lists from now on
  // only records read at `epoch`.
  std::vector<std::uint64_t> take_all(std::uint64_t epoch);
  // Takes n out; whether it was listed (its unit is then the caller's to give back).
  bool take(std::uint64_t n);
  bool contains(std::uint64_t n) const;
  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable support::Mutex mu_{support::LockRank::kRetained};
  std::list<std::uint64_t> order_ GUARDED_BY(mu_);  // oldest first
  std::uint64_t epoch_ GUARDED_BY(mu_) = 0;         // the tree epoch of the records listed
  std::unordered_map<std::uint64_t, std::list<std::uint64_t>::iterator> where_
      GUARDED_BY(mu_);  // each listed number's place in order_
};

}  // namespace kivo::core
