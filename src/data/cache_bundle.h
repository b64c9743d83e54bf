#pragma once
// The caches of the data layer: "trees" (tree listings by tree id) and "blobs" (whole file
// contents by object id), which form one instance's CacheBundle, and "conflicts", which the inode
// layer keeps for conflicted files. All three come from one builder and differ only in name,
// weigher and sizes. A bundle's memory and disk are split one fifth to "trees", the rest to
// "blobs".

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/cache/bytes.h"
#include "data/cache/hybrid_cache.h"
#include "data/cache/metrics.h"
#include "data/cache/registry.h"
#include "data/config.h"
#include "data/errors.h"
#include "data/tree_listing.h"
#include "data/types.h"
#include "protocol/ids.h"
#include "support/result.h"

namespace kivo::data::cache {

using TreeListing = data::TreeListing;
using TreeCache = HybridCache<protocol::TreeId, TreeListing>;
using BlobCache = HybridCache<protocol::ObjectIdBytes, BlobBytes>;
// Keyed by whatever bytes the inode layer chooses.
using ConflictCache = HybridCache<std::string, BlobBytes>;

inline constexpr std::size_t kCacheShards = 8;
inline constexpr double kHighPriorityRatio = 0.9;
inline constexpr std::uint64_t kShareDivisor = 5;
inline constexpr std::uint64_t kConflictMemoryDefault = 16ULL << 20;
inline constexpr std::uint64_t kConflictDiskDefault = 128ULL << 20;
inline constexpr std::uint64_t kConflictDivisor = 16;

// 128 per entry, plus its name's length, plus 20 per object id it carries.
std::uint64_t tree_listing_weight(const protocol::TreeId& key, const TreeListing& listing);

// The length in bytes.
template <class K>
std::uint64_t blob_weight(const K&, const BlobBytes& bytes) {
  return bytes.size();
}

// `disk_dir` is already joined with the cache's name; it is created with its missing parents.
support::Result<std::shared_ptr<TreeCache>, DataError> build_tree_cache(
    std::unique_ptr<MetricsRegistry> metrics, std::optional<std::filesystem::path> disk_dir,
    std::uint64_t disk_bytes, std::uint64_t memory_bytes);
support::Result<std::shared_ptr<BlobCache>, DataError> build_blob_cache(
    std::unique_ptr<MetricsRegistry> metrics, std::optional<std::filesystem::path> disk_dir,
    std::uint64_t disk_bytes, std::uint64_t memory_bytes);
support::Result<std::shared_ptr<ConflictCache>, DataError> build_conflict_cache(
    std::unique_ptr<MetricsRegistry> metrics, std::optional<std::filesystem::path> disk_dir,
    std::uint64_t disk_bytes, std::uint64_t memory_bytes);

// The registry's resize callback of a bundle: one fifth of the share to "trees", the rest to
// "blobs". Resize failures are dropped.
void resize_bundle_caches(TreeCache& trees, BlobCache& blobs, std::uint64_t share);

// The "trees" and "blobs" caches of one data-layer instance, registered with the cache registry
// for as long as the bundle lives.
class CacheBundle {
 public:
  // Registers, builds both caches with their shares and installs the resize callback. On failure
  // the registration is undone before the error is returned.
  static support::Result<std::unique_ptr<CacheBundle>, DataError> create(
      const CacheMemoryConfig& memory, const DiskCacheConfig& disk,
      std::unique_ptr<MetricsRegistry> trees_metrics,
      std::unique_ptr<MetricsRegistry> blobs_metrics,
      CacheRegistry& registry = CacheRegistry::global());
  ~CacheBundle();
  CacheBundle(const CacheBundle&) = delete;
  CacheBundle& operator=(const CacheBundle&) = delete;

  const std::shared_ptr<TreeCache> trees;
  const std::shared_ptr<BlobCache> blobs;
  const std::uint64_t bundle_id;

 private:
  CacheBundle(std::shared_ptr<TreeCache> trees, std::shared_ptr<BlobCache> blobs,
              std::uint64_t bundle_id, CacheRegistry& registry)
      : trees(std::move(trees)),
        blobs(std::move(blobs)),
        bundle_id(bundle_id),
        registry_(registry) {}

  CacheRegistry& registry_;
};

// What the inode layer builds its "conflicts" cache with: a fixed memory share, and a disk tier
// below the configured disk path (outside the registry's rules) when one is configured.
struct ConflictCacheSizes {
  std::uint64_t memory_bytes = 0;
  std::optional<std::filesystem::path> disk_dir;
  std::uint64_t disk_bytes = 0;
};
ConflictCacheSizes conflict_cache_sizes(const CacheConfig& config);

}  // namespace kivo::data::cache

namespace kivo::data::cache {

template <>
struct CacheKeyCodec<protocol::TreeId> {
  static std::size_t hash(const protocol::TreeId& k) {
    return CacheKeyCodec<protocol::ObjectIdBytes>::hash(k.bytes());
  }
  static void append_bytes(const protocol::TreeId& k, std::vector<std::uint8_t>& out) {
    out.insert(out.end(), k.bytes().begin(), k.bytes().end());
  }
};

template <>
struct CacheValueCodec<TreeListing> {
  static void encode(const TreeListing& listing, std::vector<std::uint8_t>& out);
  // None when the bytes are not a listing this codec wrote.
  static std::optional<TreeListing> decode(BlobBytes&& bytes);
};

}  // namespace kivo::data::cache
