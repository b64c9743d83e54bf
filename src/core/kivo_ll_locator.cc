// KivoLLLocator (core/kivo_ll_locator.h): the records and KivoLL's operations behind the locator.

#include "core/kivo_ll_locator.h"

#include <variant>

#include "core/kivo_ll_internal.h"
#include "core/kivo_ll_wal_backend.h"

namespace kivo::core {

// shared_from_this requires that a shared_ptr already owns the state. The returned KivoLL shares
// that ownership, and the operations below delegate to it.
KivoLL KivoLLLocator::layer() const { return KivoLL(state_.shared_from_this()); }

Result<protocol::ObjectIdBytes, InodeError> KivoLLLocator::stored_oid(std::uint64_t ino) const {
  auto oid =
      state_.inodes.get(ino, [](const InodeRecord& r) -> std::optional<protocol::ObjectIdBytes> {
        // An ignored file's blob too: its local copy enters the log, still ignored, when a rename
        // gives it a name the rules do not cover.
        const StoredObject* stored = r.backing.stored_object();
        // Only a stored object answers here: a blob gives its id, a conflicted file gives a
        // value-initialised id, and a tree gives nothing.
        if (stored == nullptr) return std::nullopt;
        if (const auto* blob = std::get_if<StoredObject::Blob>(&stored->v)) return blob->id;
        if (std::holds_alternative<StoredObject::Conflicted>(stored->v)) {
          return protocol::ObjectIdBytes{};
        }
        return std::nullopt;
      });
  // A missing record (outer optional empty) and a non-blob (inner optional empty) both become the
  // same internal fault.
  if (!oid || !*oid) return Err{internal_fault("stored_oid called on non-blob inode")};
  return **oid;
}

Result<std::optional<std::vector<std::uint8_t>>, InodeError> KivoLLLocator::stored_content(
    std::uint64_t ino) const {
  return layer().read_full_blob(ino);
}

Result<RepoLocation, InodeError> KivoLLLocator::where(std::uint64_t ino) const {
  return layer().resolve_repo_location(ino);
}

Result<std::pair<std::string, std::string>, InodeError> KivoLLLocator::repo_of(
    std::uint64_t ino) const {
  return layer().resolve_org_repo(ino);
}

Result<ContentLimit, InodeError> KivoLLLocator::content_limit(const RepoLocation& where) const {
  return layer().content_limit(where);
}

// Collects one handle per record from ino upward. It stops after adding a record whose parent is
// none, unreadable, the root or an organisation, or after kMaxParentWalkDepth handles. For a file
// at repo/a/b.txt the handles are b.txt, then a, then the repository root.
std::vector<InodeHandle> KivoLLLocator::pin(std::uint64_t ino) const {
  std::vector<InodeHandle> pins;
  const std::weak_ptr<KivoLLState> state = state_.weak_from_this();
  std::uint64_t cur = ino;
  for (std::uint64_t i = 0; i < kMaxParentWalkDepth; ++i) {
    pins.push_back(InodeHandle::from_weak(cur, state));
    auto parent = state_.inodes.get(cur, [](const InodeRecord& r) { return r.attr.parent; });
    if (!parent || !*parent || **parent == kRootIno || state_.inodes.orgs().is_org(**parent)) {
      break;
    }
    cur = **parent;
  }
  return pins;
}

bool KivoLLLocator::detached(std::uint64_t ino) const {
  // A missing record counts as not detached.
  return state_.inodes.get(ino, [](const InodeRecord& r) { return r.is_stale(); }).value_or(false);
}

std::shared_ptr<TreesAhead> KivoLLLocator::trees_ahead(
    std::uint64_t ino, std::vector<data::TreeChange> planned) const {
  // Returns nullptr when the record is missing or has no parent. Otherwise the trees are derived
  // from the parent directory's number.
  auto parent = state_.inodes.get(ino, [](const InodeRecord& r) { return r.attr.parent; });
  if (!parent || !*parent) return nullptr;
  return state_.path_oids.derive_ahead(**parent, std::move(planned));
}

Result<std::optional<protocol::ObjectIdBytes>, InodeError> KivoLLLocator::repoint(
    std::uint64_t ino, const protocol::TreeId& tree, std::span<const data::TreeChange> changes,
    TreesAhead* ahead) const {
  // Parent and name are read in one table access so that they describe the same moment.
  auto parent_name =
      state_.inodes.get(ino, [](const InodeRecord& r) { return std::pair(r.attr.parent, r.name); });
  if (!parent_name) return Err{internal_fault(std::string(kNoRecord))};
  if (!parent_name->first) {
    return Err{internal_fault("flush: repo-interior file has parent=None")};
  }
  // The repository is found from the parent directory, and a failure there is returned unchanged.
  const auto [org, repo] = KIVO_TRY(repo_of(*parent_name->first));
  return state_.path_oids.update(org, repo, *parent_name->first, tree, parent_name->second, changes,
                                 ahead);
}

void KivoLLLocator::stored(std::uint64_t ino, const protocol::ObjectIdBytes& oid) const {
  state_.inodes.with_mut(ino, [&](InodeRecord& r) {
    // Whatever backing the record had, it is replaced by a stored blob with the new id.
    r.backing.v = InodeBacking::Stored{StoredObject{StoredObject::Blob{oid}}};
  });
}

std::unique_ptr<WriteWalBackend> make_wal_backend(const std::shared_ptr<KivoLLState>& state) {
  // The aliasing shared_ptr constructor makes each pointer address a member of the state while
  // sharing the state's ownership count.
  return std::make_unique<KivoLLWalBackend>(
      std::shared_ptr<const FileLocator>(state, &state->locator),
      std::shared_ptr<const StoredFlush>(state, &state->flush));
}

}  // namespace kivo::core
