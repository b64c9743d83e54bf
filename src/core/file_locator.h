#pragma once
// FileLocator: where the inode layer's stored files lie, as the write-ahead log (core/write_wal.h)
// and the flushes (core/stored_flush.h) ask it. The inode layer implements it (KivoLLLocator,
// core/kivo_ll_locator.h); neither the log nor the flushes see KivoLL itself.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/inode_handle.h"
#include "data/errors.h"
#include "data/tree_edit.h"
#include "protocol/ids.h"
#include "support/result.h"

namespace kivo::core {

// Where an inode lies: organisation, repository and the repository-relative path (components
// joined with "/", empty for the repository root).
struct RepoLocation {
  std::string org;
  std::string repo;
  std::string path;
};

// How much content one flush of a file carries, and the file's path in its repository, which
// the refusal of more content names (WriteWal's `content_too_large`).
struct ContentLimit {
  std::uint64_t max = 0;
  std::string path;
};

// The trees a change will make, derived on a worker while the service applies it (the inode
// layer's, core/path_oids.cc).
struct TreesAhead;

// Called from any thread, under no lock of the log but `pin` (under the log entry's shard lock,
// from the log's `acquire`); each answer is read from the records
// when asked, so a file moved meanwhile is found where it lies now.
class FileLocator {
 public:
  virtual ~FileLocator() = default;

  // --- What the log asks ---

  // The stored blob id of a repository file (zero for a conflicted one); the internal fault
  // "stored_oid called on non-blob inode" for any other inode.
  virtual support::Result<protocol::ObjectIdBytes, data::InodeError> stored_oid(
      std::uint64_t ino) const = 0;
  // The file's whole content apart from the log (KivoLL::read_full_blob); none when it has none.
  virtual support::Result<std::optional<std::vector<std::uint8_t>>, data::InodeError>
  stored_content(std::uint64_t ino) const = 0;
  // Where the inode lies (KivoLL::resolve_repo_location).
  virtual support::Result<RepoLocation, data::InodeError> where(std::uint64_t ino) const = 0;
  // Its organisation and repository alone (KivoLL::resolve_org_repo), a shorter walk.
  virtual support::Result<std::pair<std::string, std::string>, data::InodeError> repo_of(
      std::uint64_t ino) const = 0;
  // The most content one flush of a file at `where` carries (KivoLL::content_limit).
  virtual support::Result<ContentLimit, data::InodeError> content_limit(
      const RepoLocation& where) const = 0;
  // Counted handles on the inode and on each record above it up to its repository root, which
  // keep it locatable while they are held.
  virtual std::vector<InodeHandle> pin(std::uint64_t ino) const = 0;

  // --- What a flush asks and tells ---

  // Whether the inode's record is detached (stale); false when it has none.
  virtual bool detached(std::uint64_t ino) const = 0;
  // Starts deriving the trees `planned` will make above the file (PathOids::derive_ahead); none
  // when the file has no parent to start from.
  virtual std::shared_ptr<TreesAhead> trees_ahead(std::uint64_t ino,
                                                  std::vector<data::TreeChange> planned) const = 0;
  // Points the directories above the file at their trees in `tree`, the root tree the change
  // that wrote it made (PathOids::update, with `changes` and `ahead`), and returns the
  // file's new blob id there; none when the new tree holds no blob under its name.
  virtual support::Result<std::optional<protocol::ObjectIdBytes>, data::InodeError> repoint(
      std::uint64_t ino, const protocol::TreeId& tree, std::span<const data::TreeChange> changes,
      TreesAhead* ahead) const = 0;
  // Records that the file's content is the stored blob `oid`.
  virtual void stored(std::uint64_t ino, const protocol::ObjectIdBytes& oid) const = 0;
};

}  // namespace kivo::core
