#pragma once
// Test access to what KivoLL keeps to itself: the inode layer's own tests look at its state, and
// tests and benchmarks of the layers above wait for its background work or read its counters.
// Not part of the package.

#include <memory>
#include <utility>

#include "core/kivo_ll.h"
#include "core/kivo_ll_state.h"

namespace kivo::core {

// The state, and the layer's own operations that are not part of its surface, for its tests:
// `for_test(ll).child_ino(parent, name)`.
struct KivoLLForTest {
  static const std::shared_ptr<KivoLLState>& state(const KivoLL& ll) { return ll.state(); }

  explicit KivoLLForTest(const KivoLL& ll) : ll_(ll) {}
  template <class... A>
  auto child_ino(A&&... a) const {
    return ll_.child_ino(std::forward<A>(a)...);
  }
  template <class... A>
  auto forget_child(A&&... a) const {
    return ll_.forget_child(std::forward<A>(a)...);
  }
  template <class... A>
  auto rebind_child(A&&... a) const {
    return ll_.rebind_child(std::forward<A>(a)...);
  }
  template <class... A>
  auto is_repo_interior(A&&... a) const {
    return ll_.is_repo_interior(std::forward<A>(a)...);
  }
  template <class... A>
  auto children_by_parent(A&&... a) const {
    return ll_.children_by_parent(std::forward<A>(a)...);
  }
  template <class... A>
  auto ephemeral_dir_node(A&&... a) const {
    return ll_.ephemeral_dir_node(std::forward<A>(a)...);
  }
  template <class... A>
  auto resolve_repo_location(A&&... a) const {
    return ll_.resolve_repo_location(std::forward<A>(a)...);
  }
  template <class... A>
  auto resolve_org_repo(A&&... a) const {
    return ll_.resolve_org_repo(std::forward<A>(a)...);
  }
  template <class... A>
  auto repo_relative_path(A&&... a) const {
    return ll_.repo_relative_path(std::forward<A>(a)...);
  }
  template <class... A>
  auto ensure_parent_ignores(A&&... a) const {
    return ll_.ensure_parent_ignores(std::forward<A>(a)...);
  }
  template <class... A>
  auto repo_time(A&&... a) const {
    return ll_.repo_time(std::forward<A>(a)...);
  }
  template <class... A>
  auto read_full_blob(A&&... a) const {
    return ll_.read_full_blob(std::forward<A>(a)...);
  }
  template <class... A>
  auto flush_stored_content(A&&... a) const {
    return ll_.flush_stored_content(std::forward<A>(a)...);
  }
  template <class... A>
  auto flush_stored_batch(A&&... a) const {
    return ll_.flush_stored_batch(std::forward<A>(a)...);
  }
  template <class... A>
  auto content_limit(A&&... a) const {
    return ll_.content_limit(std::forward<A>(a)...);
  }
  template <class... A>
  auto conflicted_content(A&&... a) const {
    return ll_.conflicted_content(std::forward<A>(a)...);
  }
  template <class... A>
  auto touch_mtime(A&&... a) const {
    return ll_.touch_mtime(std::forward<A>(a)...);
  }
  template <class... A>
  auto ensure_ephemeral_dirs(A&&... a) const {
    return ll_.ensure_ephemeral_dirs(std::forward<A>(a)...);
  }
  template <class... A>
  auto heap_dir_at(A&&... a) const {
    return ll_.heap_dir_at(std::forward<A>(a)...);
  }
  template <class... A>
  auto ensure_repo(A&&... a) const {
    return ll_.ensure_repo(std::forward<A>(a)...);
  }

 private:
  const KivoLL& ll_;
};
inline KivoLLForTest for_test(const KivoLL& ll) { return KivoLLForTest(ll); }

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
