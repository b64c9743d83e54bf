// KivoLL's operations on its inode table (core/inode_table.h): handles made from the units the
// table counts, the child index, the answers a record gives without its parent's listing, and the
// small queries.

#include "core/inode_table.h"
#include "core/kivo_ll.h"
#include "core/kivo_ll_internal.h"

namespace kivo::core {

// Each call takes a fresh handle on kRootIno through InodeHandle::acquire, with the debug span
// entered while it does so.
InodeHandle KivoLL::root() const {
  trace::Span span = KIVO_SPAN(trace::Level::Debug, kTarget, "root");
  trace::EnterGuard entered = span.enter();
  return InodeHandle::acquire(*this, kRootIno);
}

std::pair<InodeHandle, InodeAttr> KivoLL::insert_and_acquire(InodeRecord record) const {
  // The number is read before the record is moved into the table, because the record can't be
  // relied on once it has been handed over.
  const std::uint64_t n = record.attr.ino;
  InodeAttr attr = inodes().insert_and_acquire(std::move(record));
  return {counted_handle(n), std::move(attr)};
}

std::optional<std::pair<InodeHandle, InodeAttr>> KivoLL::lookup_bound(
    std::uint64_t parent, std::string_view name, bool listed,
    std::optional<protocol::TreeId>* tree) const {
  // The tree out-parameter is passed straight to the table. A miss there gives nullopt without
  // making a handle; a hit pairs a handle on the found number with its attributes.
  auto counted = inodes().acquire_bound(parent, name, listed, tree);
  if (!counted) return std::nullopt;
  return std::pair(counted_handle(counted->first), std::move(counted->second));
}

std::optional<InodeHandle> KivoLL::hold_live(std::uint64_t n) const {
  // A handle is made only when the table's acquire_live succeeds for n; otherwise nothing is
  // counted here.
  if (!inodes().acquire_live(n)) return std::nullopt;
  return counted_handle(n);
}

std::optional<PeekedChild> KivoLL::peek_child(std::uint64_t parent, std::string_view name) const {
  std::optional<protocol::TreeId> tree;
  // The table fills tree alongside the peeked child. The walk is then scheduled only for a
  // directory child with a known tree whose parent is neither the root nor an organisation.
  // tree_walked's answer is dropped, because the peek returns its result either way.
  std::optional<PeekedChild> out = inodes().peek(parent, name, tree);
  // As lookup does for a directory below a repository root (a repository root schedules none).
  if (out && parent != kRootIno && !inodes().orgs().is_org(parent) &&
      out->attr.kind == data::EntryKind::Dir && tree) {
    (void)tree_walked(parent, *tree);
  }
  return out;
}

PeekedPath KivoLL::peek_path(const NormalPath& path, bool leaf) const {
  // The table decides when to call this callback; each call may schedule a walk through
  // tree_walked.
  return inodes().peek_path(path, leaf, [this](std::uint64_t parent, const protocol::TreeId& tree) {
    return tree_walked(parent, tree);
  });
}

bool KivoLL::tree_walked(std::uint64_t parent, const protocol::TreeId& tree) const {
  // True means there is nothing to schedule. That holds for every tree when there is no
  // prefetcher, and for a tree the prefetcher has already seen. False means a walk was scheduled
  // just now.
  if (!prefetcher() || prefetcher()->already_seen(tree)) return true;
  schedule_walk(parent, tree);
  return false;
}

std::optional<InodeAttr> KivoLL::remembered_dir_path(std::string_view key) const {
  return inodes().remembered_dir_path(key);
}

void KivoLL::trees_replaced() const { inodes().trees_replaced(); }

void KivoLL::move_record(std::uint64_t n, std::uint64_t new_parent,
                         std::string_view new_name) const {
  inodes().move_record(n, new_parent, new_name);
}

void KivoLL::detach_record(std::uint64_t n) const { inodes().detach_record(n); }

std::uint64_t KivoLL::child_ino(std::uint64_t parent, std::string_view name) const {
  // bind hands back the number for the (parent, name) pair. For example, with root 1 and
  // organisations 2 and 3 taken, the first new name under the root gets 4.
  return names().bind(parent, name);
}

void KivoLL::forget_child(std::uint64_t parent, std::string_view name) const {
  names().forget(parent, name);
}

void KivoLL::rebind_child(std::uint64_t old_parent, std::string_view old_name,
                          std::uint64_t new_parent, std::string_view new_name) const {
  names().rebind(old_parent, old_name, new_parent, new_name);
}

std::optional<std::uint64_t> KivoLL::recorded_size(std::uint64_t n) const {
  // nullopt when n has no record in the table.
  return inodes().get(n, [](const InodeRecord& r) { return r.attr.size; });
}

bool KivoLL::is_repo_interior(std::uint64_t n) const {
  trace::Span span =
      KIVO_SPAN(trace::Level::Trace, kTarget, "KivoLL::is_repo_interior", trace::field("addr", n));
  trace::EnterGuard entered = span.enter();
  const OrgInodes& orgs = inodes().orgs();
  // The root and the organisations are never repository interiors.
  if (n == kRootIno || orgs.is_org(n)) return false;
  // The result is false only for a record whose parent is an organisation, that is, a repository
  // root. A record with no parent counts as interior. For example, a child of organisation 3 gives
  // false, and a child of that child gives true.
  std::optional<bool> interior = inodes().get(n, [&](const InodeRecord& r) {
    // Lock order: the table's entry, then the organisations.
    return !r.attr.parent || !orgs.is_org(*r.attr.parent);
  });
  // An inode missing from the table is treated as interior, with a trace event naming it.
  if (!interior) {
    KIVO_TRACE(kTarget, "inode not found in itable, assuming repo interior",
               trace::field("addr", n));
    return true;
  }
  return *interior;
}

std::unordered_map<std::uint64_t, std::vector<ChildEntry>> KivoLL::children_by_parent() const {
  std::unordered_map<std::uint64_t, std::vector<ChildEntry>> children;
  // Every record with a parent is filed under that parent. A record without one, such as the root,
  // appears only as a key.
  inodes().for_each([&](std::uint64_t n, const InodeRecord& r) {
    if (r.attr.parent) children[*r.attr.parent].push_back(ChildEntry{r.name, n, *r.attr.parent});
  });
  return children;
}

NodeRef KivoLL::ephemeral_dir_node(std::uint64_t n) const {
  // A null NodeRef is returned when n is missing, is not a directory, or is not backed by an
  // ephemeral node.
  std::optional<NodeRef> node = inodes().get(n, [](const InodeRecord& r) -> NodeRef {
    const auto* e = std::get_if<InodeBacking::Ephemeral>(&r.backing.v);
    if (r.attr.kind != data::EntryKind::Dir || e == nullptr) return nullptr;
    return e->node;
  });
  return node ? *node : nullptr;
}

}  // namespace kivo::core
