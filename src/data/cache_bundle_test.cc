/*
 * Checks how CacheBundle::create splits a simulated machine's memory and disk between the "trees"
 * and "blobs" caches, how the registry's resize callback and bundle release move those shares, and
 * how failed builds hand their claim back. Each test builds its own CacheRegistry over the fake
 * Platform from machine(), so budgets from one test never reach another. Further tests pin what a
 * disk path's contents do to the tier directories, that metrics reach a shared store, the weigher
 * arithmetic, the conflict cache sizes taken from config, and tree listings surviving a trip
 * through the disk tier.
 */
#include "data/cache_bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <fstream>
#include <iterator>
#include <vector>

#include "data/cache/disk_store.h"
#include "data/cache/in_memory_metrics.h"
#include "data/cache/pattern_test_util.h"
#include "support/capture_layer.h"
#include "support/temp_dir_for_tests.h"

namespace kivo::data::cache {
namespace {

using TempDir = support::TempDirForTests;

// A 16 GiB machine (512 MiB budget) whose every path lies on one file system with 100 GiB free.
CacheRegistry::Platform machine() {
  CacheRegistry::Platform p;
  p.physical_memory = [] { return std::optional<std::uint64_t>(16 * kGiB); };
  // Every path reports the same device, so all tiers draw on one file system's free space.
  p.device_of = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(1); };
  p.free_bytes_of = [](const std::filesystem::path&) {
    return std::optional<std::uint64_t>(100 * kGiB);
  };
  return p;
}

// A file entry with both numeric fields left at zero, for weigher tests where only the name and
// object count.
DirEntry entry(std::string name, EntryObject object) {
  return DirEntry{std::move(name), std::move(object), 0, 0, EntryKind::File};
}

TEST(Bundle, AutoSharesSplitOneFifthToTrees) {
  TempDir dir;
  CacheRegistry registry(machine());
  auto bundle = CacheBundle::create(
      {CacheMemoryConfig::Auto{}}, {DiskCacheConfig::Auto{dir.path()}}, nullptr, nullptr, registry);
  ASSERT_TRUE(bundle.ok());
  const auto& b = *bundle.value();
  // The 512 MiB budget is 536870912 bytes; a fifth rounded down, 107374182, goes to trees and the
  // remaining 429496730 to blobs.
  EXPECT_EQ(b.trees->memory_capacity(), 107374182u);
  EXPECT_EQ(b.blobs->memory_capacity(), 429496730u);
  // With 100 GiB free, the Auto disk claim gives this bundle 10 GiB, split 2 GiB to trees and 8
  // GiB to blobs by the same one-fifth rule.
  EXPECT_EQ(b.trees->disk_capacity(), 2 * kGiB);
  EXPECT_EQ(b.blobs->disk_capacity(), 8 * kGiB);
  // A directory is made under the disk path for each cache name.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "trees"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "blobs"));
}

TEST(Bundle, OddSizesSplitWithTheRemainderToBlobs) {
  TempDir dir;
  CacheRegistry registry(machine());
  auto bundle = CacheBundle::create({CacheMemoryConfig::Fixed{7}},
                                    {DiskCacheConfig::Enabled{dir.path() / "new" / "cache", 9}},
                                    nullptr, nullptr, registry);
  ASSERT_TRUE(bundle.ok());
  const auto& b = *bundle.value();
  // Fixed 7 bytes: 7 / 5 = 1 goes to trees and the remainder, 6, to blobs; the 9 disk bytes split
  // 1 and 8 the same way.
  EXPECT_EQ(b.trees->memory_capacity(), 1u);
  EXPECT_EQ(b.blobs->memory_capacity(), 6u);
  EXPECT_EQ(b.trees->disk_capacity(), 1u);
  EXPECT_EQ(b.blobs->disk_capacity(), 8u);
  // The missing parents "new" and "cache" are created along with the tier directory.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "new" / "cache" / "trees"));
}

TEST(Bundle, NoDiskPathAndExhaustedBudgetStillBuild) {
  CacheRegistry registry(machine());
  // The hog's fixed 600 MiB exceeds the 512 MiB budget, so nothing is left for a later auto
  // bundle.
  auto hog =
      CacheBundle::create({CacheMemoryConfig::Fixed{600 * kMiB}}, {}, nullptr, nullptr, registry);
  auto bundle = CacheBundle::create({CacheMemoryConfig::Auto{}}, {}, nullptr, nullptr, registry);
  ASSERT_TRUE(bundle.ok());
  EXPECT_EQ(bundle.value()->trees->disk(), nullptr);
  EXPECT_EQ(bundle.value()->blobs->disk(), nullptr);
  // The exhausted budget gives blobs zero memory, yet create still succeeds; with an empty disk
  // config neither cache has a disk tier.
  EXPECT_EQ(bundle.value()->blobs->memory_capacity(), 0u);
}

TEST(Bundle, ResizeCallbackAndReleaseFollowTheRegistry) {
  CacheRegistry registry(machine());
  auto first = CacheBundle::create({CacheMemoryConfig::Auto{}}, {}, nullptr, nullptr, registry);
  ASSERT_TRUE(first.ok());
  const auto& a = *first.value();
  {
    auto second = CacheBundle::create({CacheMemoryConfig::Auto{}}, {}, nullptr, nullptr, registry);
    ASSERT_TRUE(second.ok());
    // Two auto bundles split the 512 MiB budget, so each gets 256 MiB, of which blobs keep all but
    // a fifth.
    EXPECT_EQ(a.blobs->memory_capacity(), 256 * kMiB - 256 * kMiB / 5);
  }
  // The second bundle is released: the first gets the whole budget back.
  EXPECT_EQ(a.trees->memory_capacity(), 512 * kMiB / 5);
  EXPECT_EQ(a.blobs->memory_capacity(), 512 * kMiB - 512 * kMiB / 5);

  // Called directly, the callback splits any share: 1000000 / 5 = 200000 to trees, 800000 to
  // blobs.
  resize_bundle_caches(*a.trees, *a.blobs, 1000000);
  EXPECT_EQ(a.trees->memory_capacity(), 200000u);
  EXPECT_EQ(a.blobs->memory_capacity(), 800000u);
}

TEST(Bundle, DirectoryThatCannotBeCreatedFailsAndLeavesNoEntry) {
  TempDir dir;
  // A regular file where the disk directory should be makes directory creation fail.
  std::ofstream(dir.path() / "file") << "x";
  CacheRegistry registry(machine());
  auto bundle = CacheBundle::create({CacheMemoryConfig::Auto{}},
                                    {DiskCacheConfig::Enabled{dir.path() / "file", kGiB}}, nullptr,
                                    nullptr, registry);
  ASSERT_FALSE(bundle.ok());
  // The error's rendering starts with the "system error: " prefix.
  EXPECT_EQ(fmt::format("{}", bundle.error()).rfind("system error: ", 0), 0u);
  // Only a new auto bundle is counted: it gets the whole budget.
  EXPECT_EQ(registry.register_bundle({MemoryClaim::Auto{}}, {}).memory_bytes, 512 * kMiB);
}

TEST(Bundle, ABlobCacheThatFailsToBuildGivesTheShareBack) {
  TempDir dir;
  // Because "blobs" is a plain file, the blobs cache cannot make its directory, while trees builds
  // first and succeeds.
  std::ofstream(dir.path() / "blobs") << "in the way";  // "trees" builds, "blobs" cannot
  CacheRegistry registry(machine());
  auto bundle =
      CacheBundle::create({CacheMemoryConfig::Fixed{100 * kMiB}},
                          {DiskCacheConfig::Enabled{dir.path(), kGiB}}, nullptr, nullptr, registry);
  ASSERT_FALSE(bundle.ok());
  // The trees directory made before blobs failed stays on disk; only the registry claim is undone.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "trees"));
  // A fresh auto claim receiving all 512 MiB shows the failed bundle's 100 MiB claim was released.
  EXPECT_EQ(registry.register_bundle({MemoryClaim::Auto{}}, {}).memory_bytes, 512 * kMiB);
}

// What the disk path holds decides where each tier writes: a directory the bundle makes is
// private, a link planted at a cache's name is never followed (that cache keeps to memory), a
// directory of the user's at a cache's name is left as it was (that cache keeps to memory), and
// a path others may write in gives no disk tier at all.
TEST(Bundle, TierDirectoriesArePrivateAndNeverReachedThroughALink) {
  enum class Plant { Nothing, LinkAtBlobs, DanglingLinkAtBlobs, OthersMayWrite, UserBlobs };
  const struct {
    Plant plant;
    bool trees_on_disk;
    bool blobs_on_disk;
    // Expected count of refusal warnings: one for each cache whose directory is refused.
    std::size_t warnings;
  } cases[] = {
      {Plant::Nothing, true, true, 0},
      {Plant::LinkAtBlobs, true, false, 1},
      {Plant::DanglingLinkAtBlobs, true, false, 1},
      {Plant::OthersMayWrite, false, false, 2},
      {Plant::UserBlobs, true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "plant " << static_cast<int>(c.plant));
    TempDir dir;
    const std::filesystem::path path = dir.path() / "cache";
    const std::filesystem::path elsewhere = dir.path() / "elsewhere";
    std::filesystem::create_directories(path);
    std::filesystem::create_directories(elsewhere);
    switch (c.plant) {
      case Plant::Nothing:
        break;
      case Plant::LinkAtBlobs:
        std::filesystem::create_directory_symlink(elsewhere, path / "blobs");
        break;
      case Plant::DanglingLinkAtBlobs:
        std::filesystem::create_directory_symlink(dir.path() / "nowhere", path / "blobs");
        break;
      case Plant::OthersMayWrite:
        // World-writable with the sticky bit: both caches are refused, so two warnings and no disk
        // tier.
        ASSERT_EQ(::chmod(path.c_str(), 01777), 0);
        break;
      case Plant::UserBlobs:
        std::filesystem::create_directories(path / "blobs");
        ASSERT_EQ(::chmod((path / "blobs").c_str(), 0750), 0);
        std::ofstream(path / "blobs" / "block_0.dat") << "the user's own block file";
        break;
    }
    // The capture lives for one iteration only, so warning counts do not carry over between cases.
    support::trace::ScopedCapture capture{support::trace::Level::Warn};
    CacheRegistry registry(machine());
    auto bundle = CacheBundle::create({CacheMemoryConfig::Auto{}}, {DiskCacheConfig::Auto{path}},
                                      nullptr, nullptr, registry);
    ASSERT_TRUE(bundle.ok()) << fmt::format("{}", bundle.error());
    const int which = static_cast<int>(c.plant);
    EXPECT_EQ(bundle.value()->trees->disk() != nullptr, c.trees_on_disk) << which;
    EXPECT_EQ(bundle.value()->blobs->disk() != nullptr, c.blobs_on_disk) << which;
    EXPECT_EQ(capture->count_events("disk cache directory refused — running without a disk tier"),
              c.warnings)
        << which;
    // Nothing may be written through a link into the directory it points at, and a dangling link's
    // target must not be created.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << which;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere")) << which;
    if (c.trees_on_disk) {
      struct stat st {};
      ASSERT_EQ(::stat((path / "trees").c_str(), &st), 0);
      // A tier directory the bundle makes has no permission bits beyond the owner's.
      EXPECT_EQ(st.st_mode & 07777, 0700u) << which;
    }
    if (c.plant == Plant::UserBlobs) {
      struct stat st {};
      ASSERT_EQ(::stat((path / "blobs").c_str(), &st), 0);
      // The user's directory keeps its 0750 mode, its single file and that file's exact contents.
      EXPECT_EQ(st.st_mode & 07777, 0750u);
      std::ifstream kept(path / "blobs" / "block_0.dat", std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the user's own block file");
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path / "blobs"),
                              std::filesystem::directory_iterator()),
                1);
    }
  }
}

TEST(Bundle, MetricsReachTheStore) {
  auto store = std::make_shared<CacheMetricsStore>();
  CacheRegistry registry(machine());
  auto bundle = CacheBundle::create({CacheMemoryConfig::Auto{}}, {},
                                    std::make_unique<InMemoryRegistry>(store),
                                    std::make_unique<InMemoryRegistry>(store), registry);
  ASSERT_TRUE(bundle.ok());
  // Blob weight is the byte length, so the blobs memory usage gauge reads 1234 after one insert.
  bundle.value()->blobs->insert(protocol::ObjectIdBytes{}, BlobBytes(1234));
  const std::string debug = debug_string(*store);
  EXPECT_NE(debug.find("name: \"kivo_cache_memory_usage_bytes\", labels: [\"blobs\"] }: 1234"),
            std::string::npos)
      << debug;
}

TEST(Weights, TreeListingsAndBlobs) {
  using protocol::ObjectIdBytes;
  const protocol::TreeId key;
  // An empty listing weighs nothing.
  EXPECT_EQ(tree_listing_weight(key, {}), 0u);
  // "a" weighs 128 + 1 + 20 = 149 and "bc" weighs 128 + 2 + 20 = 150, together 299.
  EXPECT_EQ(tree_listing_weight(
                key, {entry("a", {EntryObject::Blob{}}), entry("bc", {EntryObject::Tree{}})}),
            299u);
  // A conflicted entry carries three ids: 128 + 1 + 3 * 20 = 189.
  EXPECT_EQ(tree_listing_weight(
                key, {entry("c", {EntryObject::Conflicted{{ObjectIdBytes{}, ObjectIdBytes{}},
                                                          {ObjectIdBytes{}}}})}),
            189u);
  EXPECT_EQ(blob_weight(ObjectIdBytes{}, BlobBytes()), 0u);
  // The key's type does not matter to blob_weight; only the value's size counts.
  EXPECT_EQ(blob_weight(std::string("k"), BlobBytes(17)), 17u);
}

TEST(ConflictSizes, FromTheConfiguration) {
  struct Case {
    CacheConfig config;
    std::uint64_t memory;
    std::optional<std::filesystem::path> dir;
    std::uint64_t disk;
  };
  // Auto and Disabled memory both give the 16 MiB default, while Fixed 100 MiB gives 5 MiB, a
  // twentieth. A disk path adds a "conflicts" directory under it, sized 128 MiB when Auto and a
  // twentieth of the configured size when Enabled (1600 gives 80).
  const Case cases[] = {
      {{{CacheMemoryConfig::Auto{}}, {}}, 16 * kMiB, std::nullopt, 0},
      {{{CacheMemoryConfig::Disabled{}}, {}}, 16 * kMiB, std::nullopt, 0},
      {{{CacheMemoryConfig::Fixed{100 * kMiB}}, {}}, 5242880, std::nullopt, 0},
      {{{CacheMemoryConfig::Auto{}}, {DiskCacheConfig::Auto{"/c"}}},
       16 * kMiB,
       "/c/conflicts",
       128 * kMiB},
      {{{CacheMemoryConfig::Auto{}}, {DiskCacheConfig::Enabled{"/c", 1600}}},
       16 * kMiB,
       "/c/conflicts",
       80},
  };
  for (const Case& c : cases) {
    // The pointer difference gives the row index, which names the failing case.
    SCOPED_TRACE(::testing::Message() << "row " << &c - cases);
    const ConflictCacheSizes s = conflict_cache_sizes(c.config);
    EXPECT_EQ(s.memory_bytes, c.memory);
    EXPECT_EQ(s.disk_dir, c.dir);
    EXPECT_EQ(s.disk_bytes, c.disk);
  }
}

TEST(TreeCacheDisk, ListingsRoundTripThroughADirectory) {
  TempDir dir;
  protocol::ObjectIdBytes id{};
  id[3] = 9;
  const TreeListing listing = {
      DirEntry{"src", {EntryObject::Tree{protocol::TreeId(id)}}, 0, 040000, EntryKind::Dir},
      DirEntry{"a.txt", {EntryObject::Blob{id}}, 12, 0100644, EntryKind::File},
      DirEntry{"link", {EntryObject::Blob{id}}, 3, 0120000, EntryKind::Symlink},
      DirEntry{"both", {EntryObject::Conflicted{{id, id}, {id}}}, 0, 0100644, EntryKind::File},
  };
  {
    // Zero memory capacity forces the insert down to the disk tier; the block scope drops this
    // cache before the directory is opened again.
    auto trees = build_tree_cache(nullptr, dir.path() / "trees", 8 * kMiB, 0);
    ASSERT_TRUE(trees.ok());
    trees.value()->insert(protocol::TreeId(id), listing);
  }
  // A second cache over the same directory must find the listing on disk and decode it to an equal
  // value.
  auto trees = build_tree_cache(nullptr, dir.path() / "trees", 8 * kMiB, kMiB);
  ASSERT_TRUE(trees.ok());
  auto got = trees.value()->get(protocol::TreeId(id));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, listing);
  // A few stray bytes are rejected rather than misread as a listing.
  EXPECT_FALSE(CacheValueCodec<TreeListing>::decode(BlobBytes{1, 0, 0, 0, 5}));
}

TEST(TreeCacheDisk, AnEntryThatDoesNotDecodeLeavesTheDiskIndex) {
  TempDir dir;
  std::array<std::uint8_t, 20> key{};
  key[0] = 1;
  key[19] = 0x5a;
  // The tier's directory inside a private one, as under a disk cache path.
  const std::filesystem::path tier = dir.path() / "trees";
  std::filesystem::create_directory(tier);
  {
    // Written under the tree cache's name, so its checksums hold; the bytes are not a listing.
    CacheInstruments instruments = CacheInstruments::make(nullptr, "trees");
    // Opening the store directly writes raw bytes that skip the listing codec.
    auto trees =
        DiskStore::open({tier, 8 * kMiB, DiskCompression::None, "trees"}, instruments).value();
    ASSERT_TRUE(trees->put(key, std::vector<std::uint8_t>{1, 2, 3}));
  }
  // Reopened through the tree cache, the store's index still holds the single raw entry.
  auto cache = build_tree_cache(nullptr, tier, 8 * kMiB, kMiB).value();
  ASSERT_EQ(cache->disk()->entry_count(), 1u);
  // The bytes fail to decode, so get returns null and also drops the entry from the disk index,
  // bringing the count to zero.
  EXPECT_EQ(cache->get(protocol::TreeId(key)), nullptr);
  EXPECT_EQ(cache->disk()->entry_count(), 0u);
}

}  // namespace
}  // namespace kivo::data::cache
