// KivoLLWalBackend: the log's calls into the inode layer, each on the state upgraded for it.

#include "core/kivo_ll_wal_backend.h"

#include <fmt/format.h>

#include <variant>

#include "core/kivo_ll_internal.h"

namespace kivo::core {

using Bytes = std::vector<std::uint8_t>;

Result<KivoLL, InodeError> KivoLLWalBackend::upgrade() const {
  std::shared_ptr<KivoLLState> state = state_.lock();
  if (!state) return Err{internal_fault("KivoLL dropped before WAL backend call")};
  return KivoLL(std::move(state));
}

Result<protocol::ObjectIdBytes, InodeError> KivoLLWalBackend::stored_oid(std::uint64_t ino) const {
  KivoLL ll = KIVO_TRY(upgrade());
  auto oid = state_of(ll).inodes.get(
      ino, [](const InodeRecord& r) -> std::optional<protocol::ObjectIdBytes> {
        // An ignored file's blob too: its local copy enters the log, still ignored, when a rename
        // gives it a name the rules do not cover.
        const StoredObject* stored = r.backing.stored_object();
        if (stored == nullptr) return std::nullopt;
        if (const auto* blob = std::get_if<StoredObject::Blob>(&stored->v)) return blob->id;
        if (std::holds_alternative<StoredObject::Conflicted>(stored->v)) {
          return protocol::ObjectIdBytes{};
        }
        return std::nullopt;
      });
  if (!oid || !*oid) return Err{internal_fault("stored_oid called on non-blob inode")};
  return **oid;
}

std::vector<InodeHandle> KivoLLWalBackend::acquire(std::uint64_t ino) const {
  std::vector<InodeHandle> pins;
  std::shared_ptr<KivoLLState> state = state_.lock();
  if (!state) return pins;
  std::uint64_t cur = ino;
  for (std::uint64_t i = 0; i < kMaxParentWalkDepth; ++i) {
    pins.push_back(InodeHandle::from_weak(cur, state_));
    auto parent = state->inodes.get(cur, [](const InodeRecord& r) { return r.attr.parent; });
    if (!parent || !*parent || **parent == kRootIno || state->inodes.orgs().is_org(**parent)) break;
    cur = **parent;
  }
  return pins;
}

std::string KivoLLWalBackend::describe(std::uint64_t ino) const {
  if (std::shared_ptr<KivoLLState> state = state_.lock()) {
    auto loc = KivoLL(std::move(state)).resolve_repo_location(ino);
    if (loc.ok()) return fmt::format("{}/{}/{}", loc->org, loc->repo, loc->path);
  }
  return fmt::format("inode {}", ino);
}

std::optional<std::pair<std::string, std::string>> KivoLLWalBackend::repo_of(
    std::uint64_t ino) const {
  std::shared_ptr<KivoLLState> state = state_.lock();
  if (!state) return std::nullopt;
  auto found = KivoLL(std::move(state)).resolve_org_repo(ino);
  if (!found.ok()) return std::nullopt;
  return std::move(found).value();
}

std::optional<ContentLimit> KivoLLWalBackend::content_limit(std::uint64_t ino) const {
  std::shared_ptr<KivoLLState> state = state_.lock();
  if (!state) return std::nullopt;
  const KivoLL ll(std::move(state));
  auto loc = ll.resolve_repo_location(ino);
  if (!loc.ok()) return std::nullopt;
  auto limit = ll.content_limit(*loc);
  if (!limit.ok()) return std::nullopt;
  return std::move(limit).value();
}

std::vector<Result<protocol::ObjectIdBytes, InodeError>> KivoLLWalBackend::flush_stored_batch(
    std::span<const BatchItem> items) const {
  auto ll = upgrade();
  if (!ll.ok()) {
    return std::vector<Result<protocol::ObjectIdBytes, InodeError>>(items.size(), Err{ll.error()});
  }
  std::vector<KivoLL::FlushItem> files;
  files.reserve(items.size());
  for (const BatchItem& item : items) files.push_back({item.ino, item.content});
  return ll->flush_stored_batch(files);
}

Result<std::optional<Bytes>, InodeError> KivoLLWalBackend::read_full_blob(std::uint64_t ino) const {
  KivoLL ll = KIVO_TRY(upgrade());
  return ll.read_full_blob(ino);
}

Result<protocol::ObjectIdBytes, InodeError> KivoLLWalBackend::flush_stored_content(
    std::uint64_t ino, std::span<const std::uint8_t> content) const {
  KivoLL ll = KIVO_TRY(upgrade());
  return ll.flush_stored_content(ino, content);
}

}  // namespace kivo::core
