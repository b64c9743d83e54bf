/*
 * Drives CacheRegistry against a FakeMachine whose lambdas read its maps through this, so a test
 * can change memory, devices or free space after the registry is built. Each test registers
 * bundles, then checks the returned sizes, the shares heard through resize callbacks, and the
 * events captured at Info level, found by message text. The expected numbers follow from 16 GiB of
 * memory, hence a 512 MiB budget, and from the mounts set in SetUp.
 */
#include "data/cache/registry.h"

#include <gtest/gtest.h>

#include <map>

#include "data/cache/pattern_test_util.h"
#include "support/capture_layer.h"

namespace kivo::data::cache {
namespace {

namespace trace = support::trace;

// A machine with a fixed memory size and a few mounted file systems: existing paths map to a
// device, devices to their free bytes.
struct FakeMachine {
  std::optional<std::uint64_t> ram = 16 * kGiB;
  std::map<std::string, std::uint64_t> devices;
  std::map<std::uint64_t, std::uint64_t> free_bytes;

  CacheRegistry::Platform platform() {
    CacheRegistry::Platform p;
    p.physical_memory = [this] { return ram; };
    // Only exact path strings are known, so "/data/a/cache" resolves through its ancestor
    // "/data/a" and "/other" through "/".
    p.device_of = [this](const std::filesystem::path& path) -> std::optional<std::uint64_t> {
      auto it = devices.find(path.string());
      if (it == devices.end()) return std::nullopt;
      return it->second;
    };
    p.free_bytes_of = [this](const std::filesystem::path& path) -> std::optional<std::uint64_t> {
      auto it = free_bytes.find(devices.at(path.string()));
      if (it == free_bytes.end()) return std::nullopt;
      return it->second;
    };
    return p;
  }
};

DiskCacheConfig auto_disk(std::string path) { return {DiskCacheConfig::Auto{std::move(path)}}; }
const MemoryClaim kAuto{MemoryClaim::Auto{}};
MemoryClaim explicit_bytes(std::uint64_t n) { return {MemoryClaim::Explicit{n}}; }

class RegistryTest : public ::testing::Test {
 protected:
  FakeMachine machine;
  trace::ScopedCapture capture{trace::Level::Info};
  void SetUp() override {
    // Device 2 with 100 GiB free yields a 10 GiB auto pool; device 3 with 1000 MiB free sits
    // exactly at the 100 MiB minimum pool.
    machine.devices = {{"/", 1}, {"/data", 2}, {"/data/a", 2}, {"/data/b", 2}, {"/big", 3}};
    machine.free_bytes = {{1, 50 * kGiB}, {2, 100 * kGiB}, {3, 1000 * kMiB}};
  }
  std::size_t warnings(std::string_view message) { return capture->count_events(message); }
};

// These must match the registry's WARN texts character for character, since events are looked up
// by message.
constexpr std::string_view kClaimed =
    "disk cache pool already claimed by another KivoFileSystem on this mount — new bundle will "
    "run memory-only. Set DiskCacheConfig::Enabled { max_size_bytes } to opt out of the "
    "first-wins rule.";
constexpr std::string_view kBelowMinimum =
    "disk cache pool below minimum bundle size — disk disabled";
constexpr std::string_view kNoMount =
    "could not determine mount id for disk cache path — disk disabled";
constexpr std::string_view kExhausted =
    "cache memory budget exhausted — auto-sized caches will be minimal";

TEST_F(RegistryTest, MemoryBudgetFromMachineMemoryWithFallback) {
  struct Case {
    std::optional<std::uint64_t> ram;
    std::uint64_t total_ram;
    std::uint64_t budget;
  };
  // 16 GiB gives 512 MiB; none or 0 falls back to 8 GiB, whose 256 MiB is raised to the 320 MiB
  // floor; 4 GiB gives 128 MiB, raised likewise.
  for (const Case& c :
       {Case{16 * kGiB, 16 * kGiB, 512 * kMiB}, Case{std::nullopt, 8 * kGiB, 320 * kMiB},
        Case{0, 8 * kGiB, 320 * kMiB}, Case{4 * kGiB, 4 * kGiB, 320 * kMiB}}) {
    capture->clear();
    machine.ram = c.ram;
    CacheRegistry registry(machine.platform());
    EXPECT_EQ(registry.memory_budget(), c.budget);
    auto ev = capture->find_event("cache registry initialized");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->target, "kivo_core::kivo_data::cache::registry");
    EXPECT_EQ(ev->field_text("total_ram"), std::to_string(c.total_ram));
    EXPECT_EQ(ev->field_text("memory_budget"), std::to_string(c.budget));
    // Registering must not log the initialization again; it comes from the constructor only.
    registry.register_bundle(kAuto, {});
    EXPECT_EQ(capture->count_events("cache registry initialized"), 1u);
  }
}

TEST_F(RegistryTest, AutoSharesAreResizedAsBundlesComeAndGo) {
  CacheRegistry registry(machine.platform());
  std::vector<std::uint64_t> first_sizes, second_sizes;
  auto a = registry.register_bundle(kAuto, {});
  EXPECT_EQ(a.memory_bytes, 512 * kMiB);
  registry.set_resize_callback(a.bundle_id, [&](std::uint64_t s) { first_sizes.push_back(s); });
  auto b = registry.register_bundle(kAuto, {});
  EXPECT_EQ(b.memory_bytes, 256 * kMiB);
  registry.set_resize_callback(b.bundle_id, [&](std::uint64_t s) { second_sizes.push_back(s); });
  auto e = registry.register_bundle(explicit_bytes(112 * kMiB), {});
  EXPECT_EQ(e.memory_bytes, 112 * kMiB);
  registry.unregister(a.bundle_id);
  // a hears 512 at its own install, 256 when b registers and again at b's install, then (512 -
  // 112) / 2 = 200 after the explicit claim; b hears 256, 200, then 400 once a leaves.
  EXPECT_EQ(first_sizes,
            (std::vector<std::uint64_t>{512 * kMiB, 256 * kMiB, 256 * kMiB, 200 * kMiB}));
  EXPECT_EQ(second_sizes, (std::vector<std::uint64_t>{256 * kMiB, 200 * kMiB, 400 * kMiB}));
  EXPECT_EQ(a.bundle_id + 1, b.bundle_id);

  // An unknown id: the callback is dropped unused, the others still hear the current share.
  bool called = false;
  registry.set_resize_callback(999, [&](std::uint64_t) { called = true; });
  registry.unregister(999);
  EXPECT_FALSE(called);
  // Both calls with id 999 still rebroadcast, giving b its fourth and fifth 400 MiB.
  EXPECT_EQ(second_sizes.size(), 5u);
  EXPECT_EQ(second_sizes.back(), 400 * kMiB);
}

TEST_F(RegistryTest, BudgetExhaustedGivesZeroNotNegative) {
  machine.ram = std::nullopt;  // 320 MiB budget
  CacheRegistry registry(machine.platform());
  auto big = registry.register_bundle(explicit_bytes(400 * kMiB), {});
  // An explicit claim is granted even past the budget; the auto share then floors at 0 instead of
  // going below it.
  EXPECT_EQ(big.memory_bytes, 400 * kMiB);
  auto a = registry.register_bundle(kAuto, {});
  EXPECT_EQ(a.memory_bytes, 0u);
  auto ev = capture->find_event(kExhausted);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->field_text("explicit_claimed"), std::to_string(400 * kMiB));
  EXPECT_EQ(ev->field_text("auto_count"), "1");
  EXPECT_EQ(ev->field_text("per_auto"), "0");
}

TEST_F(RegistryTest, ExplicitClaimsThatWouldWrapStillExhaustTheBudget) {
  machine.ram = std::nullopt;
  CacheRegistry registry(machine.platform());
  // Added with wrap-around these two would claim 0 bytes and leave the whole budget.
  registry.register_bundle(explicit_bytes(UINT64_MAX / 2 + 1), {});
  // Each is 2^63; the registry saturates their sum at UINT64_MAX.
  registry.register_bundle(explicit_bytes(UINT64_MAX / 2 + 1), {});
  auto a = registry.register_bundle(kAuto, {});
  EXPECT_EQ(a.memory_bytes, 0u);
  auto ev = capture->find_event(kExhausted);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->field_text("explicit_claimed"), std::to_string(UINT64_MAX));
}

TEST_F(RegistryTest, TwentyAutoBundlesFitTheMinimumBudgetTheTwentyFirstZeroesAll) {
  machine.ram = std::nullopt;
  CacheRegistry registry(machine.platform());
  std::uint64_t last_share = 1;
  for (int i = 0; i < 20; ++i) {
    auto r = registry.register_bundle(kAuto, {});
    // Integer division on both sides, so 320 MiB / 3 truncates the same way here as in the
    // registry.
    EXPECT_EQ(r.memory_bytes, 320 * kMiB / (i + 1));
    if (i == 0) registry.set_resize_callback(r.bundle_id, [&](std::uint64_t s) { last_share = s; });
  }
  // 320 MiB / 20 is exactly the 16 MiB minimum, so no WARN yet; a 21st makes it about 15.2 MiB,
  // and every auto share, the first bundle's included, drops to 0.
  EXPECT_EQ(last_share, 16 * kMiB);
  EXPECT_EQ(warnings(kExhausted), 0u);
  EXPECT_EQ(registry.register_bundle(kAuto, {}).memory_bytes, 0u);
  EXPECT_EQ(last_share, 0u);
}

TEST_F(RegistryTest, FirstAutoDiskBundleOnAMountWins) {
  CacheRegistry registry(machine.platform());
  auto first = registry.register_bundle(kAuto, auto_disk("/data/a/cache"));
  ASSERT_TRUE(first.disk_path);
  EXPECT_EQ(*first.disk_path, "/data/a/cache");
  // A tenth of device 2's 100 GiB free.
  EXPECT_EQ(first.disk_bytes, 10 * kGiB);
  auto second = registry.register_bundle(kAuto, auto_disk("/data/b"));
  // /data/b is on device 2 as well, already won by the first bundle.
  EXPECT_FALSE(second.disk_path);
  auto ev = capture->find_event(kClaimed);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->field_text("path"), "\"/data/b\"");
  EXPECT_EQ(ev->field_text("mount_id"), "2");
  // Another mount is free; an explicit size is never refused.
  EXPECT_TRUE(registry.register_bundle(kAuto, auto_disk("/other")).disk_path);
  // Zero bytes on a mount already taken is still accepted: an explicit size skips every check.
  auto explicit_disk = registry.register_bundle(kAuto, {DiskCacheConfig::Enabled{"/data/a/x", 0}});
  ASSERT_TRUE(explicit_disk.disk_path);
  EXPECT_EQ(explicit_disk.disk_bytes, 0u);
  // Once the winner leaves, the mount is free again.
  registry.unregister(first.bundle_id);
  // The auto winner and the explicit bundle on /data/a both hold device 2, so both must leave
  // before /data/b can win it.
  registry.unregister(explicit_disk.bundle_id);
  EXPECT_TRUE(registry.register_bundle(kAuto, auto_disk("/data/b")).disk_path);
}

TEST_F(RegistryTest, ExplicitDiskClaimsItsMountForAutoBundles) {
  CacheRegistry registry(machine.platform());
  // The explicit entry stores no mount id; the registry finds device 2 by measuring /data/a again.
  registry.register_bundle(kAuto, {DiskCacheConfig::Enabled{"/data/a", 5 * kGiB}});
  EXPECT_FALSE(registry.register_bundle(kAuto, auto_disk("/data/b")).disk_path);
  EXPECT_EQ(warnings(kClaimed), 1u);
}

TEST_F(RegistryTest, LowSpaceAndUnknownMountRefuseWithoutClaiming) {
  CacheRegistry registry(machine.platform());
  // Changed after construction; the fake reads it live. A tenth of it is one byte under 100 MiB.
  machine.free_bytes[3] = 1000 * kMiB - 1;
  auto low = registry.register_bundle(kAuto, auto_disk("/big/c"));
  EXPECT_FALSE(low.disk_path);
  auto ev = capture->find_event(kBelowMinimum);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->field_text("disk_free"), std::to_string(1000 * kMiB - 1));
  EXPECT_EQ(ev->field_text("pool"), std::to_string((1000 * kMiB - 1) / 10));
  EXPECT_EQ(ev->field_text("path"), "\"/big/c\"");
  // The refused bundle claimed nothing: with exactly 1000 MiB the next one gets 100 MiB.
  machine.free_bytes[3] = 1000 * kMiB;
  // The refused /big/c left no claim, so this bundle on the same device wins with exactly the
  // minimum pool.
  auto exact = registry.register_bundle(kAuto, auto_disk("/big/d"));
  ASSERT_TRUE(exact.disk_path);
  EXPECT_EQ(exact.disk_bytes, 100 * kMiB);

  // With "/" gone, "/nowhere/x" has no known ancestor at all.
  machine.devices.erase("/");
  EXPECT_FALSE(registry.register_bundle(kAuto, auto_disk("/nowhere/x")).disk_path);
  EXPECT_EQ(warnings(kNoMount), 1u);
  // Its lexical parent "/data" is a known mount, so only the NUL check keeps this path from
  // resolving to device 2.
  EXPECT_FALSE(registry.register_bundle(kAuto, auto_disk(std::string("/data/a\0b", 9))).disk_path);
  EXPECT_EQ(warnings(kNoMount), 2u);
}

// Uses the real machine, expecting "/" to exist and to have free space.
TEST(RegistrySystem, GlobalIsOneObjectAndMeasuresThisMachine) {
  CacheRegistry& a = CacheRegistry::global();
  EXPECT_EQ(&a, &CacheRegistry::global());
  EXPECT_GE(a.memory_budget(), CacheRegistry::kMinMemoryBudget);
  auto p = CacheRegistry::Platform::system();
  EXPECT_TRUE(p.device_of("/"));
  EXPECT_FALSE(p.device_of("/definitely/not/here"));
  EXPECT_GT(p.free_bytes_of("/").value_or(0), 0u);
}

}  // namespace
}  // namespace kivo::data::cache
