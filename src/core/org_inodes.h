#pragma once
// OrgInodes: the organisations' names and inode numbers, frozen after KivoLL::make.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/inode.h"
#include "support/mutex.h"

namespace kivo::core {

// Organisation name to organisation inode number and back. Filled by KivoLL::make, then frozen
// and never written again: once frozen it is read without its lock, since every walk and release
// on every thread asks it and would otherwise bounce the one lock word between them.
class OrgInodes {
 public:
  // Replaces any pair with the same name or the same number. Not allowed once frozen.
  void insert(std::string name, std::uint64_t ino);
  // Ends the inserts; the maps are read without the lock from now on.
  void freeze();
  std::optional<std::uint64_t> ino_of(std::string_view name) const;
  std::optional<std::string> name_of(std::uint64_t ino) const;
  bool is_org(std::uint64_t ino) const;
  // Every pair, in the map's own order.
  std::vector<std::pair<std::string, std::uint64_t>> pairs() const;

 private:
  // Runs fn() under the read lock until frozen, and without it afterwards.
  // Opts out: the analysis cannot see that frozen maps need no lock; fn says it reads them.
  template <class F>
  auto read(F&& fn) const NO_THREAD_SAFETY_ANALYSIS {
    if (frozen_.load(std::memory_order_acquire)) return fn();
    support::ReaderLock lock(mu_);
    return fn();
  }

  mutable support::SharedMutex mu_{support::LockRank::kOrgInodes};
  // Both guarded by mu_ until `frozen_` is set, immutable afterwards (read() then skips mu_).
  std::unordered_map<std::string, std::uint64_t, NameHash, std::equal_to<>> by_name_
      GUARDED_BY(mu_);
  std::unordered_map<std::uint64_t, std::string> by_ino_ GUARDED_BY(mu_);
  std::atomic<bool> frozen_{false};  // set once, under mu_ held exclusively
};

}  // namespace kivo::core
