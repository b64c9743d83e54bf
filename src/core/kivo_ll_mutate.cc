// KivoLL's mutations of names: create, mkdir, symlink, unlink, rmdir and rename, with the checks
// they make on their parents, the parents' modification times and the heap directories that
// local-only names go into.
//
// Every operation copies what it needs of a record under its `itable` entry and gives the entry
// up before it asks KivoData, the service or the ephemeral heap; no lock of this layer is held
// across any of them (see the lock order in kivo_ll.h). The service way holds the repository's
// upgradable WriteState hold (a data::WriteHandle) from KivoData::writeable through the operation
// and its snapshot, and drops it before the object ids along the path are updated.

#include <fmt/format.h>

#include "core/kivo_ll.h"
#include "core/kivo_ll_internal.h"
#include "support/trace.h"

namespace kivo::core {

namespace trace = support::trace;
using kivo_ll_detail::child_path;
using kivo_ll_detail::kTarget;
using kivo_ll_detail::new_record;
using support::Err;
using support::Result;

namespace {

template <class T>
Result<T, InodeError> log_error(Result<T, InodeError> result) {
  if (!result.ok()) KIVO_DEBUG(kTarget, "", trace::field_debug("error", result.error()));
  return result;
}

// Adds `node` under `name` in `dir`; a failure is logged with `message` and the operation goes on
// (the node is then reachable only through the records that hold it).
void add_logged(EphemeralNode& dir, std::string_view name, NodeRef node,
                std::string_view message) {
  auto added = EphemeralHeap::add_child(dir, name, std::move(node));
  if (!added.ok()) KIVO_ERROR(kTarget, message, trace::field_debug("e", added.error()));
}

}  // namespace

// --- Checks, times and heap directories ---

Result<void, InodeError> KivoLL::check_interior(std::uint64_t parent) const {
  if (parent == kRootIno || state_->org_inodes.is_org(parent)) {
    return Err{InodeError(InodeError::OutsideRepoInterior{parent})};
  }
  return {};
}

Result<void, InodeError> KivoLL::check_not_stale(std::uint64_t parent) const {
  std::optional<bool> stale =
      state_->itable.get(parent, [](const InodeRecord& r) { return r.is_stale(); });
  if (stale && *stale) return Err{InodeError(InodeError::Stale{parent})};
  return {};
}

void KivoLL::touch_mtime(std::uint64_t n) const {
  const WallTime now = std::chrono::system_clock::now();
  state_->itable.with_mut(n, [&](InodeRecord& r) { r.attr.mtime = now; });
}

NodeRef KivoLL::ensure_ephemeral_dirs(std::string_view org, std::string_view repo,
                                      std::string_view path) const {
  NodeRef node = state_->ephemeral_heap.repo_root(org, repo);
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(at, slash - at);
    at = slash + 1;
    if (part.empty()) continue;
    if (std::optional<EphemeralEntry> found = EphemeralHeap::child(*node, part)) {
      node = std::move(found->node);
      continue;
    }
    NodeRef dir = EphemeralHeap::new_dir(0755);
    add_logged(*node, part, dir, "failed to add ephemeral parent dir");
    node = std::move(dir);
  }
  return node;
}

NodeRef KivoLL::parent_heap_dir(std::uint64_t parent, const RepoLocation& location) const {
  if (NodeRef own = ephemeral_dir_node(parent)) return own;
  return ensure_ephemeral_dirs(location.org, location.repo, location.path);
}

// --- mkdir ---

Result<std::pair<InodeHandle, InodeAttr>, InodeError> KivoLL::mkdir(const InodeHandle& parent,
                                                                    std::string_view name,
                                                                    std::uint32_t mode) const {
  const std::uint64_t p = parent.ino();
  trace::Span span = KIVO_SPAN(trace::Level::Debug, kTarget, "mkdir", trace::field("name", name),
                               trace::field("mode", mode), trace::field("parent_ino", p));
  trace::EnterGuard entered = span.enter();
  return log_error([&]() -> Result<std::pair<InodeHandle, InodeAttr>, InodeError> {
    KIVO_TRY(check_interior(p));
    KIVO_TRY(check_not_stale(p));
    const RepoLocation location = KIVO_TRY(resolve_repo_location(p));
    const std::string path = child_path(location.path, name);
    ensure_parent_ignores(parent, location.org, location.repo, location.path);
    const bool ignored = state_->data->is_ignored(location.org, location.repo, path, true);

    const auto perm = static_cast<std::uint16_t>(mode & 07777);
    // Every directory made here lives in the heap, ignored or not: that is where lookups below
    // a directory without a stored tree find their children.
    NodeRef node = EphemeralHeap::new_dir(perm);
    add_logged(*parent_heap_dir(p, location), name, node, "failed to add ephemeral dir");

    const WallTime now = std::chrono::system_clock::now();
    InodeRecord record = new_record(child_ino(p, name), p, std::string(name), now, state_->config);
    record.attr.perm = perm;
    record.attr.kind = data::EntryKind::Dir;
    if (ignored) {
      record.backing.v = InodeBacking::Ephemeral{std::move(node)};
    } else {
      record.backing.v = InodeBacking::Local{};
    }
    auto made = insert_and_acquire(std::move(record));
    touch_mtime(p);
    return made;
  }());
}

}  // namespace kivo::core
