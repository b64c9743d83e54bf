// KivoLL::lookup: one name in one directory, at the three levels of the tree.
//
// Below the root lie the organisations (made at construction); below an organisation its
// repositories, opened on their first lookup; below a repository root the entries of the stored
// trees of its current commit, merged with the local nodes of the ephemeral heap (a stored entry
// wins over a local node of the same name). A record is made the first time a child is looked up
// and reused afterwards; the first insertion wins a race and the loser answers its attributes.
//
// No lock of this layer is held across a KivoData call: records are read into copies first.

#include <fmt/format.h>

#include <stdexcept>

#include "core/kivo_ll.h"
#include "core/kivo_ll_internal.h"
#include "protocol/modes.h"
#include "support/overload.h"
#include "support/trace.h"

namespace kivo::core {

using LookupResult = Result<std::pair<InodeHandle, InodeAttr>, InodeError>;

namespace {

// How many times a lookup below a repository root starts again because a rename changed its
// parent or the heap between its read and its binding. Each time follows a rename that ended:
// only a directory renamed without pause uses them all.
constexpr int kMaxLookupAttempts = 1000;

// Whether the parent's record is still backed as a lookup read it: the same kind, tree and heap
// node. A rename re-points it before it moves names out of it or into it.
bool still_backed(const InodeTable& inodes, std::uint64_t parent, const InodeBacking& read) {
  return inodes
      .get(parent,
           [&](const InodeRecord& r) {
             const InodeBacking& now = r.backing;
             if (read.v.index() != now.v.index() || read.tree() != now.tree()) return false;
             const auto* e = std::get_if<InodeBacking::Ephemeral>(&read.v);
             return e == nullptr || e->node == std::get<InodeBacking::Ephemeral>(now.v).node;
           })
      .value_or(false);
}

// Whether the heap directory `dir` still holds `node` under `name`.
bool still_holds(const NodeRef& dir, std::string_view name, const NodeRef& node) {
  const std::optional<EphemeralEntry> now = EphemeralHeap::child(*dir, name);
  return now && now->node == node;
}

}  // namespace

LookupResult KivoLL::lookup(const InodeHandle& parent, std::string_view name) const {
  LookupResult result = [&]() -> LookupResult {
    const std::uint64_t parent_ino = parent.ino();
    if (parent_ino == kRootIno) {
      KIVO_TRACE(kTarget, "root-block");
      std::optional<std::uint64_t> org_ino = inodes().orgs().ino_of(name);
      if (!org_ino) {
        KIVO_TRACE(kTarget, "failed to find org ino addr");
        return Err{InodeError(InodeError::PathNotFound{kRootIno, std::string(name)})};
      }
      // A handle is counted under the entry held shared (see core/inode_table.cc).
      std::optional<InodeAttr> attr = inodes().get(*org_ino, [](const InodeRecord& r) {
        r.ref_count.add(RefCount::kHandle);
        return r.attr;
      });
      // Organisation records are pinned from construction on.
      if (!attr) throw std::logic_error("org inode missing from itable — invariant violated");
      return std::pair(counted_handle(*org_ino), std::move(*attr));
    }
    if (std::optional<std::string> org = inodes().orgs().name_of(parent_ino)) {
      return lookup_org(parent_ino, *org, name);
    }
    return lookup_in_repo(parent_ino, name);
  }();
  if (!result) KIVO_DEBUG(kTarget, "", trace::field_debug("error", result.error()));
  test_point(TestPoint::kLookedUp, parent.ino(), name);
  return result;
}

LookupResult KivoLL::lookup_org(std::uint64_t org_ino, const std::string& org,
                                std::string_view name) const {
  KIVO_TRACE(kTarget, "org-block");
  // A repository root with a record passed the checks below when it was made (the mounted set
  // is fixed at construction), and an open repository stays open: the steps below would find
  // its state and answer that record.
  if (auto bound = lookup_bound(org_ino, name, false)) return std::move(*bound);
  data::KivoData& data = *kivo_data();
  if (auto mounts = data.org_mounts(org); mounts && !data::MountedRepos::contains(*mounts, name)) {
    return Err{InodeError(InodeError::NotMounted{org, std::string(name)})};
  }
  // The service may list a repository under such a name; it is no entry of this directory.
  if (!kivo_ll_detail::is_entry_name(name)) {
    return Err{InodeError(data::DataError(data::DataError::RepoNotFound{org, std::string(name)}))};
  }
  data::RepoSummary summary = KIVO_TRY(data.get_repo(org, name));
  const protocol::RepoTarget revision =
      kivo_ll_detail::configured_target(config(), org, name)
          .value_or(protocol::RepoTarget::bookmark(summary.default_bookmark));
  KIVO_TRY(data.ensure_repo_state(org, name, revision));
  const protocol::TreeId root_tree = KIVO_TRY(data.resolve_root_tree(org, name));

  const WallTime now = std::chrono::system_clock::now();
  repo_times().note(org, name, now);

  const std::uint64_t n = child_ino(org_ino, name);
  InodeRecord record = new_record(n, org_ino, std::string(name), now, config());
  record.attr.perm = protocol::file_mode::kDirPerm;
  record.attr.kind = data::EntryKind::Dir;
  record.backing.v = InodeBacking::Stored{StoredObject{StoredObject::Tree{root_tree}}};
  return insert_and_acquire(std::move(record));
}

LookupResult KivoLL::lookup_in_repo(std::uint64_t parent, std::string_view name,
                                    int attempt) const {
  if (attempt >= kMaxLookupAttempts) {
    return Err{internal_fault(fmt::format(
        "lookup of {} in directory {} gave up after {} attempts: a rename changed it each time",
        name, parent, kMaxLookupAttempts))};
  }
  KIVO_TRACE(kTarget, "repo-block");
  // A name whose record is in the table (held, or retained after its last handle) is answered
  // from it: the full lookup below would answer that record's attributes too. Within a commit a
  // bound name only leaves its parent's listing through unlink, rmdir, rename or the reset, which
  // unbind it or mark the record stale; new trees from the service raise the tree epoch. A bound
  // directory schedules the walk of its tree, as the full lookup would: the record holds the tree
  // the listing names.
  // Read before the parent's backing: a record made from an older tree never gets a newer epoch.
  const std::uint64_t epoch = inodes().tree_epoch();
  std::optional<protocol::TreeId> bound_tree;
  if (auto bound = lookup_bound(parent, name, true, &bound_tree)) {
    if (prefetcher() && bound->second.kind == data::EntryKind::Dir && bound_tree) {
      schedule_walk(parent, *bound_tree);
    }
    return std::move(*bound);
  }
  data::KivoData& data = *kivo_data();
  // One read of the parent gives its backing and, nearly always, its remembered place, shared
  // rather than copied; else one walk up the parents gives the repository and the parent's path.
  // The place is taken under the same conditions as walk_up takes it (kivo_ll_location.cc).
  const std::uint64_t moves = inodes().moves();
  std::shared_ptr<const KnownLocation> known;
  std::optional<InodeBacking> backing = inodes().get(parent, [&](const InodeRecord& r) {
    if (r.location && r.location->moves == moves && r.location->reads <= kMaxParentWalkDepth) {
      known = r.location;
    }
    return r.backing;
  });
  if (!backing) return Err{internal_fault(std::string(kNoRecord))};
  RepoLocation walked;
  if (!known) walked = KIVO_TRY(resolve_repo_location(parent));
  const std::string_view org = known ? std::string_view(known->org) : walked.org;
  const std::string_view repo = known ? std::string_view(known->repo) : walked.repo;
  const std::string_view parent_path = known ? std::string_view(known->path) : walked.path;
  const WallTime t = repo_time(org, repo);

  // The cached listing itself: a lookup in a wide directory neither copies nor scans it, and the
  // new record is made from the listed entry in place.
  data::SharedListing listing;
  const data::DirEntry* found = nullptr;
  std::shared_ptr<const data::IgnoreTracker> ignores;  // the repository's rules, once probed
  // As in opendir, a stored name that is not one path component is no entry of the directory.
  const bool entry_name = kivo_ll_detail::is_entry_name(name);
  if (const StoredObject* object = backing->stored_object()) {
    if (std::holds_alternative<StoredObject::Blob>(object->v)) {
      return Err{internal_fault("resolving a child against a non-directory inode")};
    }
    if (std::holds_alternative<StoredObject::Conflicted>(object->v)) {
      return Err{internal_fault("conflicted OID used as directory backing")};
    }
    const auto& tree = std::get<StoredObject::Tree>(object->v).id;
    listing = KIVO_TRY(data.list_tree_shared(org, repo, tree));
    ignores = data.probe_ignore_files(org, repo, parent_path, listing->entries());
    if (entry_name) found = listing->find(name);
  }

  if (found != nullptr) {
    // The child's path is built only for the questions that need it: a repository without
    // ignore rules and without conflicts asks neither.
    std::string path;
    auto path_of = [&]() -> const std::string& {
      if (path.empty()) path = child_path(parent_path, name);
      return path;
    };
    const bool is_dir = found->kind == data::EntryKind::Dir;
    // Asked of the tracker just probed, as KivoData::is_ignored would ask it.
    const bool ignored = ignores->may_ignore() && ignores->is_ignored(path_of(), is_dir);
    StoredObject object = found->object;
    if (std::holds_alternative<StoredObject::Blob>(object.v) && data.may_have_conflicts()) {
      if (auto table = data.conflict_table(org, repo)) {
        if (auto it = table->find(path_of()); it != table->end()) {
          object.v = StoredObject::Conflicted{it->second.adds, it->second.removes};
        }
      }
    }
    std::optional<protocol::TreeId> prefetch;
    if (const auto* t = std::get_if<StoredObject::Tree>(&object.v); t != nullptr && is_dir) {
      prefetch = t->id;
    }
    // Bound under the bindings lock, and only while the parent still reads the tree listed here: a
    // rename that re-pointed it meanwhile may have moved this name's binding elsewhere. The
    // lookup then starts again from the new state.
    support::SharedGuard bindings = names().shared();
    if (!still_backed(inodes(), parent, *backing)) {
      bindings.release();
      return lookup_in_repo(parent, name, attempt + 1);
    }
    const std::uint64_t n = child_ino(parent, name);
    InodeRecord record = new_record(n, parent, std::string(name), t, config());
    record.epoch = ListedEpoch(epoch);
    record.attr.size = found->size;
    record.attr.perm = perm_from_mode(found->mode);
    record.attr.kind = found->kind;
    if (ignored) {
      record.backing.v = InodeBacking::Ignored{std::move(object), nullptr};
    } else {
      record.backing.v = InodeBacking::Stored{std::move(object)};
    }
    auto looked_up = insert_and_acquire(std::move(record));
    bindings.release();
    if (prefetcher() && prefetch) {
      data::Prefetcher::schedule_tree(prefetcher(), org, repo, *prefetch);
    }
    return looked_up;
  }

  NodeRef dir;
  if (const auto* e = std::get_if<InodeBacking::Ephemeral>(&backing->v)) {
    dir = e->node;
  } else {
    dir = heap_dir_at(org, repo, parent_path);
  }
  std::optional<EphemeralEntry> child;
  if (dir && entry_name) child = EphemeralHeap::child(*dir, name);
  if (!child) {
    // A rename moving an ancestor since the place was read leaves the heap looked up at a place
    // it no longer holds: the lookup starts again once the move is done.
    support::SharedGuard bindings = names().shared();
    const auto now = resolve_repo_location(parent);
    if (inodes().moves() != moves || (now.ok() && now->path != parent_path)) {
      bindings.release();
      return lookup_in_repo(parent, name, attempt + 1);
    }
    return Err{InodeError(InodeError::PathNotFound{parent, std::string(name)})};
  }
  const bool local_dir = child->kind == data::EntryKind::Dir &&
                         !data.is_ignored(org, repo, child_path(parent_path, name), true);

  // As above, and only while the heap still holds the node found: a rename may have moved it out
  // of this directory since (a heap node moved in comes with the parent re-pointed).
  support::SharedGuard bindings = names().shared();
  if (!still_backed(inodes(), parent, *backing) || !still_holds(dir, name, child->node)) {
    bindings.release();
    return lookup_in_repo(parent, name, attempt + 1);
  }
  const std::uint64_t n = child_ino(parent, name);
  InodeRecord record = new_record(n, parent, std::string(name), t, config());
  record.epoch = ListedEpoch(epoch);
  record.attr.size = child->size;
  record.attr.perm = child->perm;
  record.attr.kind = child->kind;
  if (local_dir) {
    record.backing.v = InodeBacking::Local{};
  } else {
    record.backing.v = InodeBacking::Ephemeral{std::move(child->node)};
  }
  return insert_and_acquire(std::move(record));
}

void KivoLL::schedule_walk(std::uint64_t parent, const protocol::TreeId& tree) const {
  // A tree walked before (nearly every call) needs no names: the repository is found only for
  // a new one.
  if (prefetcher()->already_seen(tree)) return;
  auto where = resolve_org_repo(parent);
  // The full lookup would have failed the same way; the bound answer stands, unwalked.
  if (!where.ok()) return;
  data::Prefetcher::schedule_tree(prefetcher(), where->first, where->second, tree);
}

}  // namespace kivo::core
