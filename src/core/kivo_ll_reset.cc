// KivoLL::reset_repo_state: after a repository switched to another commit, its root inode is
// re-pointed at the new root tree and every inode below it is detached.
//
// The reset holds no lock for its whole run: each step takes one map entry at a time (the inode
// table's records and child index, the log's entry map) or the organisations' read lock, so inode
// operations may run alongside it. A lookup racing the reset may bind a name that the reset then
// forgets, or find a stale record; the next lookup afterwards makes a fresh record with a new
// number. One that read the old root tree and binds its name after the reset made a record at an
// older tree epoch, which answers no later lookup or peek and is not kept after its last handle.

#include <fmt/format.h>

#include <deque>

#include "core/kivo_ll.h"
#include "core/kivo_ll_internal.h"
#include "support/trace.h"

namespace kivo::core {

Result<InodeHandle, InodeError> KivoLL::org_handle(std::string_view org) const {
  std::optional<std::uint64_t> n = inodes().orgs().ino_of(org);
  if (!n) return Err{InodeError(data::DataError(data::DataError::OrgNotFound{std::string(org)}))};
  return handle_of(*n);
}

namespace {

// The records that stand for the repository root: children of the organisation named `repo`.
std::vector<std::uint64_t> repo_roots(const InodeTable& inodes, std::uint64_t org_ino,
                                      std::string_view repo) {
  std::vector<std::uint64_t> roots;
  inodes.for_each([&](std::uint64_t n, const InodeRecord& r) {
    if (r.attr.parent == org_ino && r.name == repo) roots.push_back(n);
  });
  return roots;
}

// Every record below `roots`, breadth first. Each parent's list is taken out of the map once, so
// the walk ends even if parent links formed a cycle.
std::vector<ChildEntry> descendants_of(
    const std::vector<std::uint64_t>& roots,
    std::unordered_map<std::uint64_t, std::vector<ChildEntry>> children) {
  std::vector<ChildEntry> out;
  std::deque<std::uint64_t> queue(roots.begin(), roots.end());
  while (!queue.empty()) {
    const std::uint64_t n = queue.front();
    queue.pop_front();
    auto it = children.find(n);
    if (it == children.end()) continue;
    std::vector<ChildEntry> list = std::move(it->second);
    children.erase(it);
    for (ChildEntry& child : list) {
      queue.push_back(child.ino);
      out.push_back(std::move(child));
    }
  }
  return out;
}

}  // namespace

std::uint64_t KivoLL::repo_resets() const { return reset_count().load(std::memory_order_acquire); }

std::uint64_t KivoLL::resets_begun() const {
  return state_->resets_begun.load(std::memory_order_acquire);
}

Result<void, InodeError> KivoLL::reset_repo_state(std::string_view org,
                                                  std::string_view repo) const {
  trace::Span span = KIVO_SPAN(trace::Level::Info, kTarget, "KivoLL::reset_repo_state",
                               trace::field("org", org), trace::field("repo", repo));
  trace::EnterGuard entered = span.enter();

  InodeHandle org_inode = KIVO_TRY(org_handle(org));
  auto new_tree = kivo_data()->resolve_root_tree(org, repo);
  if (!new_tree.ok()) return Err{InodeError(std::move(new_tree).error())};

  // From here on nothing fails: each step either does its work or skips a vanished record.
  // Raised before any record is detached, so a call that meets one detached here sees it raised.
  state_->resets_begun.fetch_add(1, std::memory_order_acq_rel);
  const std::vector<std::uint64_t> roots = repo_roots(inodes(), org_inode.ino(), repo);
  KIVO_INFO(kTarget, "resetting repo state after switch", trace::field("org", org),
            trace::field("repo", repo), trace::field("repo_root_count", roots.size()));
  if (roots.empty()) {
    KIVO_DEBUG(kTarget, "reset_repo_state: no repo root inodes to update (all evicted)",
               trace::field("org", org), trace::field("repo", repo));
  }

  for (const std::uint64_t root : roots) {
    // The old backing is moved out and dropped after the entry is given up: it may hold the last
    // reference to an ephemeral node, whose subtree is freed then.
    InodeBacking old;
    std::optional<data::EntryKind> kind = inodes().with_mut(root, [&](InodeRecord& r) {
      old = std::exchange(
          r.backing,
          InodeBacking{InodeBacking::Stored{StoredObject{StoredObject::Tree{new_tree.value()}}}});
      return r.attr.kind;
    });
    if (!kind) continue;
    if (*kind != data::EntryKind::Dir) {
      KIVO_ERROR(kTarget, "repo root inode is not a directory — invariant violated",
                 trace::field("addr", root), trace::field("itype", data::debug_string(*kind)));
    }
    KIVO_DEBUG(kTarget, "updated repo root backing OID", trace::field("root_addr", root));
  }

  const std::vector<ChildEntry> below = descendants_of(roots, children_by_parent());
  KIVO_INFO(kTarget, "evicting stale descendant inodes", trace::field("org", org),
            trace::field("repo", repo), trace::field("descendant_count", below.size()));

  for (const ChildEntry& child : below) {
    forget_child(child.parent, child.name);
    drop_wal_entry(child.ino);
    detach_record(child.ino);
  }
  // The names only this instance held go before the epoch is raised, as the stored trees were
  // replaced before it: a lookup that finds one in the old heap made its record at the old epoch,
  // and one at the new epoch reads only the new heap.
  kivo_data()->clear_ignore_tracker(org, repo);
  heap_tree().heap().remove_repo(org, repo);
  // A lookup that read the old root tree may bind its name after the walk above: raised, the
  // epoch keeps such a record from answering the name without a new listing, and from being kept
  // after its last handle. Raised after the walk, so that what the retained list holds of this
  // repository is detached (and its bindings forgotten) above rather than merely let go here.
  trees_replaced();
  reset_count().fetch_add(1, std::memory_order_acq_rel);

  if (invalidator()) {
    const Invalidator& invalidate = *invalidator();
    for (const std::uint64_t root : roots) invalidate(Invalidation{Invalidation::Inode{root}});
    for (const ChildEntry& child : below) {
      invalidate(Invalidation{Invalidation::Entry{child.parent, child.name}});
      invalidate(Invalidation{Invalidation::Inode{child.ino}});
    }
  }
  KIVO_DEBUG(kTarget, "invalidated FUSE kernel cache entries",
             trace::field("invalidated_count", roots.size() + below.size()));

  return {};
}

}  // namespace kivo::core
