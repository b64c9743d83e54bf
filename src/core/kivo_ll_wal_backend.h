#pragma once
// KivoLLWalBackend: the write-ahead log's backend (core/write_wal.h) over the inode layer.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/kivo_ll.h"
#include "core/write_wal.h"

namespace kivo::core {

// The inode layer's side of the log. It holds the KivoLL state only weakly, so that the log (which
// the state owns) does not keep the state alive, and upgrades it for each call: when the state is
// gone every call fails with the internal fault "KivoLL dropped before WAL backend call", acquire
// counts nothing, repo_of finds nothing and describe names the inode by its number.
class KivoLLWalBackend final : public WriteWalBackend {
 public:
  explicit KivoLLWalBackend(std::weak_ptr<KivoLLState> state) : state_(std::move(state)) {}

  support::Result<protocol::ObjectIdBytes, InodeError> stored_oid(std::uint64_t ino) const override;
  // KivoLL::read_full_blob.
  support::Result<std::optional<std::vector<std::uint8_t>>, InodeError> read_full_blob(
      std::uint64_t ino) const override;
  // KivoLL::flush_stored_content.
  support::Result<protocol::ObjectIdBytes, InodeError> flush_stored_content(
      std::uint64_t ino, std::span<const std::uint8_t> content) const override;
  // KivoLL::flush_stored_batch.
  std::vector<support::Result<protocol::ObjectIdBytes, InodeError>> flush_stored_batch(
      std::span<const BatchItem> items) const override;
  std::optional<std::pair<std::string, std::string>> repo_of(std::uint64_t ino) const override;
  // KivoLL::content_limit of where the file lies.
  std::optional<ContentLimit> content_limit(std::uint64_t ino) const override;
  std::vector<InodeHandle> acquire(std::uint64_t ino) const override;
  std::string describe(std::uint64_t ino) const override;

 private:
  support::Result<KivoLL, InodeError> upgrade() const;

  std::weak_ptr<KivoLLState> state_;
};

}  // namespace kivo::core
