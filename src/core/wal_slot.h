#pragma once
// WalSlot: the set-once slot of the inode layer's write-ahead log.

#include <atomic>
#include <memory>

#include "support/mutex.h"

namespace kivo::core {

class WriteWal;  // the write-ahead log, core/write_wal.h

// The set-once slot of the write-ahead log. Read by every eviction and every read, set once at
// construction and never cleared: once `set_` is seen true, `wal_` is read without the mutex.
class WalSlot {
 public:
  // False (and nothing changed) when the slot is already set.
  bool set(std::shared_ptr<WriteWal> wal);
  std::shared_ptr<WriteWal> get() const;
  // The log without a reference of its own, for callers that hold the state (which owns the
  // slot) for as long as they use it: the read path, where copying the shared pointer on many
  // threads would bounce its count between them. nullptr until set.
  WriteWal* peek() const { return set_.load(std::memory_order_acquire) ? wal_.get() : nullptr; }

 private:
  mutable support::Mutex mu_;
  // Written once under mu_ before `set_` is published; read-only afterwards.
  std::shared_ptr<WriteWal> wal_;
  std::atomic<bool> set_{false};
};

}  // namespace kivo::core
