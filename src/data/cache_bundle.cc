/*
 * Builds a file-system instance's tree and blob caches from what the registry grants, and encodes
 * tree listings for the disk tier. CacheBundle::create turns the memory config into a claim,
 * creates the disk directory, registers, builds the tree cache and then the blob cache from a
 * split of the granted memory and disk, and last installs a resize callback that splits later
 * shares the same way; a build failure unregisters before returning. The destructor unregisters,
 * which drops that callback and its references to both caches. build_cache checks the disk
 * directory before enabling a disk tier and falls back to memory-only when the directory is
 * refused.
 */
#include "data/cache_bundle.h"

#include <cstring>
#include <system_error>

#include "data/cache/disk_store.h"
#include "data/cache/own_dir.h"

namespace kivo::data::cache {
namespace {

template <class Cache>
support::Result<std::shared_ptr<Cache>, DataError> build_cache(
    std::string name, typename Cache::Weigher weigher, std::unique_ptr<MetricsRegistry> metrics,
    std::optional<std::filesystem::path> disk_dir, std::uint64_t disk_bytes,
    std::uint64_t memory_bytes) {
  typename Cache::Options options;
  options.name = std::move(name);
  options.metrics = std::move(metrics);
  options.memory_capacity = memory_bytes;
  options.shards = kCacheShards;
  options.high_priority_ratio = kHighPriorityRatio;
  options.weigher = std::move(weigher);
  // A refusal, as reported by refused(), only disables the disk tier with a warning; any other
  // error from opening the directories fails the build.
  if (disk_dir) {
    // The configured path is made as asked; the cache's own directory in it is made private and
    // never through a link, and a path others may write in is refused like a bad tier directory.
    // A directory that was there already is the store's to judge by what it holds.
    std::error_code ec;
    std::filesystem::create_directories(disk_dir->parent_path(), ec);
    if (ec)
      return support::err(DataError(disk_cache_fault(disk_dir->parent_path(), *disk_dir, ec)));
    auto parent = open_trusted_dir(disk_dir->parent_path());
    std::optional<DirError> refusal;
    if (!parent.ok()) {
      refusal = std::move(parent).error();
    } else if (auto own = open_own_subdir(parent->get(), disk_dir->filename().string());
               !own.ok()) {
      refusal = std::move(own).error();
    }
    if (!refusal) {
      options.disk = DiskTierOptions{*disk_dir, disk_bytes, DiskCompression::None};
    } else if (refusal->refused()) {
      // The cache is still built, memory-only, since options.disk stays unset.
      warn_disk_dir_refused(*disk_dir, refusal->refusal);
    } else {
      return support::err(
          DataError(disk_cache_fault(disk_dir->parent_path(), *disk_dir, refusal->system)));
    }
  }
  auto built = Cache::build(std::move(options));
  if (!built.ok()) {
    return support::err(DataError(Fault::system(make_error_value(std::move(built).error()))));
  }
  return std::move(built).value();
}

// Listing encoding on disk: little-endian counts and lengths, one record per entry.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
  out.insert(out.end(), p, p + 4);
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
  out.insert(out.end(), p, p + 8);
}
// A u32 count, then the ids' bytes back to back with no per-id length.
void put_ids(std::vector<std::uint8_t>& out, const std::vector<protocol::ObjectIdBytes>& ids) {
  put_u32(out, static_cast<std::uint32_t>(ids.size()));
  for (const auto& id : ids) out.insert(out.end(), id.begin(), id.end());
}

// Failure is sticky: once a read runs past the end, ok_ stays false and every later read returns a
// zero value or empty result without moving, so decode can read a whole entry and check ok()
// afterwards.
class Reader {
 public:
  explicit Reader(const BlobBytes& b) : p_(b.data()), end_(b.data() + b.size()) {}
  bool ok() const { return ok_; }
  bool done() const { return p_ == end_; }
  template <class T>
  T read() {
    T v{};
    if (!take(sizeof(T))) return v;
    std::memcpy(&v, p_ - sizeof(T), sizeof(T));
    return v;
  }
  std::string text(std::size_t n) {
    if (!take(n)) return {};
    return std::string(reinterpret_cast<const char*>(p_ - n), n);
  }
  protocol::ObjectIdBytes id() {
    protocol::ObjectIdBytes id{};
    if (take(id.size())) std::memcpy(id.data(), p_ - id.size(), id.size());
    return id;
  }
  std::vector<protocol::ObjectIdBytes> ids() {
    const auto n = read<std::uint32_t>();
    std::vector<protocol::ObjectIdBytes> out;
    // Rejects a count the remaining bytes cannot hold, at 20 per id, before reading any of them.
    if (n > static_cast<std::size_t>(end_ - p_) / 20) ok_ = false;
    for (std::uint32_t i = 0; ok_ && i < n; ++i) out.push_back(id());
    return out;
  }

 private:
  bool take(std::size_t n) {
    if (!ok_ || static_cast<std::size_t>(end_ - p_) < n) {
      ok_ = false;
      return false;
    }
    p_ += n;
    return true;
  }
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  bool ok_ = true;
};

// Written after each entry's kind byte to say which object form follows.
constexpr std::uint8_t kTreeObject = 0, kBlobObject = 1, kConflictedObject = 2;

}  // namespace

// An estimate of an in-memory listing: 128 per entry, plus its name length, plus 20 per object id;
// one entry named "a.txt" with one id weighs 128 + 5 + 20 = 153.
std::uint64_t tree_listing_weight(const protocol::TreeId&, const TreeListing& listing) {
  std::uint64_t weight = 0;
  for (const DirEntry& e : listing) weight += 128 + e.name.size() + 20 * e.object.id_count();
  return weight;
}

support::Result<std::shared_ptr<TreeCache>, DataError> build_tree_cache(
    std::unique_ptr<MetricsRegistry> metrics, std::optional<std::filesystem::path> disk_dir,
    std::uint64_t disk_bytes, std::uint64_t memory_bytes) {
  return build_cache<TreeCache>("trees", tree_listing_weight, std::move(metrics),
                                std::move(disk_dir), disk_bytes, memory_bytes);
}

support::Result<std::shared_ptr<BlobCache>, DataError> build_blob_cache(
    std::unique_ptr<MetricsRegistry> metrics, std::optional<std::filesystem::path> disk_dir,
    std::uint64_t disk_bytes, std::uint64_t memory_bytes) {
  return build_cache<BlobCache>("blobs", blob_weight<protocol::ObjectIdBytes>, std::move(metrics),
                                std::move(disk_dir), disk_bytes, memory_bytes);
}

support::Result<std::shared_ptr<ConflictCache>, DataError> build_conflict_cache(
    std::unique_ptr<MetricsRegistry> metrics, std::optional<std::filesystem::path> disk_dir,
    std::uint64_t disk_bytes, std::uint64_t memory_bytes) {
  return build_cache<ConflictCache>("conflicts", blob_weight<std::string>, std::move(metrics),
                                    std::move(disk_dir), disk_bytes, memory_bytes);
}

// Trees get share / kShareDivisor and blobs the remainder, so the two add up to exactly share
// whatever the rounding.
void resize_bundle_caches(TreeCache& trees, BlobCache& blobs, std::uint64_t share) {
  (void)trees.resize(share / kShareDivisor);
  (void)blobs.resize(share - share / kShareDivisor);
}

support::Result<std::unique_ptr<CacheBundle>, DataError> CacheBundle::create(
    const CacheMemoryConfig& memory, const DiskCacheConfig& disk,
    std::unique_ptr<MetricsRegistry> trees_metrics, std::unique_ptr<MetricsRegistry> blobs_metrics,
    CacheRegistry& registry) {
  // Fixed becomes an explicit claim of its bytes and Disabled an explicit claim of 0; only the
  // remaining case is auto, so only such bundles are ever resized through the callback.
  MemoryClaim claim{MemoryClaim::Auto{}};
  if (const auto* fixed = std::get_if<CacheMemoryConfig::Fixed>(&memory.v)) {
    claim.v = MemoryClaim::Explicit{fixed->bytes};
  } else if (std::holds_alternative<CacheMemoryConfig::Disabled>(memory.v)) {
    claim.v = MemoryClaim::Explicit{0};
  }
  // The registry measures the volume the directory is on, so it is made first: a relative path
  // not made yet has no ancestor to measure.
  if (const std::filesystem::path* path = disk.path()) {
    std::error_code ec;
    std::filesystem::create_directories(*path, ec);
    if (ec) return support::err(DataError(disk_cache_fault(*path, *path, ec)));
  }
  const BundleRegistration reg = registry.register_bundle(claim, disk);
  const std::uint64_t m = reg.memory_bytes;
  // Split as in resize_bundle_caches: the tree cache takes one kShareDivisor-th of each, the blob
  // cache the rest.
  const std::uint64_t d = reg.disk_bytes;
  std::optional<std::filesystem::path> trees_dir, blobs_dir;
  if (reg.disk_path) {
    // Each cache gets its own subdirectory of the granted directory, whether that came from an
    // auto pool or an explicit path.
    trees_dir = *reg.disk_path / "trees";
    blobs_dir = *reg.disk_path / "blobs";
  }
  auto trees =
      build_tree_cache(std::move(trees_metrics), trees_dir, d / kShareDivisor, m / kShareDivisor);
  if (!trees.ok()) {
    registry.unregister(reg.bundle_id);
    return support::err(std::move(trees).error());
  }
  auto blobs = build_blob_cache(std::move(blobs_metrics), blobs_dir, d - d / kShareDivisor,
                                m - m / kShareDivisor);
  if (!blobs.ok()) {
    trees.value().reset();  // "trees" goes before the registration
    registry.unregister(reg.bundle_id);
    return support::err(std::move(blobs).error());
  }
  std::shared_ptr<TreeCache> tree_cache = std::move(trees).value();
  std::shared_ptr<BlobCache> blob_cache = std::move(blobs).value();
  // The callback keeps both caches alive while the registry stores it. Installing it rebroadcasts
  // at once, so for an auto claim these caches are resized to the current share, which may already
  // differ from reg.memory_bytes.
  registry.set_resize_callback(reg.bundle_id, [tree_cache, blob_cache](std::uint64_t share) {
    resize_bundle_caches(*tree_cache, *blob_cache, share);
  });
  return std::unique_ptr<CacheBundle>(
      new CacheBundle(std::move(tree_cache), std::move(blob_cache), reg.bundle_id, registry));
}

// Removing the entry drops the callback, and the remaining auto bundles are resized to share the
// freed memory.
CacheBundle::~CacheBundle() { registry_.unregister(bundle_id); }

// Worked out from the config alone, without the registry: a fixed memory size gives the conflict
// cache the blob portion divided by kConflictDivisor, anything else a default. Disk goes in a
// "conflicts" subdirectory of the configured path, sized the same way from an explicit size or by
// default for auto; with no disk config disk_dir stays unset.
ConflictCacheSizes conflict_cache_sizes(const CacheConfig& config) {
  ConflictCacheSizes sizes;
  sizes.memory_bytes = kConflictMemoryDefault;
  if (const auto* fixed = std::get_if<CacheMemoryConfig::Fixed>(&config.memory.v)) {
    sizes.memory_bytes = (fixed->bytes - fixed->bytes / kShareDivisor) / kConflictDivisor;
  }
  if (const auto* a = std::get_if<DiskCacheConfig::Auto>(&config.disk.v)) {
    sizes.disk_dir = a->path / "conflicts";
    sizes.disk_bytes = kConflictDiskDefault;
  } else if (const auto* e = std::get_if<DiskCacheConfig::Enabled>(&config.disk.v)) {
    sizes.disk_dir = e->path / "conflicts";
    sizes.disk_bytes = (e->max_size_bytes - e->max_size_bytes / kShareDivisor) / kConflictDivisor;
  }
  return sizes;
}

// A u32 entry count, then per entry a u32 name length, the name bytes, a u64 size, a u32 mode, a
// kind byte, an object tag, and then a tree or blob id, or for a conflict the adds and the removes
// as id lists. decode reads the fields in exactly this order, so the two must change together.
void CacheValueCodec<TreeListing>::encode(const TreeListing& listing,
                                          std::vector<std::uint8_t>& out) {
  put_u32(out, static_cast<std::uint32_t>(listing.size()));
  for (const DirEntry& e : listing) {
    put_u32(out, static_cast<std::uint32_t>(e.name.size()));
    out.insert(out.end(), e.name.begin(), e.name.end());
    put_u64(out, e.size);
    put_u32(out, e.mode);
    out.push_back(static_cast<std::uint8_t>(e.kind));
    if (const auto* t = std::get_if<EntryObject::Tree>(&e.object.v)) {
      out.push_back(kTreeObject);
      out.insert(out.end(), t->id.bytes().begin(), t->id.bytes().end());
    } else if (const auto* b = std::get_if<EntryObject::Blob>(&e.object.v)) {
      out.push_back(kBlobObject);
      out.insert(out.end(), b->id.begin(), b->id.end());
    } else {
      const auto& c = std::get<EntryObject::Conflicted>(e.object.v);
      out.push_back(kConflictedObject);
      put_ids(out, c.adds);
      put_ids(out, c.removes);
    }
  }
}

// Returns none on any short read, unknown kind or tag, or bytes left over after the last entry, so
// a damaged record never yields a partial listing.
std::optional<TreeListing> CacheValueCodec<TreeListing>::decode(BlobBytes&& bytes) {
  Reader r(bytes);
  const auto count = r.read<std::uint32_t>();
  std::vector<DirEntry> listing;
  for (std::uint32_t i = 0; r.ok() && i < count; ++i) {
    DirEntry e;
    e.name = r.text(r.read<std::uint32_t>());
    e.size = r.read<std::uint64_t>();
    e.mode = r.read<std::uint32_t>();
    const auto kind = r.read<std::uint8_t>();
    const auto object = r.read<std::uint8_t>();
    // Kinds above Symlink are refused before the cast, so no out-of-range enumerator is stored.
    if (kind > static_cast<std::uint8_t>(EntryKind::Symlink)) return std::nullopt;
    e.kind = static_cast<EntryKind>(kind);
    if (object == kTreeObject) {
      e.object.v = EntryObject::Tree{protocol::TreeId(r.id())};
    } else if (object == kBlobObject) {
      e.object.v = EntryObject::Blob{r.id()};
    } else if (object == kConflictedObject) {
      EntryObject::Conflicted c;
      c.adds = r.ids();
      c.removes = r.ids();
      e.object.v = std::move(c);
    } else {
      return std::nullopt;
    }
    listing.push_back(std::move(e));
  }
  // A read that failed mid-entry returned zero values and the entry was still pushed; this check
  // discards the whole listing in that case.
  if (!r.ok() || !r.done()) return std::nullopt;
  return TreeListing(std::move(listing));
}

}  // namespace kivo::data::cache
