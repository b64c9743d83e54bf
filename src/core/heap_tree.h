#pragma once
// HeapTree: the ephemeral heap of one inode layer and the walk through its directories. The walk
// goes on from the directory the last one reached when it can, so that mkdir -p, looking up and
// making one name after another, steps one level each time instead of from the repository's root.
// The lock order (the heap's locks, the remembered directory's mutex): docs/lock-order.md.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/ephemeral_heap.h"
#include "support/mutex.h"
#include "support/thread_annotations.h"

namespace kivo::core {

class HeapTree {
 public:
  explicit HeapTree(EphemeralHeap heap);
  HeapTree(const HeapTree&) = delete;
  HeapTree& operator=(const HeapTree&) = delete;

  // The heap itself: its roots, nodes and contents. Its own locks are taken alone or under the
  // bindings lock, never under an inode-table lock.
  EphemeralHeap& heap() { return heap_; }
  const EphemeralHeap& heap() const { return heap_; }

  // The heap directory at a repository-relative path; nullptr when the heap holds none.
  NodeRef dir_at(std::string_view org, std::string_view repo, std::string_view path);
  // The heap directory at a repository-relative path, missing directories made (0755). A
  // component that exists is followed whatever its kind; when one cannot take a child, an ERROR
  // event is logged and the walk goes on below a directory attached nowhere.
  NodeRef ensure_dirs(std::string_view org, std::string_view repo, std::string_view path);

  // Directories the walks stepped through, for tests.
  std::uint64_t steps() const { return steps_.load(std::memory_order_relaxed); }

 private:
  // The remembered directory and the length of its path when `path` is at or below it and no
  // heap node was detached since it was reached (`detachments` read before); else the
  // repository's heap root and 0.
  std::pair<NodeRef, std::size_t> walk_start(std::string_view org, std::string_view repo,
                                             std::string_view path, std::uint64_t detachments);
  void remember(std::string_view org, std::string_view repo, std::string_view path, NodeRef node,
                std::uint64_t detachments);
  // The directory at `path`, walked from walk_start; a missing level ends the walk with none, or
  // is made when `make` is set. The directory reached is remembered.
  NodeRef walk(std::string_view org, std::string_view repo, std::string_view path, bool make);

  EphemeralHeap heap_;
  // The directory the last walk reached; valid while no heap node was detached since its walk
  // began.
  struct LastDir {
    std::string org, repo, path;
    NodeRef node;
    std::uint64_t detachments = 0;
  };
  support::Mutex last_mu_{support::LockRank::kHeapWalk};  // a leaf: nothing is taken under it
  LastDir last_ GUARDED_BY(last_mu_);
  std::atomic<std::uint64_t> steps_{0};
};

}  // namespace kivo::core
