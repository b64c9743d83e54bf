#pragma once
// KivoLLWalBackend: the write-ahead log's backend (core/write_wal.h) over the inode layer's
// locator (core/file_locator.h) and its flushes (core/stored_flush.h); it sees no KivoLL.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/file_locator.h"
#include "core/stored_flush.h"
#include "core/write_wal.h"

namespace kivo::core {

// The inode layer's side of the log. The locator and the flushes are components of the inode
// layer's state, held only weakly (make_wal_backend, core/kivo_ll_locator.h, points both at the
// state's own count), so that the log (which the state owns) does not keep the state alive; each
// call upgrades one for itself. When the state is gone every call fails with the internal fault
// "KivoLL dropped before WAL backend call", acquire counts nothing, repo_of finds nothing and
// describe names the inode by its number.
class KivoLLWalBackend final : public WriteWalBackend {
 public:
  KivoLLWalBackend(std::weak_ptr<const FileLocator> files, std::weak_ptr<const StoredFlush> flush)
      : files_(std::move(files)), flush_(std::move(flush)) {}

  support::Result<protocol::ObjectIdBytes, InodeError> stored_oid(std::uint64_t ino) const override;
  // FileLocator::stored_content.
  support::Result<std::optional<std::vector<std::uint8_t>>, InodeError> read_full_blob(
      std::uint64_t ino) const override;
  // StoredFlush::content.
  support::Result<protocol::ObjectIdBytes, InodeError> flush_stored_content(
      std::uint64_t ino, std::span<const std::uint8_t> content) const override;
  // StoredFlush::batch.
  std::vector<support::Result<protocol::ObjectIdBytes, InodeError>> flush_stored_batch(
      std::span<const BatchItem> items) const override;
  std::optional<std::pair<std::string, std::string>> repo_of(std::uint64_t ino) const override;
  // FileLocator::content_limit of where the file lies.
  std::optional<ContentLimit> content_limit(std::uint64_t ino) const override;
  std::vector<InodeHandle> acquire(std::uint64_t ino) const override;
  std::string describe(std::uint64_t ino) const override;

 private:
  support::Result<std::shared_ptr<const FileLocator>, InodeError> files() const;

  std::weak_ptr<const FileLocator> files_;
  std::weak_ptr<const StoredFlush> flush_;
};

}  // namespace kivo::core
