// KivoLL's read side: getattr, readlink, open, read and read_full_blob.
//
// Each operation copies what it needs of the record under the `itable` entry's shared lock and
// asks the content sources (the write-ahead log, KivoData, the "conflicts" cache, the ephemeral
// heap) without any lock of this layer.

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "core/file_storage.h"
#include "core/kivo_ll.h"
#include "core/kivo_ll_internal.h"
#include "core/write_wal.h"
#include "support/overload.h"
#include "support/trace.h"

namespace kivo::core {

using support::Overload;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The size a file's stored blob must have: a regular file's record says it (its tree entry's, or
// the content a flush stored); a link's record may not.
std::optional<std::uint64_t> stored_file_size(const InodeAttr& attr) {
  if (attr.kind != data::EntryKind::File) return std::nullopt;
  return attr.size;
}

// Bytes [min(offset, len), min(start + size, len)) of `content`.
Bytes cut_range(std::span<const std::uint8_t> content, std::uint64_t offset, std::uint64_t size) {
  const std::uint64_t len = content.size();
  const std::uint64_t start = std::min(offset, len);
  const std::uint64_t end = start + std::min(size, len - start);
  return Bytes(content.begin() + static_cast<std::ptrdiff_t>(start),
               content.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace

std::optional<Bytes> KivoLL::buffered(std::uint64_t n, std::uint64_t offset,
                                      std::uint32_t size) const {
  WriteWal* wal = file_wal().peek();  // this call holds the state
  return wal ? wal->read(n, offset, size) : std::nullopt;
}

std::optional<std::uint64_t> KivoLL::logged_len(std::uint64_t n) const {
  WriteWal* wal = file_wal().peek();  // this call holds the state
  return wal ? wal->content_len(n) : std::nullopt;
}

void KivoLL::correct_size(std::uint64_t n, std::uint64_t size) const {
  inodes().with_mut(n, [&](InodeRecord& r) { r.attr.size = size; });
  if (invalidator()) (*invalidator())(Invalidation{Invalidation::Inode{n}});
}

Result<InodeAttr, InodeError> KivoLL::getattr(const InodeHandle& inode) const {
  const std::uint64_t n = inode.ino();
  trace::Span span = KIVO_SPAN(trace::Level::Debug, kTarget, "getattr", trace::field("ino", n));
  trace::EnterGuard entered = span.enter();
  return log_error([&]() -> Result<InodeAttr, InodeError> {
    using Conflicted = StoredObject::Conflicted;
    auto copied = inodes().get(n, [](const InodeRecord& r) {
      std::optional<Conflicted> terms;
      if (const auto* stored = std::get_if<InodeBacking::Stored>(&r.backing.v)) {
        if (const auto* c = std::get_if<Conflicted>(&stored->object.v)) terms = *c;
      }
      return std::pair(r.attr, std::move(terms));
    });
    if (!copied) return Err{internal_fault(std::string(kNoRecord))};
    auto& [attr, terms] = *copied;
    // Once written, a conflicted file is what its log entry holds, not its rendering.
    if (!terms || logged_len(n)) return attr;
    ConflictContent content = KIVO_TRY(conflicted_content(n, terms->adds, terms->removes));
    if (content->size() == attr.size) return attr;
    attr.size = content->size();
    correct_size(n, attr.size);
    return attr;
  }());
}

Result<Bytes, InodeError> KivoLL::readlink(const InodeHandle& inode) const {
  const std::uint64_t n = inode.ino();
  trace::Span span = KIVO_SPAN(trace::Level::Debug, kTarget, "readlink", trace::field("ino", n));
  trace::EnterGuard entered = span.enter();
  return log_error([&]() -> Result<Bytes, InodeError> {
    auto kind = inodes().get(n, [](const InodeRecord& r) { return r.attr.kind; });
    if (!kind) return Err{internal_fault(std::string(kNoRecord))};
    if (*kind != data::EntryKind::Symlink) {
      return Err{InodeError::InvalidArgument{"inode is not a symlink"}};
    }
    auto backing = inodes().get(n, [](const InodeRecord& r) { return r.backing; });
    if (!backing) return Err{internal_fault(std::string(kNoRecord))};
    if (const auto* eph = std::get_if<InodeBacking::Ephemeral>(&backing->v)) {
      std::optional<Bytes> target = eph->node ? EphemeralHeap::read_link(*eph->node) : std::nullopt;
      if (!target) return Err{internal_fault(std::string(kNoRecord))};
      return std::move(*target);
    }
    std::optional<Bytes> content = KIVO_TRY(read_full_blob(n));
    if (!content) {
      KIVO_TRACE(kTarget, "readlink: no blob content, returning empty", trace::field("addr", n));
      return Bytes();
    }
    return std::move(*content);
  }());
}

Result<OpenFile, InodeError> KivoLL::open(const InodeHandle& inode, OpenFlags flags) const {
  const std::uint64_t n = inode.ino();
  return log_error([&]() -> Result<OpenFile, InodeError> {
    auto backing = inodes().get(n, [](const InodeRecord& r) { return r.backing; });
    if (!backing) return Err{internal_fault("itable lookup failed")};
    // A conflict is read as its rendering, stored or under a name the rules cover (until changed
    // here).
    const StoredObject* stored = nullptr;
    if (const auto* s = std::get_if<InodeBacking::Stored>(&backing->v)) {
      stored = &s->object;
    } else if (const auto* i = std::get_if<InodeBacking::Ignored>(&backing->v); i && !i->overlay) {
      stored = &i->object;
    }
    if (stored != nullptr && !logged_len(n)) {
      if (const auto* c = std::get_if<StoredObject::Conflicted>(&stored->v)) {
        ConflictContent content = KIVO_TRY(conflicted_content(n, c->adds, c->removes));
        // Every open tells the invalidator, whether or not the size changed.
        correct_size(n, content->size());
      }
    }
    if (flags.contains(OpenFlags::TRUNC)) KIVO_TRY(truncate(inode, 0));
    const std::uint64_t fh = next_fh();
    return OpenFile{InodeHandle::acquire(*this, n), fh};
  }());
}

Result<Bytes, InodeError> KivoLL::read(const InodeHandle& inode, std::uint64_t offset,
                                       std::uint32_t size) const {
  const std::uint64_t n = inode.ino();
  return log_error([&]() -> Result<Bytes, InodeError> {
    auto copied = inodes().get(
        n, [](const InodeRecord& r) { return std::pair(r.backing, stored_file_size(r.attr)); });
    std::optional<InodeBacking> backing;
    std::optional<std::uint64_t> entry_size;
    if (copied) std::tie(backing, entry_size) = std::move(*copied);
    // An entry in the log holds the whole content, blob or conflict alike.
    if (backing && std::holds_alternative<InodeBacking::Stored>(backing->v)) {
      if (std::optional<Bytes> logged = buffered(n, offset, size)) return std::move(*logged);
    }
    const FileStorage storage = KIVO_TRY(file_storage(std::move(backing), "read"));
    auto from_node = [&](const NodeRef& node) -> Bytes {
      std::optional<Bytes> bytes = node ? EphemeralHeap::read(*node, offset, size) : std::nullopt;
      return bytes ? std::move(*bytes) : Bytes();
    };
    auto from_blob = [&](const protocol::ObjectIdBytes& id) -> Result<Bytes, InodeError> {
      auto [org, repo] = KIVO_TRY(resolve_org_repo(n));
      return KIVO_TRY(kivo_data()->read_blob(org, repo, id, offset, size, entry_size));
    };
    auto from_object = [&](const auto& object) {
      return std::visit(
          Overload{[&](const StoredObject::Blob& b) { return from_blob(b.id); },
                   [&](const StoredObject::Conflicted& c) -> Result<Bytes, InodeError> {
                     ConflictContent content = KIVO_TRY(conflicted_content(n, c.adds, c.removes));
                     return cut_range(*content, offset, size);
                   }},
          object);
    };
    return std::visit(Overload{
                          [&](const FileStorage::Log& l) { return from_object(l.object); },
                          [&](const FileStorage::Heap& h) -> Result<Bytes, InodeError> {
                            return from_node(h.node);
                          },
                          [&](const FileStorage::Service& s) { return from_object(s.object); },
                          [&](const FileStorage::Local&) -> Result<Bytes, InodeError> {
                            auto bytes = inodes().read_local(n, [&](const Bytes& content) {
                              return cut_range(content, offset, size);
                            });
                            return bytes ? std::move(*bytes) : Bytes();
                          },
                      },
                      storage.v);
  }());
}

bool KivoLL::peeked_blob_current(std::uint64_t n, const protocol::ObjectIdBytes& blob) const {
  // Asked after the peek, as read asks after copying the backing: a write logged since then is
  // seen here.
  if (logged_len(n)) return false;
  // No handle keeps the record: between the peek and the question above, a flush may have
  // re-pointed it at a newer blob and an eviction dropped its (then clean) entry. The record
  // still on the peeked blob means no such flush came in between.
  return inodes()
      .get(n,
           [&](const InodeRecord& r) {
             const auto* stored = std::get_if<InodeBacking::Stored>(&r.backing.v);
             const auto* b =
                 stored != nullptr ? std::get_if<StoredObject::Blob>(&stored->object.v) : nullptr;
             return !r.is_stale() && b != nullptr && b->id == blob;
           })
      .value_or(false);
}

std::optional<Result<data::SharedBytes, InodeError>> KivoLL::read_peeked_shared(
    std::uint64_t n, std::string_view org, std::string_view repo,
    const protocol::ObjectIdBytes& blob, std::uint64_t size) const {
  if (!peeked_blob_current(n, blob)) return std::nullopt;
  using Out = Result<data::SharedBytes, InodeError>;
  if (size == 0) return Out(data::SharedBytes{});
  return log_error(
      [&]() -> Out { return KIVO_TRY(kivo_data()->read_blob_shared(org, repo, blob, size)); }());
}

std::optional<Result<Bytes, InodeError>> KivoLL::read_peeked(std::uint64_t n, std::string_view org,
                                                             std::string_view repo,
                                                             const protocol::ObjectIdBytes& blob,
                                                             std::uint64_t size) const {
  if (!peeked_blob_current(n, blob)) return std::nullopt;
  if (size == 0) return Result<Bytes, InodeError>(Bytes());
  return log_error([&]() -> Result<Bytes, InodeError> {
    return KIVO_TRY(kivo_data()->read_blob(org, repo, blob, 0, size, size));
  }());
}

Result<std::optional<Bytes>, InodeError> KivoLL::read_full_blob(std::uint64_t n) const {
  trace::Span span =
      KIVO_SPAN(trace::Level::Debug, kTarget, "KivoLL::read_full_blob", trace::field("addr", n));
  trace::EnterGuard entered = span.enter();
  using Out = Result<std::optional<Bytes>, InodeError>;
  auto copied = inodes().get(
      n, [](const InodeRecord& r) { return std::pair(r.backing, stored_file_size(r.attr)); });
  std::optional<InodeBacking> backing;
  std::optional<std::uint64_t> entry_size;
  if (copied) std::tie(backing, entry_size) = std::move(*copied);
  // With an entry in the log the record's size is the log's, not the stored blob's.
  if (logged_len(n)) entry_size.reset();
  const FileStorage storage = KIVO_TRY(file_storage(std::move(backing), "read_full_blob"));
  auto from_blob = [&](const protocol::ObjectIdBytes& id) -> Out {
    auto [org, repo] = KIVO_TRY(resolve_org_repo(n));
    return std::optional<Bytes>(KIVO_TRY(kivo_data()->read_blob(org, repo, id, 0, 0, entry_size)));
  };
  auto from_object = [&](const auto& object) {
    return std::visit(
        Overload{[&](const StoredObject::Blob& b) { return from_blob(b.id); },
                 [&](const StoredObject::Conflicted& c) -> Out {
                   ConflictContent content = KIVO_TRY(conflicted_content(n, c.adds, c.removes));
                   return std::optional<Bytes>(Bytes(content->begin(), content->end()));
                 }},
        object);
  };
  return std::visit(
      Overload{[&](const FileStorage::Log& l) { return from_object(l.object); },
               [&](const FileStorage::Heap& h) -> Out {
                 if (!h.node) return std::optional<Bytes>();
                 return EphemeralHeap::read_all(*h.node);
               },
               [&](const FileStorage::Service& s) { return from_object(s.object); },
               [&](const FileStorage::Local&) -> Out { return inodes().local_copy(n); }},
      storage.v);
}

}  // namespace kivo::core
