// KivoLL::rename in named steps. One attempt of a rename (KivoLL::Rename) reads where both names
// lie under the repository's switch gate held shared (read_places, check_kinds), finds what the
// heap holds of the old name (find_heap_part) and which rules cover the new one (decide), which
// names the way it goes (Rename::Way), one function each:
//   send_local_leaf     a file or link only the heap holds, to a name the rules do not cover:
//                       made on the service at the new name;
//   keep_as_local_copy  such a file onto a stored file the rules cover: that file's local copy
//                       (no tree changes and nothing is sent: it takes no repository's hold, only
//                       the bindings lock);
//   replace_stored_leaf such a leaf onto another stored leaf the rules cover: the stored one is
//                       deleted on the service, the leaf moves in the heap;
//   move_stored         a name the service stores: moved there, after the file's buffered writes
//                       are flushed; a directory moved where the rules cover less takes along
//                       in the same change what only the heap holds below it and the rules no
//                       longer cover, as send_local_dir does, and the local copies of the
//                       stored files below changed here (of the file itself, moved from an
//                       ignored name to a tracked one);
//   move_in_heap        a name only the heap holds: moved in the heap, under the repository's
//                       hold; a directory found there to hold files or links whose new paths
//                       the rules do not cover goes by send_local_dir instead: those are made on
//                       the service in one change, as send_local_leaf makes one, and the rest
//                       moves in the heap.
// Each way touches both parents' modification times once the name moved.
// The ways that change the service are RepoWriter changes (core/repo_writer.h) whose rewrite
// re-points the trees, moves the heap part and rebinds the names under the bindings lock held
// exclusively. An attempt that finds under the repository's hold that a parent lies elsewhere than
// it read (`again`), or that an ignored name it moved was replaced by a link made here (`relink`),
// is made again from the start. Last, the local copies that a move left to the log (a write that
// raced a file's move, a conflicted file's) are stored there (store_moved_copies), under the
// repository's gate held exclusively.

#include <fmt/format.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/errors.h"
#include "core/kivo_ll.h"
#include "core/kivo_ll_internal.h"
#include "core/repo_writer.h"
#include "core/write_wal.h"
#include "data/object_ids.h"
#include "support/trace.h"

namespace kivo::core {

// One attempt of a rename: its arguments, what it leaves for the rename, and the places and holds
// it reads and takes, in the order it takes them (given up in reverse when it ends).
struct KivoLL::Rename {
  // What the attempts of one rename leave for it.
  struct Outcome {
    // Files whose heap copies become their content on the service once the move is done: a
    // stored ignored file changed here whose copy the move's change did not store (conflicted),
    // or files only this instance held whose bytes the move sent. `where` is the repository they
    // lie in.
    std::vector<std::uint64_t> local_copies;
    RepoLocation where;
    // The repository's gate the move closed, kept closed until those copies are stored: a switch
    // coming in between would drop them with the repository's reset, the move being stored.
    support::ExclusiveGuard closed;
    // Set when the stored name found gone under the hold is an ignored name whose stored file a
    // link made here replaced meanwhile: the move is made again, of the link.
    bool relink = false;
    // Set when, under the repository's hold, either parent is found to lie elsewhere than where
    // it was read: an ancestor moved meanwhile, and the paths read before would send or move the
    // wrong names. The move is decided again from where they lie.
    bool again = false;
  };

  Rename(const KivoLL& ll, const InodeHandle& old_parent, std::string_view old_name,
         const InodeHandle& new_parent, std::string_view new_name, Outcome& out)
      : ll(ll),
        old_parent(old_parent),
        old_name(old_name),
        new_parent(new_parent),
        new_name(new_name),
        out(out) {}

  const KivoLL& ll;
  const InodeHandle& old_parent;
  std::string_view old_name;
  const InodeHandle& new_parent;
  std::string_view new_name;
  Outcome& out;
  const std::uint64_t op = old_parent.ino();
  const std::uint64_t np = new_parent.ino();

  support::SharedGuard gate;
  // The gate closed in place of `gate` by a move that sends files only the heap holds (close_gate).
  support::ExclusiveGuard closed;
  RepoLocation from;
  std::string old_path;
  bool ignored = false;
  RepoLocation to;
  std::string new_path;
  // The old name looked up, held to the end, so the moved name keeps a record.
  std::optional<Result<std::pair<InodeHandle, InodeAttr>, InodeError>> source;
  std::optional<std::uint64_t> moved;
  NodeRef old_heap_dir;
  // The switches made so far when the attempt took the gate (see close_gate).
  std::uint64_t resets = 0;
  bool listed = false;
  NodeRef heap_node;
  bool heap_only = false;
  bool stored = false;
  bool local_leaf = false;
  bool local_dir = false;
  bool moved_dir = false;
  bool to_ignored = true;
  // What the service stores at the new name, read by decide for a leaf only the heap holds.
  std::optional<data::DirEntry> dest;

  // A file or link below a directory only the heap holds, whose new path the rules do not cover.
  struct HeapLeaf {
    std::string below;  // its path below the moved directory
    NodeRef dir;        // the heap directory holding it
    std::string name;
    NodeRef node;
    protocol::ObjectIdBytes blob{};  // what the move sent
  };
  std::vector<HeapLeaf> leaves;

  // A stored file changed here under a name the rules covered, moved (alone or below a directory)
  // to a path they do not cover: its local copy is stored in the move's own change, so the move
  // and the content land together or not at all.
  struct MovedCopy {
    std::uint64_t n = 0;
    std::uint64_t dir = 0;  // the directory record holding it
    std::string path;       // its new path
    NodeRef node;
    std::vector<std::uint8_t> bytes;
    protocol::ObjectIdBytes blob{};  // what the move stores
    protocol::ObjectIdBytes was{};   // what the service stored before, put back by an undo
    bool exec = false;               // the local copy's mode
    bool was_exec = false;
  };
  std::vector<MovedCopy> copies;

  Result<void, InodeError> attempt();

  // The steps of an attempt, in order.
  Result<void, InodeError> read_places();
  Result<void, InodeError> check_kinds();
  Result<void, InodeError> find_heap_part();
  // The ways a name goes (see the top of this file), each done by the function of its name.
  enum class Way {
    kSendLocalLeaf,
    kKeepAsLocalCopy,
    kReplaceStoredLeaf,
    kMoveStored,
    kMoveInHeap,
  };
  Result<Way, InodeError> decide();
  Result<void, InodeError> send_local_leaf();
  Result<void, InodeError> keep_as_local_copy();
  Result<void, InodeError> replace_stored_leaf();
  Result<void, InodeError> move_stored();
  Result<void, InodeError> move_in_heap();
  // move_in_heap's way for a directory that holds files or links to be sent.
  Result<void, InodeError> send_local_dir();

  // What the ways share.
  // listed_in_tree over the layer's table and data.
  Result<std::optional<data::DirEntry>, InodeError> listed_at(std::uint64_t dir,
                                                              const RepoLocation& where,
                                                              std::string_view name) const {
    return listed_in_tree(ll.inodes(), *ll.kivo_data(), dir, where, name);
  }
  Result<void, InodeError> leaf_still_there();
  Result<void, InodeError> close_gate();
  Result<bool, InodeError> moved_meanwhile();
  InodeError decided_again() const;
  void rebind();
  void move_heap_part();
  std::optional<std::uint64_t> reback_moved(const NodeRef& node, InodeBacking now);
  bool reback(std::uint64_t n, const NodeRef& node, InodeBacking now);
  bool ignored_there(std::string_view path, bool is_dir) const;
  std::vector<HeapLeaf> leaves_to_store(const NodeRef& dir) const;
  Result<RepoWriter::Sent, InodeError> send_leaves(data::WriteHandle& h, bool moving);
  void undo_sent(data::WriteHandle& h, std::span<const std::string> made,
                 std::span<const MovedCopy> stored, bool moved) const;
  Result<void, InodeError> rewrite_below(const protocol::TreeId& tree);
  Result<void, InodeError> find_copies();
  Result<void, InodeError> take_copy(std::uint64_t n, std::uint64_t dir, std::string path,
                                     const data::DirEntry& entry);
  Result<void, InodeError> rewrite_copies(const protocol::TreeId& tree);
  Result<void, InodeError> copies_below(std::uint64_t dir);
  Result<void, InodeError> flush_covered();
  Result<void, InodeError> covered_below(std::uint64_t dir);
  // Calls visit(record, its directory's record, its path at the new name, its entry) for each file
  // or link bound below the directory record `top`, whose new path is new_path.
  template <class Visit>
  Result<void, InodeError> each_bound_below(std::uint64_t top, Visit&& visit);
  void touch_parents() const;

  // After the attempts: the local copies `ns` in `where` become their content on the service,
  // under `closed` when the move left the gate closed, else under the gate closed here.
  static Result<void, InodeError> store_moved_copies(const KivoLL& ll,
                                                     std::span<const std::uint64_t> ns,
                                                     const RepoLocation& where,
                                                     support::ExclusiveGuard closed);
  static Result<void, InodeError> store_moved_copy(const KivoLL& ll, std::uint64_t n);
};

namespace {

// The service's own text of a failed request, as a warning shows it.
std::string service_message(const data::DataError& e) {
  const client::SdkError* source = e.source();
  const auto* vcs = source != nullptr ? std::get_if<client::VcsError>(&source->v) : nullptr;
  return vcs != nullptr ? vcs->status.message : fmt::format("{}", e);
}

// Makes the local copy of the stored ignored file n (see core/inode_table.cc, "Local copies") its
// content on the service: the copy goes to the log, which flushes it to where n lies, and the
// record reads as stored from then on. Nothing for any other record.
Result<void, InodeError> store_local_copy(InodeTable& inodes, const WalSlot& slot,
                                          std::uint64_t n) {
  NodeRef node;
  std::optional<protocol::ObjectIdBytes> stored_blob;
  inodes.get(n, [&](const InodeRecord& r) {
    const auto* i = std::get_if<InodeBacking::Ignored>(&r.backing.v);
    if (i == nullptr || r.is_stale()) return;
    node = i->overlay;
    if (const auto* blob = std::get_if<StoredObject::Blob>(&i->object.v)) stored_blob = blob->id;
  });
  if (!node) return {};
  const std::optional<std::vector<std::uint8_t>> bytes = EphemeralHeap::read_all(*node);
  const std::shared_ptr<WriteWal> wal = slot.get();
  if (!bytes || !wal) return {};
  // Bytes the service holds already at the file's path (the move just sent them, and nothing was
  // written since) need no second trip.
  if (stored_blob != data::blob_object_id(*bytes)) KIVO_TRY(from_wal(wal->replace(n, *bytes)));
  inodes.with_mut(n, [&](InodeRecord& r) {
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

Result<void, InodeError> KivoLL::rename(const InodeHandle& old_parent, std::string_view old_name,
                                        const InodeHandle& new_parent,
                                        std::string_view new_name) const {
  Rename::Outcome out;
  auto attempt = [&] {
    return Rename(*this, old_parent, old_name, new_parent, new_name, out).attempt();
  };
  KIVO_TRY(log_error([&]() -> Result<void, InodeError> {
    // Made again while a racing call keeps moving what it read, as often as a change of names in
    // one directory is; a last attempt that would go again ends the rename with a fault that says
    // so (its own failure would read as a name not found).
    auto moved = attempt();
    for (int attempts = 1;
         !moved.ok() && (out.relink || out.again) && attempts < RepoWriter::kMaxAttempts;
         ++attempts) {
      moved = attempt();
    }
    if (!moved.ok() && (out.relink || out.again)) {
      return Err{internal_fault(
          fmt::format("rename of '{}' gave up after {} attempts: a racing call moved it each time",
                      old_name, RepoWriter::kMaxAttempts))};
    }
    return moved;
  }()));
  if (out.local_copies.empty()) return {};
  return log_error(
      Rename::store_moved_copies(*this, out.local_copies, out.where, std::move(out.closed)));
}

Result<void, InodeError> KivoLL::Rename::attempt() {
  out.relink = false;
  out.again = false;
  out.local_copies.clear();
  KIVO_TRY(read_places());
  KIVO_TRY(check_kinds());
  KIVO_TRY(find_heap_part());
  switch (KIVO_TRY(decide())) {
    case Way::kSendLocalLeaf:
      return send_local_leaf();
    case Way::kKeepAsLocalCopy:
      return keep_as_local_copy();
    case Way::kReplaceStoredLeaf:
      return replace_stored_leaf();
    case Way::kMoveStored:
      return move_stored();
    case Way::kMoveInHeap:
      return move_in_heap();
  }
  return Err{internal_fault("rename: no way decided")};
}

// --- The steps of an attempt ---

Result<void, InodeError> KivoLL::Rename::read_places() {
  KIVO_TRY(ll.check_interior(op));
  KIVO_TRY(ll.check_interior(np));
  gate = KIVO_TRY(ll.hold_repo_gate(op));
  resets = ll.repo_resets();
  KIVO_TRY(ll.check_not_stale(np));
  from = KIVO_TRY(ll.resolve_repo_location(op));
  old_path = child_path(from.path, old_name);
  ll.ensure_parent_ignores(old_parent, from.org, from.repo, from.path);
  ignored = ll.kivo_data()->is_ignored(from.org, from.repo, old_path, false);
  to = KIVO_TRY(ll.resolve_repo_location(np));
  // A move between repositories would need a copy on the service; it is refused before
  // anything is flushed, sent or moved.
  if (to.org != from.org || to.repo != from.repo) {
    return Err{InodeError(InodeError::Unsupported{"rename across repositories"})};
  }
  new_path = child_path(to.path, new_name);
  // A directory cannot go below itself. The service refuses that for a stored one; a local
  // one would be detached from the heap before its new parent is made, and be lost.
  if (new_path.size() > old_path.size() && new_path.starts_with(old_path) &&
      new_path[old_path.size()] == '/') {
    return Err{InodeError(InodeError::InvalidArgument{"cannot move a directory into itself"})};
  }
  return {};
}

Result<void, InodeError> KivoLL::Rename::check_kinds() {
  // Nothing takes a directory's place. A file or link would hide it (the service keeps one
  // entry per path, the heap replaces the node), and it would come back once the file goes. A
  // directory moved onto one the service does not hold (made here) would be accepted there, and
  // the heap would drop the one it replaces with all it holds. The service refuses the rest.
  // Nor does a directory take a file's or link's place: the service would accept a stored one
  // onto a name only the heap holds and the heap's file, with its content, would go.
  if (auto dest = ll.lookup(new_parent, new_name); dest.ok()) {
    if (auto looked = ll.lookup(old_parent, old_name);
        looked.ok() && looked->second.ino != dest->second.ino) {
      if (dest->second.kind == data::EntryKind::Dir) {
        return Err{InodeError(InodeError::IsDirectory{dest->second.ino})};
      }
      if (looked->second.kind == data::EntryKind::Dir) {
        return Err{InodeError(InodeError::NotDirectory{dest->second.ino})};
      }
    }
  }
  // A name that is not there (removed, never made, or an ignored name that nothing holds) is
  // refused before anything is flushed, sent or replaced, as every other call refuses it: the
  // service would fork the change to answer with its own text, and the name it would have
  // replaced would lose its buffered writes.
  source.emplace(ll.lookup(old_parent, old_name));
  if (!source->ok() && std::holds_alternative<InodeError::PathNotFound>(source->error().v)) {
    return Err{InodeError(InodeError::PathNotFound{op, std::string(old_name)})};
  }
  moved = ll.names().bound(op, old_name);
  return {};
}

Result<void, InodeError> KivoLL::Rename::find_heap_part() {
  // An ignored name may be stored all the same (committed before its rule): the service moves
  // what it stores, before any local node follows. A name that only the heap holds (a directory
  // made by mkdir with nothing stored below it, a file or link made under an ignored name) is
  // not the service's: where it goes is decided below.
  // Looked up where the old parent lies now: a move of an ancestor since `from` was read would
  // leave the heap looked up at an empty place and the name taken for the service's.
  old_heap_dir = ll.heap_dir_now(op);
  listed = KIVO_TRY(listed_at(op, from, old_name)).has_value();
  if (!listed && old_heap_dir) {
    if (std::optional<EphemeralEntry> child = EphemeralHeap::child(*old_heap_dir, old_name)) {
      heap_node = std::move(child->node);
    }
  }
  heap_only = heap_node != nullptr;
  stored = ignored ? listed : !heap_only;
  return {};
}

Result<KivoLL::Rename::Way, InodeError> KivoLL::Rename::decide() {
  // The service refuses a directory onto a name it holds; a directory only the heap holds is
  // moved here, and must not take a file's or link's place either (the service would keep it).
  if (!stored && heap_only && heap_node->kind() == NodeKind::kDirectory) {
    if (auto dest = ll.lookup(new_parent, new_name); dest.ok() &&
                                                     dest->second.kind != data::EntryKind::Dir &&
                                                     dest->second.ino != moved.value_or(0)) {
      return Err{InodeError(InodeError::NotDirectory{dest->second.ino})};
    }
  }
  // Where a name goes is decided by both names: a file or link that only the heap holds goes to
  // the service under a name the rules do not cover (saved under a temporary ignored name and
  // moved over the real one, it is the real file from then on), and a stored ignored file
  // changed here hands its heap copy on there.
  // A directory only the heap holds takes the files and links below it that the rules do not
  // cover at their new paths to the service likewise.
  local_leaf = heap_only && heap_node->kind() != NodeKind::kDirectory;
  local_dir = heap_only && !local_leaf;
  moved_dir =
      local_dir || (!heap_only && source->ok() && (*source)->second.kind == data::EntryKind::Dir);
  if (local_leaf || local_dir || (stored && (ignored || moved_dir))) {
    ll.ensure_parent_ignores(new_parent, to.org, to.repo, to.path);
    to_ignored = ll.kivo_data()->is_ignored(to.org, to.repo, new_path, moved_dir);
  }
  if (local_leaf && !to_ignored) return Way::kSendLocalLeaf;
  if (local_leaf) {
    dest = KIVO_TRY(listed_at(np, to, new_name));
    // Onto a stored file the rules cover, the moved bytes stay here as that file's local copy:
    // this instance reads them, the service keeps its own (as for a stored ignored file
    // written here). In the heap they would be hidden behind the stored entry.
    if (dest && dest->kind == data::EntryKind::File && heap_node->kind() == NodeKind::kFile) {
      return Way::kKeepAsLocalCopy;
    }
    if (dest && dest->kind != data::EntryKind::Dir) return Way::kReplaceStoredLeaf;
  }
  return stored ? Way::kMoveStored : Way::kMoveInHeap;
}

// --- The ways a name goes ---

Result<void, InodeError> KivoLL::Rename::send_local_leaf() {
  if (ll.kivo_data()->access_mode() == data::AccessMode::ReadOnly) {
    return Err{InodeError(data::DataError(data::DataError::ReadOnly{}))};
  }
  const bool link = heap_node->kind() == NodeKind::kSymlink;
  const bool executable =
      (EphemeralHeap::attr(*heap_node).perm & protocol::file_mode::kExecBits) != 0;
  std::vector<std::uint8_t> bytes;
  KIVO_TRY(ll.writer().change(
      from.org, from.repo,
      [&](data::WriteHandle& h) -> Result<RepoWriter::Sent, InodeError> {
        KIVO_TRY(leaf_still_there());
        auto made = [&](auto tree) {
          return RepoWriter::sent(
              std::move(tree),
              {data::TreeChange::Put{
                  new_path,
                  link ? protocol::tree_mode::kLink
                       : (executable ? protocol::tree_mode::kExec : protocol::tree_mode::kFile),
                  link ? data::EntryKind::Symlink : data::EntryKind::File,
                  data::blob_object_id(bytes), bytes.size()}});
        };
        if (link) {
          bytes = EphemeralHeap::read_link(*heap_node).value_or(std::vector<std::uint8_t>());
          return made(h.set_symlink(
              new_path,
              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
        }
        bytes = EphemeralHeap::read_all(*heap_node).value_or(std::vector<std::uint8_t>());
        return made(h.create_file(
            new_path, executable ? protocol::file_mode::kExec : protocol::file_mode::kFile, bytes));
      },
      [&](const protocol::TreeId& tree,
          std::span<const data::TreeChange> made) -> Result<void, InodeError> {
        const support::ExclusiveGuard bindings = ll.names().exclusive();
        const std::optional<protocol::ObjectIdBytes> oid =
            KIVO_TRY(ll.update_path_oids(np, tree, new_name, made));
        if (!oid) return Err{internal_fault("rename: the file sent is not in the new tree")};
        (void)EphemeralHeap::remove_child(*old_heap_dir, old_name);
        rebind();
        // A file keeps its heap copy until the log takes it: a write that raced the
        // move went there, after the bytes sent were read.
        StoredObject object{StoredObject::Blob{*oid}};
        InodeBacking now{InodeBacking::Stored{object}};
        if (!link) now.v = InodeBacking::Ignored{std::move(object), heap_node};
        const std::optional<std::uint64_t> n = reback_moved(heap_node, std::move(now));
        if (n && !link) {
          out.local_copies.push_back(*n);
          out.where = to;
        }
        return {};
      }));
  touch_parents();
  return {};
}

Result<void, InodeError> KivoLL::Rename::keep_as_local_copy() {
  {
    // The heap part and the binding change in one step for whoever binds a name: a lookup of the
    // new name between the unbinding of what it held and the moved record's binding would bind
    // the stored file there, and the moved bytes would be bound nowhere.
    const support::ExclusiveGuard bindings = ll.names().exclusive();
    (void)EphemeralHeap::remove_child(*old_heap_dir, old_name);
    rebind();
    (void)reback_moved(heap_node, InodeBacking{InodeBacking::Ignored{dest->object, heap_node}});
  }
  touch_parents();
  return {};
}

Result<void, InodeError> KivoLL::Rename::replace_stored_leaf() {
  // A link moved onto a stored name the rules cover, or a file onto a stored link there,
  // cannot be that name's local copy: the service deletes what it stores first, as when a
  // link is made over it, or its entry would go on showing instead of the moved one.
  if (ll.kivo_data()->access_mode() == data::AccessMode::ReadOnly) {
    return Err{InodeError(data::DataError(data::DataError::ReadOnly{}))};
  }
  bool gone = false;
  auto sent = ll.writer().change(
      to.org, to.repo,
      [&](data::WriteHandle& h) -> Result<RepoWriter::Sent, InodeError> {
        KIVO_TRY(leaf_still_there());
        if (!KIVO_TRY(listed_at(np, to, new_name))) {
          gone = true;
          return Err{InodeError(InodeError::PathNotFound{np, std::string(new_name)})};
        }
        return RepoWriter::sent(h.delete_path(new_path), {data::TreeChange::Remove{new_path}});
      },
      [&](const protocol::TreeId& tree,
          std::span<const data::TreeChange> removed) -> Result<void, InodeError> {
        const support::ExclusiveGuard bindings = ll.names().exclusive();
        KIVO_TRY(ll.update_path_oids(np, tree, {}, removed));
        move_heap_part();
        rebind();
        return {};
      });
  if (!sent.ok() && !gone) return Err{std::move(sent).error()};
  if (gone) {
    const support::ExclusiveGuard bindings = ll.names().exclusive();
    move_heap_part();
    rebind();
  }
  touch_parents();
  return {};
}

Result<void, InodeError> KivoLL::Rename::move_stored() {
  // Refused before the flush, so a read-only instance sends nothing at all.
  if (ll.kivo_data()->access_mode() == data::AccessMode::ReadOnly) {
    return Err{InodeError(data::DataError(data::DataError::ReadOnly{}))};
  }
  // A local copy that the move stores (find_copies) must fit one request: checked before the
  // flush and the gate, and again for each copy once they are read.
  if (ignored && !to_ignored && moved) {
    KIVO_TRY(ll.check_local_copy_fits(*moved, RepoLocation{to.org, to.repo, new_path}));
  }
  // Closed too for a file under an ignored name, whose local copy the move's change stores: no
  // write lands in it between the read of its bytes and the rewrite.
  // So is it for every stored directory: no write lands in a file below it between the flush of
  // those the rules cover at their new names and their records reading as stored ignored files.
  if (moved_dir || (!to_ignored && ignored)) KIVO_TRY(close_gate());
  // The service moves the content the caller wrote last.
  if (moved) KIVO_TRY(ll.flush_before_move(*moved));
  if (moved_dir) KIVO_TRY(flush_covered());
  bool gone = false;
  auto sent = ll.writer().change(
      from.org, from.repo,
      [&](data::WriteHandle& h) -> Result<RepoWriter::Sent, InodeError> {
        if (KIVO_TRY(moved_meanwhile())) return Err{decided_again()};
        // Moved or removed by another call while this one waited for the hold.
        if (!KIVO_TRY(listed_at(op, from, old_name))) {
          gone = true;
          return Err{InodeError(InodeError::PathNotFound{op, std::string(old_name)})};
        }
        // A stored directory moved where the rules no longer cover some of what only the heap
        // holds below it takes those along to the service, in the same change.
        if (!to_ignored && moved_dir) {
          if (const NodeRef part = ll.heap_dir_now(op, old_name);
              part && part->kind() == NodeKind::kDirectory) {
            leaves = leaves_to_store(part);
          }
        }
        if (!to_ignored && (ignored || moved_dir)) KIVO_TRY(find_copies());
        if (!leaves.empty() || !copies.empty()) return send_leaves(h, true);
        // A conflicted file keeps its conflict where it moves to, as on the service. What the
        // move replaces is made again if the move is taken back.
        const std::optional<data::DirEntry> replaced = KIVO_TRY(listed_at(np, to, new_name));
        return RepoWriter::sent(h.move_path(old_path, new_path, replaced ? &*replaced : nullptr),
                                {data::TreeChange::Move{old_path, new_path}});
      },
      [&](const protocol::TreeId& tree,
          std::span<const data::TreeChange> moved_entry) -> Result<void, InodeError> {
        const support::ExclusiveGuard bindings = ll.names().exclusive();
        KIVO_TRY(ll.update_path_oids(op, tree, {}, moved_entry));
        if (np != op) KIVO_TRY(ll.update_path_oids(np, tree, {}));
        move_heap_part();
        rebind();
        KIVO_TRY(rewrite_copies(tree));
        if (!leaves.empty()) return rewrite_below(tree);
        return {};
      });
  if (!sent.ok()) {
    if (gone && ignored) {
      const NodeRef dir = ll.heap_dir_now(op);
      out.relink = dir && EphemeralHeap::child(*dir, old_name).has_value();
    }
    return Err{std::move(sent).error()};
  }
  // A stored file changed here under an ignored name and moved to a name the rules do not
  // cover: the move's change stored its local copy, which would otherwise stay here under a
  // name whose content goes to the service; one it could not store (conflicted) is handed on.
  // Below a stored directory moved where the rules cover less, the files changed here under
  // names the rules covered went alike, and the others are written through the log from then
  // on.
  if (!to_ignored && (ignored || moved_dir)) {
    if (const std::optional<std::uint64_t> n = ll.names().bound(np, new_name)) {
      if (moved_dir) {
        KIVO_TRY(copies_below(*n));
      } else {
        out.local_copies.push_back(*n);
      }
    }
    out.where = to;
    out.closed = std::move(closed);
  }
  if (moved_dir) {
    if (const std::optional<std::uint64_t> n = ll.names().bound(np, new_name)) {
      KIVO_TRY(covered_below(*n));
    }
  }
  touch_parents();
  return {};
}

Result<void, InodeError> KivoLL::Rename::move_in_heap() {
  // A move in the heap alone takes the repository's hold too: a call that sends a name below
  // the moved directory reads its path under that hold, and would otherwise send the path the
  // directory had before the move (the service would then hold, under the old name, a
  // directory the heap moved away). A read-only instance sends nothing.
  std::optional<data::WriteAccess> hold;
  if (ll.kivo_data()->access_mode() != data::AccessMode::ReadOnly) {
    hold.emplace(KIVO_TRY(ll.writer().hold(from.org, from.repo)));
    // Sent to the service meanwhile (a file below it went there), or moved with an ancestor.
    if (KIVO_TRY(moved_meanwhile()) || KIVO_TRY(listed_at(op, from, old_name)).has_value()) {
      out.again = true;
      return Err{decided_again()};
    }
    // Files or links below it that go to the service take a change of their own, which takes the
    // hold again and looks at them anew.
    if (local_dir && !to_ignored && !leaves_to_store(heap_node).empty()) {
      hold.reset();
      return send_local_dir();
    }
  }
  // An ignored name that neither the service nor the heap holds any more was removed since the
  // attempt looked it up (an unlink or rmdir, which remove such a name under the same hold): the
  // move fails as one of a missing name, instead of moving nothing and resolving.
  if (std::optional<EphemeralEntry> still =
          heap_only ? EphemeralHeap::child(*old_heap_dir, old_name) : std::nullopt;
      !still || still->node != heap_node) {
    return Err{InodeError(InodeError::PathNotFound{op, std::string(old_name)})};
  }
  {
    // A read-only instance takes no hold: rmdir detaches a directory under this lock too.
    const support::ExclusiveGuard bindings = ll.names().exclusive();
    KIVO_TRY(ll.check_not_stale(np));
    move_heap_part();
    rebind();
  }
  hold.reset();
  touch_parents();
  return {};
}

Result<void, InodeError> KivoLL::Rename::send_local_dir() {
  KIVO_TRY(close_gate());
  KIVO_TRY(ll.writer().change(
      from.org, from.repo,
      [&](const data::WriteState&) -> Result<void, InodeError> {
        KIVO_TRY(leaf_still_there());
        // Sent to the service meanwhile (a file below it went there), or emptied of what would
        // be sent: decided again.
        leaves = leaves_to_store(heap_node);
        if (leaves.empty() || KIVO_TRY(listed_at(op, from, old_name)).has_value()) {
          out.again = true;
          return Err{decided_again()};
        }
        return {};
      },
      [&](data::WriteHandle& h) { return send_leaves(h, false); },
      [&](const protocol::TreeId& tree,
          std::span<const data::TreeChange> made) -> Result<void, InodeError> {
        const support::ExclusiveGuard bindings = ll.names().exclusive();
        KIVO_TRY(ll.update_path_oids(np, tree, {}, made));
        move_heap_part();
        rebind();
        return rewrite_below(tree);
      }));
  touch_parents();
  return {};
}

// --- What the ways share ---

// A move that sends the files only the heap holds below a directory closes the repository's gate
// from before it reads them to the end of its change. Every write and create holds the gate
// shared: none lands in a file between the read of its bytes and the change's rewrite (a file
// whose record went meanwhile would keep the write in a heap node that the move drops), and none
// makes a file in the heap under the old name that the heap part takes along unsent.
// A switch may come in between the gates: the parents are checked again, and the attempt is made
// again after one, as the heap it read (the names only this instance held) went with the switch and
// would otherwise come back, unsent, at the new name.
Result<void, InodeError> KivoLL::Rename::close_gate() {
  gate = support::SharedGuard();
  ll.test_point(TestPoint::kBetweenGates, op, old_name);
  closed = ll.repo_gates().exclusive(from.org, from.repo);
  KIVO_TRY(ll.check_not_stale(op));
  KIVO_TRY(ll.check_not_stale(np));
  if (ll.repo_resets() != resets) {
    out.again = true;
    return Err{decided_again()};
  }
  return {};
}

// Every move of a directory takes the repository's hold, so under the hold the two places stay
// as the attempt finds them. A parent removed meanwhile is detached under that hold too (rmdir):
// the move is refused, as a name sent below it would make it again on the service.
Result<bool, InodeError> KivoLL::Rename::moved_meanwhile() {
  KIVO_TRY(ll.check_not_stale(op));
  KIVO_TRY(ll.check_not_stale(np));
  const RepoLocation now_from = KIVO_TRY(ll.resolve_repo_location(op));
  const RepoLocation now_to = KIVO_TRY(ll.resolve_repo_location(np));
  out.again = now_from.path != from.path || now_to.path != to.path;
  return out.again;
}

// Under the repository's hold, before a leaf only the heap holds goes to the service: the attempt
// is made again when a parent moved meanwhile, and refused when another call moved or removed the
// leaf while this one waited for the hold.
Result<void, InodeError> KivoLL::Rename::leaf_still_there() {
  if (KIVO_TRY(moved_meanwhile())) return Err{decided_again()};
  std::optional<EphemeralEntry> still = EphemeralHeap::child(*old_heap_dir, old_name);
  if (!still || still->node != heap_node) {
    return Err{InodeError(InodeError::PathNotFound{op, std::string(old_name)})};
  }
  return {};
}

// What an attempt that is made again ends with.
InodeError KivoLL::Rename::decided_again() const {
  return InodeError(InodeError::PathNotFound{op, std::string(old_name)});
}

// What the new name held is replaced, as an unlink would remove it: it is detached, its
// buffered writes are dropped (flushed later they would overwrite the moved content) and its
// binding is freed for the moved inode. A move onto its own name replaces nothing.
// The moved record follows its binding, so its location (and a later flush) names the new
// path. For a move on the service this runs under the repository's hold, as a flush reads
// the file's location: a flush that waited for the move writes the new path and finds a
// replaced file detached, instead of writing the old path (gone, or another file's by then).
// The binding is read again here: a name made since the attempt read it (a create that waited
// for the hold) is moved with its record, so its later flush writes where it now lies.
void KivoLL::Rename::rebind() {
  const std::optional<std::uint64_t> now_moved = ll.names().bound(op, old_name);
  if (const std::optional<std::uint64_t> replaced = ll.names().bound(np, new_name);
      replaced && replaced != now_moved) {
    ll.retire_removed(*replaced);
    ll.forget_child(np, new_name);
  }
  ll.rebind_child(op, old_name, np, new_name);
  if (now_moved) ll.move_record(*now_moved, np, new_name);
}

// The heap node goes along whichever way the name went: an ignored name's own node, and the
// local part of a directory (directories made by mkdir, empty or holding only local names),
// which the service does not hold and would otherwise stay behind under the old name. It
// moves before the binding does: a lookup of the old name in between would find the name in
// neither the new listing nor the binding, fall back to the heap, and bind the old name anew
// to a directory that nothing removes. The trees, the heap part and the binding change under
// the bindings lock held exclusively, so a lookup binds a name from the state before the move
// or after it, never from one half made.
// A file or link that the heap held under the new name is replaced like its record: left
// there, it would stay beneath the moved name, follow it on its next move and show again
// once that name is removed. The rules read for a moved directory and those below it go along
// too, before any name below the new one is bound (ignored_there).
// Runs under the bindings lock held exclusively: the new parent's place is read again there, as a
// move of an ancestor may have changed it since `to` was read (the heap directories made again at
// the old place would bring the ancestor's old name back).
void KivoLL::Rename::move_heap_part() {
  const auto now = ll.resolve_repo_location(np);
  const std::string& to_path = now.ok() ? now->path : to.path;
  // Where the heap held nothing when the attempt looked, a mkdir below the moved name may have
  // made the heap directories of its path since: they go with the name, not stay at the old one.
  if (!old_heap_dir) old_heap_dir = ll.heap_dir_at(from.org, from.repo, from.path);
  if (moved_dir) {
    ll.kivo_data()->move_ignore_rules(to.org, to.repo, old_path, child_path(to_path, new_name));
  }
  NodeRef node = old_heap_dir ? EphemeralHeap::remove_child(*old_heap_dir, old_name) : nullptr;
  if (node) {
    NodeRef target = ll.ensure_ephemeral_dirs(to.org, to.repo, to_path);
    add_logged(*target, new_name, std::move(node),
               "failed to add renamed entry to new parent in heap");
  } else if (NodeRef target = ll.heap_tree().heap().resolve(to.org, to.repo, to_path)) {
    if (std::optional<EphemeralEntry> left = EphemeralHeap::child(*target, new_name);
        left && left->node->kind() != NodeKind::kDirectory) {
      (void)EphemeralHeap::remove_child(*target, new_name);
    }
  }
}

// Gives the record now bound to the new name, when it is the one that held `node`, the
// backing `now`; that record's number, or none.
std::optional<std::uint64_t> KivoLL::Rename::reback_moved(const NodeRef& node, InodeBacking now) {
  std::optional<std::uint64_t> n = ll.names().bound(np, new_name);
  if (!n || !reback(*n, node, std::move(now))) return std::nullopt;
  return n;
}

bool KivoLL::Rename::reback(std::uint64_t n, const NodeRef& node, InodeBacking now) {
  bool held = false;
  ll.inodes().with_mut(n, [&](InodeRecord& r) {
    const auto* e = std::get_if<InodeBacking::Ephemeral>(&r.backing.v);
    if (e == nullptr || e->node != node || r.is_stale()) return;
    r.backing = std::move(now);
    held = true;
  });
  return held;
}

// Whether the rules cover `path`, at or below the new name: the ignore files of a moved directory
// and of those below it went with them, and so do the rules read from them at the old names.
bool KivoLL::Rename::ignored_there(std::string_view path, bool is_dir) const {
  if (!moved_dir) return ll.kivo_data()->is_ignored(to.org, to.repo, path, is_dir);
  return ll.kivo_data()->is_ignored_moved(to.org, to.repo, path, is_dir, old_path, new_path);
}

// The files and links below the moved directory, whose heap part `top` is, that only the heap
// holds and whose new paths the rules do not cover; nothing below a directory they cover.
std::vector<KivoLL::Rename::HeapLeaf> KivoLL::Rename::leaves_to_store(const NodeRef& top) const {
  std::vector<HeapLeaf> found;
  std::vector<std::pair<NodeRef, std::string>> dirs{{top, std::string()}};
  while (!dirs.empty()) {
    auto [dir, below] = std::move(dirs.back());
    dirs.pop_back();
    for (EphemeralEntry& e : EphemeralHeap::list(*dir)) {
      std::string path = below.empty() ? e.name : child_path(below, e.name);
      const bool is_dir = e.kind == data::EntryKind::Dir;
      if (ignored_there(child_path(new_path, path), is_dir)) continue;
      if (is_dir) {
        dirs.emplace_back(std::move(e.node), std::move(path));
      } else {
        found.push_back(HeapLeaf{std::move(path), dir, std::move(e.name), std::move(e.node)});
      }
    }
  }
  return found;
}

// Makes every leaf at its new path, as send_local_leaf makes one, after the move of the stored
// directory when `moving`: a few operations to a request, one snapshot for all.
Result<RepoWriter::Sent, InodeError> KivoLL::Rename::send_leaves(data::WriteHandle& h,
                                                                 bool moving) {
  // Each ApplyOps stays well below the message sizes services accept; a bigger file goes alone.
  constexpr std::uint64_t kBatchBytes = 1 << 20;
  RepoWriter::Sent sent;
  std::vector<protocol::Op> ops;
  std::string paths;
  std::uint64_t carried = 0;
  const bool moves = moving;
  if (moving) {
    ops.push_back(protocol::Op{protocol::MovePath{old_path, new_path}});
    sent.changes.push_back({data::TreeChange::Move{old_path, new_path}});
    paths = fmt::format("{} -> {}", old_path, new_path);
  }
  // The paths made by the requests the service applied: the change keeps what they did until it
  // is snapshotted, so a request that fails after them takes them back (see undo_sent).
  std::vector<std::string> made;
  std::size_t stored = 0;  // the copies the applied requests stored
  auto apply = [&]() -> Result<void, InodeError> {
    if (ops.empty()) return {};
    if (auto applied = h.apply(ops, moving ? "move_path" : "create_file", std::move(paths));
        !applied.ok()) {
      InodeError failed(std::move(applied).error());
      undo_sent(h, made, std::span(copies).first(stored), moves && !moving);
      return Err{std::move(failed)};
    }
    for (const protocol::Op& op : ops) {
      if (const auto* file = std::get_if<protocol::CreateFile>(&op.op)) made.push_back(file->path);
      if (const auto* link = std::get_if<protocol::SetSymlink>(&op.op)) made.push_back(link->path);
      if (std::holds_alternative<protocol::ModifyFile>(op.op)) ++stored;
    }
    moving = false;
    ops.clear();
    paths.clear();
    carried = 0;
    return {};
  };
  for (HeapLeaf& leaf : leaves) {
    const std::string path = child_path(new_path, leaf.below);
    const bool link = leaf.node->kind() == NodeKind::kSymlink;
    const bool executable =
        (EphemeralHeap::attr(*leaf.node).perm & protocol::file_mode::kExecBits) != 0;
    std::vector<std::uint8_t> bytes =
        (link ? EphemeralHeap::read_link(*leaf.node) : EphemeralHeap::read_all(*leaf.node))
            .value_or(std::vector<std::uint8_t>());
    if (carried > 0 && carried + bytes.size() > kBatchBytes) KIVO_TRY(apply());
    carried += bytes.size();
    leaf.blob = data::blob_object_id(bytes);
    sent.changes.push_back({data::TreeChange::Put{
        path,
        link ? protocol::tree_mode::kLink
             : (executable ? protocol::tree_mode::kExec : protocol::tree_mode::kFile),
        link ? data::EntryKind::Symlink : data::EntryKind::File, leaf.blob, bytes.size()}});
    if (!paths.empty()) paths += ", ";
    paths += path;
    if (link) {
      ops.push_back(
          protocol::Op{protocol::SetSymlink{path, std::string(bytes.begin(), bytes.end())}});
    } else {
      ops.push_back(protocol::Op{protocol::CreateFile{
          path, protocol::Bytes(std::move(bytes)),
          executable ? protocol::file_mode::kExec : protocol::file_mode::kFile}});
    }
  }
  // The local copies after the move, at their new paths, with the mode changed here.
  for (MovedCopy& copy : copies) {
    if (carried > 0 && carried + copy.bytes.size() > kBatchBytes) KIVO_TRY(apply());
    carried += copy.bytes.size();
    sent.changes.push_back({data::TreeChange::Content{copy.path, copy.blob, copy.bytes.size()}});
    if (!paths.empty()) paths += ", ";
    paths += copy.path;
    ops.push_back(protocol::Op{protocol::ModifyFile{copy.path, protocol::Bytes(copy.bytes)}});
    if (copy.exec != copy.was_exec) {
      ops.push_back(protocol::Op{protocol::SetMode{
          copy.path, copy.exec ? protocol::file_mode::kExec : protocol::file_mode::kFile}});
      sent.changes.push_back({data::TreeChange::Mode{
          copy.path, copy.exec ? protocol::tree_mode::kExec : protocol::tree_mode::kFile}});
    }
  }
  KIVO_TRY(apply());
  auto tree = h.snapshot(fmt::format("rename {} -> {}", old_path, new_path));
  if (!tree.ok()) {
    undo_sent(h, made, copies, moves);
    return Err{InodeError(std::move(tree).error())};
  }
  sent.tree = std::move(tree).value();
  return sent;
}

// Takes back from the change what the requests of send_leaves applied before one failed: the
// `made` paths, the content and mode of the `stored` copies, and the move of the stored name when
// `moved`. Left there, the next snapshot
// of the change would store a move this instance reports failed and does not show. The paths go
// one by one for a stored directory (it holds more than was sent), and whole for a directory only
// the heap held (nothing else is at its new path). One more failure leaves the change as it is.
void KivoLL::Rename::undo_sent(data::WriteHandle& h, std::span<const std::string> made,
                               std::span<const MovedCopy> stored, bool moved) const {
  if (made.empty() && !moved) return;
  std::vector<protocol::Op> undo;
  if (moved) {
    for (auto path = made.rbegin(); path != made.rend(); ++path) {
      undo.push_back(protocol::Op{protocol::DeletePath{*path, false}});
    }
    for (const MovedCopy& copy : stored) {
      undo.push_back(protocol::Op{protocol::ModifyFile{copy.path, protocol::Oid{copy.was}}});
      if (copy.exec != copy.was_exec) {
        undo.push_back(protocol::Op{protocol::SetMode{
            copy.path, copy.was_exec ? protocol::file_mode::kExec : protocol::file_mode::kFile}});
      }
    }
    undo.push_back(protocol::Op{protocol::MovePath{new_path, old_path}});
  } else {
    undo.push_back(protocol::Op{protocol::DeletePath{new_path, true}});
  }
  if (auto undone = h.apply(undo, "apply_ops", fmt::format("{} -> {}", new_path, old_path));
      !undone.ok()) {
    KIVO_WARN(kTarget, "a failed move could not take back what it sent",
              support::trace::field("from", old_path), support::trace::field("to", new_path),
              support::trace::field("error", service_message(undone.error())));
  }
}

// Under the bindings lock held exclusively, once the directory and its record moved: the records
// of the directories that hold the leaves sent point at their new trees, and each leaf sent
// leaves the heap, its record backed as send_local_leaf backs one.
Result<void, InodeError> KivoLL::Rename::rewrite_below(const protocol::TreeId& tree) {
  const std::optional<std::uint64_t> top = ll.names().bound(np, new_name);
  // The deepest directory with a record on each leaf's way: re-pointing it re-points those above.
  std::set<std::uint64_t> dirs;
  std::vector<std::pair<std::size_t, std::uint64_t>> bound;  // a leaf and its record
  for (std::size_t i = 0; top && i < leaves.size(); ++i) {
    const std::string_view below = leaves[i].below;
    std::uint64_t dir = *top;
    std::optional<std::uint64_t> leaf;
    for (std::size_t at = 0;;) {
      const std::size_t slash = below.find('/', at);
      const std::optional<std::uint64_t> next = ll.names().bound(
          dir,
          below.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
      if (slash == std::string_view::npos) {
        leaf = next;
        break;
      }
      if (!next) break;
      dir = *next;
      at = slash + 1;
    }
    dirs.insert(dir);
    if (leaf) bound.emplace_back(i, *leaf);
  }
  for (std::uint64_t dir : dirs) KIVO_TRY(ll.update_path_oids(dir, tree, {}));
  for (const HeapLeaf& leaf : leaves) {
    if (std::optional<EphemeralEntry> still = EphemeralHeap::child(*leaf.dir, leaf.name);
        still && still->node == leaf.node) {
      (void)EphemeralHeap::remove_child(*leaf.dir, leaf.name);
    }
  }
  // A file keeps its heap copy until the log takes it: a write that raced the move went there.
  for (const auto& [i, n] : bound) {
    const HeapLeaf& leaf = leaves[i];
    StoredObject object{StoredObject::Blob{leaf.blob}};
    InodeBacking now{InodeBacking::Stored{object}};
    const bool link = leaf.node->kind() == NodeKind::kSymlink;
    if (!link) now.v = InodeBacking::Ignored{std::move(object), leaf.node};
    if (reback(n, leaf.node, std::move(now)) && !link) out.local_copies.push_back(n);
  }
  out.where = to;
  return {};
}

// Under the repository's hold, with its gate closed (no write lands in a local copy from here to
// the rewrite): the stored files changed here that the move takes where the rules do not cover
// them, the moved file itself or those found through the records bound below the moved directory
// (a record holding a local copy is never evicted, nor are its parents). Each must fit one request.
Result<void, InodeError> KivoLL::Rename::find_copies() {
  copies.clear();
  const std::optional<std::uint64_t> top = ll.names().bound(op, old_name);
  if (!top) return {};
  if (!moved_dir) {
    const std::optional<data::DirEntry> entry = KIVO_TRY(listed_at(op, from, old_name));
    if (entry) KIVO_TRY(take_copy(*top, np, new_path, *entry));
    return {};
  }
  return each_bound_below(
      *top, [&](std::uint64_t n, std::uint64_t d, std::string path, const data::DirEntry& e) {
        return take_copy(n, d, std::move(path), e);
      });
}

// A record bound below a moved directory keeps its parents' records (one holding a local copy is
// never evicted), so the walk lists only the trees of directories that still have records.
template <class Visit>
Result<void, InodeError> KivoLL::Rename::each_bound_below(std::uint64_t top, Visit&& visit) {
  std::vector<std::pair<std::uint64_t, std::string>> dirs{{top, new_path}};
  while (!dirs.empty()) {
    const auto [d, at] = std::move(dirs.back());
    dirs.pop_back();
    const std::optional<std::optional<protocol::TreeId>> tree =
        ll.inodes().get(d, [](const InodeRecord& r) { return r.backing.tree(); });
    if (!tree || !*tree) continue;
    const data::SharedListing listing =
        KIVO_TRY(from_data(ll.kivo_data()->list_tree_shared(to.org, to.repo, **tree)));
    for (const data::DirEntry& e : listing->entries()) {
      const std::optional<std::uint64_t> n = ll.names().bound(d, e.name);
      if (!n) continue;
      std::string path = child_path(at, e.name);
      if (e.kind == data::EntryKind::Dir) {
        dirs.emplace_back(*n, std::move(path));
      } else {
        KIVO_TRY(visit(*n, d, std::move(path), e));
      }
    }
  }
  return {};
}

// Takes the local copy of the stored file n, listed as `entry`, when it has one and `path` is
// not covered by the rules. A conflicted file is left to be handed on after the move
// (store_moved_copies): an undo could not put both its sides back.
Result<void, InodeError> KivoLL::Rename::take_copy(std::uint64_t n, std::uint64_t dir,
                                                   std::string path, const data::DirEntry& entry) {
  const auto* was = std::get_if<data::EntryObject::Blob>(&entry.object.v);
  if (entry.kind != data::EntryKind::File || was == nullptr) return {};
  NodeRef node;
  ll.inodes().get(n, [&](const InodeRecord& r) {
    const auto* i = std::get_if<InodeBacking::Ignored>(&r.backing.v);
    if (i != nullptr && !r.is_stale()) node = i->overlay;
  });
  if (!node || ignored_there(path, false)) return {};
  KIVO_TRY(ll.check_local_copy_fits(n, RepoLocation{to.org, to.repo, path}));
  // The heap node is read after the record's entry is given back: a heap lock never comes under
  // an itable entry.
  MovedCopy copy;
  copy.n = n;
  copy.dir = dir;
  copy.path = std::move(path);
  copy.node = node;
  copy.bytes = EphemeralHeap::read_all(*node).value_or(std::vector<std::uint8_t>());
  copy.blob = data::blob_object_id(copy.bytes);
  copy.was = was->id;
  copy.exec = (EphemeralHeap::attr(*node).perm & protocol::file_mode::kExecBits) != 0;
  copy.was_exec = entry.mode == protocol::tree_mode::kExec;
  copies.push_back(std::move(copy));
  return {};
}

// Under the bindings lock held exclusively, once the name and its record moved: the directories
// holding the copies stored point at their new trees, and each copy's record reads as stored with
// the content sent, its local copy gone.
Result<void, InodeError> KivoLL::Rename::rewrite_copies(const protocol::TreeId& tree) {
  std::set<std::uint64_t> dirs;
  for (const MovedCopy& copy : copies) dirs.insert(copy.dir);
  for (std::uint64_t dir : dirs) KIVO_TRY(ll.update_path_oids(dir, tree, {}));
  for (const MovedCopy& copy : copies) {
    ll.inodes().with_mut(copy.n, [&](InodeRecord& r) {
      const auto* i = std::get_if<InodeBacking::Ignored>(&r.backing.v);
      if (i == nullptr || i->overlay != copy.node) return;
      r.backing.v = InodeBacking::Stored{StoredObject{StoredObject::Blob{copy.blob}}};
      r.attr.size = copy.bytes.size();
    });
  }
  return {};
}

// The files below the moved directory `dir`, found through the records bound below it (a record
// holding a local copy is never evicted, nor are its parents), whose names the rules covered and
// no longer cover: those changed here that the move's change did not store (conflicted) hand
// their local copies on, and the others read as stored files, so that a write through a handle
// taken before the move goes to the log. Runs with the
// repository's gate closed: no write falls between this and the move.
Result<void, InodeError> KivoLL::Rename::copies_below(std::uint64_t dir) {
  return each_bound_below(dir,
                          [&](std::uint64_t n, std::uint64_t, std::string path,
                              const data::DirEntry&) -> Result<void, InodeError> {
                            // With its local copy, decided once the copies are stored
                            // (store_moved_copy).
                            bool copy = false;
                            bool unchanged = false;
                            ll.inodes().get(n, [&](const InodeRecord& r) {
                              const auto* i = std::get_if<InodeBacking::Ignored>(&r.backing.v);
                              copy = i != nullptr && i->overlay != nullptr;
                              unchanged = i != nullptr && i->overlay == nullptr && !r.is_stale();
                            });
                            if (copy) out.local_copies.push_back(n);
                            if (!unchanged || ignored_there(path, false)) return {};
                            ll.inodes().with_mut(n, [](InodeRecord& r) {
                              const auto* i = std::get_if<InodeBacking::Ignored>(&r.backing.v);
                              if (i == nullptr || i->overlay != nullptr) return;
                              StoredObject object = i->object;
                              r.backing.v = InodeBacking::Stored{std::move(object)};
                            });
                            return {};
                          });
}

// Before a stored directory moves, with the repository's gate closed: the files bound below it
// whose new names the rules cover send their buffered writes, as a moved file does. Their records
// are retired once moved (covered_below).
Result<void, InodeError> KivoLL::Rename::flush_covered() {
  const std::optional<std::uint64_t> top = ll.names().bound(op, old_name);
  if (!top) return {};
  return each_bound_below(*top,
                          [&](std::uint64_t n, std::uint64_t, std::string path,
                              const data::DirEntry&) -> Result<void, InodeError> {
                            if (!ignored_there(path, false)) return {};
                            return ll.flush_before_move(n);
                          });
}

// The stored files below the moved directory `dir` whose names the rules cover now, and did not
// before, are retired as a replaced name is, their buffered writes sent by flush_covered: the
// next lookup makes a stored ignored file of each, whose writes stay here. A write through a
// handle taken before the move, which waited for the gate, finds its file stale and looks its
// path up again, as if it had come after the move. Runs with the repository's gate closed.
Result<void, InodeError> KivoLL::Rename::covered_below(std::uint64_t dir) {
  return each_bound_below(
      dir,
      [&](std::uint64_t n, std::uint64_t d, std::string path,
          const data::DirEntry& e) -> Result<void, InodeError> {
        if (e.kind != data::EntryKind::File || !ignored_there(path, false)) return {};
        const bool stored =
            ll.inodes()
                .get(n,
                     [](const InodeRecord& r) {
                       return !r.is_stale() &&
                              std::holds_alternative<InodeBacking::Stored>(r.backing.v);
                     })
                .value_or(false);
        if (!stored) return {};
        ll.retire_removed(n);
        ll.forget_child(d, e.name);
        return {};
      });
}

void KivoLL::Rename::touch_parents() const {
  ll.touch_mtime(op);
  if (np != op) ll.touch_mtime(np);
}

// --- After the attempts ---

Result<void, InodeError> KivoLL::Rename::store_moved_copies(const KivoLL& ll,
                                                            std::span<const std::uint64_t> ns,
                                                            const RepoLocation& where,
                                                            support::ExclusiveGuard closed) {
  // Every change of a file's content holds the gate shared from reading where the content lies
  // until it is written there. With the gate closed, no write lands in a heap copy after the
  // log took it (one that did would be acknowledged and lost).
  if (!closed) closed = ll.repo_gates().exclusive(where.org, where.repo);
  // One copy that cannot be stored leaves the others to be stored all the same.
  Result<void, InodeError> first;
  for (std::uint64_t n : ns) {
    if (auto stored = store_moved_copy(ll, n); !stored.ok() && first.ok()) first = stored;
  }
  return first;
}

Result<void, InodeError> KivoLL::Rename::store_moved_copy(const KivoLL& ll, std::uint64_t n) {
  // Removed meanwhile, nothing to send; moved again, only a name the rules do not cover sends it.
  const auto now = ll.resolve_repo_location(n);
  if (!now.ok() || ll.kivo_data()->is_ignored(now->org, now->repo, now->path, false)) return {};
  // A mode changed here reached only the local copy, as its content did: both go along.
  // The heap node is read after the record's entry is given back: a heap lock never comes
  // under an itable entry.
  NodeRef overlay;
  ll.inodes().get(n, [&](const InodeRecord& r) {
    if (const auto* i = std::get_if<InodeBacking::Ignored>(&r.backing.v)) overlay = i->overlay;
  });
  if (!overlay) return store_local_copy(ll.inodes(), ll.file_wal(), n);
  const std::uint16_t perm = EphemeralHeap::attr(*overlay).perm;
  KIVO_TRY(store_local_copy(ll.inodes(), ll.file_wal(), n));
  auto place =
      ll.inodes().get(n, [](const InodeRecord& r) { return std::pair(r.attr.parent, r.name); });
  if (!place || !place->first) return {};
  const RepoLocation parent_at = KIVO_TRY(ll.resolve_repo_location(*place->first));
  const std::optional<data::DirEntry> entry = KIVO_TRY(
      listed_in_tree(ll.inodes(), *ll.kivo_data(), *place->first, parent_at, place->second));
  const bool exec = (perm & protocol::file_mode::kExecBits) != 0;
  if (!entry || entry->kind != data::EntryKind::File ||
      (entry->mode == protocol::tree_mode::kExec) == exec) {
    return {};
  }
  return ll.writer().change(
      now->org, now->repo,
      [&](data::WriteHandle& h) {
        return RepoWriter::sent(
            h.set_mode(now->path, exec ? protocol::file_mode::kExec : protocol::file_mode::kFile),
            {data::TreeChange::Mode{
                now->path, exec ? protocol::tree_mode::kExec : protocol::tree_mode::kFile}});
      },
      [&](const protocol::TreeId& tree,
          std::span<const data::TreeChange> moded) -> Result<void, InodeError> {
        KIVO_TRY(ll.update_path_oids(*place->first, tree, place->second, moded));
        return {};
      });
}

}  // namespace kivo::core
