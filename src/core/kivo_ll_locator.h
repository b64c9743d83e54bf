#pragma once
// KivoLLLocator: the inode layer's FileLocator (core/file_locator.h), a component of its state
// (KivoLLState::locator), which the state's flushes and the log's backend ask where files lie.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/file_locator.h"

namespace kivo::core {

class KivoLL;
struct KivoLLState;
class WriteWalBackend;

// Answers from the records and KivoLL's own operations (spans and errors as theirs). Only called
// while the caller holds the state: the flushes through a KivoLL, the log's backend through the
// weak reference it upgraded for the call.
class KivoLLLocator final : public FileLocator {
 public:
  explicit KivoLLLocator(KivoLLState& state) : state_(state) {}
  KivoLLLocator(const KivoLLLocator&) = delete;
  KivoLLLocator& operator=(const KivoLLLocator&) = delete;

  support::Result<protocol::ObjectIdBytes, data::InodeError> stored_oid(
      std::uint64_t ino) const override;
  support::Result<std::optional<std::vector<std::uint8_t>>, data::InodeError> stored_content(
      std::uint64_t ino) const override;
  support::Result<RepoLocation, data::InodeError> where(std::uint64_t ino) const override;
  support::Result<std::pair<std::string, std::string>, data::InodeError> repo_of(
      std::uint64_t ino) const override;
  support::Result<ContentLimit, data::InodeError> content_limit(
      const RepoLocation& where) const override;
  std::vector<InodeHandle> pin(std::uint64_t ino) const override;
  bool detached(std::uint64_t ino) const override;
  std::shared_ptr<TreesAhead> trees_ahead(std::uint64_t ino,
                                          std::vector<data::TreeChange> planned) const override;
  support::Result<std::optional<protocol::ObjectIdBytes>, data::InodeError> repoint(
      std::uint64_t ino, const protocol::TreeId& tree, std::span<const data::TreeChange> changes,
      TreesAhead* ahead) const override;
  void stored(std::uint64_t ino, const protocol::ObjectIdBytes& oid) const override;

 private:
  // A KivoLL on the state, which the caller holds.
  KivoLL layer() const;

  KivoLLState& state_;
};

// The log's backend (core/kivo_ll_wal_backend.h) on the state's locator and flushes, which it
// holds weakly: the log, which the state owns, does not keep the state alive.
std::unique_ptr<WriteWalBackend> make_wal_backend(const std::shared_ptr<KivoLLState>& state);

}  // namespace kivo::core
