/*
 * Registers each file-system instance's cache bundle and hands back its memory bytes, an optional
 * disk directory with its size, and an id. Disk is decided once, at registration, by probing the
 * file system of the path's deepest existing ancestor through the injected Platform. Memory shares
 * of auto-sized bundles are recomputed from the whole table on every registration, callback
 * install and unregistration, and pushed through each bundle's callback. All table state is
 * entries_ under mu_, and the REQUIRES helpers expect the caller to hold it.
 */
#include "data/cache/registry.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>

#include "support/text.h"
#include "support/trace.h"

namespace kivo::data::cache {
namespace {

namespace trace = support::trace;
using trace::field;
using trace::field_formatted;

constexpr std::string_view kRegistryTarget = "kivo_core::kivo_data::cache::registry";

// An embedded NUL would cut the path short at the C calls, so stat and statvfs would measure the
// prefix before it instead of the path asked for.
bool has_nul(const std::filesystem::path& p) { return p.native().find('\0') != std::string::npos; }

// The path itself, then each lexical parent, until `usable` accepts one.
template <class F>
auto nearest_ancestor(const std::filesystem::path& path, F&& usable) -> decltype(usable(path)) {
  if (has_nul(path)) return {};
  std::filesystem::path p = path;
  for (;;) {
    if (auto found = usable(p)) return found;
    std::filesystem::path parent = p.parent_path();
    // Stops at the root, whose parent_path is itself, and after the first component of a relative
    // path, whose parent_path is empty: "cache/x" tries "cache/x", then "cache", then gives up.
    if (parent.empty() || parent == p) return {};
    p = std::move(parent);
  }
}

// Falls back to 8 GiB when the memory is unknown or 0, then takes a thirty-second, raised to 320
// MiB: 16 GiB gives 512 MiB, while 8 GiB gives 256 MiB and so 320 MiB.
std::uint64_t memory_budget_from(const CacheRegistry::Platform& platform,
                                 std::uint64_t* total_ram) {
  const std::optional<std::uint64_t> ram = platform.physical_memory();
  *total_ram = ram && *ram != 0 ? *ram : CacheRegistry::kFallbackMemory;
  return std::max(*total_ram / CacheRegistry::kBudgetDivisor, CacheRegistry::kMinMemoryBudget);
}

std::uint64_t initial_budget(const CacheRegistry::Platform& platform) {
  std::uint64_t total_ram = 0;
  const std::uint64_t budget = memory_budget_from(platform, &total_ram);
  KIVO_INFO(kRegistryTarget, "cache registry initialized", field("total_ram", total_ram),
            field("memory_budget", budget));
  return budget;
}

}  // namespace

CacheRegistry::Platform CacheRegistry::Platform::system() {
  Platform p;
  p.physical_memory = []() -> std::optional<std::uint64_t> {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
  };
  p.device_of = [](const std::filesystem::path& path) -> std::optional<std::uint64_t> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_dev);
  };
  p.free_bytes_of = [](const std::filesystem::path& path) -> std::optional<std::uint64_t> {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(vfs.f_frsize) * static_cast<std::uint64_t>(vfs.f_bavail);
  };
  return p;
}

// platform_ is declared before memory_budget_, so it is moved in first and initial_budget reads
// the member, not the moved-from argument.
CacheRegistry::CacheRegistry(Platform platform)
    : platform_(std::move(platform)), memory_budget_(initial_budget(platform_)) {}

CacheRegistry& CacheRegistry::global() {
  // Never destroyed: bundles may be released by other static destructors.
  static CacheRegistry* registry = new CacheRegistry(Platform::system());
  return *registry;
}

std::optional<std::uint64_t> CacheRegistry::mount_id_of_nearest_ancestor(
    const std::filesystem::path& path) {
  return nearest_ancestor(path,
                          [&](const std::filesystem::path& p) { return platform_.device_of(p); });
}

// Finds the existing ancestor through device_of, so free space is read at the same path whose
// mount was identified; 0 when there is none, which fails the pool minimum.
std::uint64_t CacheRegistry::free_space_of_nearest_ancestor(const std::filesystem::path& path) {
  const std::optional<std::filesystem::path> existing = nearest_ancestor(
      path, [&](const std::filesystem::path& p) -> std::optional<std::filesystem::path> {
        if (platform_.device_of(p)) return p;
        return std::nullopt;
      });
  if (!existing) return 0;
  return platform_.free_bytes_of(*existing).value_or(0);
}

CacheRegistry::DiskDecision CacheRegistry::decide_auto_disk(const std::filesystem::path& path) {
  const std::string path_text = support::debug_quoted(path.string());
  const std::optional<std::uint64_t> mount_id = mount_id_of_nearest_ancestor(path);
  if (!mount_id) {
    KIVO_WARN(kRegistryTarget, "could not determine mount id for disk cache path — disk disabled",
              field_formatted("path", path_text));
    return {DiskDecision::Auto{path, 0, 0}};
  }
  for (const Entry& e : entries_) {
    bool taken = false;
    if (auto* ex = std::get_if<DiskDecision::Explicit>(&e.disk.v)) {
      // Explicit entries store no mount id, so their path is measured again at each check; a path
      // that no longer resolves yields none and does not match.
      taken = mount_id_of_nearest_ancestor(ex->path) == mount_id;
    } else if (auto* au = std::get_if<DiskDecision::Auto>(&e.disk.v)) {
      // An auto entry with pool 0 was refused itself and holds nothing, so only the first auto
      // bundle that actually got a pool keeps the mount.
      taken = au->mount_id == *mount_id && au->pool_bytes != 0;
    }
    if (taken) {
      KIVO_WARN(kRegistryTarget,
                "disk cache pool already claimed by another KivoFileSystem on this mount — new "
                "bundle will run memory-only. Set DiskCacheConfig::Enabled { max_size_bytes } to "
                "opt out of the first-wins rule.",
                field_formatted("path", path_text), field("mount_id", *mount_id));
      return {DiskDecision::Auto{path, *mount_id, 0}};
    }
  }
  const std::uint64_t disk_free = free_space_of_nearest_ancestor(path);
  // 100 GiB free gives a 10 GiB pool; 1000 MiB - 1 free gives 104857599 bytes, one short of 100
  // MiB, so it is refused.
  const std::uint64_t pool = disk_free / kDiskPoolDivisor;
  if (pool < kMinDiskPool) {
    KIVO_WARN(kRegistryTarget, "disk cache pool below minimum bundle size — disk disabled",
              field("disk_free", disk_free), field("pool", pool),
              field_formatted("path", path_text));
    return {DiskDecision::Auto{path, *mount_id, 0}};
  }
  return {DiskDecision::Auto{path, *mount_id, pool}};
}

CacheRegistry::DiskDecision CacheRegistry::decide_disk(const DiskCacheConfig& disk) {
  if (auto* e = std::get_if<DiskCacheConfig::Enabled>(&disk.v)) {
    return {DiskDecision::Explicit{e->path, e->max_size_bytes}};
  }
  if (auto* a = std::get_if<DiskCacheConfig::Auto>(&disk.v)) return decide_auto_disk(a->path);
  return {DiskDecision::None{}};
}

// Splits what explicit claims leave of the budget among the auto entries plus extra_auto not yet
// stored. With 512 MiB, two autos and an explicit 112 MiB give (512 - 112) / 2 = 200 MiB each; 320
// MiB over 20 autos gives exactly 16 MiB, over 21 it gives 0.
std::uint64_t CacheRegistry::per_auto_share(std::uint32_t extra_auto) {
  std::uint64_t explicit_claimed = 0;
  std::uint64_t auto_count = extra_auto;
  for (const Entry& e : entries_) {
    if (auto* ex = std::get_if<MemoryClaim::Explicit>(&e.memory.v)) {
      // Saturates: claims that add up past 2^64 still exceed any budget.
      explicit_claimed =
          ex->bytes > UINT64_MAX - explicit_claimed ? UINT64_MAX : explicit_claimed + ex->bytes;
    } else {
      ++auto_count;
    }
  }
  // Also keeps the division below from dividing by zero.
  if (auto_count == 0) return 0;
  const std::uint64_t left =
      explicit_claimed >= memory_budget_ ? 0 : memory_budget_ - explicit_claimed;
  const std::uint64_t per_auto = left / auto_count;
  if (per_auto >= kMinAutoShare) return per_auto;
  KIVO_WARN(kRegistryTarget, "cache memory budget exhausted — auto-sized caches will be minimal",
            field("memory_budget", memory_budget_), field("explicit_claimed", explicit_claimed),
            field("auto_count", auto_count), field("per_auto", per_auto));
  return 0;
}

// Entries still without a callback, such as a bundle just registered, are skipped.
void CacheRegistry::rebroadcast() {
  const std::uint64_t share = per_auto_share(0);
  for (const Entry& e : entries_) {
    if (std::holds_alternative<MemoryClaim::Auto>(e.memory.v) && e.resize_callback) {
      e.resize_callback(share);
    }
  }
}

BundleRegistration CacheRegistry::register_bundle(MemoryClaim memory, const DiskCacheConfig& disk) {
  support::MutexLock lock(mu_);
  const std::uint64_t bundle_id = next_bundle_id_++;
  DiskDecision decision = decide_disk(disk);
  // An auto bundle counts itself through extra_auto before it is stored, so it gets the same share
  // rebroadcast then sends to the others.
  const std::uint64_t memory_bytes = std::holds_alternative<MemoryClaim::Explicit>(memory.v)
                                         ? std::get<MemoryClaim::Explicit>(memory.v).bytes
                                         : per_auto_share(1);
  BundleRegistration reg;
  reg.bundle_id = bundle_id;
  reg.memory_bytes = memory_bytes;
  if (auto* ex = std::get_if<DiskDecision::Explicit>(&decision.v)) {
    reg.disk_path = ex->path;
    reg.disk_bytes = ex->max_size_bytes;
  } else if (auto* au = std::get_if<DiskDecision::Auto>(&decision.v); au && au->pool_bytes) {
    reg.disk_path = au->path;
    reg.disk_bytes = au->pool_bytes;
  }
  // Stored without a callback; set_resize_callback installs it later and its rebroadcast delivers
  // the first share.
  entries_.push_back(Entry{memory, std::move(decision), bundle_id, nullptr});
  rebroadcast();
  return reg;
}

void CacheRegistry::set_resize_callback(std::uint64_t bundle_id, ResizeCallback callback) {
  support::MutexLock lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.bundle_id == bundle_id; });
  if (it != entries_.end()) it->resize_callback = std::move(callback);
  // Runs whether or not the id was found.
  rebroadcast();
}

std::size_t CacheRegistry::bundle_count() const {
  support::MutexLock lock(mu_);
  return entries_.size();
}

void CacheRegistry::unregister(std::uint64_t bundle_id) {
  support::MutexLock lock(mu_);
  std::erase_if(entries_, [&](const Entry& e) { return e.bundle_id == bundle_id; });
  rebroadcast();
}

}  // namespace kivo::data::cache
