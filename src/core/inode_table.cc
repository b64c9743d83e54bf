// KivoLL: inode handles, eviction, the child index and the small table queries.
//
// Every change of a record's reference count is made under exclusive access to its `itable`
// entry, so "decrement, and evict at zero" is one step. Eviction removes the record's
// `local_contents` in the same hold (see the lock order in kivo_ll.h) and drops what it removed
// only after the hold is given up. The "conflicts" cache is left alone: its keys name the
// conflict's terms, so an entry stays right for whichever inode asks with the same terms, and its
// own capacity bounds it.

#include <fmt/format.h>

#include "core/kivo_ll.h"
#include "core/write_wal.h"
#include "core/kivo_ll_internal.h"
#include "support/trace.h"

namespace kivo::core {

namespace trace = support::trace;
using kivo_ll_detail::kTarget;

namespace {

// One more unit on n's record when it exists; whether there was one to count.
bool count_up(KivoLLState& state, std::uint64_t n) {
  return state.itable.with_mut(n, [](InodeRecord& r) { ++r.ref_count; });
}

}  // namespace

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
  const bool counted = count_up(*ll, n);
  return InodeHandle(ll.state(), n, counted);
}

InodeHandle InodeHandle::from_weak(std::uint64_t n, std::weak_ptr<KivoLLState> state) {
  bool counted = false;
  if (std::shared_ptr<KivoLLState> strong = state.lock()) counted = count_up(*strong, n);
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

  const bool pinned = n == kRootIno || state->org_inodes.is_org(n);
  bool underflow = false;
  std::optional<std::vector<std::uint8_t>> content;
  std::optional<InodeRecord> evicted = state->itable.remove_if(n, [&](InodeRecord& r) {
    if (r.ref_count == 0) {
      underflow = true;
      return false;
    }
    --r.ref_count;
    if (pinned || r.ref_count > 0) return false;
    content = state->local_contents.remove(n);
    return true;
  });
  if (underflow) {
    KIVO_ERROR(kTarget, "inode refcount underflow — invariant violated, skipping decrement",
               trace::field("addr", n));
  }
  if (evicted) {
    KIVO_DEBUG(kTarget, "evicting inode (refcount → 0)", trace::field("addr", n));
    // Only a clean entry can be left for an evicted inode (a dirty one holds a handle); it is
    // dropped here, after the table's lock.
    if (std::shared_ptr<WriteWal> wal = state->file_wal.get()) wal->remove(n);
  }
}

InodeHandle KivoLL::root() const {
  trace::Span span = KIVO_SPAN(trace::Level::Debug, kTarget, "root");
  trace::EnterGuard entered = span.enter();
  return InodeHandle::acquire(*this, kRootIno);
}

std::pair<InodeHandle, InodeAttr> KivoLL::insert_and_acquire(InodeRecord record) const {
  const std::uint64_t n = record.attr.ino;
  InodeAttr attr = state_->itable.insert_if_absent(
      n, [&] { return std::move(record); },
      [](InodeRecord& stored, bool) {
        ++stored.ref_count;
        return stored.attr;
      });
  return {InodeHandle(state_, n, true), std::move(attr)};
}

std::uint64_t KivoLL::child_ino(std::uint64_t parent, std::string_view name) const {
  ChildKey key(parent, std::string(name));
  if (auto bound = state_->child_index.get_cloned(key)) return *bound;
  return state_->child_index.insert_if_absent(
      std::move(key), [&] { return state_->next_ino.fetch_add(1); },
      [](std::uint64_t n, bool) { return n; });
}

void KivoLL::forget_child(std::uint64_t parent, std::string_view name) const {
  (void)state_->child_index.remove(ChildKey(parent, std::string(name)));
}

void KivoLL::rebind_child(std::uint64_t old_parent, std::string_view old_name,
                          std::uint64_t new_parent, std::string_view new_name) const {
  std::optional<std::uint64_t> moved =
      state_->child_index.remove(ChildKey(old_parent, std::string(old_name)));
  if (!moved) return;
  (void)state_->child_index.insert_if_absent(ChildKey(new_parent, std::string(new_name)),
                                             [&] { return *moved; });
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
