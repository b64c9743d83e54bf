#pragma once
// A reader-writer lock for data read far more often than written (the caches' and the inode
// layer's maps). A reader announces itself in the counter of its thread slot
// (support/thread_slots.h), each on its own cache line: concurrent readers then write different
// lines, so a read costs no transfer of a line between cores, where a shared counter
// (std::shared_mutex) costs one per read. A writer raises its flag and waits until every counter
// is 0; readers that see the flag step back and wait.
//
// Meets the SharedMutex requirements used here (lock, unlock, lock_shared, unlock_shared), so
// std::unique_lock and std::shared_lock work with it. Writers may wait by spinning and yielding:
// keep write sections short. A thread must not take a second shared hold while it holds one (a
// waiting writer would stop the second and wait for the first).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "support/thread_annotations.h"
#include "support/thread_slots.h"

namespace kivo::support {

class CAPABILITY("mutex") ReadMostlyLock {
 public:
  static constexpr std::size_t kSlots = kThreadSlots;

  void lock_shared() ACQUIRE_SHARED() {
    std::atomic<std::uint32_t>& readers = slots_[thread_slot()].readers;
    for (;;) {
      readers.fetch_add(1, std::memory_order_seq_cst);
      if (!writer_.load(std::memory_order_seq_cst)) return;
      readers.fetch_sub(1, std::memory_order_release);
      while (writer_.load(std::memory_order_acquire)) std::this_thread::yield();
    }
  }

  void unlock_shared() RELEASE_SHARED() {
    slots_[thread_slot()].readers.fetch_sub(1, std::memory_order_release);
  }

  void lock() ACQUIRE() {
    writers_.lock();
    writer_.store(true, std::memory_order_seq_cst);
    for (const Slot& s : slots_) {
      while (s.readers.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    }
  }

  void unlock() RELEASE() {
    writer_.store(false, std::memory_order_release);
    writers_.unlock();
  }

 private:
  struct alignas(64) Slot {
    std::atomic<std::uint32_t> readers{0};
  };

  std::array<Slot, kSlots> slots_;
  alignas(64) std::atomic<bool> writer_{false};
  std::mutex writers_;  // one writer at a time
};

}  // namespace kivo::support
