#pragma once
// CacheRegistry: the process-wide table that sizes the caches of every file-system instance.
//
// Memory: a budget of max(physical memory / 32, 320 MiB); explicit claims take their bytes from
// it, the auto-sized bundles share the rest equally (0 when a share would be under 16 MiB), and
// every change of the table resizes the auto-sized bundles through their callbacks.
//
// Disk: a bundle with an explicit size gets it unchecked. An auto-sized one gets one tenth of the
// free space of its file system, but only the first on each file system (mount), and only when
// that is at least 100 MiB; the others run memory-only, each refusal with its WARN.
//
// One mutex guards the whole table and is held for the whole of every operation, including the
// file-system calls and the resize callbacks: a callback must not call the registry.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "data/cache/cache_config.h"
#include "support/mutex.h"

namespace kivo::data::cache {

struct MemoryClaim {
  struct Auto {};
  struct Explicit {
    std::uint64_t bytes;
  };
  std::variant<Auto, Explicit> v;
};

struct BundleRegistration {
  std::optional<std::filesystem::path> disk_path;  // none: memory-only
  std::uint64_t disk_bytes = 0;                    // meaningless without disk_path
  std::uint64_t bundle_id = 0;
  std::uint64_t memory_bytes = 0;
};

using ResizeCallback = std::function<void(std::uint64_t)>;

class CacheRegistry {
 public:
  // What the registry asks of the machine; tests give fakes.
  struct Platform {
    // Physical memory in bytes; none or 0 when unknown.
    std::function<std::optional<std::uint64_t>()> physical_memory;
    // The device number of the file system holding an existing path (symbolic links followed);
    // none when its status cannot be read.
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> device_of;
    // Bytes available to unprivileged users on the file system of an existing path; none when
    // unknown.
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_bytes_of;

    static Platform system();
  };

  explicit CacheRegistry(Platform platform);
  CacheRegistry(const CacheRegistry&) = delete;
  CacheRegistry& operator=(const CacheRegistry&) = delete;

  // The process-wide registry, created on first use and never destroyed.
  static CacheRegistry& global();

  BundleRegistration register_bundle(MemoryClaim memory, const DiskCacheConfig& disk);
  // Installs or replaces the bundle's callback (dropped when the bundle is unknown), then
  // resizes every auto-sized bundle, this one included.
  void set_resize_callback(std::uint64_t bundle_id, ResizeCallback callback);
  // Removes the bundle (its callback is not called) and resizes the rest.
  void unregister(std::uint64_t bundle_id);

  std::uint64_t memory_budget() const { return memory_budget_; }
  // How many bundles are registered now.
  std::size_t bundle_count() const EXCLUDES(mu_);

  static constexpr std::uint64_t kFallbackMemory = 8ULL << 30;
  static constexpr std::uint64_t kBudgetDivisor = 32;
  static constexpr std::uint64_t kMinMemoryBudget = 320ULL << 20;
  static constexpr std::uint64_t kMinAutoShare = 16ULL << 20;
  static constexpr std::uint64_t kDiskPoolDivisor = 10;
  static constexpr std::uint64_t kMinDiskPool = 100ULL << 20;

 private:
  struct DiskDecision {
    struct None {};
    struct Explicit {
      std::filesystem::path path;
      std::uint64_t max_size_bytes;
    };
    struct Auto {
      std::filesystem::path path;
      std::uint64_t mount_id;
      std::uint64_t pool_bytes;  // 0: refused, and the mount is not claimed
    };
    std::variant<None, Explicit, Auto> v;
  };
  struct Entry {
    MemoryClaim memory;
    DiskDecision disk;
    std::uint64_t bundle_id;
    ResizeCallback resize_callback;
  };

  DiskDecision decide_disk(const DiskCacheConfig& disk) REQUIRES(mu_);
  DiskDecision decide_auto_disk(const std::filesystem::path& path) REQUIRES(mu_);
  std::uint64_t per_auto_share(std::uint32_t extra_auto) REQUIRES(mu_);
  void rebroadcast() REQUIRES(mu_);
  std::optional<std::uint64_t> mount_id_of_nearest_ancestor(const std::filesystem::path& path);
  std::uint64_t free_space_of_nearest_ancestor(const std::filesystem::path& path);

  const Platform platform_;
  const std::uint64_t memory_budget_;

  mutable support::Mutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);  // registration order
  std::uint64_t next_bundle_id_ GUARDED_BY(mu_) = 0;
};

}  // namespace kivo::data::cache
