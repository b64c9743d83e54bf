#pragma once
// KivoLLState: the shared state of one KivoLL (core/kivo_ll.h). Only the inode layer's own
// sources (through core/kivo_ll_internal.h) and its tests (core/kivo_ll_for_test.h) include it;
// everyone else asks KivoLL's operations.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/dir_path_cache.h"
#include "core/ephemeral_heap.h"
#include "core/inode.h"
#include "core/org_inodes.h"
#include "core/owned_temp_dir.h"
#include "core/repo_gates.h"
#include "core/retained_records.h"
#include "core/wal_slot.h"
#include "data/cache_bundle.h"
#include "data/config.h"
#include "data/kivo_data.h"
#include "data/kv_cache.h"
#include "data/prefetch.h"
#include "data/tree_edit.h"
#include "support/read_mostly_lock.h"
#include "support/rwlock.h"
#include "support/sharded_map.h"

namespace kivo::core {

// (parent inode number, name), the key of the child index.
using ChildKey = std::pair<std::uint64_t, std::string>;
struct ChildKeyHash {
  std::size_t operator()(const ChildKey& key) const;
  data::KeyedStringHash hash;
};

// The shared state of one KivoLL. Every member is either immutable after construction, atomic,
// or a concurrent map with per-entry locks; the lock order is in docs/lock-order.md.
struct KivoLLState {
  KivoLLState(data::FsConfig config, EphemeralHeap ephemeral_heap,
              std::shared_ptr<data::KivoData> data,
              std::shared_ptr<data::cache::ConflictCache> conflict_cache,
              std::shared_ptr<data::Prefetcher> prefetcher,
              std::shared_ptr<const Invalidator> invalidator,
              std::size_t retained_records = kRetainedRecords);
  KivoLLState(const KivoLLState&) = delete;
  KivoLLState& operator=(const KivoLLState&) = delete;

  // The ephemeral and log directories when the instance made them; first, so that they go after
  // the heaps whose chunk files they hold.
  std::vector<OwnedTempDir> own_dirs;
  const data::FsConfig config;
  // Its own locks (core/ephemeral_heap.h); never taken under a lock of this state.
  EphemeralHeap ephemeral_heap;
  // The heap directory the last ensure_ephemeral_dirs reached, so that the next one, nearly always
  // at or below it (mkdir -p making one name after another), walks on from there instead of from
  // the repository's root. Valid while no heap node was detached since its walk began.
  struct LastHeapDir {
    std::string org, repo, path;
    NodeRef node;
    std::uint64_t detachments = 0;
  };
  support::Mutex last_heap_dir_mu;  // a leaf: nothing is taken under it
  LastHeapDir last_heap_dir GUARDED_BY(last_heap_dir_mu);
  // Heap directories ensure_ephemeral_dirs stepped through, for tests.
  std::atomic<std::uint64_t> heap_dir_steps{0};
  const std::shared_ptr<data::KivoData> data;
  // Rendered content of conflicted files; keys name the conflict's terms and the inode.
  const std::shared_ptr<data::cache::ConflictCache> conflict_cache;
  // Inode number to record; each entry guarded by its shard lock. Read on every walk step.
  support::ShardedMap<std::uint64_t, InodeRecord, std::hash<std::uint64_t>,
                      std::equal_to<std::uint64_t>, support::ReadMostlyLock>
      itable{support::LockRank::kInodeEntry};
  // Records kept after their last handle went; holds a unit on each (core/inode_table.cc).
  RetainedRecords retained;
  // Raised each time a repository's directories are re-pointed at the trees a mutation brought
  // back from the service (update_path_oids), which may differ from the old ones in any entry,
  // also in what another client changed, and when a switch re-points a repository root
  // (reset_repo_state). A record answers its name from the child index only
  // while its own epoch is this one; the raise empties `retained`, so what was kept from the old
  // trees goes as it would have gone at its last release.
  std::atomic<std::uint64_t> tree_epoch{0};
  // Trees whose cached listings update_path_oids derived: known to be their trees' entries in
  // object order, so the next mutation edits them without checking them against their ids.
  data::DerivedTreeIds derived_trees;
  // Raised after each move of a record to another parent or name (KivoLL::move_record): every
  // KnownLocation taken before it is out of date.
  std::atomic<std::uint64_t> moves{0};
  // Raised after every change that may bind a path to another record than before (see
  // KivoLL::namespace_generation): the stamp of every answer in `dir_paths`.
  std::atomic<std::uint64_t> namespace_gen{0};
  // Directory paths the path layer walked, stamped with namespace_gen as read before each walk.
  DirPathCache dir_paths;
  // Held exclusively while a rename re-points its directories at the new trees, moves the heap
  // part and rebinds the name, and shared while a lookup or a listing binds the names it read: so
  // no name is bound from a state that a rename has half made (the old name to the heap part left
  // behind, or the new name to the heap part alone). See docs/lock-order.md.
  support::UpgradableRwLock names_lock{support::LockRank::kNames};
  // (parent, name) to inode number; each entry guarded by its shard lock.
  support::ShardedMap<ChildKey, std::uint64_t, ChildKeyHash, std::equal_to<ChildKey>,
                      support::ReadMostlyLock>
      child_index;
  OrgInodes org_inodes;
  std::atomic<std::uint64_t> next_ino{1};
  std::atomic<std::uint64_t> next_fh{0};
  // Whole contents of inodes without a stored object; each entry guarded by its shard lock.
  support::ShardedMap<std::uint64_t, std::vector<std::uint8_t>> local_contents{
      support::LockRank::kLocalContents};
  // organisation + "/" + repository to the first lookup of the repository root; only inserted.
  support::ShardedMap<std::string, WallTime, data::KeyedStringHash> repo_times;
  WalSlot file_wal;
  RepoGates repo_gates;
  const std::shared_ptr<data::Prefetcher> prefetcher;  // none: prefetching disabled
  const std::shared_ptr<const Invalidator> invalidator;
};

}  // namespace kivo::core
