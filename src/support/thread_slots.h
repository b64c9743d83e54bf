#pragma once
// Per-thread slots for state that many threads change at once: each thread writes only its own
// slot, on its own cache line, so concurrent writers move no line between cores. Threads take
// slots in turn as they first ask, so up to kThreadSlots threads get one each; more share.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kivo::support {

inline constexpr std::size_t kThreadSlots = 16;

// This thread's slot, in [0, kThreadSlots).
inline std::size_t thread_slot() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kThreadSlots;
  return slot;
}

// A counter that is only added to, on hot paths of many threads, and read rarely (telemetry,
// tests): a read sums the slots, and sees every addition that happened before it.
class StripedCounter {
 public:
  void fetch_add(std::uint64_t amount, std::memory_order order = std::memory_order_relaxed) {
    slots_[thread_slot()].value.fetch_add(amount, order);
  }
  std::uint64_t load() const {
    std::uint64_t sum = 0;
    for (const Slot& s : slots_) sum += s.value.load(std::memory_order_acquire);
    return sum;
  }

 private:
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> value{0};
  };
  std::array<Slot, kThreadSlots> slots_;
};

}  // namespace kivo::support
