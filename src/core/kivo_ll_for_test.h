#pragma once
// Test access to what KivoLL keeps to itself: the inode layer's own tests look at its state, and
// tests and benchmarks of the layers above wait for its background work or read its counters.
// Not part of the package.

#include <memory>

#include "core/kivo_ll.h"
#include "core/kivo_ll_state.h"

namespace kivo::core {

struct KivoLLForTest {
  static const std::shared_ptr<KivoLLState>& state(const KivoLL& ll) { return ll.state(); }
};

// The whole state, for the inode layer's own tests.
inline KivoLLState& ll_state(const KivoLL& ll) { return *KivoLLForTest::state(ll); }
// A weak reference on it, as handles and the log's backend hold.
inline std::weak_ptr<KivoLLState> weak_state(const KivoLL& ll) { return KivoLLForTest::state(ll); }

inline data::KivoData& ll_data(const KivoLL& ll) { return *ll_state(ll).data; }
// Returns once no prefetch walk is queued or running; at once when prefetching is off.
inline void wait_prefetch_idle(const KivoLL& ll) {
  if (const auto& prefetcher = ll_state(ll).prefetcher) prefetcher->wait_idle();
}

}  // namespace kivo::core
