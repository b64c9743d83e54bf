// KivoLL's write side: write and truncate by backing, setattr, and the entry points of the flushes
// (the state's StoredFlush, core/stored_flush.h) and of the rewrite of object ids after a snapshot
// (the state's PathOids, core/path_oids.h).
//
// Records are read and changed under their `itable` entry, one at a time, never across a call into
// KivoData, the write-ahead log or the ephemeral heap. A service mutation (a RepoWriter change,
// core/repo_writer.h) holds the repository's upgradable hold (KivoData::writeable) from before its
// fork until its object ids are rewritten, so the rewrites of two mutations land in the order of
// their snapshots (the rewrite lists trees through the client only and never takes the repository's
// lock). write, truncate, replace_content and setattr hold their repository's switch gate shared
// (RepoGates, core/repo_gates.h) for their whole run; a flush never takes it.

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "client/vcs_client.h"
#include "core/file_storage.h"
#include "core/kivo_ll.h"
#include "core/kivo_ll_internal.h"
#include "core/repo_writer.h"
#include "core/write_wal.h"
#include "data/write_handle.h"
#include "support/check.h"
#include "support/overload.h"
#include "support/trace.h"

namespace kivo::core {

using data::DataError;
using support::Overload;
using Bytes = std::vector<std::uint8_t>;

namespace {

std::shared_ptr<WriteWal> wal_of(const WalSlot& slot) {
  std::shared_ptr<WriteWal> wal = slot.get();
  KIVO_CHECK(wal != nullptr, "file_wal must be initialized in KivoLL::new");
  return wal;
}

bool is_stale(const InodeTable& inodes, std::uint64_t n) {
  return inodes.get(n, [](const InodeRecord& r) { return r.is_stale(); }).value_or(false);
}

// Content that only the service holds cannot change on a read-only instance.
Result<void, InodeError> check_writable(const data::KivoData& data) {
  if (data.access_mode() == data::AccessMode::ReadOnly) {
    return Err{InodeError(DataError(DataError::ReadOnly{}))};
  }
  return {};
}

// The record update after a write or truncate: Stale when detached (the bytes stay where they
// were put); nothing when the record is gone.
Result<void, InodeError> update_record(InodeTable& inodes, std::uint64_t n,
                                       const std::function<void(InodeRecord&)>& change) {
  bool stale = false;
  inodes.with_mut(n, [&](InodeRecord& r) {
    if (r.is_stale()) {
      stale = true;
      return;
    }
    change(r);
  });
  if (stale) return Err{InodeError::Stale{n}};
  return {};
}

// A heap copy of `stored`, what the service stores for n (its blob, or its conflict's rendering,
// as read_full_blob reads it), an ignored file about to change here for the first time.
Result<NodeRef, InodeError> heap_copy_of_stored(const std::optional<Bytes>& stored,
                                                const InodeTable& inodes, EphemeralHeap& heap,
                                                std::uint64_t n) {
  const std::uint16_t perm = inodes.get(n, [](const InodeRecord& r) { return r.attr.perm; })
                                 .value_or(protocol::file_mode::kFilePerm);
  auto made = heap.new_file(stored.value_or(Bytes()), perm);
  if (!made) return Err{data::convert_heap_error(made.error())};
  return std::move(made).value();
}

// The backing of an ignored file whose local copy `node` is, over what the service stores.
InodeBacking ignored_over(const FileStorage::Service& stored, NodeRef node) {
  StoredObject object = std::visit([](const auto& o) { return StoredObject{o}; }, stored.object);
  return InodeBacking{InodeBacking::Ignored{std::move(object), std::move(node)}};
}

}  // namespace

// --- write
// ----------------------------------------------------------------------------------------

Result<std::uint32_t, InodeError> KivoLL::write(const InodeHandle& inode, std::uint64_t offset,
                                                std::span<const std::uint8_t> data) const {
  const std::uint64_t n = inode.ino();
  trace::Span span =
      KIVO_SPAN(trace::Level::Debug, kTarget, "write", trace::field("offset", offset),
                trace::field("ino", n), trace::field("len", data.size()));
  trace::EnterGuard entered = span.enter();
  return log_error([&]() -> Result<std::uint32_t, InodeError> {
    const WallTime start = std::chrono::system_clock::now();
    const HeldRepo held = KIVO_TRY(hold_repo(n));
    const FileStorage storage = KIVO_TRY(
        file_storage(inodes().get(n, [](const InodeRecord& r) { return r.backing; }), "write"));
    const auto count = static_cast<std::uint32_t>(data.size());

    auto log_road = [&]() -> Result<std::uint32_t, InodeError> {
      KIVO_TRY(check_writable(*kivo_data()));
      std::shared_ptr<WriteWal> wal = wal_of(file_wal());
      const std::uint64_t len = KIVO_TRY(from_wal(wal->write(n, offset, data)));
      // The log holds the whole content: its length is the size, also where the record's size
      // was another content's (a conflicted file's tree entry, not its rendering).
      auto updated = update_record(inodes(), n, [&](InodeRecord& r) {
        r.attr.mtime = start;
        r.attr.size = len;
      });
      if (!updated.ok()) {
        // Detached since the gate was taken: its name was removed, and the removal may have
        // dropped the entry before these bytes made a new one, which nothing may flush.
        drop_wal_entry(n);
        return Err{std::move(updated).error()};
      }
      return count;
    };
    auto local_road = [&]() -> Result<std::uint32_t, InodeError> {
      // Not through KIVO_TRY: compiled alone, gcc 12 warns that the optional it yields may be
      // used uninitialised.
      auto found = read_full_blob(n);
      if (!found.ok()) return Err{std::move(found).error()};
      if (!found.value()) {
        KIVO_TRACE(kTarget, "write: no existing blob content, starting from empty",
                   trace::field("addr", n));
      }
      Bytes current = std::move(found).value().value_or(Bytes());
      if (offset > UINT64_MAX - data.size()) {
        KIVO_ERROR(kTarget, "write offset + length overflow", trace::field("offset", offset),
                   trace::field("data_len", data.size()));
        return Err{InodeError::InvalidArgument{"write offset overflow"}};
      }
      const std::uint64_t end = offset + data.size();
      if (current.size() < end) current.resize(end, 0);
      std::copy(data.begin(), data.end(), current.begin() + static_cast<std::ptrdiff_t>(offset));
      const bool replaced = inodes().put_local(n, std::move(current));
      KIVO_DEBUG(kTarget, replaced ? "extended local write buffer" : "created local write buffer",
                 trace::field("addr", n), trace::field("new_size", end));
      KIVO_TRY(update_record(inodes(), n, [&](InodeRecord& r) {
        r.attr.mtime = start;
        r.attr.size = std::max(r.attr.size, end);
      }));
      return count;
    };
    auto node_road = [&](const NodeRef& node) -> Result<std::uint32_t, InodeError> {
      auto written = heap_tree().heap().write(*node, offset, data);
      if (!written) return Err{data::convert_heap_error(written.error())};
      const std::uint64_t len = EphemeralHeap::attr(*node).size;
      KIVO_TRY(update_record(inodes(), n, [&](InodeRecord& r) {
        r.attr.mtime = start;
        r.attr.size = len;
      }));
      return static_cast<std::uint32_t>(*written);
    };
    auto materialise = [&](const FileStorage::Service& s) -> Result<std::uint32_t, InodeError> {
      const std::optional<Bytes> stored = KIVO_TRY(read_full_blob(n));
      NodeRef node = KIVO_TRY(heap_copy_of_stored(stored, inodes(), heap_tree().heap(), n));
      auto written = heap_tree().heap().write(*node, offset, data);
      if (!written) return Err{data::convert_heap_error(written.error())};
      const std::uint64_t len = EphemeralHeap::attr(*node).size;
      KIVO_TRY(update_record(inodes(), n, [&](InodeRecord& r) {
        r.backing = ignored_over(s, node);
        r.attr.size = len;
        r.attr.mtime = start;
      }));
      return static_cast<std::uint32_t>(*written);
    };
    return std::visit(Overload{[&](const FileStorage::Log&) { return log_road(); },
                               [&](const FileStorage::Heap& h) { return node_road(h.node); },
                               [&](const FileStorage::Service& s) { return materialise(s); },
                               [&](const FileStorage::Local&) { return local_road(); }},
                      storage.v);
  }());
}

// --- replace_content -----------------------------------------------------------------------------

Result<void, InodeError> KivoLL::replace_content(const InodeHandle& inode,
                                                 std::span<const std::uint8_t> data) const {
  const std::uint64_t n = inode.ino();
  trace::Span span = KIVO_SPAN(trace::Level::Debug, kTarget, "write", trace::field("offset", 0),
                               trace::field("ino", n), trace::field("len", data.size()));
  trace::EnterGuard entered = span.enter();
  return log_error([&]() -> Result<void, InodeError> {
    const WallTime start = std::chrono::system_clock::now();
    const support::SharedGuard gate = KIVO_TRY(hold_repo_gate(n));
    const FileStorage storage = KIVO_TRY(
        file_storage(inodes().get(n, [](const InodeRecord& r) { return r.backing; }), "write"));
    auto sized = [&](std::optional<InodeBacking> now) {
      return update_record(inodes(), n, [&](InodeRecord& r) {
        if (now) r.backing = std::move(*now);
        r.attr.size = data.size();
        r.attr.mtime = start;
      });
    };
    auto log_road = [&]() -> Result<void, InodeError> {
      KIVO_TRY(check_writable(*kivo_data()));
      KIVO_TRY(from_wal(wal_of(file_wal())->replace(n, data)));
      auto updated = sized(std::nullopt);
      // As in write: a removal since the gate was taken may have dropped the entry first.
      if (!updated.ok()) drop_wal_entry(n);
      return updated;
    };
    auto node_road = [&](const NodeRef& node) -> Result<void, InodeError> {
      auto replaced = heap_tree().heap().replace(*node, data);
      if (!replaced.ok()) return Err{data::convert_heap_error(replaced.error())};
      return sized(std::nullopt);
    };
    // An ignored file only the repository holds gets its local node from the new bytes alone.
    auto service_road = [&](const FileStorage::Service& s) -> Result<void, InodeError> {
      const std::uint16_t perm = inodes()
                                     .get(n, [](const InodeRecord& r) { return r.attr.perm; })
                                     .value_or(protocol::file_mode::kFilePerm);
      auto made = heap_tree().heap().new_file(data, perm);
      if (!made.ok()) return Err{data::convert_heap_error(made.error())};
      return sized(ignored_over(s, std::move(made).value()));
    };
    return std::visit(Overload{[&](const FileStorage::Log&) { return log_road(); },
                               [&](const FileStorage::Heap& h) { return node_road(h.node); },
                               [&](const FileStorage::Service& s) { return service_road(s); },
                               [&](const FileStorage::Local&) -> Result<void, InodeError> {
                                 (void)inodes().put_local(n, Bytes(data.begin(), data.end()));
                                 return sized(std::nullopt);
                               }},
                      storage.v);
  }());
}

// --- truncate and setattr -----------------------------------------------------------------------

Result<void, InodeError> KivoLL::truncate(const InodeHandle& inode, std::uint64_t size) const {
  const HeldRepo held = KIVO_TRY(hold_repo(inode.ino()));
  return truncate_held(inode, size, held);
}

Result<void, InodeError> KivoLL::truncate_held(const InodeHandle& inode, std::uint64_t size,
                                               const HeldRepo& /*held*/) const {
  const std::uint64_t n = inode.ino();
  const WallTime start = std::chrono::system_clock::now();
  const FileStorage storage = KIVO_TRY(
      file_storage(inodes().get(n, [](const InodeRecord& r) { return r.backing; }), "truncate"));

  auto node_road = [&](const NodeRef& node) -> Result<void, InodeError> {
    auto cut = heap_tree().heap().truncate(*node, size);
    if (!cut) return Err{data::convert_heap_error(cut.error())};
    return {};
  };
  auto log_road = [&]() -> Result<void, InodeError> {
    KIVO_TRY(check_writable(*kivo_data()));
    KIVO_TRY(from_wal(wal_of(file_wal())->truncate(n, size)));
    if (is_stale(inodes(), n)) {
      // As in write: the removal of its name may have dropped the entry before this one.
      drop_wal_entry(n);
      return Err{InodeError::Stale{n}};
    }
    return {};
  };
  auto service_road = [&](const FileStorage::Service& s) -> Result<void, InodeError> {
    const std::optional<Bytes> stored = KIVO_TRY(read_full_blob(n));
    NodeRef node = KIVO_TRY(heap_copy_of_stored(stored, inodes(), heap_tree().heap(), n));
    KIVO_TRY(node_road(node));
    inodes().with_mut(n, [&](InodeRecord& r) { r.backing = ignored_over(s, node); });
    return {};
  };
  auto local_road = [&]() -> Result<void, InodeError> {
    std::optional<Bytes> content = KIVO_TRY(read_full_blob(n));
    Bytes resized = content ? std::move(*content) : Bytes();
    resized.resize(size, 0);
    (void)inodes().put_local(n, std::move(resized));
    return {};
  };
  KIVO_TRY(std::visit(Overload{[&](const FileStorage::Log&) { return log_road(); },
                               [&](const FileStorage::Heap& h) { return node_road(h.node); },
                               [&](const FileStorage::Service& s) { return service_road(s); },
                               [&](const FileStorage::Local&) { return local_road(); }},
                      storage.v));
  inodes().with_mut(n, [&](InodeRecord& r) {
    r.attr.size = size;
    r.attr.mtime = start;
  });
  return {};
}

Result<InodeAttr, InodeError> KivoLL::setattr(const InodeHandle& inode,
                                              std::optional<std::uint32_t> mode,
                                              std::optional<std::uint64_t> size,
                                              std::optional<WallTime> atime,
                                              std::optional<WallTime> mtime) const {
  const std::uint64_t n = inode.ino();
  auto time_text = [](const std::optional<WallTime>& t) {
    return t ? fmt::format("{}", t->time_since_epoch().count()) : std::string("None");
  };
  trace::Span span =
      KIVO_SPAN(trace::Level::Debug, kTarget, "setattr",
                trace::field("size", size ? fmt::format("{}", *size) : std::string("None")),
                trace::field("_atime", time_text(atime)), trace::field("_mtime", time_text(mtime)),
                trace::field("mode", mode ? fmt::format("{}", *mode) : std::string("None")),
                trace::field("ino", n));
  trace::EnterGuard entered = span.enter();
  return log_error([&]() -> Result<InodeAttr, InodeError> {
    if (!is_repo_interior(n)) return Err{InodeError::NotRepoInterior{n}};
    const HeldRepo held = KIVO_TRY(hold_repo(n));
    if (size) KIVO_TRY(truncate_held(inode, *size, held));
    InodeAttr attr = KIVO_TRY(getattr(inode));
    if (!mode) return attr;

    auto backing = inodes().get(n, [](const InodeRecord& r) { return r.backing; });
    if (!backing) return Err{internal_fault(std::string(kNoRecord))};
    std::uint16_t perm = attr.perm;
    switch (attr.kind) {
      case data::EntryKind::Symlink:
        perm = protocol::file_mode::kLinkPerm;
        break;
      case data::EntryKind::Dir:
        break;
      case data::EntryKind::File:
        perm = (*mode & protocol::file_mode::kExecBits) != 0 ? protocol::file_mode::kExecPerm
                                                             : protocol::file_mode::kFilePerm;
        break;
    }
    // A mode change whose outcome is not known may still come: the same mode goes again.
    if (attr.kind == data::EntryKind::File && (perm != attr.perm || in_doubt(n))) {
      NodeRef node;
      if (const auto* e = std::get_if<InodeBacking::Ephemeral>(&backing->v)) node = e->node;
      if (const auto* i = std::get_if<InodeBacking::Ignored>(&backing->v)) node = i->overlay;
      if (node) {
        EphemeralHeap::set_perm(*node, perm);
      } else {
        // Read where the file lies, then again under the hold: a move of an ancestor meanwhile
        // (which takes it too) changed the path the mode is set on.
        KIVO_TRY(change_in(n, [&](RepoWriter::At& at) -> Result<void, InodeError> {
          const RepoLocation loc = KIVO_TRY(resolve_repo_location(n));
          return at.change(
              loc,
              [&](data::WriteHandle& h) -> Result<RepoWriter::Sent, InodeError> {
                return RepoWriter::sent(
                    h.set_mode(loc.path, perm == protocol::file_mode::kExecPerm
                                             ? protocol::file_mode::kExec
                                             : protocol::file_mode::kFile),
                    {data::TreeChange::Mode{loc.path, perm == protocol::file_mode::kExecPerm
                                                          ? protocol::tree_mode::kExec
                                                          : protocol::tree_mode::kFile}});
              },
              [&](const protocol::TreeId& tree,
                  std::span<const data::TreeChange> moded) -> Result<void, InodeError> {
                // The directories above keep pointing at their new trees, so the new mode
                // survives the eviction of this record.
                auto parent_name = inodes().get(
                    n, [](const InodeRecord& r) { return std::pair(r.attr.parent, r.name); });
                if (parent_name && parent_name->first) {
                  KIVO_TRY(update_path_oids(*parent_name->first, tree, parent_name->second, moded));
                }
                return {};
              });
        }));
      }
      inodes().with_mut(n, [&](InodeRecord& r) { r.attr.perm = perm; });
    }
    attr.perm = perm;
    return attr;
  }());
}

// --- flush and object ids ---------------------------------------------------------------------

Result<protocol::ObjectIdBytes, InodeError> KivoLL::flush_stored_content(
    std::uint64_t n, std::span<const std::uint8_t> content) const {
  return stored_flush().content(n, content);
}

Result<ContentLimit, InodeError> KivoLL::content_limit(const RepoLocation& where) const {
  const data::RepoState repo = KIVO_TRY(kivo_data()->repo_state(where.org, where.repo));
  return ContentLimit{repo.client->max_content_bytes(where.path), where.path};
}

std::vector<Result<protocol::ObjectIdBytes, InodeError>> KivoLL::flush_stored_batch(
    std::span<const FlushItem> items) const {
  return stored_flush().batch(items);
}

Result<std::optional<protocol::ObjectIdBytes>, InodeError> KivoLL::update_path_oids(
    std::uint64_t parent, const protocol::TreeId& new_root_tree, std::string_view entry_name,
    std::span<const data::TreeChange> changes, TreesAhead* ahead) const {
  auto [org, repo] = KIVO_TRY(resolve_org_repo(parent));
  return path_oids().update(org, repo, parent, new_root_tree, entry_name, changes, ahead);
}

}  // namespace kivo::core
