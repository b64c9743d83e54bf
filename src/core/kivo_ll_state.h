#pragma once
// KivoLLState: the shared state of one KivoLL (core/kivo_ll.h), made of its components. It is
// included by core/kivo_ll_internal.h, KivoLL's accessors of the components, which the layer's own
// sources include (the construction in kivo_ll.cc, the operations in kivo_ll_*.cc, the locator and
// the inode handles, which hold the state), and by the layer's tests (core/kivo_ll_for_test.h).
// The operations reach the components only through the accessors; the components never include
// either header (what they share with the layer, its trace target and faults, is in
// core/kivo_ll_common.h), and everyone else asks KivoLL's operations.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bindings.h"
#include "core/ephemeral_heap.h"
#include "core/heap_tree.h"
#include "core/inode.h"
#include "core/inode_table.h"
#include "core/kivo_ll_locator.h"
#include "core/owned_temp_dir.h"
#include "core/path_oids.h"
#include "core/repo_gates.h"
#include "core/repo_times.h"
#include "core/repo_writer.h"
#include "core/stored_flush.h"
#include "core/wal_slot.h"
#include "data/cache_bundle.h"
#include "data/config.h"
#include "data/kivo_data.h"
#include "data/kv_cache.h"
#include "data/prefetch.h"
#include "data/tree_edit.h"

namespace kivo::core {

// Points of the layer's operations where a test steps in between two steps that nothing else
// separates (no lock another call holds, no call to the service): to switch the repository or
// move a name there.
enum class TestPoint {
  kLookedUp,      // lookup(parent, name) has its answer
  kListed,        // opendir(dir) has its listing
  kBetweenGates,  // a move has given up its shared hold of the repository's gate, and not yet
                  // closed the gate (the directory or file it moves, by its old parent and name)
  kUnlinked,      // unlink has removed a stored name on the service and given up the
                  // repository's hold (the parent and the name)
};
// Called at a point with the inode and name it concerns, with no lock of the layer held.
using TestPointHook = std::function<void(TestPoint, std::uint64_t ino, std::string_view name)>;

// The shared state of one KivoLL: its components (the inode table and the bindings of names, the
// heap tree, the repository gates, the service writer and its rewrite of object ids, the locator
// and the flushes, the log's slot, the repositories' times, the data layer) and what the layer's
// operations share beside them. Every member is either immutable after construction, atomic, or a
// component with its own locks; the lock order is in docs/lock-order.md. Shared from itself: the
// locator hands out KivoLLs and handles on the state it is part of.
struct KivoLLState : std::enable_shared_from_this<KivoLLState> {
  KivoLLState(data::FsConfig config, EphemeralHeap ephemeral_heap,
              std::shared_ptr<data::KivoData> data,
              std::shared_ptr<data::cache::ConflictCache> conflict_cache,
              std::shared_ptr<data::Prefetcher> prefetcher,
              std::shared_ptr<const Invalidator> invalidator, std::size_t retained_records,
              std::uint64_t first_free_ino);
  KivoLLState(const KivoLLState&) = delete;
  KivoLLState& operator=(const KivoLLState&) = delete;

  // The ephemeral and log directories when the instance made them; first, so that they go after
  // the heaps whose chunk files they hold.
  std::vector<OwnedTempDir> own_dirs;
  const data::FsConfig config;
  // The ephemeral heap and the walk through its directories (core/heap_tree.h).
  HeapTree heap_tree;
  const std::shared_ptr<data::KivoData> data;
  // The one way the layer changes the service; after `data`, which it writes through.
  RepoWriter writer;
  // Rendered content of conflicted files; keys name the conflict's terms and the inode.
  const std::shared_ptr<data::cache::ConflictCache> conflict_cache;
  // The slot of the write-ahead log; before the table, which asks it at every release.
  WalSlot file_wal;
  // The records, their counts, the child index, the retained list and the local contents.
  InodeTable inodes;
  // Where files lie, for the flushes and the log's backend; reads `inodes`.
  KivoLLLocator locator{*this};
  // The flushes of buffered contents, through `writer` and `locator`; the log's backend holds
  // them weakly.
  StoredFlush flush{*data, writer, locator};
  // The lock a rename takes to rebind names, and the names' bindings (the table's child index).
  Bindings bindings{inodes};
  // The number of the next opening (open, opendir, create).
  std::atomic<std::uint64_t> next_fh{0};
  // Raised at the end of every repository reset (a change switch): a create checks that none came
  // between its caller's lookup of the name and the repository's gate.
  std::atomic<std::uint64_t> repo_resets{0};
  // Raised when a repository reset starts detaching records: a call refused as stale tells a
  // switch that came in between from a removal by whether this moved since it began.
  std::atomic<std::uint64_t> resets_begun{0};
  // The first lookup of each repository root.
  RepoTimes repo_times;
  RepoGates repo_gates;
  const std::shared_ptr<data::Prefetcher> prefetcher;  // none: prefetching disabled
  const std::shared_ptr<const Invalidator> invalidator;
  // Tests only: set before the operations it watches start, never while they run; empty (a test
  // of it, nothing more) otherwise.
  TestPointHook test_point;
  // The last step of every `writer` change: the rewrite of the records' object ids, which keeps
  // its derived trees in the writer's set. After `prefetcher`, which it reads.
  PathOids path_oids{inodes, *data, writer.derived_trees(), prefetcher};
};

}  // namespace kivo::core
