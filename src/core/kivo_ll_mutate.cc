// KivoLL's mutations of names: create, mkdir, symlink, unlink and rmdir, with the checks they and
// rename (core/kivo_ll_rename.cc) make on their parents, the parents' modification times and the
// heap directories that local-only names go into.
//
// Every operation copies what it needs of a record under its `itable` entry and gives the entry
// up before it asks KivoData, the service or the ephemeral heap; across those calls it holds only
// the repository's switch gate (below) and, around a heap walk or add, the bindings lock shared
// (see docs/lock-order.md). The service way is a RepoWriter change (core/repo_writer.h): the
// repository's upgradable WriteState hold from KivoData::writeable through the operation, its
// snapshot and the rewrite of the object ids along the path, as a flush does; create and symlink
// bind their new names, and rename rebinds the moved and the replaced names, under it.
// All but mkdir hold the repository's switch gate shared (RepoGates, core/repo_gates.h) for their
// whole run.

#include <fmt/format.h>

#include <algorithm>

#include "client/errors.h"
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

// The send of a change that deletes `path`, the name `name` in `parent`, on the service. A name no
// longer listed there under the hold (removed, moved or replaced by another call meanwhile) is
// gone, as a name that was never there, not the service's refusal: `gone` is set.
auto delete_listed(const InodeTable& inodes, data::KivoData& data, std::uint64_t parent,
                   const RepoLocation& location, std::string_view name, const std::string& path,
                   bool& gone) {
  return [&inodes, &data, parent, &location, name, &path,
          &gone](data::WriteHandle& h) -> Result<RepoWriter::Sent, InodeError> {
    const std::optional<data::DirEntry> listed =
        KIVO_TRY(listed_in_tree(inodes, data, parent, location, name));
    if (!listed) {
      gone = true;
      return Err{InodeError(InodeError::PathNotFound{parent, std::string(name)})};
    }
    return RepoWriter::sent(h.delete_path(path, &*listed), {data::TreeChange::Remove{path}});
  };
}

using At = RepoWriter::At;

// Whether `e` is the service's refusal of an operation on a path in the state it finds it in
// (FailedPrecondition): for the non-recursive delete of a directory, that it is not empty.
bool refused_in_state(const InodeError& e) {
  const auto* d = std::get_if<data::DataError>(&e.v);
  const client::SdkError* source = d != nullptr ? d->source() : nullptr;
  const auto* vcs = source != nullptr ? std::get_if<client::VcsError>(&source->v) : nullptr;
  return vcs != nullptr && vcs->status.code == client::StatusCode::FailedPrecondition;
}

}  // namespace

namespace kivo_ll_detail {

Result<std::optional<data::DirEntry>, InodeError> listed_in_tree(const InodeTable& inodes,
                                                                 data::KivoData& data,
                                                                 std::uint64_t parent,
                                                                 const RepoLocation& location,
                                                                 std::string_view name) {
  std::optional<std::optional<protocol::TreeId>> tree =
      inodes.get(parent, [](const InodeRecord& r) { return r.backing.tree(); });
  if (!tree) return Err{internal_fault(std::string(kNoRecord))};
  if (!*tree) return std::optional<data::DirEntry>();
  const data::SharedListing listing =
      KIVO_TRY(from_data(data.list_tree_shared(location.org, location.repo, **tree)));
  const data::DirEntry* entry = listing->find(name);
  return entry != nullptr ? std::optional<data::DirEntry>(*entry) : std::optional<data::DirEntry>();
}

void add_logged(EphemeralNode& dir, std::string_view name, NodeRef node, std::string_view message) {
  auto added = EphemeralHeap::add_child(dir, name, std::move(node));
  if (!added.ok()) KIVO_ERROR(kTarget, message, trace::field_debug("e", added.error()));
}

}  // namespace kivo_ll_detail

// --- The write-ahead log's part in mutations ---

Result<void, InodeError> KivoLL::check_local_copy_fits(std::uint64_t n,
                                                       const RepoLocation& where) const {
  const NodeRef node = inodes()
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
  if (std::shared_ptr<WriteWal> wal = file_wal().get()) wal->remove(n);
}

void KivoLL::retire_removed(std::uint64_t n) const {
  // Detached before its entry goes: a write through a handle still held on it that puts its
  // bytes in the log after this finds the record stale and takes them out again (see write and
  // truncate), so no flush sends them to a path that no longer names this file.
  detach_record(n);
  drop_wal_entry(n);
}

std::uint64_t KivoLL::replace_binding(std::uint64_t parent, std::string_view name) const {
  if (std::optional<std::uint64_t> bound = names().bound(parent, name)) {
    retire_removed(*bound);
    forget_child(parent, name);
  }
  return child_ino(parent, name);
}

Result<void, InodeError> KivoLL::flush_before_move(std::uint64_t n) const {
  std::shared_ptr<WriteWal> wal = file_wal().get();
  if (!wal) return {};
  auto flushed = wal->flush_waiting(n);
  if (!flushed.ok()) return Err{from_wal(std::move(flushed).error())};
  return {};
}

// --- Checks, times and heap directories ---

Result<void, InodeError> KivoLL::check_interior(std::uint64_t parent) const {
  if (parent == kRootIno || inodes().orgs().is_org(parent)) {
    return Err{InodeError(InodeError::OutsideRepoInterior{parent})};
  }
  return {};
}

Result<void, InodeError> KivoLL::check_not_stale(std::uint64_t parent) const {
  std::optional<bool> stale =
      inodes().get(parent, [](const InodeRecord& r) { return r.is_stale(); });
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
  inodes().with_mut(n, [&](InodeRecord& r) { r.attr.mtime = now; });
}

NodeRef KivoLL::heap_dir_at(std::string_view org, std::string_view repo,
                            std::string_view path) const {
  return heap_tree().dir_at(org, repo, path);
}

NodeRef KivoLL::ensure_ephemeral_dirs(std::string_view org, std::string_view repo,
                                      std::string_view path) const {
  return heap_tree().ensure_dirs(org, repo, path);
}

Result<void, InodeError> KivoLL::delete_stored(std::uint64_t parent, const RepoLocation& location,
                                               const std::string& path, RepoWriter::At& at) const {
  return at.change(
      location,
      [&](data::WriteHandle& h) {
        return RepoWriter::sent(h.delete_path(path), {data::TreeChange::Remove{path}});
      },
      [&](const protocol::TreeId& tree,
          std::span<const data::TreeChange> removed) -> Result<void, InodeError> {
        KIVO_TRY(update_path_oids(parent, tree, {}, removed));
        return {};
      });
}

Result<void, InodeError> KivoLL::add_to_parent_heap_dir(std::uint64_t parent, std::string_view name,
                                                        NodeRef node,
                                                        std::string_view message) const {
  // The parent is looked at again, and the node added, in one shared hold of the bindings lock: a
  // rename moving the parent or one of its ancestors meanwhile would otherwise leave the place the
  // caller read out of date, and the heap directories made again there would bring the old name
  // back beside the new one, holding the node that the new one lacks. rmdir removes a directory
  // and detaches its record in one exclusive hold: a node added before is found there (the
  // directory is not empty), and after it the parent is refused as detached, as a name below a
  // removed directory is, instead of making the directory again.
  const support::SharedGuard bindings = names().shared();
  KIVO_TRY(check_not_stale(parent));
  if (NodeRef own = ephemeral_dir_node(parent)) {
    add_logged(*own, name, std::move(node), message);
    return {};
  }
  auto location = resolve_repo_location(parent);
  if (!location.ok()) {
    KIVO_ERROR(kTarget, message, trace::field_debug("e", location.error()));
    return {};
  }
  add_logged(*ensure_ephemeral_dirs(location->org, location->repo, location->path), name,
             std::move(node), message);
  return {};
}

bool KivoLL::tracked_at(const InodeHandle& parent, const RepoLocation& location,
                        const std::string& path) const {
  ensure_parent_ignores(parent, location.org, location.repo, location.path);
  return !kivo_data()->is_ignored(location.org, location.repo, path, false);
}

NodeRef KivoLL::heap_dir_now(std::uint64_t parent, std::string_view name) const {
  const support::SharedGuard bindings = names().shared();
  auto location = resolve_repo_location(parent);
  if (!location.ok()) return nullptr;
  return heap_dir_at(location->org, location->repo,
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
    const bool ignored = kivo_data()->is_ignored(location.org, location.repo, path, true);

    const auto perm = static_cast<std::uint16_t>(mode & 07777);
    // Every directory made here lives in the heap, ignored or not: that is where lookups below
    // a directory without a stored tree find their children.
    NodeRef node = EphemeralHeap::new_dir(perm);
    KIVO_TRY(add_to_parent_heap_dir(p, name, node, "failed to add ephemeral dir"));

    const WallTime now = std::chrono::system_clock::now();
    InodeRecord record = new_record(child_ino(p, name), p, std::string(name), now, config());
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
                                           std::span<const std::uint8_t> content,
                                           std::optional<WalkedPlace> walked) const {
  const std::uint64_t p = parent.ino();
  // Whether an attempt found the name tracked where its directory lay then. A create that
  // follows its directory to where the rules cover the name still sends the file: made before
  // the move, it would have been stored and moved along with the directory. Made in the heap
  // there, it would reach the service in no order of the two calls.
  bool tracked_before = false;
  return log_error(change_in(p, [&](At& at) -> Result<Created, InodeError> {
    const auto [location, path] = KIVO_TRY(checked_target(p, name));
    // Tracked where the directory lay before the gate, or where the caller's walk found it before
    // a move that ended before the place was read above: the file follows the directory as a
    // stored name, as if made before the move.
    if (!tracked_before) {
      const RepoLocation place =
          walked && walked->parent_path != location.path
              ? RepoLocation{location.org, location.repo, walked->parent_path}
              : location;
      tracked_before = tracked_at(parent, place, child_path(place.path, name));
    }
    const support::SharedGuard gate = KIVO_TRY(hold_repo_gate(p, location));
    KIVO_TRY(at.still(location));
    // The caller found the name free, or a link leading nowhere, before a switch: in the change
    // switched to it may be a link that leads somewhere, which the file would replace unread.
    if (walked && walked->resets != repo_resets()) return Err{InodeError::Stale{p}};
    ensure_parent_ignores(parent, location.org, location.repo, location.path);
    const bool ignored =
        !tracked_before && kivo_data()->is_ignored(location.org, location.repo, path, false);
    tracked_before = !ignored;

    const bool executable = (mode & protocol::file_mode::kExecBits) != 0;
    const std::uint16_t perm =
        executable ? protocol::file_mode::kExecPerm : protocol::file_mode::kFilePerm;
    auto enter = [&](InodeBacking backing) {
      const bool local = std::holds_alternative<InodeBacking::Local>(backing.v);
      InodeRecord record = new_record(replace_binding(p, name), p, std::string(name),
                                      std::chrono::system_clock::now(), config());
      record.attr.perm = perm;
      record.attr.kind = data::EntryKind::File;
      record.attr.size = content.size();
      record.backing = std::move(backing);
      auto made = insert_and_acquire(std::move(record));
      if (local && !content.empty()) {
        (void)inodes().put_local(made.first.ino(),
                                 std::vector<std::uint8_t>(content.begin(), content.end()));
      }
      return made;
    };
    std::pair<InodeHandle, InodeAttr> made;
    if (ignored) {
      // A write makes a file here where its path found nothing: a free name, or a link that
      // leads nowhere. A stored link the service deletes first, as symlink does a stored file:
      // it would go on showing instead of the file made here, whose content no one would read.
      if (const std::optional<data::DirEntry> listed =
              KIVO_TRY(listed_in_tree(inodes(), *kivo_data(), p, location, name));
          listed && listed->kind == data::EntryKind::Symlink) {
        KIVO_TRY(delete_stored(p, location, path, at));
      }
      auto node = heap_tree().heap().new_file(content, perm);
      if (!node.ok()) return Err{data::convert_heap_error(std::move(node).error())};
      KIVO_TRY(add_to_parent_heap_dir(p, name, node.value(), "failed to add ephemeral child"));
      made = enter(InodeBacking{InodeBacking::Ephemeral{std::move(node).value()}});
    } else {
      const std::uint32_t full_mode =
          executable ? protocol::file_mode::kExec : protocol::file_mode::kFile;
      // The content travels with the create, so no switch or flush ever finds the file empty.
      // The record is made under the hold: a rename waiting for it finds the name bound.
      std::shared_ptr<TreesAhead> ahead;
      made = KIVO_TRY(at.change(
          location,
          [&](data::WriteHandle& h) {
            data::TreeChange put{data::TreeChange::Put{
                path, executable ? protocol::tree_mode::kExec : protocol::tree_mode::kFile,
                data::EntryKind::File, data::blob_object_id(content), content.size()}};
            ahead = path_oids().derive_ahead(p, {put});
            return RepoWriter::sent(h.create_file(path, full_mode, content), std::move(put));
          },
          [&](const protocol::TreeId& tree, std::span<const data::TreeChange> made_file)
              -> Result<std::pair<InodeHandle, InodeAttr>, InodeError> {
            return enter(
                made_backing(KIVO_TRY(update_path_oids(p, tree, name, made_file, ahead.get()))));
          }));
    }
    touch_mtime(p);
    auto [entry, attr] = std::move(made);
    const std::uint64_t fh = next_fh();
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
  // As in create: a link that follows its directory to where the rules cover it is still sent.
  bool tracked_before = false;
  return log_error(change_in(p, [&](At& at) -> Result<Made, InodeError> {
    const auto [location, path] = KIVO_TRY(checked_target(p, name));
    if (!tracked_before) tracked_before = tracked_at(parent, location, path);
    const support::SharedGuard gate = KIVO_TRY(hold_repo_gate(p, location));
    KIVO_TRY(at.still(location));
    // A link replaces a file or a link, never a directory: the service refuses a stored one, but
    // one that lives here (made by mkdir, or ignored) would be dropped from the heap with all it
    // holds, or kept there hidden behind the link.
    if (auto dest = lookup(parent, name); dest.ok() && dest->second.kind == data::EntryKind::Dir) {
      return Err{InodeError(InodeError::IsDirectory{dest->second.ino})};
    }
    ensure_parent_ignores(parent, location.org, location.repo, location.path);
    const bool ignored =
        !tracked_before && kivo_data()->is_ignored(location.org, location.repo, path, false);
    tracked_before = !ignored;

    const std::span<const std::uint8_t> target_bytes(
        reinterpret_cast<const std::uint8_t*>(target.data()), target.size());
    // A link made over a file replaces it as unlink would: its record is detached and its
    // buffered writes dropped, so none is flushed into the link.
    auto enter = [&](InodeBacking backing) {
      const std::uint64_t n = replace_binding(p, name);
      InodeRecord record =
          new_record(n, p, std::string(name), std::chrono::system_clock::now(), config());
      record.attr.size = target.size();
      record.attr.perm = EphemeralHeap::kSymlinkPerm;
      record.attr.kind = data::EntryKind::Symlink;
      record.backing = std::move(backing);
      auto made = insert_and_acquire(std::move(record));
      if (ignored) {
        (void)inodes().put_local_if_absent(
            n, [&] { return std::vector<std::uint8_t>(target_bytes.begin(), target_bytes.end()); });
      }
      return made;
    };
    std::pair<InodeHandle, InodeAttr> made;
    if (ignored) {
      auto node = heap_tree().heap().new_symlink(target_bytes);
      if (!node.ok()) return Err{data::convert_heap_error(std::move(node).error())};
      auto make_here = [&]() -> Result<std::pair<InodeHandle, InodeAttr>, InodeError> {
        KIVO_TRY(add_to_parent_heap_dir(p, name, node.value(), "failed to add ephemeral symlink"));
        return enter(InodeBacking{InodeBacking::Ephemeral{node.value()}});
      };
      // An ignored name may be stored all the same (committed before its rule): the service
      // deletes it first, as unlink does, or its stored file would go on showing instead of the
      // link made here. The link is made under the same hold, so a removal or move of the name
      // waiting for it finds the link, not a name that is nowhere. A name that another call
      // removed, moved or replaced meanwhile leaves nothing stored to delete.
      bool gone = false;
      if (KIVO_TRY(listed_in_tree(inodes(), *kivo_data(), p, location, name))) {
        auto sent = at.change(location,
                              delete_listed(inodes(), *kivo_data(), p, location, name, path, gone),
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
      if (gone) made = KIVO_TRY(make_here());
    } else {
      // Under the hold, as a flush reads the file's path: one waiting for the hold finds the
      // replaced file detached instead of writing its content into the link.
      made = KIVO_TRY(at.change(
          location,
          [&](data::WriteHandle& h) {
            return RepoWriter::sent(
                h.set_symlink(path, target),
                {data::TreeChange::Put{path, protocol::tree_mode::kLink, data::EntryKind::Symlink,
                                       data::blob_object_id(target_bytes), target.size()}});
          },
          [&](const protocol::TreeId& tree, std::span<const data::TreeChange> made_link)
              -> Result<std::pair<InodeHandle, InodeAttr>, InodeError> {
            return enter(made_backing(KIVO_TRY(update_path_oids(p, tree, name, made_link))));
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
  return log_error(change_in(p, [&](At& at) -> Result<void, InodeError> {
    const auto [location, path] = KIVO_TRY(checked_target(p, name));
    const support::SharedGuard gate = KIVO_TRY(hold_repo_gate(p, location));
    ensure_parent_ignores(parent, location.org, location.repo, location.path);
    const bool ignored = kivo_data()->is_ignored(location.org, location.repo, path, false);
    // An ignored name may be stored all the same (committed before its rule); only the service
    // can take it out of the listing.
    const bool stored =
        !ignored || KIVO_TRY(listed_in_tree(inodes(), *kivo_data(), p, location, name)).has_value();
    // Read where the parent lies when the heap is changed: a move of an ancestor since the read
    // above would leave the name in the directory while the heap looked up an empty place.
    auto heap_dir = [&] { return ignored ? heap_dir_now(p) : nullptr; };
    // A name only the heap holds is removed under the repository's hold, as a move sends such a
    // name: a move that took it to the service first leaves nothing here, and one that comes
    // after finds it gone and sends nothing. Between the move's send and its rebinding, this
    // removal would retire the record bound at the moved name. A read-only instance sends
    // nothing, and its moves take no hold.
    std::optional<data::WriteAccess> hold;
    if (!stored && kivo_data()->access_mode() != data::AccessMode::ReadOnly) {
      hold.emplace(KIVO_TRY(writer().hold(location.org, location.repo)));
      KIVO_TRY(at.still(location));
    }
    if (stored) {
      bool gone = false;
      auto sent =
          at.change(location, delete_listed(inodes(), *kivo_data(), p, location, name, path, gone),
                    [&](const protocol::TreeId& tree, std::span<const data::TreeChange> removed) {
                      auto updated = update_path_oids(p, tree, {}, removed);
                      // Detached under the hold that sent the delete: a mode change admitted
                      // under it next finds the file stale, and sends nothing for a path the
                      // service no longer holds.
                      if (std::optional<std::uint64_t> bound = names().bound(p, name)) {
                        detach_record(*bound);
                      }
                      return updated;
                    });
      // An ignored stored name that the service no longer holds under the hold was moved or
      // replaced meanwhile: what the heap holds there is removed below, as if the removal had
      // come after (a link made here over it under the hold that deleted the stored file is the
      // link's now; a name moved away leaves nothing to remove, which succeeds).
      if (!sent.ok() && !(gone && ignored)) return Err{std::move(sent).error()};
      test_point(TestPoint::kUnlinked, p, name);
    }
    if (const NodeRef dir = heap_dir()) (void)EphemeralHeap::remove_child(*dir, name);
    if (std::optional<std::uint64_t> bound = names().bound(p, name)) {
      retire_removed(*bound);
    }
    forget_child(p, name);
    touch_mtime(p);
    return {};
  }));
}

Result<void, InodeError> KivoLL::rmdir(const InodeHandle& parent, std::string_view name,
                                       bool only_a_directory) const {
  const std::uint64_t p = parent.ino();
  trace::Span span = KIVO_SPAN(trace::Level::Debug, kTarget, "rmdir", trace::field("name", name),
                               trace::field("parent_ino", p));
  trace::EnterGuard entered = span.enter();
  const InodeError not_empty(InodeError::NotEmpty{p, std::string(name)});
  const InodeError gone(InodeError::PathNotFound{p, std::string(name)});
  auto not_a_directory = [&](data::EntryKind kind) {
    return only_a_directory && kind != data::EntryKind::Dir;
  };
  return log_error(change_in(p, [&](At& at) -> Result<void, InodeError> {
    const auto [location, path] = KIVO_TRY(checked_target(p, name));
    const support::SharedGuard gate = KIVO_TRY(hold_repo_gate(p, location));
    // Decided and removed under the repository's hold, taken before anything is read. A move,
    // link or create into the directory checks under that hold that the directory is not
    // detached: it lands first (and the directory is not empty here) or finds it removed, never
    // sends a name below a directory removed meanwhile, which would make it again. A read-only
    // instance sends nothing and removes only what the heap holds.
    std::optional<data::WriteAccess> hold;
    if (kivo_data()->access_mode() != data::AccessMode::ReadOnly) {
      hold.emplace(KIVO_TRY(writer().hold(location.org, location.repo)));
    }
    KIVO_TRY(at.still(location));
    // The heap is looked up where the parent lies now, not where it lay at the read above.
    if (NodeRef dir = heap_dir_now(p, name)) {
      if (!EphemeralHeap::list(*dir).empty()) return Err{not_empty};
    }
    NodeRef heap_parent = heap_dir_now(p);
    const std::optional<EphemeralEntry> in_heap =
        heap_parent ? EphemeralHeap::child(*heap_parent, name) : std::nullopt;
    const bool local = in_heap.has_value();
    // A directory made here is stored as well once a file below it was: the service removes it
    // from the stored tree before its node leaves the heap.
    const std::optional<data::DirEntry> listed =
        KIVO_TRY(listed_in_tree(inodes(), *kivo_data(), p, location, name));
    if (!local && !listed) return Err{gone};
    // Decided under the hold that a create, link or move of the name takes too.
    if ((in_heap && not_a_directory(in_heap->kind)) || (listed && not_a_directory(listed->kind))) {
      return Err{gone};
    }
    // The heap part and the record go in one exclusive hold of the bindings lock, in which a name
    // made in the heap below the directory looks whether it is detached (add_to_parent_heap_dir):
    // one made before is found here, and the directory is not empty. A handle still held on the
    // directory keeps its record, whose path would otherwise still resolve: a name made through
    // it would bring the directory back, in the heap or on the service. Detached, it is refused
    // as stale. The delete took whatever the name held: a file's buffered writes go too, as with
    // unlink. A name the heap took in after the delete was sent keeps the directory here, refused
    // as not empty (the service's copy held nothing, and is gone).
    auto remove_here = [&]() -> Result<void, InodeError> {
      const support::ExclusiveGuard bindings = names().exclusive();
      const RepoLocation now = KIVO_TRY(resolve_repo_location(p));
      if (const NodeRef dir = heap_dir_at(now.org, now.repo, now.path)) {
        if (const std::optional<EphemeralEntry> child = EphemeralHeap::child(*dir, name)) {
          if (!listed && not_a_directory(child->kind)) return Err{gone};
          if (child->kind == data::EntryKind::Dir && !EphemeralHeap::list(*child->node).empty()) {
            return Err{not_empty};
          }
          (void)EphemeralHeap::remove_child(*dir, name);
        }
      }
      if (std::optional<std::uint64_t> bound = names().bound(p, name)) {
        retire_removed(*bound);
      }
      forget_child(p, name);
      return {};
    };
    if (listed) {
      if (!hold) return Err{InodeError(data::DataError(data::DataError::ReadOnly{}))};
      auto sent = writer().change_held(
          location.org, location.repo, std::move(*hold),
          [&](data::WriteHandle& h) {
            return RepoWriter::sent(h.delete_path(path), {data::TreeChange::Remove{path}});
          },
          [&](const protocol::TreeId& tree,
              std::span<const data::TreeChange> removed) -> Result<void, InodeError> {
            KIVO_TRY(update_path_oids(p, tree, {}, removed));
            return remove_here();
          });
      // The service refuses a directory that holds what this instance has not seen (another
      // instance's names): not empty, as a local directory with children is.
      if (!sent.ok() && listed->kind == data::EntryKind::Dir && refused_in_state(sent.error())) {
        return Err{not_empty};
      }
      KIVO_TRY(std::move(sent));
    } else {
      KIVO_TRY(remove_here());
    }
    touch_mtime(p);
    return {};
  }));
}

}  // namespace kivo::core
