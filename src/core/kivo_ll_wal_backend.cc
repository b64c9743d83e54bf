// KivoLLWalBackend: the log's calls into the inode layer's locator and flushes, each on the
// component upgraded for it.

#include "core/kivo_ll_wal_backend.h"

#include <fmt/format.h>

#include <source_location>

namespace kivo::core {

using support::Err;
using support::Result;

namespace {

// The default argument is evaluated at each call site, so the fault records the caller's location
// rather than this function's.
InodeError layer_gone(std::source_location location = std::source_location::current()) {
  return InodeError(data::Fault::internal("KivoLL dropped before WAL backend call", location));
}

}  // namespace

// Upgrades the weak locator for this one call. When the inode layer's state has been dropped, the
// lock yields null and the layer-gone fault is returned.
Result<std::shared_ptr<const FileLocator>, InodeError> KivoLLWalBackend::files() const {
  std::shared_ptr<const FileLocator> files = files_.lock();
  if (!files) return Err{layer_gone()};
  return files;
}

Result<protocol::ObjectIdBytes, InodeError> KivoLLWalBackend::stored_oid(std::uint64_t ino) const {
  // When files() fails, its layer-gone fault is what the caller receives.
  return KIVO_TRY(files())->stored_oid(ino);
}

std::vector<InodeHandle> KivoLLWalBackend::acquire(std::uint64_t ino) const {
  // When the state is gone, an empty vector is returned, so nothing is counted.
  if (std::shared_ptr<const FileLocator> files = files_.lock()) return files->pin(ino);
  return {};
}

std::string KivoLLWalBackend::describe(std::uint64_t ino) const {
  // The result reads "org/repo/path" when the locator is alive and where succeeds. Any other case
  // falls through to "inode N".
  if (std::shared_ptr<const FileLocator> files = files_.lock()) {
    auto loc = files->where(ino);
    if (loc.ok()) return fmt::format("{}/{}/{}", loc->org, loc->repo, loc->path);
  }
  return fmt::format("inode {}", ino);
}

std::optional<std::pair<std::string, std::string>> KivoLLWalBackend::repo_of(
    std::uint64_t ino) const {
  // Both a dropped state and a failed lookup give nullopt. The lookup's error is discarded.
  std::shared_ptr<const FileLocator> files = files_.lock();
  if (!files) return std::nullopt;
  auto found = files->repo_of(ino);
  if (!found.ok()) return std::nullopt;
  return std::move(found).value();
}

std::optional<ContentLimit> KivoLLWalBackend::content_limit(std::uint64_t ino) const {
  // The locator is upgraded once and serves both where and content_limit. A failure at any of the
  // three steps gives nullopt.
  std::shared_ptr<const FileLocator> files = files_.lock();
  if (!files) return std::nullopt;
  auto loc = files->where(ino);
  if (!loc.ok()) return std::nullopt;
  auto limit = files->content_limit(*loc);
  if (!limit.ok()) return std::nullopt;
  return std::move(limit).value();
}

std::vector<Result<protocol::ObjectIdBytes, InodeError>> KivoLLWalBackend::flush_stored_batch(
    std::span<const BatchItem> items) const {
  std::shared_ptr<const StoredFlush> flush = flush_.lock();
  // When the state is gone, there is one layer-gone fault per item, so results still line up with
  // items. For example, 3 items give 3 errors.
  if (!flush) {
    return std::vector<Result<protocol::ObjectIdBytes, InodeError>>(items.size(),
                                                                    Err{layer_gone()});
  }
  std::vector<StoredFlush::Item> files;
  files.reserve(items.size());
  // Items are copied into StoredFlush::Item in the same order, keeping each result at its item's
  // index.
  for (const BatchItem& item : items) files.push_back({item.ino, item.content});
  return flush->batch(files);
}

Result<std::optional<std::vector<std::uint8_t>>, InodeError> KivoLLWalBackend::read_full_blob(
    std::uint64_t ino) const {
  return KIVO_TRY(files())->stored_content(ino);
}

Result<protocol::ObjectIdBytes, InodeError> KivoLLWalBackend::flush_stored_content(
    std::uint64_t ino, std::span<const std::uint8_t> content) const {
  std::shared_ptr<const StoredFlush> flush = flush_.lock();
  // Unlike the locator calls, this one upgrades flush_, so it fails only when the flush component
  // is gone.
  if (!flush) return Err{layer_gone()};
  return flush->content(ino, content);
}

}  // namespace kivo::core
