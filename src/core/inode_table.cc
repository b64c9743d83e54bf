// InodeTable: counting, eviction, retention, the child index and the small table queries, and
// InodeHandle over it.
//
// Counting. A record's RefCount (core/inode.h) holds its live handles and the child records that
// hold a unit on it. Every path through the table reads its records, so units are raised and
// lowered under the `itable` entry held shared, with atomic operations: walks on many threads
// share a directory's shard lock instead of queueing for it. The one change made only under the
// entry held exclusively is the one that would bring the count word to zero: there the count is
// checked again and, when nothing is left and the record is not pinned, the record is removed in
// the same hold. A unit can only be raised under a shared hold on a record that is in the table,
// and no shared hold exists while the exclusive one decides, so a record is never removed while a
// handle is being taken on it, and a handle that counted a unit always finds its record.
//
// Parents. A record made by lookup, create, mkdir or symlink holds one child unit on its parent's
// record (unless the parent is pinned), given back when it is evicted and moved by a rename. A
// directory therefore stays while any record below it does, also when the path layer drops its
// held handle: a handle deep in a tree can always walk up to its repository.
//
// Retention. The release of the last handle on a record read from the repository (a stored or
// ignored entry) with nothing below it does not evict it at once: the record goes to
// the retained list (core/retained_records.h), which takes over that last unit, so the next lookup
// of the same name finds the record and counts its handle under the shared hold. The list is
// bounded; pushing the oldest out gives its unit back like any release (without retaining it
// again). A record is retained only while its entry is held shared and it is not stale, and the
// repository reset marks it stale under the entry held exclusively before it takes it out of the
// list, so a detached record never stays listed. Records whose content lives beside them
// (`local_contents`, a log entry) are not retained: their memory is bounded by the files in use,
// not by the list. Forgetting or rebinding a name takes its record out of the list. A mutation that
// re-points the directories at the trees the service sent back raises the tree epoch
// (InodeTable::tree_epoch) and empties the list; the list then refuses records read at an older
// epoch, and a record answers its name without the listing only at the current epoch, until a full
// lookup finds it in the listing again.
//
// Local copies. A stored file under an ignored name that was changed here holds the only copy of
// its bytes, the heap node of its Ignored backing: its record is not evicted when its count reaches
// zero (leaving the retained list, or the list emptied by an epoch raise, included) but stays
// until its name goes, where unlink, a rename over it and the reset detach it, or until a move to
// a name the rules do not cover hands the copy to the log (core/kivo_ll_rename.cc). A full lookup
// of the name after an epoch raise finds it again under the bound number and answers it, so the
// stored bytes never come back in place of the local ones.
//
// Eviction removes the record's `local_contents` in the same hold (see the lock order in
// docs/lock-order.md) and drops what it removed only after the hold is given up. The "conflicts"
// cache is left alone: its keys name the conflict's terms, so an entry stays right for whichever
// inode asks with the same terms, and its own capacity bounds it.

#include "core/inode_table.h"

#include <utility>
#include <variant>

#include "core/write_wal.h"
#include "support/trace.h"

namespace kivo::core {

namespace {

// The target of the inode layer's events.
constexpr std::string_view kTableTarget = "kivo_core::kivo_ll";

constexpr std::uint64_t kHandle = RefCount::kHandle;
constexpr std::uint64_t kChild = RefCount::kChild;

// Whether a record whose last handle goes may stay in the retained list.
bool retainable(const InodeRecord& r) {
  if (r.is_stale()) return false;
  return std::holds_alternative<InodeBacking::Stored>(r.backing.v) ||
         std::holds_alternative<InodeBacking::Ignored>(r.backing.v);
}

// Whether `r` holds the only copy of bytes changed here (see "Local copies" above): a stored file
// under an ignored name with a heap copy, which never goes to the service. A record made again
// from the listing would read the stored bytes instead.
bool holds_local_copy(const InodeRecord& r) {
  if (r.is_stale()) return false;
  const auto* ignored = std::get_if<InodeBacking::Ignored>(&r.backing.v);
  return ignored != nullptr && ignored->overlay != nullptr;
}

// Whether the record `r` in the table is what `made`, just read from its parent's listing, says
// it is: then it answers its name at `made`'s tree epoch too.
bool agrees(const InodeRecord& r, const InodeRecord& made) {
  if (r.is_stale() || r.attr.parent != made.attr.parent || r.name != made.name ||
      r.attr.kind != made.attr.kind || r.backing.v.index() != made.backing.v.index()) {
    return false;
  }
  if (const StoredObject* object = r.backing.stored_object()) {
    return *object == *made.backing.stored_object();
  }
  if (const auto* e = std::get_if<InodeBacking::Ephemeral>(&r.backing.v)) {
    return e->node == std::get<InodeBacking::Ephemeral>(made.backing.v).node;
  }
  return true;
}

// Whether the directory record `r` and `made`, a listing of the same name at a newer tree epoch,
// differ only in the stored tree: the service's directory changed (another client's commit that a
// write of ours brought back) while r stayed in the table, held by the path layer.
bool has_older_tree(const InodeRecord& r, const InodeRecord& made) {
  if (r.is_stale() || r.epoch.get() >= made.epoch.get() || r.attr.parent != made.attr.parent ||
      r.name != made.name || r.attr.kind != data::EntryKind::Dir ||
      made.attr.kind != data::EntryKind::Dir) {
    return false;
  }
  const auto* ours = std::get_if<InodeBacking::Stored>(&r.backing.v);
  const auto* listed = std::get_if<InodeBacking::Stored>(&made.backing.v);
  return ours != nullptr && listed != nullptr &&
         std::holds_alternative<StoredObject::Tree>(ours->object.v) &&
         std::holds_alternative<StoredObject::Tree>(listed->object.v) &&
         !(ours->object == listed->object);
}

}  // namespace

InodeTable::InodeTable(const WalSlot& wal, std::size_t retained_records,
                       std::uint64_t first_free_ino)
    : wal_(wal),
      retained_(retained_records),
      child_index_(support::LockRank::kChildIndex, decltype(child_index_)::kDefaultShards,
                   ChildKeyHash()),
      next_ino_(first_free_ino) {}

bool InodeTable::insert_fixed(InodeRecord record) {
  const std::uint64_t n = record.attr.ino;
  return records_.insert_if_absent(n, [&] { return std::move(record); });
}

bool InodeTable::is_pinned(std::uint64_t n) const { return n == kRootIno || orgs_.is_org(n); }

// One more `unit` on n's record when it exists, under its entry held shared; whether there was
// one to count.
bool InodeTable::count_up(std::uint64_t n, std::uint64_t unit) const {
  return records_.get(n, [&](const InodeRecord& r) { r.ref_count.add(unit); });
}

bool InodeTable::acquire(std::uint64_t n) const { return count_up(n, kHandle); }

void InodeTable::release(std::uint64_t n) { give_back(n, kHandle); }

// Gives one `unit` (kHandle or kChild) back on n's record and evicts the record when that was all
// it had; an eviction gives back the evicted record's own unit on its parent, and so on up. With
// `may_retain`, a last handle on a retainable record goes to the retained list instead (see the
// top of this file). Takes no lock that the caller may hold.
void InodeTable::give_back(std::uint64_t n, std::uint64_t unit, bool may_retain) {
  for (;;) {
    const std::uint64_t half = unit == kHandle ? kChild - 1 : ~(kChild - 1);
    enum class Fast { kAbsent, kDone, kUnderflow, kLast } fast = Fast::kAbsent;
    records_.get(n, [&](const InodeRecord& r) {
      std::atomic<std::uint64_t>& word = r.ref_count.atomic();
      std::uint64_t cur = word.load(std::memory_order_relaxed);
      for (;;) {
        if ((cur & half) == 0) {
          fast = Fast::kUnderflow;
          return;
        }
        // Bringing the word to zero is decided under the exclusive hold below.
        if (cur == unit) {
          fast = Fast::kLast;
          return;
        }
        if (word.compare_exchange_weak(cur, cur - unit, std::memory_order_acq_rel,
                                       std::memory_order_relaxed)) {
          fast = Fast::kDone;
          return;
        }
      }
    });
    if (fast == Fast::kAbsent || fast == Fast::kDone) return;

    if (fast == Fast::kLast && unit == kHandle && may_retain && retained_.capacity() > 0 &&
        !is_pinned(n)) {
      // A log entry is asked before the table's entry is taken (lock order).
      const WriteWal* wal = wal_.peek();
      if (wal == nullptr || !wal->content_len(n)) {
        enum class Keep { kNo, kKept, kChanged } keep = Keep::kNo;
        std::optional<std::uint64_t> pushed_out;
        records_.get(n, [&](const InodeRecord& r) {
          // Still only our unit: nobody can take it to zero while we hold the entry shared, and a
          // unit raised from now on is counted on top of the one the list takes over.
          if (r.ref_count.word() != unit) {
            keep = Keep::kChanged;
            return;
          }
          if (!retainable(r)) return;
          const RetainedRecords::Pushed pushed = retained_.push(n, r.epoch.get());
          if (!pushed.listed) return;
          pushed_out = pushed.oldest;
          keep = Keep::kKept;
        });
        if (keep == Keep::kChanged) continue;
        if (keep == Keep::kKept) {
          if (!pushed_out) return;
          // The oldest listed record's unit comes back as an ordinary release.
          n = *pushed_out;
          may_retain = false;
          continue;
        }
      }
    }

    bool underflow = fast == Fast::kUnderflow;
    std::optional<std::vector<std::uint8_t>> content;
    std::optional<InodeRecord> evicted;
    if (!underflow) {
      // Lock order: org_inodes before the itable entry.
      const bool pinned = is_pinned(n);
      evicted = records_.remove_if(n, [&](InodeRecord& r) {
        std::atomic<std::uint64_t>& word = r.ref_count.atomic();
        // Nobody holds the entry shared now: the word cannot change under us.
        const std::uint64_t cur = word.load(std::memory_order_relaxed);
        if ((cur & half) == 0) {
          underflow = true;
          return false;
        }
        word.store(cur - unit, std::memory_order_relaxed);
        if (pinned || cur != unit || holds_local_copy(r)) return false;
        // Nothing can add contents under n while its entry is held alone with no unit left: a
        // shared look spares the common eviction (a read record) the map's exclusive lock.
        if (local_contents_.contains(n)) content = local_contents_.remove(n);
        return true;
      });
    }
    if (underflow) {
      if (unit == kHandle) {
        KIVO_ERROR(kTableTarget,
                   "inode refcount underflow — invariant violated, skipping decrement",
                   support::trace::field("addr", n));
      } else {
        KIVO_ERROR(kTableTarget,
                   "inode child count underflow — invariant violated, skipping decrement",
                   support::trace::field("addr", n));
      }
      return;
    }
    if (!evicted) return;
    KIVO_DEBUG(kTableTarget, "evicting inode (refcount → 0)", support::trace::field("addr", n));
    // Only a clean entry can be left for an evicted inode (a dirty one holds a handle); it is
    // dropped here, after the table's lock, unless a record made again under the same number has
    // been written meanwhile (remove_clean leaves a dirty entry).
    // The state outlives this call: the log is used without a reference of its own.
    if (WriteWal* wal = wal_.peek()) wal->remove_clean(n);
    const std::uint64_t parent = evicted->parent_unit;
    evicted.reset();
    content.reset();
    if (parent == 0) return;
    n = parent;
    unit = kChild;
  }
}

// Raised after the change it announces is made: a walk that reads the new generation sees the
// change, and an answer stamped with an older one is refused from then on (DirPathCache).
void InodeTable::namespace_changed() { namespace_gen_.fetch_add(1, std::memory_order_acq_rel); }

// Takes n out of the retained list and gives its unit back when it was listed.
void InodeTable::unretain(std::uint64_t n) {
  if (retained_.take(n)) give_back(n, kHandle, false);
}

// Takes the child unit a record of a child of `parent` holds, unless the parent is pinned or has
// no record; the number the unit was taken on, else 0.
std::uint64_t InodeTable::take_parent_unit(std::optional<std::uint64_t> parent) const {
  if (!parent || is_pinned(*parent)) return 0;
  return count_up(*parent, kChild) ? *parent : 0;
}

std::size_t ChildKeyHash::operator()(const ChildKey& key) const {
  return hash(key.second) ^ (key.first * 0x9e3779b97f4a7c15ull);
}

InodeAttr InodeTable::insert_and_acquire(InodeRecord record) {
  const std::uint64_t n = record.attr.ino;
  // A record looked up again is nearly always there: its handle is counted under the shared hold,
  // so walks through the same names do not queue on the entry's exclusive lock.
  bool older_tree = false;
  if (std::optional<InodeAttr> existing = records_.get(n, [&](const InodeRecord& r) {
        r.ref_count.add(kHandle);
        if (r.epoch.get() < record.epoch.get() && agrees(r, record)) {
          r.epoch.raise(record.epoch.get());
        }
        older_tree = has_older_tree(r, record);
        return r.attr;
      })) {
    if (older_tree) {
      // A directory kept from an older tree is re-pointed at the listed one, so that its names are
      // read from the tree the service holds now. Only while no newer trees came back since the
      // listing: the record may have been re-pointed at those already.
      records_.with_mut(n, [&](InodeRecord& r) {
        if (!has_older_tree(r, record) ||
            tree_epoch_.load(std::memory_order_acquire) != record.epoch.get()) {
          return;
        }
        r.backing = record.backing;
        r.epoch.raise(record.epoch.get());
      });
    }
    return std::move(*existing);
  }
  // The unit on the parent is taken before the record can be seen, so it never exists unheld.
  record.parent_unit = take_parent_unit(record.attr.parent);
  record.ref_count = RefCount();
  const std::uint64_t taken = record.parent_unit;
  bool inserted = false;
  InodeAttr attr = records_.insert_if_absent(
      n, [&] { return std::move(record); },
      [&](InodeRecord& stored, bool fresh) {
        stored.ref_count.add(kHandle);
        inserted = fresh;
        return stored.attr;
      });
  // The record that was there already holds its own unit on its parent.
  if (!inserted && taken != 0) give_back(taken, kChild);
  return attr;
}

// fn hands its result out through what it captures, so a record's copy is made once, in place.
template <class F>
std::optional<std::uint64_t> InodeTable::with_bound(std::uint64_t parent, std::string_view name,
                                                    bool listed, F&& fn) const {
  std::optional<std::uint64_t> n = child_index_.get_cloned(ChildKey(parent, std::string(name)));
  if (!n) return std::nullopt;
  const std::uint64_t epoch = tree_epoch_.load(std::memory_order_acquire);
  bool ran = false;
  records_.get(*n, [&](const InodeRecord& r) {
    if (r.is_stale() || r.attr.parent != parent || r.name != name) return;
    if (listed && r.epoch.get() != epoch) return;
    fn(r);
    ran = true;
  });
  if (!ran) return std::nullopt;
  return n;
}

namespace {

void peek_record(const InodeRecord& r, std::optional<PeekedChild>& out) {
  PeekedChild& p = out.emplace(PeekedChild{r.attr, std::nullopt, false});
  if (const auto* stored = std::get_if<InodeBacking::Stored>(&r.backing.v)) {
    if (const auto* blob = std::get_if<StoredObject::Blob>(&stored->object.v)) p.blob = blob->id;
    p.conflicted = std::holds_alternative<StoredObject::Conflicted>(stored->object.v);
  }
}

}  // namespace

std::optional<std::pair<std::uint64_t, InodeAttr>> InodeTable::acquire_bound(
    std::uint64_t parent, std::string_view name, bool listed,
    std::optional<protocol::TreeId>* tree) const {
  std::optional<InodeAttr> attr;
  const std::optional<std::uint64_t> n =
      with_bound(parent, name, listed, [&](const InodeRecord& r) {
        r.ref_count.add(kHandle);
        attr = r.attr;
        if (tree != nullptr) *tree = r.backing.tree();
      });
  if (!n) return std::nullopt;
  return std::pair(*n, std::move(*attr));
}

bool InodeTable::acquire_live(std::uint64_t n) const {
  const std::optional<bool> counted = records_.get(n, [](const InodeRecord& r) {
    if (r.is_stale()) return false;
    r.ref_count.add(kHandle);
    return true;
  });
  return counted.value_or(false);
}

std::optional<PeekedChild> InodeTable::peek(std::uint64_t parent, std::string_view name,
                                            std::optional<protocol::TreeId>& tree) const {
  // The same three levels, and the same answers without a listing, as lookup.
  std::optional<PeekedChild> out;
  auto copy = [&](const InodeRecord& r) {
    peek_record(r, out);
    tree = r.backing.tree();
  };
  if (parent == kRootIno) {
    const std::optional<std::uint64_t> org = orgs_.ino_of(name);
    if (org) records_.get(*org, copy);
    return out;
  }
  if (!with_bound(parent, name, !orgs_.is_org(parent), copy)) return std::nullopt;
  return out;
}

std::optional<InodeAttr> InodeTable::remembered_dir_path(std::string_view key) const {
  const std::uint64_t generation = namespace_generation();
  const std::optional<std::uint64_t> n = dir_paths_.find(key, generation);
  if (!n) return std::nullopt;
  const std::uint64_t epoch = tree_epoch_.load(std::memory_order_acquire);
  std::optional<InodeAttr> attr;
  records_.get(*n, [&](const InodeRecord& r) {
    // What peek asks of a directory inside a repository; its parent and name are the
    // generation's to vouch for.
    if (r.is_stale() || r.attr.kind != data::EntryKind::Dir || r.epoch.get() != epoch) return;
    attr = r.attr;
  });
  // Read again after the record: a change made meanwhile is refused rather than raced.
  if (namespace_generation() != generation) return std::nullopt;
  return attr;
}

void InodeTable::remember_dir_path(std::string key, std::uint64_t n, std::uint64_t generation) {
  dir_paths_.remember(std::move(key), n, generation);
}

PeekedPath InodeTable::peek_path(const NormalPath& path, bool leaf, TreeWalked walked) {
  PeekedPath out;
  if (path.empty()) return out;
  // Whether what peek found below `parent` needs no walk asked for: only a directory below a
  // repository root has a tree that the prefetcher walks (a repository root is walked by none).
  auto no_walk_asked = [&](std::uint64_t parent, const PeekedChild& found,
                           const std::optional<protocol::TreeId>& tree) {
    if (!tree || found.attr.kind != data::EntryKind::Dir || parent == kRootIno ||
        orgs_.is_org(parent)) {
      return true;
    }
    return walked(parent, *tree);
  };
  std::uint64_t dir = kRootIno;
  const std::size_t dirs = path.size() - 1;
  // A directory path inside a repository (organisation, repository, at least one directory) that
  // was peeked whole before is answered in one look, so that its cost does not grow with depth.
  std::string_view key;
  if (dirs >= 3) {
    key = path.joined(dirs);
    if (std::optional<InodeAttr> found = remembered_dir_path(key)) {
      out.dirs = dirs;
      out.dir_attr = *found;
      dir = found->ino;
    }
  }
  if (out.dirs < dirs) {
    // Read before the first level: a change made during the peek is then newer than the answer.
    const std::uint64_t generation = namespace_generation();
    bool all_walked = true;
    // Counts nothing: a bound record keeps its parent's record (its child unit), and the full
    // walk that bound each name held the directories it searched.
    for (; out.dirs < dirs; ++out.dirs) {
      std::optional<protocol::TreeId> tree;
      std::optional<PeekedChild> found = peek(dir, path[out.dirs], tree);
      if (!found || found->attr.kind != data::EntryKind::Dir) return out;
      if (!no_walk_asked(dir, *found, tree)) all_walked = false;
      dir = found->attr.ino;
      out.dir_attr = found->attr;
    }
    // A hit asks for no walk: only a path whose every tree was walked already is remembered
    // (walked trees are never forgotten, and a changed tree raises the generation).
    if (!key.empty() && all_walked) remember_dir_path(std::string(key), dir, generation);
  }
  if (!leaf) return out;
  std::optional<protocol::TreeId> tree;
  out.leaf = peek(dir, path.back(), tree);
  if (out.leaf) (void)no_walk_asked(dir, *out.leaf, tree);
  return out;
}

void InodeTable::trees_replaced() {
  // Raised after the backings changed: a lookup that reads the new epoch reads the new trees.
  const std::uint64_t epoch = tree_epoch_.fetch_add(1, std::memory_order_acq_rel) + 1;
  namespace_changed();
  for (const std::uint64_t n : retained_.take_all(epoch)) {
    give_back(n, kHandle, false);
  }
}

void InodeTable::move_record(std::uint64_t n, std::uint64_t new_parent, std::string_view new_name) {
  std::uint64_t unit = take_parent_unit(new_parent);
  records_.with_mut(n, [&](InodeRecord& r) {
    r.attr.parent = new_parent;
    r.name = std::string(new_name);
    unit = std::exchange(r.parent_unit, unit);
  });
  // After the move: a walk that reads the new count reads the new parent.
  moves_.fetch_add(1, std::memory_order_acq_rel);
  namespace_changed();
  // Given back after the hold: the old parent's unit, or the new one when there was no record.
  if (unit != 0) give_back(unit, kChild);
}

void InodeTable::detach_record(std::uint64_t n) {
  // Whatever the hold removes is dropped after it is given up (see the lock order).
  std::optional<std::vector<std::uint8_t>> content;
  std::optional<InodeRecord> removed = records_.remove_if(n, [&](InodeRecord& r) {
    if (r.ref_count.word() == 0) {
      content = local_contents_.remove(n);
      return true;
    }
    r.stale |= 1;
    return false;
  });
  namespace_changed();
  if (removed && removed->parent_unit != 0) give_back(removed->parent_unit, kChild);
  // Marked stale first, so no release can list it again after this.
  if (!removed) unretain(n);
}

std::uint64_t InodeTable::child_ino(std::uint64_t parent, std::string_view name) {
  ChildKey key(parent, std::string(name));
  if (auto bound = child_index_.get_cloned(key)) return *bound;
  return child_index_.insert_if_absent(
      std::move(key), [&] { return next_ino_.fetch_add(1); },
      [](std::uint64_t n, bool) { return n; });
}

std::optional<std::uint64_t> InodeTable::bound(std::uint64_t parent, std::string_view name) const {
  return child_index_.get_cloned(ChildKey(parent, std::string(name)));
}

void InodeTable::forget_child(std::uint64_t parent, std::string_view name) {
  // An unbound record is reached by nobody new: it is not kept for a later lookup.
  if (std::optional<std::uint64_t> n = child_index_.remove(ChildKey(parent, std::string(name)))) {
    namespace_changed();
    unretain(*n);
  }
}

void InodeTable::rebind_child(std::uint64_t old_parent, std::string_view old_name,
                              std::uint64_t new_parent, std::string_view new_name) {
  std::optional<std::uint64_t> moved =
      child_index_.remove(ChildKey(old_parent, std::string(old_name)));
  if (!moved) return;
  const bool bound = child_index_.insert_if_absent(ChildKey(new_parent, std::string(new_name)),
                                                   [&] { return *moved; });
  namespace_changed();
  if (!bound) unretain(*moved);  // the moved number is bound nowhere now
}

bool InodeTable::put_local(std::uint64_t n, std::vector<std::uint8_t> content) {
  return local_contents_.insert(n, std::move(content)).has_value();
}

}  // namespace kivo::core
