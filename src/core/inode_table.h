#pragma once
// InodeTable: the inode layer's records, what counts them, and what binds names to their numbers
// (KivoLLState::inodes, core/kivo_ll_state.h). Counting, eviction, retention and the binding of
// names: core/inode_table.cc; what keeps a record alive: docs/inode-lifetime.md.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/dir_path_cache.h"
#include "core/inode.h"
#include "core/normal_path.h"
#include "core/org_inodes.h"
#include "core/retained_records.h"
#include "core/wal_slot.h"
#include "data/kv_cache.h"
#include "support/function_ref.h"
#include "support/read_mostly_lock.h"
#include "support/sharded_map.h"

namespace kivo::core {

// (parent inode number, name), the key of the child index.
using ChildKey = std::pair<std::uint64_t, std::string>;
struct ChildKeyHash {
  std::size_t operator()(const ChildKey& key) const;
  data::KeyedStringHash hash;
};

// The records of one instance by inode number, their counts, the child index binding (parent,
// name) pairs to numbers, the records kept after their last handle went, the whole contents of
// inodes without a stored object, and the epochs and generations that say when a record may
// answer its name without its parent's listing. Counts are units (RefCount::kHandle for a handle,
// RefCount::kChild for a child record); InodeHandle (core/inode_handle.h) wraps a handle unit.
// Thread-safe; the lock order of its maps is in docs/lock-order.md.
class InodeTable {
 public:
  // `wal` is the slot of the instance's log, which a release asks about content in the log; it
  // must outlive the table. Numbers from `first_free_ino` on are bound to names.
  InodeTable(const WalSlot& wal, std::size_t retained_records, std::uint64_t first_free_ino);
  InodeTable(const InodeTable&) = delete;
  InodeTable& operator=(const InodeTable&) = delete;

  // --- Records ---

  // fn(const InodeRecord&) on n's record under its entry held shared: whether n had a record when
  // fn returns void, else std::optional of fn's result. fn copies or counts, and takes nothing
  // but the organisations' read lock (docs/lock-order.md).
  template <class F>
  auto get(std::uint64_t n, F&& fn) const {
    return records_.get(n, std::forward<F>(fn));
  }
  // fn(InodeRecord&) on n's record under its entry held exclusively; results as for get.
  template <class F>
  auto with_mut(std::uint64_t n, F&& fn) {
    return records_.with_mut(n, std::forward<F>(fn));
  }
  std::optional<InodeRecord> get_cloned(std::uint64_t n) const { return records_.get_cloned(n); }
  bool contains(std::uint64_t n) const { return records_.contains(n); }
  // fn(n, const InodeRecord&) for every record, one shard at a time (weakly consistent).
  template <class F>
  void for_each(F&& fn) const {
    records_.for_each(std::forward<F>(fn));
  }
  std::size_t size() const { return records_.size(); }
  // Puts a record made at construction (the root, an organisation) under its number, uncounted;
  // false when the number is taken.
  bool insert_fixed(InodeRecord record);
  // Puts `record` under n, replacing what is there, uncounted; for tests that make records up.
  void insert_for_test(std::uint64_t n, InodeRecord record) {
    records_.insert(n, std::move(record));
  }

  // The configured organisations; filled and frozen by the construction of the instance.
  OrgInodes& orgs() { return orgs_; }
  const OrgInodes& orgs() const { return orgs_; }
  // The root and the organisations: never evicted, and their children hold no unit on them.
  bool is_pinned(std::uint64_t n) const;

  // --- Counting ---

  // One handle unit on n's record when it exists; whether there was one to count.
  bool acquire(std::uint64_t n) const;
  // Gives a handle unit back on n's record: the last one retains the record (see
  // core/inode_table.cc) or evicts it, and an eviction gives back the record's unit on its parent,
  // and so on up. Takes no lock that the caller may hold.
  void release(std::uint64_t n);
  // Inserts `record` under its number unless one is there, and counts a handle unit on whichever
  // record is stored, in the same exclusive hold, so the record cannot be evicted in between. The
  // new record holds a child unit on its parent's record. The stored record's attributes.
  InodeAttr insert_and_acquire(InodeRecord record);
  // A handle unit on the live record bound to (parent, name), counted under its entry held shared,
  // with its number and attributes; none when the name is unbound or its record is missing, stale
  // or bound elsewhere now. With `listed`, also none when the record was not seen in its parent's
  // listing at the current tree epoch. `tree`, when given, gets the record's stored or ignored
  // tree.
  std::optional<std::pair<std::uint64_t, InodeAttr>> acquire_bound(
      std::uint64_t parent, std::string_view name, bool listed,
      std::optional<protocol::TreeId>* tree = nullptr) const;
  // A handle unit on n's record when it is in the table and not stale; whether one was counted.
  bool acquire_live(std::uint64_t n) const;
  // What the record bound to `name` under `parent` holds, when it may answer without the parent's
  // listing (see KivoLL::peek_child): an organisation under the root, else a live record bound
  // there (at the current tree epoch inside a repository). Counts nothing. `tree` gets the
  // record's stored or ignored tree.
  std::optional<PeekedChild> peek(std::uint64_t parent, std::string_view name,
                                  std::optional<protocol::TreeId>& tree) const;
  // Asked by peek_path of each directory it finds below a repository root, after the entry's hold
  // is given up: whether the directory's tree (bound below `parent`) was walked before. The
  // asker schedules the walk of one that was not.
  using TreeWalked = support::FunctionRef<bool(std::uint64_t parent, const protocol::TreeId&)>;
  // peek along the absolute `path` from the root, in one call: its directories (all but the last
  // component) one after another, each answered under its own entry's hold as peek answers it,
  // up to the first that does not answer or is no directory (a link, a file); then, with `leaf`
  // and every directory answered, the last component, whatever it is (a link is not followed).
  // A directory path inside a repository (three components or more) that was peeked whole before
  // is answered in one look (remembered_dir_path); one peeked whole now is remembered, unless
  // `walked` said of one of its trees that it was not walked before.
  PeekedPath peek_path(const NormalPath& path, bool leaf, TreeWalked walked);

  // --- Names ---

  // The number bound to (parent, name), binding the next free one on first sight; racing callers
  // agree on one number.
  std::uint64_t child_ino(std::uint64_t parent, std::string_view name);
  // The number bound to (parent, name), none when unbound; binds nothing.
  std::optional<std::uint64_t> bound(std::uint64_t parent, std::string_view name) const;
  // Unbinds (parent, name); its number is not reused.
  void forget_child(std::uint64_t parent, std::string_view name);
  // Moves the old pair's number to the new pair unless the new pair is bound already (then the
  // moved number is dropped).
  void rebind_child(std::uint64_t old_parent, std::string_view old_name, std::uint64_t new_parent,
                    std::string_view new_name);
  // Points n's record at its new parent and name, moving its unit from the old parent to the new
  // one. Nothing when n has no record.
  void move_record(std::uint64_t n, std::uint64_t new_parent, std::string_view new_name);
  // The reset's step for one record below a switched root: removed (with its local content,
  // giving back its parent's unit) when nothing holds it, else marked stale.
  void detach_record(std::uint64_t n);

  // --- Epochs and generations ---

  // Raised each time a repository's directories are re-pointed at the trees a mutation brought
  // back from the service, which may differ from the old ones in any entry (also in what another
  // client changed), and when a switch re-points a repository root. A record answers its name
  // from the child index only while its own epoch is this one.
  std::uint64_t tree_epoch() const { return tree_epoch_.load(std::memory_order_acquire); }
  // Raises the tree epoch after directories were re-pointed at new trees and gives back what the
  // retained list held, so what was kept from the old trees goes as at its last release.
  void trees_replaced();
  // Raised after each move of a record to another parent or name: every KnownLocation taken
  // before it is out of date.
  std::uint64_t moves() const { return moves_.load(std::memory_order_acquire); }
  // Raised after every change that may bind a path to another record (a name forgotten or
  // rebound, a record moved or detached, the trees replaced).
  std::uint64_t namespace_generation() const {
    return namespace_gen_.load(std::memory_order_acquire);
  }
  // The attributes of the directory the path `key` was remembered at under the current
  // generation, read now from its record; none when not remembered, or its record is gone,
  // stale, no directory or from older trees.
  std::optional<InodeAttr> remembered_dir_path(std::string_view key) const;

  // --- Local contents ---

  // The whole contents of inodes without a stored object (created files until they are flushed,
  // links made here); each entry guarded by its shard lock and removed with its record.
  // Sets n's content; whether it replaced one.
  bool put_local(std::uint64_t n, std::vector<std::uint8_t> content);
  // Sets n's content to make() unless n has one.
  template <class Make>
  void put_local_if_absent(std::uint64_t n, Make&& make) {
    (void)local_contents_.insert_if_absent(n, std::forward<Make>(make));
  }
  // fn(const std::vector<std::uint8_t>&) on n's content under its entry held shared; results as
  // for get.
  template <class F>
  auto read_local(std::uint64_t n, F&& fn) const {
    return local_contents_.get(n, std::forward<F>(fn));
  }
  std::optional<std::vector<std::uint8_t>> local_copy(std::uint64_t n) const {
    return local_contents_.get_cloned(n);
  }
  bool has_local(std::uint64_t n) const { return local_contents_.contains(n); }

  // The retained list, for tests.
  const RetainedRecords& retained() const { return retained_; }

 private:
  bool count_up(std::uint64_t n, std::uint64_t unit) const;
  void give_back(std::uint64_t n, std::uint64_t unit, bool may_retain = true);
  void namespace_changed();
  // Remembers that the path `key` walked to the directory n, by a peek_path that read
  // `generation` before it began.
  void remember_dir_path(std::string key, std::uint64_t n, std::uint64_t generation);
  void unretain(std::uint64_t n);
  std::uint64_t take_parent_unit(std::optional<std::uint64_t> parent) const;
  // fn(record) on the live record bound to (parent, name), under its entry held shared, when it
  // may answer the name without the parent's listing; the record's number when fn ran.
  template <class F>
  std::optional<std::uint64_t> with_bound(std::uint64_t parent, std::string_view name, bool listed,
                                          F&& fn) const;

  const WalSlot& wal_;
  // Inode number to record; each entry guarded by its shard lock. Read on every walk step.
  support::ShardedMap<std::uint64_t, InodeRecord, std::hash<std::uint64_t>,
                      std::equal_to<std::uint64_t>, support::ReadMostlyLock>
      records_{support::LockRank::kInodeEntry};
  OrgInodes orgs_;
  // Records kept after their last handle went; holds a unit on each.
  RetainedRecords retained_;
  // (parent, name) to inode number; each entry guarded by its shard lock.
  support::ShardedMap<ChildKey, std::uint64_t, ChildKeyHash, std::equal_to<ChildKey>,
                      support::ReadMostlyLock>
      child_index_;
  std::atomic<std::uint64_t> next_ino_;
  support::ShardedMap<std::uint64_t, std::vector<std::uint8_t>> local_contents_{
      support::LockRank::kLocalContents};
  std::atomic<std::uint64_t> tree_epoch_{0};
  std::atomic<std::uint64_t> moves_{0};
  std::atomic<std::uint64_t> namespace_gen_{0};
  // Directory paths the path layer walked, stamped with namespace_gen_ as read before each walk.
  DirPathCache dir_paths_;
};

}  // namespace kivo::core
