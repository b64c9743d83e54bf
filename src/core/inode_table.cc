// KivoLL: inode handles, eviction, the child index and the small table queries.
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
// `state.retained` (core/retained_records.h), which takes over that last unit, so the next lookup
// of the same name finds the record and counts its handle under the shared hold. The list is
// bounded; pushing the oldest out gives its unit back like any release (without retaining it
// again). A record is retained only while its entry is held shared and it is not stale, and the
// repository reset marks it stale under the entry held exclusively before it takes it out of the
// list, so a detached record never stays listed. Records whose content lives beside them
// (`local_contents`, a log entry) are not retained: their memory is bounded by the files in use,
// not by the list. Forgetting or rebinding a name takes its record out of the list. A mutation that
// re-points the directories at the trees the service sent back raises the tree epoch
// (KivoLLState::tree_epoch) and empties the list; the list then refuses records read at an older
// epoch, and a record answers its name without the listing only at the current epoch, until a full
// lookup finds it in the listing again.
//
// Local copies. A stored file under an ignored name that was changed here holds the only copy of
// its bytes, the heap node of its Ignored backing: its record is not evicted when its count reaches
// zero (leaving the retained list, or the list emptied by an epoch raise, included) but stays
// until its name goes, where unlink, a rename over it and the reset detach it, or until a move to
// a name the rules do not cover hands the copy to the log (core/kivo_ll_mutate.cc). A full lookup
// of the name after an epoch raise finds it again under the bound number and answers it, so the
// stored bytes never come back in place of the local ones.
//
// Eviction removes the record's `local_contents` in the same hold (see the lock order in
// docs/lock-order.md) and drops what it removed only after the hold is given up. The "conflicts"
// cache is left alone: its keys name the conflict's terms, so an entry stays right for whichever
// inode asks with the same terms, and its own capacity bounds it.

#include <fmt/format.h>

#include <algorithm>

#include "core/kivo_ll.h"
#include "core/kivo_ll_internal.h"
#include "core/write_wal.h"
#include "support/trace.h"

namespace kivo::core {

namespace {

constexpr std::uint64_t kHandle = RefCount::kHandle;
constexpr std::uint64_t kChild = RefCount::kChild;

bool is_pinned(const KivoLLState& state, std::uint64_t n) {
  return n == kRootIno || state.org_inodes.is_org(n);
}

// One more `unit` on n's record when it exists, under its entry held shared; whether there was
// one to count.
bool count_up(const KivoLLState& state, std::uint64_t n, std::uint64_t unit) {
  return state.itable.get(n, [&](const InodeRecord& r) { r.ref_count.add(unit); });
}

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

// Gives one `unit` (kHandle or kChild) back on n's record and evicts the record when that was all
// it had; an eviction gives back the evicted record's own unit on its parent, and so on up. With
// `may_retain`, a last handle on a retainable record goes to the retained list instead (see the
// top of this file). Takes no lock that the caller may hold.
void give_back(KivoLLState& state, std::uint64_t n, std::uint64_t unit, bool may_retain = true) {
  for (;;) {
    const std::uint64_t half = unit == kHandle ? kChild - 1 : ~(kChild - 1);
    enum class Fast { kAbsent, kDone, kUnderflow, kLast } fast = Fast::kAbsent;
    state.itable.get(n, [&](const InodeRecord& r) {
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

    if (fast == Fast::kLast && unit == kHandle && may_retain && state.retained.capacity() > 0 &&
        !is_pinned(state, n)) {
      // A log entry is asked before the table's entry is taken (lock order).
      const WriteWal* wal = state.file_wal.peek();
      if (wal == nullptr || !wal->content_len(n)) {
        enum class Keep { kNo, kKept, kChanged } keep = Keep::kNo;
        std::optional<std::uint64_t> pushed_out;
        state.itable.get(n, [&](const InodeRecord& r) {
          // Still only our unit: nobody can take it to zero while we hold the entry shared, and a
          // unit raised from now on is counted on top of the one the list takes over.
          if (r.ref_count.word() != unit) {
            keep = Keep::kChanged;
            return;
          }
          if (!retainable(r)) return;
          const RetainedRecords::Pushed pushed = state.retained.push(n, r.epoch.get());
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
      const bool pinned = is_pinned(state, n);
      evicted = state.itable.remove_if(n, [&](InodeRecord& r) {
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
        if (state.local_contents.contains(n)) content = state.local_contents.remove(n);
        return true;
      });
    }
    if (underflow) {
      if (unit == kHandle) {
        KIVO_ERROR(kTarget, "inode refcount underflow — invariant violated, skipping decrement",
                   trace::field("addr", n));
      } else {
        KIVO_ERROR(kTarget, "inode child count underflow — invariant violated, skipping decrement",
                   trace::field("addr", n));
      }
      return;
    }
    if (!evicted) return;
    KIVO_DEBUG(kTarget, "evicting inode (refcount → 0)", trace::field("addr", n));
    // Only a clean entry can be left for an evicted inode (a dirty one holds a handle); it is
    // dropped here, after the table's lock, unless a record made again under the same number has
    // been written meanwhile (remove_clean leaves a dirty entry).
    // The state outlives this call: the log is used without a reference of its own.
    if (WriteWal* wal = state.file_wal.peek()) wal->remove_clean(n);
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
void namespace_changed(KivoLLState& state) {
  state.namespace_gen.fetch_add(1, std::memory_order_acq_rel);
}

// Takes n out of the retained list and gives its unit back when it was listed.
void unretain(KivoLLState& state, std::uint64_t n) {
  if (state.retained.take(n)) give_back(state, n, kHandle, false);
}

// Takes the child unit a record of a child of `parent` holds, unless the parent is pinned or has
// no record; the number the unit was taken on, else 0.
std::uint64_t take_parent_unit(const KivoLLState& state, std::optional<std::uint64_t> parent) {
  if (!parent || is_pinned(state, *parent)) return 0;
  return count_up(state, *parent, kChild) ? *parent : 0;
}

}  // namespace

std::size_t ChildKeyHash::operator()(const ChildKey& key) const {
  return hash(key.second) ^ (key.first * 0x9e3779b97f4a7c15ull);
}

RetainedRecords::Pushed RetainedRecords::push(std::uint64_t n, std::uint64_t epoch) {
  support::MutexLock lock(mu_);
  Pushed pushed;
  if (epoch != epoch_) return pushed;
  if (order_.size() >= capacity_) {
    // A full list (every release once warm) moves the oldest's nodes to n instead of freeing
    // them and allocating new ones.
    pushed.oldest = order_.front();
    order_.splice(order_.end(), order_, order_.begin());
    order_.back() = n;
    auto node = where_.extract(*pushed.oldest);
    node.key() = n;
    node.mapped() = std::prev(order_.end());
    where_.insert(std::move(node));
  } else {
    order_.push_back(n);
    where_[n] = std::prev(order_.end());
  }
  pushed.listed = true;
  return pushed;
}

std::vector<std::uint64_t> RetainedRecords::take_all(std::uint64_t epoch) {
  support::MutexLock lock(mu_);
  epoch_ = std::max(epoch_, epoch);
  std::vector<std::uint64_t> all(order_.begin(), order_.end());
  order_.clear();
  where_.clear();
  return all;
}

bool RetainedRecords::take(std::uint64_t n) {
  support::MutexLock lock(mu_);
  auto it = where_.find(n);
  if (it == where_.end()) return false;
  order_.erase(it->second);
  where_.erase(it);
  return true;
}

bool RetainedRecords::contains(std::uint64_t n) const {
  support::MutexLock lock(mu_);
  return where_.contains(n);
}

std::size_t RetainedRecords::size() const {
  support::MutexLock lock(mu_);
  return order_.size();
}

InodeHandle& InodeHandle::operator=(InodeHandle&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    ino_ = std::exchange(other.ino_, 0);
    counted_ = std::exchange(other.counted_, false);
  }
  return *this;
}

InodeHandle InodeHandle::acquire(const KivoLL& ll, std::uint64_t n) {
  const bool counted = count_up(*ll.state(), n, kHandle);
  return InodeHandle(ll.state(), n, counted);
}

InodeHandle InodeHandle::from_weak(std::uint64_t n, std::weak_ptr<KivoLLState> state) {
  bool counted = false;
  if (std::shared_ptr<KivoLLState> strong = state.lock()) counted = count_up(*strong, n, kHandle);
  return InodeHandle(std::move(state), n, counted);
}

void InodeHandle::release() {
  const std::weak_ptr<KivoLLState> weak = std::move(state_);
  state_.reset();
  const std::uint64_t n = std::exchange(ino_, 0);
  if (!std::exchange(counted_, false)) return;
  // Declared first, so that it is dropped last: the state may end with this reference.
  const std::shared_ptr<KivoLLState> state = weak.lock();
  if (!state) return;
  give_back(*state, n, kHandle);
}

InodeHandle KivoLL::root() const {
  trace::Span span = KIVO_SPAN(trace::Level::Debug, kTarget, "root");
  trace::EnterGuard entered = span.enter();
  return InodeHandle::acquire(*this, kRootIno);
}

std::pair<InodeHandle, InodeAttr> KivoLL::insert_and_acquire(InodeRecord record) const {
  const std::uint64_t n = record.attr.ino;
  // A record looked up again is nearly always there: its handle is counted under the shared hold,
  // so walks through the same names do not queue on the entry's exclusive lock.
  bool older_tree = false;
  if (std::optional<InodeAttr> existing = state_->itable.get(n, [&](const InodeRecord& r) {
        r.ref_count.add(kHandle);
        if (r.epoch.get() < record.epoch.get() && agrees(r, record)) {
          r.epoch.raise(record.epoch.get());
        }
        older_tree = has_older_tree(r, record);
        return r.attr;
      })) {
    InodeHandle handle(state_, n, true);
    if (older_tree) {
      // A directory kept from an older tree is re-pointed at the listed one, so that its names are
      // read from the tree the service holds now. Only while no newer trees came back since the
      // listing: the record may have been re-pointed at those already.
      state_->itable.with_mut(n, [&](InodeRecord& r) {
        if (!has_older_tree(r, record) ||
            state_->tree_epoch.load(std::memory_order_acquire) != record.epoch.get()) {
          return;
        }
        r.backing = record.backing;
        r.epoch.raise(record.epoch.get());
      });
    }
    return {std::move(handle), std::move(*existing)};
  }
  // The unit on the parent is taken before the record can be seen, so it never exists unheld.
  record.parent_unit = take_parent_unit(*state_, record.attr.parent);
  record.ref_count = RefCount();
  const std::uint64_t taken = record.parent_unit;
  bool inserted = false;
  InodeAttr attr = state_->itable.insert_if_absent(
      n, [&] { return std::move(record); },
      [&](InodeRecord& stored, bool fresh) {
        stored.ref_count.add(kHandle);
        inserted = fresh;
        return stored.attr;
      });
  // The record that was there already holds its own unit on its parent.
  if (!inserted && taken != 0) give_back(*state_, taken, kChild);
  return {InodeHandle(state_, n, true), std::move(attr)};
}

namespace {

// fn(record) on the live record bound to (parent, name), under its entry held shared, when that
// record may answer the name without the parent's listing (see KivoLL::lookup_bound); the
// record's number when fn ran. fn hands its result out through what it captures, so a record's
// copy is made once, in place.
template <class F>
std::optional<std::uint64_t> with_bound(const KivoLLState& state, std::uint64_t parent,
                                        std::string_view name, bool listed, F&& fn) {
  std::optional<std::uint64_t> n =
      state.child_index.get_cloned(ChildKey(parent, std::string(name)));
  if (!n) return std::nullopt;
  const std::uint64_t epoch = state.tree_epoch.load(std::memory_order_acquire);
  bool ran = false;
  state.itable.get(*n, [&](const InodeRecord& r) {
    if (r.is_stale() || r.attr.parent != parent || r.name != name) return;
    if (listed && r.epoch.get() != epoch) return;
    fn(r);
    ran = true;
  });
  if (!ran) return std::nullopt;
  return n;
}

void peek(const InodeRecord& r, std::optional<PeekedChild>& out) {
  PeekedChild& p = out.emplace(PeekedChild{r.attr, std::nullopt, false});
  if (const auto* stored = std::get_if<InodeBacking::Stored>(&r.backing.v)) {
    if (const auto* blob = std::get_if<StoredObject::Blob>(&stored->object.v)) p.blob = blob->id;
    p.conflicted = std::holds_alternative<StoredObject::Conflicted>(stored->object.v);
  }
}

}  // namespace

std::optional<std::pair<InodeHandle, InodeAttr>> KivoLL::lookup_bound(
    std::uint64_t parent, std::string_view name, bool listed,
    std::optional<protocol::TreeId>* tree) const {
  std::optional<InodeAttr> attr;
  const std::optional<std::uint64_t> n =
      with_bound(*state_, parent, name, listed, [&](const InodeRecord& r) {
        r.ref_count.add(kHandle);
        attr = r.attr;
        if (tree != nullptr) *tree = r.backing.tree();
      });
  if (!n) return std::nullopt;
  return std::pair(InodeHandle(state_, *n, true), std::move(*attr));
}

std::optional<InodeHandle> KivoLL::hold_live(std::uint64_t n) const {
  const std::optional<bool> counted = state_->itable.get(n, [](const InodeRecord& r) {
    if (r.is_stale()) return false;
    r.ref_count.add(kHandle);
    return true;
  });
  if (!counted.value_or(false)) return std::nullopt;
  return InodeHandle(state_, n, true);
}

std::optional<PeekedChild> KivoLL::peek_child(std::uint64_t parent, std::string_view name,
                                              bool* unwalked) const {
  // The same three levels, and the same answers without a listing, as lookup.
  std::optional<PeekedChild> out;
  std::optional<protocol::TreeId> tree;
  auto copy = [&](const InodeRecord& r) {
    peek(r, out);
    tree = r.backing.tree();
  };
  if (parent == kRootIno) {
    const std::optional<std::uint64_t> org = state_->org_inodes.ino_of(name);
    if (org) state_->itable.get(*org, copy);
    return out;
  }
  const bool in_repo = !state_->org_inodes.is_org(parent);
  if (!with_bound(*state_, parent, name, in_repo, copy)) return std::nullopt;
  // As lookup does for a directory below a repository root (a repository root schedules none).
  if (in_repo && state_->prefetcher && out->attr.kind == data::EntryKind::Dir && tree &&
      !state_->prefetcher->already_seen(*tree)) {
    if (unwalked != nullptr) *unwalked = true;
    schedule_walk(parent, *tree);
  }
  return out;
}

std::uint64_t KivoLL::namespace_generation() const {
  return state_->namespace_gen.load(std::memory_order_acquire);
}

std::optional<InodeAttr> KivoLL::remembered_dir_path(std::string_view key) const {
  const std::uint64_t generation = namespace_generation();
  const std::optional<std::uint64_t> n = state_->dir_paths.find(key, generation);
  if (!n) return std::nullopt;
  const std::uint64_t epoch = state_->tree_epoch.load(std::memory_order_acquire);
  std::optional<InodeAttr> attr;
  state_->itable.get(*n, [&](const InodeRecord& r) {
    // What peek_child asks of a directory inside a repository; its parent and name are the
    // generation's to vouch for.
    if (r.is_stale() || r.attr.kind != data::EntryKind::Dir || r.epoch.get() != epoch) return;
    attr = r.attr;
  });
  // Read again after the record: a change made meanwhile is refused rather than raced.
  if (namespace_generation() != generation) return std::nullopt;
  return attr;
}

void KivoLL::remember_dir_path(std::string key, std::uint64_t n, std::uint64_t generation) const {
  state_->dir_paths.remember(std::move(key), n, generation);
}

void KivoLL::trees_replaced() const {
  // Raised after the backings changed: a lookup that reads the new epoch reads the new trees.
  const std::uint64_t epoch = state_->tree_epoch.fetch_add(1, std::memory_order_acq_rel) + 1;
  namespace_changed(*state_);
  for (const std::uint64_t n : state_->retained.take_all(epoch)) {
    give_back(*state_, n, kHandle, false);
  }
}

void KivoLL::move_record(std::uint64_t n, std::uint64_t new_parent,
                         std::string_view new_name) const {
  std::uint64_t unit = take_parent_unit(*state_, new_parent);
  state_->itable.with_mut(n, [&](InodeRecord& r) {
    r.attr.parent = new_parent;
    r.name = std::string(new_name);
    unit = std::exchange(r.parent_unit, unit);
  });
  // After the move: a walk that reads the new count reads the new parent.
  state_->moves.fetch_add(1, std::memory_order_acq_rel);
  namespace_changed(*state_);
  // Given back after the hold: the old parent's unit, or the new one when there was no record.
  if (unit != 0) give_back(*state_, unit, kChild);
}

void KivoLL::detach_record(std::uint64_t n) const {
  // Whatever the hold removes is dropped after it is given up (see the lock order).
  std::optional<std::vector<std::uint8_t>> content;
  std::optional<InodeRecord> removed = state_->itable.remove_if(n, [&](InodeRecord& r) {
    if (r.ref_count.word() == 0) {
      content = state_->local_contents.remove(n);
      return true;
    }
    r.stale |= 1;
    return false;
  });
  namespace_changed(*state_);
  if (removed && removed->parent_unit != 0) give_back(*state_, removed->parent_unit, kChild);
  // Marked stale first, so no release can list it again after this.
  if (!removed) unretain(*state_, n);
}

std::uint64_t KivoLL::child_ino(std::uint64_t parent, std::string_view name) const {
  ChildKey key(parent, std::string(name));
  if (auto bound = state_->child_index.get_cloned(key)) return *bound;
  return state_->child_index.insert_if_absent(
      std::move(key), [&] { return state_->next_ino.fetch_add(1); },
      [](std::uint64_t n, bool) { return n; });
}

void KivoLL::forget_child(std::uint64_t parent, std::string_view name) const {
  // An unbound record is reached by nobody new: it is not kept for a later lookup.
  if (std::optional<std::uint64_t> n =
          state_->child_index.remove(ChildKey(parent, std::string(name)))) {
    namespace_changed(*state_);
    unretain(*state_, *n);
  }
}

void KivoLL::rebind_child(std::uint64_t old_parent, std::string_view old_name,
                          std::uint64_t new_parent, std::string_view new_name) const {
  std::optional<std::uint64_t> moved =
      state_->child_index.remove(ChildKey(old_parent, std::string(old_name)));
  if (!moved) return;
  const bool bound = state_->child_index.insert_if_absent(
      ChildKey(new_parent, std::string(new_name)), [&] { return *moved; });
  namespace_changed(*state_);
  if (!bound) unretain(*state_, *moved);  // the moved number is bound nowhere now
}

std::optional<std::uint64_t> KivoLL::recorded_size(std::uint64_t n) const {
  return state_->itable.get(n, [](const InodeRecord& r) { return r.attr.size; });
}

bool KivoLL::is_repo_interior(std::uint64_t n) const {
  trace::Span span =
      KIVO_SPAN(trace::Level::Trace, kTarget, "KivoLL::is_repo_interior", trace::field("addr", n));
  trace::EnterGuard entered = span.enter();
  if (n == kRootIno || state_->org_inodes.is_org(n)) return false;
  std::optional<bool> interior = state_->itable.get(n, [&](const InodeRecord& r) {
    // Lock order: the itable entry, then org_inodes.
    return !r.attr.parent || !state_->org_inodes.is_org(*r.attr.parent);
  });
  if (!interior) {
    KIVO_TRACE(kTarget, "inode not found in itable, assuming repo interior",
               trace::field("addr", n));
    return true;
  }
  return *interior;
}

std::unordered_map<std::uint64_t, std::vector<ChildEntry>> KivoLL::children_by_parent() const {
  std::unordered_map<std::uint64_t, std::vector<ChildEntry>> children;
  state_->itable.for_each([&](std::uint64_t n, const InodeRecord& r) {
    if (r.attr.parent) children[*r.attr.parent].push_back(ChildEntry{r.name, n, *r.attr.parent});
  });
  return children;
}

NodeRef KivoLL::ephemeral_dir_node(std::uint64_t n) const {
  std::optional<NodeRef> node = state_->itable.get(n, [](const InodeRecord& r) -> NodeRef {
    const auto* e = std::get_if<InodeBacking::Ephemeral>(&r.backing.v);
    if (r.attr.kind != data::EntryKind::Dir || e == nullptr) return nullptr;
    return e->node;
  });
  return node ? *node : nullptr;
}

}  // namespace kivo::core
