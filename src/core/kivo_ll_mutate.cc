// KivoLL's mutations of names: create, mkdir, symlink, unlink, rmdir and rename, with the checks
// they make on their parents, the parents' modification times and the heap directories that
// local-only names go into.
//
// Every operation copies what it needs of a record under its `itable` entry and gives the entry
// up before it asks KivoData, the service or the ephemeral heap; no lock of this layer is held
// across any of them (see docs/lock-order.md). The service way is a RepoWriter change
// (core/repo_writer.h): the repository's upgradable WriteState hold from KivoData::writeable
// through the operation, its snapshot and the rewrite of the object ids along the path, as a flush
// does; rename also rebinds the moved and the replaced names under it.
// All but mkdir hold the repository's switch gate shared (RepoGates, core/repo_gates.h) for their
// whole run.

#include <fmt/format.h>

#include <algorithm>

#include "core/kivo_ll.h"
#include "core/kivo_ll_internal.h"
#include "core/repo_writer.h"
#include "core/write_wal.h"
#include "data/object_ids.h"
#include "support/trace.h"

namespace kivo::core {

namespace {

// The backing of a name made on the service: its blob once the new tree names one, else local.
InodeBacking made_backing(const std::optional<protocol::ObjectIdBytes>& oid) {
  if (!oid) return InodeBacking{InodeBacking::Local{}};
  return InodeBacking{InodeBacking::Stored{StoredObject{StoredObject::Blob{*oid}}}};
}

// The entry for `name` in the stored tree of `parent`; none when it lists no such name or the
// parent's backing holds no tree. The caller's handle keeps the parent's record, so a missing one
// is an internal fault.
Result<std::optional<data::DirEntry>, InodeError> listed_in_tree(const KivoLLState& state,
                                                                 std::uint64_t parent,
                                                                 const RepoLocation& location,
                                                                 std::string_view name) {
  std::optional<std::optional<protocol::TreeId>> tree =
      state.inodes.get(parent, [](const InodeRecord& r) { return r.backing.tree(); });
  if (!tree) return Err{kivo_ll_detail::internal_fault(std::string(kivo_ll_detail::kNoRecord))};
  if (!*tree) return std::optional<data::DirEntry>();
  const data::SharedListing listing =
      KIVO_TRY(from_data(state.data->list_tree_shared(location.org, location.repo, **tree)));
  const data::DirEntry* entry = listing->find(name);
  return entry != nullptr ? std::optional<data::DirEntry>(*entry) : std::optional<data::DirEntry>();
}

// The send of a change that deletes `path`, the name `name` in `parent`, on the service. A name no
// longer listed there under the hold (removed, moved or replaced by another call meanwhile) is
// gone, as a name that was never there, not the service's refusal: `gone` is set.
auto delete_listed(const KivoLLState& state, std::uint64_t parent, const RepoLocation& location,
                   std::string_view name, const std::string& path, bool& gone) {
  return [&state, parent, &location, name, &path,
          &gone](data::WriteHandle& h) -> Result<RepoWriter::Sent, InodeError> {
    if (!KIVO_TRY(listed_in_tree(state, parent, location, name))) {
      gone = true;
      return Err{InodeError(InodeError::PathNotFound{parent, std::string(name)})};
    }
    return RepoWriter::sent(h.delete_path(path), {data::TreeChange::Remove{path}});
  };
}

// RepoWriter's admit step for a change of a name in directory `parent`, whose place `location`
// was read before the repository's hold: refused, with `moved` set, when the directory lies
// elsewhere by then (an ancestor moved meanwhile). Every move of a directory takes that hold, so a
// place admitted stays until the change's rewrite.
auto admit_at(const KivoLL& ll, std::uint64_t parent, const RepoLocation& location, bool& moved) {
  return [&ll, parent, &location, &moved](const data::WriteState&) -> Result<void, InodeError> {
    const RepoLocation now = KIVO_TRY(ll.resolve_repo_location(parent));
    if (now.path == location.path) return {};
    moved = true;
    return Err{InodeError(InodeError::PathNotFound{parent, std::string()})};
  };
}

// Runs `attempt(moved)` again, from where its directory lies, for as long as it ends finding
// (through admit_at) that the directory moved since it read the place: the paths it would have
// sent name where the directory was.
template <class Attempt>
auto again_while_moved(Attempt&& attempt) {
  for (;;) {
    bool moved = false;
    auto result = attempt(moved);
    if (!moved) return result;
  }
}

// Adds `node` under `name` in `dir`; a failure is logged with `message` and the operation goes on
// (the node is then reachable only through the records that hold it).
void add_logged(EphemeralNode& dir, std::string_view name, NodeRef node, std::string_view message) {
  auto added = EphemeralHeap::add_child(dir, name, std::move(node));
  if (!added.ok()) KIVO_ERROR(kTarget, message, trace::field_debug("e", added.error()));
}

// Makes the local copy of the stored ignored file n (see core/inode_table.cc, "Local copies") its
// content on the service: the copy goes to the log, which flushes it to where n lies, and the
// record reads as stored from then on. Nothing for any other record.
Result<void, InodeError> store_local_copy(KivoLLState& state, std::uint64_t n) {
  NodeRef node;
  std::optional<protocol::ObjectIdBytes> stored_blob;
  state.inodes.get(n, [&](const InodeRecord& r) {
    const auto* i = std::get_if<InodeBacking::Ignored>(&r.backing.v);
    if (i == nullptr || r.is_stale()) return;
    node = i->overlay;
    if (const auto* blob = std::get_if<StoredObject::Blob>(&i->object.v)) stored_blob = blob->id;
  });
  if (!node) return {};
  const std::optional<std::vector<std::uint8_t>> bytes = EphemeralHeap::read_all(*node);
  const std::shared_ptr<WriteWal> wal = state.file_wal.get();
  if (!bytes || !wal) return {};
  // Bytes the service holds already at the file's path (the move just sent them, and nothing was
  // written since) need no second trip.
  if (stored_blob != data::blob_object_id(*bytes)) KIVO_TRY(from_wal(wal->replace(n, *bytes)));
  state.inodes.with_mut(n, [&](InodeRecord& r) {
    // A flush since the log took the bytes has made the record stored already.
    const auto* i = std::get_if<InodeBacking::Ignored>(&r.backing.v);
    if (i == nullptr || i->overlay != node) return;
    StoredObject object = i->object;
    r.backing.v = InodeBacking::Stored{std::move(object)};
    r.attr.size = bytes->size();
  });
  return {};
}

}  // namespace

// --- The write-ahead log's part in mutations ---

Result<void, InodeError> KivoLL::check_local_copy_fits(std::uint64_t n,
                                                      const RepoLocation& where) const {
  const NodeRef node = state_->inodes
                           .get(n,
                                [](const InodeRecord& r) {
                                  const auto* i = std::get_if<InodeBacking::Ignored>(&r.backing.v);
                                  return i != nullptr ? i->overlay : NodeRef();
                                })
                           .value_or(NodeRef());
  if (!node) return {};
  const std::uint64_t size = EphemeralHeap::attr(*node).size;
  const ContentLimit limit = KIVO_TRY(content_limit(where));
  if (size > limit.max) return Err{content_too_large(limit, size)};
  return {};
}

void KivoLL::drop_wal_entry(std::uint64_t n) const {
  if (std::shared_ptr<WriteWal> wal = state_->file_wal.get()) wal->remove(n);
}

void KivoLL::retire_removed(std::uint64_t n) const {
  // Detached before its entry goes: a write through a handle still held on it that puts its
  // bytes in the log after this finds the record stale and takes them out again (see write and
  // truncate), so no flush sends them to a path that no longer names this file.
  detach_record(n);
  drop_wal_entry(n);
}

std::uint64_t KivoLL::replace_binding(std::uint64_t parent, std::string_view name) const {
  if (std::optional<std::uint64_t> bound =
          state_->inodes.bound(parent, name)) {
    retire_removed(*bound);
    forget_child(parent, name);
  }
  return child_ino(parent, name);
}

Result<void, InodeError> KivoLL::flush_before_move(std::uint64_t n) const {
  std::shared_ptr<WriteWal> wal = state_->file_wal.get();
  if (!wal) return {};
  auto flushed = wal->flush_waiting(n);
  if (!flushed.ok()) return Err{from_wal(std::move(flushed).error())};
  return {};
}

// --- Checks, times and heap directories ---

Result<void, InodeError> KivoLL::check_interior(std::uint64_t parent) const {
  if (parent == kRootIno || state_->inodes.orgs().is_org(parent)) {
    return Err{InodeError(InodeError::OutsideRepoInterior{parent})};
  }
  return {};
}

Result<void, InodeError> KivoLL::check_not_stale(std::uint64_t parent) const {
  std::optional<bool> stale =
      state_->inodes.get(parent, [](const InodeRecord& r) { return r.is_stale(); });
  if (stale && *stale) return Err{InodeError(InodeError::Stale{parent})};
  return {};
}

Result<std::pair<RepoLocation, std::string>, InodeError> KivoLL::checked_target(
    std::uint64_t parent, std::string_view name) const {
  KIVO_TRY(check_interior(parent));
  KIVO_TRY(check_not_stale(parent));
  RepoLocation location = KIVO_TRY(resolve_repo_location(parent));
  std::string path = child_path(location.path, name);
  return std::pair(std::move(location), std::move(path));
}

void KivoLL::touch_mtime(std::uint64_t n) const {
  const WallTime now = std::chrono::system_clock::now();
  state_->inodes.with_mut(n, [&](InodeRecord& r) { r.attr.mtime = now; });
}

std::pair<NodeRef, std::size_t> KivoLL::heap_walk_start(std::string_view org,
                                                       std::string_view repo,
                                                       std::string_view path,
                                                       std::uint64_t detachments) const {
  {
    support::MutexLock lock(state_->last_heap_dir_mu);
    // Compared where it lies: a copy would cost the remembered path's length on every call.
    const NodeRef& node = state_->last_heap_dir.node;
    const std::string& at = state_->last_heap_dir.path;
    if (node && state_->last_heap_dir.detachments == detachments &&
        state_->last_heap_dir.org == org && state_->last_heap_dir.repo == repo &&
        path.starts_with(at) && (path.size() == at.size() || path[at.size()] == '/')) {
      return {node, at.size()};
    }
  }
  return {state_->ephemeral_heap.repo_root(org, repo), 0};
}

void KivoLL::remember_heap_dir(std::string_view org, std::string_view repo,
                               std::string_view path, NodeRef node,
                               std::uint64_t detachments) const {
  KivoLLState& st = *state_;
  NodeRef replaced;  // let go after the lock
  support::MutexLock lock(st.last_heap_dir_mu);
  KivoLLState::LastHeapDir& last = st.last_heap_dir;
  replaced = std::exchange(last.node, std::move(node));
  // Assigned over the strings held: their room is kept from one call to the next.
  last.org.assign(org);
  last.repo.assign(repo);
  last.path.assign(path);
  last.detachments = detachments;
}

NodeRef KivoLL::heap_dir_at(std::string_view org, std::string_view repo,
                            std::string_view path) const {
  return walk_heap(org, repo, path, false);
}

NodeRef KivoLL::ensure_ephemeral_dirs(std::string_view org, std::string_view repo,
                                      std::string_view path) const {
  return walk_heap(org, repo, path, true);
}

NodeRef KivoLL::walk_heap(std::string_view org, std::string_view repo, std::string_view path,
                          bool make) const {
  // Read before any node: a node reached under this count was attached when reached.
  const std::uint64_t detachments = EphemeralHeap::detachments();
  auto [node, at] = heap_walk_start(org, repo, path, detachments);
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(at, slash - at);
    at = slash + 1;
    if (part.empty()) continue;
    state_->heap_dir_steps.fetch_add(1, std::memory_order_relaxed);
    if (std::optional<EphemeralEntry> found = EphemeralHeap::child(*node, part)) {
      node = std::move(found->node);
      continue;
    }
    if (!make) return nullptr;
    // Looked up and added in one hold: a call making the same directory meanwhile would
    // otherwise put its own in place of this one, and what this call adds to it would be lost.
    NodeRef dir = EphemeralHeap::new_dir(protocol::file_mode::kDirPerm);
    NodeRef held = EphemeralHeap::child_or_add(*node, part, dir);
    if (!held) {
      const data::EphemeralHeapError wrong{data::EphemeralHeapError::WrongNodeKind{}};
      KIVO_ERROR(kTarget, "failed to add ephemeral parent dir", trace::field_debug("e", wrong));
      held = std::move(dir);
    }
    node = std::move(held);
  }
  remember_heap_dir(org, repo, path, node, detachments);
  return node;
}

Result<void, InodeError> KivoLL::delete_stored(std::uint64_t parent, const RepoLocation& location,
                                               const std::string& path, bool& moved) const {
  return state_->writer
      .change(
          location.org, location.repo, admit_at(*this, parent, location, moved),
          [&](data::WriteHandle& h) {
            return RepoWriter::sent(h.delete_path(path), {data::TreeChange::Remove{path}});
          },
          [&](const protocol::TreeId& tree,
              std::span<const data::TreeChange> removed) -> Result<void, InodeError> {
            KIVO_TRY(update_path_oids(parent, tree, {}, removed));
            return {};
          });
}

void KivoLL::add_to_parent_heap_dir(std::uint64_t parent, std::string_view name, NodeRef node,
                                    std::string_view message) const {
  if (NodeRef own = ephemeral_dir_node(parent)) {
    add_logged(*own, name, std::move(node), message);
    return;
  }
  // The parent's place is read again, and the node added there, in one shared hold of the names
  // lock: a rename moving the parent or one of its ancestors meanwhile would otherwise leave the
  // place the caller read out of date, and the heap directories made again there would bring the
  // old name back beside the new one, holding the node that the new one lacks.
  const support::SharedGuard names = state_->names_lock.shared();
  auto location = resolve_repo_location(parent);
  if (!location.ok()) {
    KIVO_ERROR(kTarget, message, trace::field_debug("e", location.error()));
    return;
  }
  add_logged(*ensure_ephemeral_dirs(location->org, location->repo, location->path), name,
             std::move(node), message);
}

NodeRef KivoLL::heap_dir_now(std::uint64_t parent, std::string_view name) const {
  const support::SharedGuard names = state_->names_lock.shared();
  auto location = resolve_repo_location(parent);
  if (!location.ok()) return nullptr;
  return heap_dir_at(
      location->org, location->repo,
      name.empty() ? location->path : child_path(location->path, name));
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
    const auto [location, path] = KIVO_TRY(checked_target(p, name));
    ensure_parent_ignores(parent, location.org, location.repo, location.path);
    const bool ignored = state_->data->is_ignored(location.org, location.repo, path, true);

    const auto perm = static_cast<std::uint16_t>(mode & 07777);
    // Every directory made here lives in the heap, ignored or not: that is where lookups below
    // a directory without a stored tree find their children.
    NodeRef node = EphemeralHeap::new_dir(perm);
    add_to_parent_heap_dir(p, name, node, "failed to add ephemeral dir");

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

// --- create and symlink ---

Result<Created, InodeError> KivoLL::create(const InodeHandle& parent, std::string_view name,
                                           std::uint32_t mode,
                                           std::span<const std::uint8_t> content) const {
  const std::uint64_t p = parent.ino();
  return log_error(again_while_moved([&](bool& moved) -> Result<Created, InodeError> {
    const auto [location, path] = KIVO_TRY(checked_target(p, name));
    const support::SharedGuard gate = KIVO_TRY(hold_repo_gate(p, location));
    ensure_parent_ignores(parent, location.org, location.repo, location.path);
    const bool ignored = state_->data->is_ignored(location.org, location.repo, path, false);

    const bool executable = (mode & protocol::file_mode::kExecBits) != 0;
    const std::uint16_t perm =
        executable ? protocol::file_mode::kExecPerm : protocol::file_mode::kFilePerm;
    auto enter = [&](InodeBacking backing) {
      const bool local = std::holds_alternative<InodeBacking::Local>(backing.v);
      InodeRecord record = new_record(replace_binding(p, name), p, std::string(name),
                                      std::chrono::system_clock::now(), state_->config);
      record.attr.perm = perm;
      record.attr.kind = data::EntryKind::File;
      record.attr.size = content.size();
      record.backing = std::move(backing);
      auto made = insert_and_acquire(std::move(record));
      if (local && !content.empty()) {
        (void)state_->inodes.put_local(
            made.first.ino(), std::vector<std::uint8_t>(content.begin(), content.end()));
      }
      return made;
    };
    std::pair<InodeHandle, InodeAttr> made;
    if (ignored) {
      // A write makes a file here where its path found nothing: a free name, or a link that
      // leads nowhere. A stored link the service deletes first, as symlink does a stored file:
      // it would go on showing instead of the file made here, whose content no one would read.
      if (const std::optional<data::DirEntry> listed =
              KIVO_TRY(listed_in_tree(*state_, p, location, name));
          listed && listed->kind == data::EntryKind::Symlink) {
        KIVO_TRY(delete_stored(p, location, path, moved));
      }
      auto node = state_->ephemeral_heap.new_file(content, perm);
      if (!node.ok()) return Err{data::convert_heap_error(std::move(node).error())};
      add_to_parent_heap_dir(p, name, node.value(), "failed to add ephemeral child");
      made = enter(InodeBacking{InodeBacking::Ephemeral{std::move(node).value()}});
    } else {
      const std::uint32_t full_mode =
          executable ? protocol::file_mode::kExec : protocol::file_mode::kFile;
      // The content travels with the create, so no switch or flush ever finds the file empty.
      // The record is made under the hold: a rename waiting for it finds the name bound.
      std::shared_ptr<TreesAhead> ahead;
      made = KIVO_TRY(state_->writer
                          .change(
                              location.org, location.repo, admit_at(*this, p, location, moved),
                              [&](data::WriteHandle& h) {
                                data::TreeChange put{data::TreeChange::Put{
                                    path,
                                    executable ? protocol::tree_mode::kExec
                                               : protocol::tree_mode::kFile,
                                    data::EntryKind::File, data::blob_object_id(content),
                                    content.size()}};
                                ahead = state_->path_oids.derive_ahead(p, {put});
                                return RepoWriter::sent(h.create_file(path, full_mode, content),
                                                        std::move(put));
                              },
                              [&](const protocol::TreeId& tree,
                                  std::span<const data::TreeChange> made_file)
                                  -> Result<std::pair<InodeHandle, InodeAttr>, InodeError> {
                                return enter(made_backing(KIVO_TRY(
                                    update_path_oids(p, tree, name, made_file, ahead.get()))));
                              }));
    }
    touch_mtime(p);
    auto [entry, attr] = std::move(made);
    const std::uint64_t fh = state_->next_fh.fetch_add(1);
    InodeHandle open = InodeHandle::acquire(*this, entry.ino());
    return Created{std::move(attr), std::move(entry), std::move(open), fh};
  }));
}

Result<std::pair<InodeHandle, InodeAttr>, InodeError> KivoLL::symlink(
    const InodeHandle& parent, std::string_view name, std::string_view target) const {
  const std::uint64_t p = parent.ino();
  trace::Span span = KIVO_SPAN(trace::Level::Debug, kTarget, "symlink", trace::field("name", name),
                               trace::field("parent_ino", p));
  trace::EnterGuard entered = span.enter();
  using Made = std::pair<InodeHandle, InodeAttr>;
  return log_error(again_while_moved([&](bool& moved) -> Result<Made, InodeError> {
    const auto [location, path] = KIVO_TRY(checked_target(p, name));
    const support::SharedGuard gate = KIVO_TRY(hold_repo_gate(p, location));
    // A link replaces a file or a link, never a directory: the service refuses a stored one, but
    // one that lives here (made by mkdir, or ignored) would be dropped from the heap with all it
    // holds, or kept there hidden behind the link.
    if (auto dest = lookup(parent, name); dest.ok() && dest->second.kind == data::EntryKind::Dir) {
      return Err{InodeError(InodeError::IsDirectory{dest->second.ino})};
    }
    ensure_parent_ignores(parent, location.org, location.repo, location.path);
    const bool ignored = state_->data->is_ignored(location.org, location.repo, path, false);

    const std::span<const std::uint8_t> target_bytes(
        reinterpret_cast<const std::uint8_t*>(target.data()), target.size());
    // A link made over a file replaces it as unlink would: its record is detached and its
    // buffered writes dropped, so none is flushed into the link.
    auto enter = [&](InodeBacking backing) {
      const std::uint64_t n = replace_binding(p, name);
      InodeRecord record =
          new_record(n, p, std::string(name), std::chrono::system_clock::now(), state_->config);
      record.attr.size = target.size();
      record.attr.perm = EphemeralHeap::kSymlinkPerm;
      record.attr.kind = data::EntryKind::Symlink;
      record.backing = std::move(backing);
      auto made = insert_and_acquire(std::move(record));
      if (ignored) {
        (void)state_->inodes.put_local_if_absent(
            n, [&] { return std::vector<std::uint8_t>(target_bytes.begin(), target_bytes.end()); });
      }
      return made;
    };
    std::pair<InodeHandle, InodeAttr> made;
    if (ignored) {
      auto node = state_->ephemeral_heap.new_symlink(target_bytes);
      if (!node.ok()) return Err{data::convert_heap_error(std::move(node).error())};
      auto make_here = [&] {
        add_to_parent_heap_dir(p, name, node.value(), "failed to add ephemeral symlink");
        return enter(InodeBacking{InodeBacking::Ephemeral{node.value()}});
      };
      // An ignored name may be stored all the same (committed before its rule): the service
      // deletes it first, as unlink does, or its stored file would go on showing instead of the
      // link made here. The link is made under the same hold, so a removal or move of the name
      // waiting for it finds the link, not a name that is nowhere. A name that another call
      // removed, moved or replaced meanwhile leaves nothing stored to delete.
      bool gone = false;
      if (KIVO_TRY(listed_in_tree(*state_, p, location, name))) {
        auto sent = state_->writer
                        .change(
                            location.org, location.repo, admit_at(*this, p, location, moved),
                            delete_listed(*state_, p, location, name, path, gone),
                            [&](const protocol::TreeId& tree, std::span<const data::TreeChange>)
                                -> Result<std::pair<InodeHandle, InodeAttr>, InodeError> {
                              KIVO_TRY(update_path_oids(p, tree, {}));
                              return make_here();
                            });
        if (sent.ok()) {
          made = std::move(sent).value();
        } else if (!gone) {
          return Err{std::move(sent).error()};
        }
      } else {
        gone = true;
      }
      if (gone) made = make_here();
    } else {
      // Under the hold, as a flush reads the file's path: one waiting for the hold finds the
      // replaced file detached instead of writing its content into the link.
      made = KIVO_TRY(state_->writer
                          .change(
                              location.org, location.repo, admit_at(*this, p, location, moved),
                              [&](data::WriteHandle& h) {
                                return RepoWriter::sent(
                                    h.set_symlink(path, target),
                                    {data::TreeChange::Put{path, protocol::tree_mode::kLink,
                                                           data::EntryKind::Symlink,
                                                           data::blob_object_id(target_bytes),
                                                           target.size()}});
                              },
                              [&](const protocol::TreeId& tree,
                                  std::span<const data::TreeChange> made_link)
                                  -> Result<std::pair<InodeHandle, InodeAttr>, InodeError> {
                                return enter(made_backing(
                                    KIVO_TRY(update_path_oids(p, tree, name, made_link))));
                              }));
    }
    touch_mtime(p);
    return made;
  }));
}

// --- unlink and rmdir ---

Result<void, InodeError> KivoLL::unlink(const InodeHandle& parent, std::string_view name) const {
  const std::uint64_t p = parent.ino();
  trace::Span span = KIVO_SPAN(trace::Level::Debug, kTarget, "unlink", trace::field("name", name),
                               trace::field("parent_ino", p));
  trace::EnterGuard entered = span.enter();
  return log_error(again_while_moved([&](bool& moved) -> Result<void, InodeError> {
    const auto [location, path] = KIVO_TRY(checked_target(p, name));
    const support::SharedGuard gate = KIVO_TRY(hold_repo_gate(p, location));
    ensure_parent_ignores(parent, location.org, location.repo, location.path);
    const bool ignored = state_->data->is_ignored(location.org, location.repo, path, false);
    // An ignored name may be stored all the same (committed before its rule); only the service
    // can take it out of the listing.
    const bool stored =
        !ignored || KIVO_TRY(listed_in_tree(*state_, p, location, name)).has_value();
    // Read where the parent lies when the heap is changed: a move of an ancestor since the read
    // above would leave the name in the directory while the heap looked up an empty place.
    auto heap_dir = [&] { return ignored ? heap_dir_now(p) : nullptr; };
    if (stored) {
      bool gone = false;
      auto sent = state_->writer
                      .change(
                          location.org, location.repo, admit_at(*this, p, location, moved),
                          delete_listed(*state_, p, location, name, path, gone),
                          [&](const protocol::TreeId& tree,
                              std::span<const data::TreeChange> removed) {
                            return update_path_oids(p, tree, {}, removed);
                          });
      // An ignored stored name that a link made here replaced meanwhile (the link is made
      // under the hold that deleted the stored file) is the link's now: it is removed below.
      if (const NodeRef dir = heap_dir();
          !sent.ok() && !(gone && dir && EphemeralHeap::child(*dir, name).has_value())) {
        return Err{std::move(sent).error()};
      }
    }
    if (const NodeRef dir = heap_dir()) (void)EphemeralHeap::remove_child(*dir, name);
    if (std::optional<std::uint64_t> bound =
            state_->inodes.bound(p, name)) {
      retire_removed(*bound);
    }
    forget_child(p, name);
    touch_mtime(p);
    return {};
  }));
}

Result<void, InodeError> KivoLL::rmdir(const InodeHandle& parent, std::string_view name) const {
  const std::uint64_t p = parent.ino();
  trace::Span span = KIVO_SPAN(trace::Level::Debug, kTarget, "rmdir", trace::field("name", name),
                               trace::field("parent_ino", p));
  trace::EnterGuard entered = span.enter();
  return log_error(again_while_moved([&](bool& moved) -> Result<void, InodeError> {
    const auto [location, path] = KIVO_TRY(checked_target(p, name));
    const support::SharedGuard gate = KIVO_TRY(hold_repo_gate(p, location));
    // The heap is looked up where the parent lies now, not where it lay at the read above.
    if (NodeRef dir = heap_dir_now(p, name)) {
      if (!EphemeralHeap::list(*dir).empty()) {
        return Err{InodeError(InodeError::NotEmpty{p, std::string(name)})};
      }
    }
    NodeRef heap_parent = heap_dir_now(p);
    const bool local = heap_parent && EphemeralHeap::child(*heap_parent, name).has_value();
    // A directory made here is stored as well once a file below it was: the service removes it
    // from the stored tree before its node leaves the heap.
    const bool stored = KIVO_TRY(listed_in_tree(*state_, p, location, name)).has_value();
    if (!local && !stored) return Err{InodeError(InodeError::PathNotFound{p, std::string(name)})};
    if (stored) {
      KIVO_TRY(delete_stored(p, location, path, moved));
    }
    if (local) (void)EphemeralHeap::remove_child(*heap_parent, name);
    // A handle still held on the directory keeps its record, whose path would otherwise still
    // resolve: a name made through it would bring the directory back, in the heap or on the
    // service. Detached, it is refused as stale. The delete took whatever the name held: a file's
    // buffered writes go too, as with unlink.
    if (std::optional<std::uint64_t> bound =
            state_->inodes.bound(p, name)) {
      retire_removed(*bound);
    }
    forget_child(p, name);
    touch_mtime(p);
    return {};
  }));
}

// --- rename ---

Result<void, InodeError> KivoLL::rename(const InodeHandle& old_parent, std::string_view old_name,
                                        const InodeHandle& new_parent,
                                        std::string_view new_name) const {
  const std::uint64_t op = old_parent.ino();
  const std::uint64_t np = new_parent.ino();
  // A file whose heap copy becomes its content on the service once the move is done (below): a
  // stored ignored file changed here, or a file only this instance held whose bytes the move sent.
  std::optional<std::uint64_t> local_copy;
  RepoLocation where;
  // Set when the stored name found gone under the hold is an ignored name whose stored file a
  // link made here replaced meanwhile: the move is made again, of the link.
  bool relink = false;
  // Set when, under the repository's hold, either parent is found to lie elsewhere than where it
  // was read: an ancestor moved meanwhile, and the paths read before would send or move the wrong
  // names. The move is decided again from where they lie.
  bool again = false;
  auto move = [&]() -> Result<void, InodeError> {
    relink = false;
    again = false;
    KIVO_TRY(check_interior(op));
    KIVO_TRY(check_interior(np));
    const support::SharedGuard gate = KIVO_TRY(hold_repo_gate(op));
    KIVO_TRY(check_not_stale(np));
    const RepoLocation from = KIVO_TRY(resolve_repo_location(op));
    const std::string old_path = child_path(from.path, old_name);
    ensure_parent_ignores(old_parent, from.org, from.repo, from.path);
    const bool ignored = state_->data->is_ignored(from.org, from.repo, old_path, false);
    const RepoLocation to = KIVO_TRY(resolve_repo_location(np));
    // A move between repositories would need a copy on the service; it is refused before
    // anything is flushed, sent or moved.
    if (to.org != from.org || to.repo != from.repo) {
      return Err{InodeError(InodeError::Unsupported{"rename across repositories"})};
    }
    const std::string new_path = child_path(to.path, new_name);
    // A directory cannot go below itself. The service refuses that for a stored one; a local
    // one would be detached from the heap before its new parent is made, and be lost.
    if (new_path.size() > old_path.size() && new_path.starts_with(old_path) &&
        new_path[old_path.size()] == '/') {
      return Err{InodeError(InodeError::InvalidArgument{"cannot move a directory into itself"})};
    }
    // Nothing takes a directory's place. A file or link would hide it (the service keeps one
    // entry per path, the heap replaces the node), and it would come back once the file goes. A
    // directory moved onto one the service does not hold (made here) would be accepted there, and
    // the heap would drop the one it replaces with all it holds. The service refuses the rest.
    // Nor does a directory take a file's or link's place: the service would accept a stored one
    // onto a name only the heap holds and the heap's file, with its content, would go.
    if (auto dest = lookup(new_parent, new_name); dest.ok()) {
      if (auto source = lookup(old_parent, old_name);
          source.ok() && source->second.ino != dest->second.ino) {
        if (dest->second.kind == data::EntryKind::Dir) {
          return Err{InodeError(InodeError::IsDirectory{dest->second.ino})};
        }
        if (source->second.kind == data::EntryKind::Dir) {
          return Err{InodeError(InodeError::NotDirectory{dest->second.ino})};
        }
      }
    }
    // A name that is not there (removed, never made, or an ignored name that nothing holds) is
    // refused before anything is flushed, sent or replaced, as every other call refuses it: the
    // service would fork the change to answer with its own text, and the name it would have
    // replaced would lose its buffered writes. Held to the end, so the moved name keeps a record.
    auto source = lookup(old_parent, old_name);
    if (!source.ok() && std::holds_alternative<InodeError::PathNotFound>(source.error().v)) {
      return Err{InodeError(InodeError::PathNotFound{op, std::string(old_name)})};
    }
    const std::optional<std::uint64_t> moved =
        state_->inodes.bound(op, old_name);
    // Every move of a directory takes the repository's hold (below), so under the hold the two
    // places stay as this finds them.
    auto moved_meanwhile = [&]() -> Result<bool, InodeError> {
      const RepoLocation now_from = KIVO_TRY(resolve_repo_location(op));
      const RepoLocation now_to = KIVO_TRY(resolve_repo_location(np));
      again = now_from.path != from.path || now_to.path != to.path;
      return again;
    };
    auto decided_again = [&] {
      return Err{InodeError(InodeError::PathNotFound{op, std::string(old_name)})};
    };
    // What the new name held is replaced, as an unlink would remove it: it is detached, its
    // buffered writes are dropped (flushed later they would overwrite the moved content) and its
    // binding is freed for the moved inode. A move onto its own name replaces nothing.
    // The moved record follows its binding, so its location (and a later flush) names the new
    // path. For a move on the service this runs under the repository's hold, as a flush reads
    // the file's location: a flush that waited for the move writes the new path and finds a
    // replaced file detached, instead of writing the old path (gone, or another file's by then).
    // The binding is read again here: a name made since the read above (a create that waited for
    // the hold) is moved with its record, so its later flush writes where it now lies.
    auto rebind = [&] {
      const std::optional<std::uint64_t> now_moved =
          state_->inodes.bound(op, old_name);
      if (const std::optional<std::uint64_t> replaced =
              state_->inodes.bound(np, new_name);
          replaced && replaced != now_moved) {
        retire_removed(*replaced);
        forget_child(np, new_name);
      }
      rebind_child(op, old_name, np, new_name);
      if (now_moved) move_record(*now_moved, np, new_name);
    };

    // An ignored name may be stored all the same (committed before its rule): the service moves
    // what it stores, before any local node follows. A name that only the heap holds (a directory
    // made by mkdir with nothing stored below it, a file or link made under an ignored name) is
    // not the service's: where it goes is decided below.
    EphemeralHeap& heap = state_->ephemeral_heap;
    // Looked up where the old parent lies now: a move of an ancestor since `from` was read would
    // leave the heap looked up at an empty place and the name taken for the service's.
    const NodeRef old_heap_dir = heap_dir_now(op);
    const bool listed = KIVO_TRY(listed_in_tree(*state_, op, from, old_name)).has_value();
    NodeRef heap_node;
    if (!listed && old_heap_dir) {
      if (std::optional<EphemeralEntry> child = EphemeralHeap::child(*old_heap_dir, old_name)) {
        heap_node = std::move(child->node);
      }
    }
    const bool heap_only = heap_node != nullptr;
    const bool stored = ignored ? listed : !heap_only;
    // The heap node goes along whichever way the name went: an ignored name's own node, and the
    // local part of a directory (directories made by mkdir, empty or holding only local names),
    // which the service does not hold and would otherwise stay behind under the old name. It
    // moves before the binding does: a lookup of the old name in between would find the name in
    // neither the new listing nor the binding, fall back to the heap, and bind the old name anew
    // to a directory that nothing removes. The trees, the heap part and the binding change under
    // the names lock held alone, so a lookup binds a name from the state before the move or after
    // it, never from one half made.
    // A file or link that the heap held under the new name is replaced like its record: left
    // there, it would stay beneath the moved name, follow it on its next move and show again
    // once that name is removed.
    // Runs under the names lock held alone: the new parent's place is read again there, as a move
    // of an ancestor may have changed it since `to` was read (the heap directories made again at
    // the old place would bring the ancestor's old name back).
    auto move_heap_part = [&] {
      const auto now = resolve_repo_location(np);
      const std::string& to_path = now.ok() ? now->path : to.path;
      NodeRef node = old_heap_dir ? EphemeralHeap::remove_child(*old_heap_dir, old_name) : nullptr;
      if (node) {
        NodeRef target = ensure_ephemeral_dirs(to.org, to.repo, to_path);
        add_logged(*target, new_name, std::move(node),
                   "failed to add renamed entry to new parent in heap");
      } else if (NodeRef target = heap.resolve(to.org, to.repo, to_path)) {
        if (std::optional<EphemeralEntry> left = EphemeralHeap::child(*target, new_name);
            left && left->node->kind() != NodeKind::kDirectory) {
          (void)EphemeralHeap::remove_child(*target, new_name);
        }
      }
    };
    // Gives the record now bound to the new name, when it is the one that held `node`, the
    // backing `now`; that record's number, or none.
    auto reback_moved = [&](const NodeRef& node, InodeBacking now) -> std::optional<std::uint64_t> {
      std::optional<std::uint64_t> n =
          state_->inodes.bound(np, new_name);
      if (!n) return std::nullopt;
      bool held = false;
      state_->inodes.with_mut(*n, [&](InodeRecord& r) {
        const auto* e = std::get_if<InodeBacking::Ephemeral>(&r.backing.v);
        if (e == nullptr || e->node != node || r.is_stale()) return;
        r.backing = std::move(now);
        held = true;
      });
      if (!held) return std::nullopt;
      return n;
    };
    auto touch_parents = [&] {
      touch_mtime(op);
      if (np != op) touch_mtime(np);
    };
    // The service refuses a directory onto a name it holds; a directory only the heap holds is
    // moved here, and must not take a file's or link's place either (the service would keep it).
    if (!stored && heap_only && heap_node->kind() == NodeKind::kDirectory) {
      if (auto dest = lookup(new_parent, new_name);
          dest.ok() && dest->second.kind != data::EntryKind::Dir &&
          dest->second.ino != moved.value_or(0)) {
        return Err{InodeError(InodeError::NotDirectory{dest->second.ino})};
      }
    }
    // Where a name goes is decided by both names: a file or link that only the heap holds goes to
    // the service under a name the rules do not cover (saved under a temporary ignored name and
    // moved over the real one, it is the real file from then on), and a stored ignored file
    // changed here hands its heap copy on there.
    const bool local_leaf = heap_only && heap_node->kind() != NodeKind::kDirectory;
    bool to_ignored = true;
    if (local_leaf || (stored && ignored)) {
      ensure_parent_ignores(new_parent, to.org, to.repo, to.path);
      to_ignored = state_->data->is_ignored(to.org, to.repo, new_path, false);
    }

    if (local_leaf && !to_ignored) {
      if (state_->data->access_mode() == data::AccessMode::ReadOnly) {
        return Err{InodeError(data::DataError(data::DataError::ReadOnly{}))};
      }
      const bool link = heap_node->kind() == NodeKind::kSymlink;
      const bool executable =
          (EphemeralHeap::attr(*heap_node).perm & protocol::file_mode::kExecBits) != 0;
      std::vector<std::uint8_t> bytes;
      KIVO_TRY(
          state_->writer
              .change(
                  from.org, from.repo,
                  [&](data::WriteHandle& h) -> Result<RepoWriter::Sent, InodeError> {
                    if (KIVO_TRY(moved_meanwhile())) return decided_again();
                    // Moved or removed by another call while this one waited for the hold.
                    std::optional<EphemeralEntry> still =
                        EphemeralHeap::child(*old_heap_dir, old_name);
                    if (!still || still->node != heap_node) {
                      return Err{InodeError(InodeError::PathNotFound{op, std::string(old_name)})};
                    }
                    auto made = [&](auto tree) {
                      return RepoWriter::sent(
                          std::move(tree),
                          {data::TreeChange::Put{
                              new_path,
                              link ? protocol::tree_mode::kLink
                                   : (executable ? protocol::tree_mode::kExec
                                                 : protocol::tree_mode::kFile),
                              link ? data::EntryKind::Symlink : data::EntryKind::File,
                              data::blob_object_id(bytes), bytes.size()}});
                    };
                    if (link) {
                      bytes = EphemeralHeap::read_link(*heap_node)
                                  .value_or(std::vector<std::uint8_t>());
                      return made(h.set_symlink(
                          new_path, std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                     bytes.size())));
                    }
                    bytes =
                        EphemeralHeap::read_all(*heap_node).value_or(std::vector<std::uint8_t>());
                    return made(h.create_file(
                        new_path,
                        executable ? protocol::file_mode::kExec : protocol::file_mode::kFile,
                        bytes));
                  },
                  [&](const protocol::TreeId& tree,
                      std::span<const data::TreeChange> made) -> Result<void, InodeError> {
                    const support::ExclusiveGuard names = state_->names_lock.exclusive();
                    const std::optional<protocol::ObjectIdBytes> oid =
                        KIVO_TRY(update_path_oids(np, tree, new_name, made));
                    if (!oid)
                      return Err{internal_fault("rename: the file sent is not in the new tree")};
                    (void)EphemeralHeap::remove_child(*old_heap_dir, old_name);
                    rebind();
                    // A file keeps its heap copy until the log takes it: a write that raced the
                    // move went there, after the bytes sent were read.
                    StoredObject object{StoredObject::Blob{*oid}};
                    InodeBacking now{InodeBacking::Stored{object}};
                    if (!link) now.v = InodeBacking::Ignored{std::move(object), heap_node};
                    const std::optional<std::uint64_t> n = reback_moved(heap_node, std::move(now));
                    if (n && !link) {
                      local_copy = n;
                      where = to;
                    }
                    return {};
                  }));
      touch_parents();
      return {};
    }

    if (local_leaf) {
      std::optional<data::DirEntry> dest = KIVO_TRY(listed_in_tree(*state_, np, to, new_name));
      // Onto a stored file the rules cover, the moved bytes stay here as that file's local copy:
      // this instance reads them, the service keeps its own (as for a stored ignored file
      // written here). In the heap they would be hidden behind the stored entry.
      if (dest && dest->kind == data::EntryKind::File && heap_node->kind() == NodeKind::kFile) {
        (void)EphemeralHeap::remove_child(*old_heap_dir, old_name);
        rebind();
        (void)reback_moved(heap_node, InodeBacking{InodeBacking::Ignored{dest->object, heap_node}});
        touch_parents();
        return {};
      }
      // A link moved onto a stored name the rules cover, or a file onto a stored link there,
      // cannot be that name's local copy: the service deletes what it stores first, as when a
      // link is made over it, or its entry would go on showing instead of the moved one.
      if (dest && dest->kind != data::EntryKind::Dir) {
        if (state_->data->access_mode() == data::AccessMode::ReadOnly) {
          return Err{InodeError(data::DataError(data::DataError::ReadOnly{}))};
        }
        bool gone = false;
        auto sent = state_->writer.change(
            to.org, to.repo,
            [&](data::WriteHandle& h) -> Result<RepoWriter::Sent, InodeError> {
              if (KIVO_TRY(moved_meanwhile())) return decided_again();
              // Moved or removed by another call while this one waited for the hold.
              std::optional<EphemeralEntry> still = EphemeralHeap::child(*old_heap_dir, old_name);
              if (!still || still->node != heap_node) {
                return Err{InodeError(InodeError::PathNotFound{op, std::string(old_name)})};
              }
              if (!KIVO_TRY(listed_in_tree(*state_, np, to, new_name))) {
                gone = true;
                return Err{InodeError(InodeError::PathNotFound{np, std::string(new_name)})};
              }
              return RepoWriter::sent(h.delete_path(new_path),
                                      {data::TreeChange::Remove{new_path}});
            },
            [&](const protocol::TreeId& tree,
                std::span<const data::TreeChange> removed) -> Result<void, InodeError> {
              const support::ExclusiveGuard names = state_->names_lock.exclusive();
              KIVO_TRY(update_path_oids(np, tree, {}, removed));
              move_heap_part();
              rebind();
              return {};
            });
        if (!sent.ok() && !gone) return Err{std::move(sent).error()};
        if (gone) {
          const support::ExclusiveGuard names = state_->names_lock.exclusive();
          move_heap_part();
          rebind();
        }
        touch_parents();
        return {};
      }
    }

    if (stored) {
      // Refused before the flush, so a read-only instance sends nothing at all.
      if (state_->data->access_mode() == data::AccessMode::ReadOnly) {
        return Err{InodeError(data::DataError(data::DataError::ReadOnly{}))};
      }
      // A local copy that the move hands to the service (below) must fit one flush there:
      // otherwise the move would be made and the copy never stored.
      if (ignored && !to_ignored && moved) {
        KIVO_TRY(check_local_copy_fits(*moved, RepoLocation{to.org, to.repo, new_path}));
      }
      // The service moves the content the caller wrote last.
      if (moved) KIVO_TRY(flush_before_move(*moved));
      bool gone = false;
      auto sent = state_->writer.change(
          from.org, from.repo,
          [&](data::WriteHandle& h) -> Result<RepoWriter::Sent, InodeError> {
            if (KIVO_TRY(moved_meanwhile())) return decided_again();
            // Moved or removed by another call while this one waited for the hold.
            if (!KIVO_TRY(listed_in_tree(*state_, op, from, old_name))) {
              gone = true;
              return Err{InodeError(InodeError::PathNotFound{op, std::string(old_name)})};
            }
            // A conflicted file keeps its conflict where it moves to, as on the service.
            return RepoWriter::sent(h.move_path(old_path, new_path),
                                    {data::TreeChange::Move{old_path, new_path}});
          },
          [&](const protocol::TreeId& tree,
              std::span<const data::TreeChange> moved_entry) -> Result<void, InodeError> {
            const support::ExclusiveGuard names = state_->names_lock.exclusive();
            KIVO_TRY(update_path_oids(op, tree, {}, moved_entry));
            if (np != op) KIVO_TRY(update_path_oids(np, tree, {}));
            move_heap_part();
            rebind();
            return {};
          });
      if (!sent.ok()) {
        if (gone && ignored) {
          const NodeRef dir = heap_dir_now(op);
          relink = dir && EphemeralHeap::child(*dir, old_name).has_value();
        }
        return Err{std::move(sent).error()};
      }
    }
    if (!stored) {
      // A move in the heap alone takes the repository's hold too: a call that sends a name below
      // the moved directory reads its path under that hold, and would otherwise send the path the
      // directory had before the move (the service would then hold, under the old name, a
      // directory the heap moved away). A read-only instance sends nothing.
      std::optional<data::WriteAccess> hold;
      if (state_->data->access_mode() != data::AccessMode::ReadOnly) {
        hold.emplace(KIVO_TRY(state_->writer.hold(from.org, from.repo)));
        // Sent to the service meanwhile (a file below it went there), or moved with an ancestor.
        if (KIVO_TRY(moved_meanwhile()) ||
            KIVO_TRY(listed_in_tree(*state_, op, from, old_name)).has_value()) {
          again = true;
          return decided_again();
        }
      }
      const support::ExclusiveGuard names = state_->names_lock.exclusive();
      move_heap_part();
      rebind();
    }
    // A stored file changed here under an ignored name and moved to a name the rules do not
    // cover: the service moved the bytes it stores, but the file holds its local copy, which
    // would otherwise stay here under a name whose content goes to the service.
    if (stored && ignored && !to_ignored) {
      local_copy = state_->inodes.bound(np, new_name);
      where = to;
    }
    touch_parents();
    return {};
  };
  KIVO_TRY(log_error([&]() -> Result<void, InodeError> {
    auto moved = move();
    while (!moved.ok() && (relink || again)) moved = move();
    return moved;
  }()));
  if (!local_copy) return {};
  return log_error([&]() -> Result<void, InodeError> {
    // Every change of a file's content holds the gate shared from reading where the content lies
    // until it is written there. With the gate closed, no write lands in the heap copy after the
    // log took it (one that did would be acknowledged and lost).
    const support::ExclusiveGuard closed = state_->repo_gates.exclusive(where.org, where.repo);
    // Removed meanwhile, nothing to send; moved again, only a name the rules do not cover sends it.
    const auto now = resolve_repo_location(*local_copy);
    if (!now.ok() || state_->data->is_ignored(now->org, now->repo, now->path, false)) return {};
    // A mode changed here reached only the local copy, as its content did: both go along.
    // The heap node is read after the record's entry is given back: a heap lock never comes
    // under an itable entry.
    NodeRef overlay;
    state_->inodes.get(*local_copy, [&](const InodeRecord& r) {
      if (const auto* i = std::get_if<InodeBacking::Ignored>(&r.backing.v)) overlay = i->overlay;
    });
    if (!overlay) return store_local_copy(*state_, *local_copy);
    const std::uint16_t perm = EphemeralHeap::attr(*overlay).perm;
    KIVO_TRY(store_local_copy(*state_, *local_copy));
    auto place = state_->inodes.get(
        *local_copy, [](const InodeRecord& r) { return std::pair(r.attr.parent, r.name); });
    if (!place || !place->first) return {};
    const RepoLocation parent_at = KIVO_TRY(resolve_repo_location(*place->first));
    const std::optional<data::DirEntry> entry =
        KIVO_TRY(listed_in_tree(*state_, *place->first, parent_at, place->second));
    const bool exec = (perm & protocol::file_mode::kExecBits) != 0;
    if (!entry || entry->kind != data::EntryKind::File ||
        (entry->mode == protocol::tree_mode::kExec) == exec) {
      return {};
    }
    return state_->writer
        .change(
            now->org, now->repo,
            [&](data::WriteHandle& h) {
              return RepoWriter::sent(
                  h.set_mode(now->path,
                             exec ? protocol::file_mode::kExec : protocol::file_mode::kFile),
                  {data::TreeChange::Mode{
                      now->path, exec ? protocol::tree_mode::kExec : protocol::tree_mode::kFile}});
            },
            [&](const protocol::TreeId& tree,
                std::span<const data::TreeChange> moded) -> Result<void, InodeError> {
              KIVO_TRY(update_path_oids(*place->first, tree, place->second, moded));
              return {};
            });
  }());
}

}  // namespace kivo::core
