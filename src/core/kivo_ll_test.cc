#include "core/kivo_ll.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include "core/core_fixture_test_util.h"
#include "support/capture_layer.h"

namespace kivo::core {
namespace {

namespace trace = support::trace;
using testing::CoreTest;

std::uint32_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

TEST_F(CoreTest, FixedInodesAreRootThenOrganisationsAndAFailedClientKeepsItsNumber) {
  trace::ScopedCapture capture;
  data::FsConfig c = config();
  data::OrgConfig broken = c.orgs.front();
  broken.name = "broken-org";
  c.orgs.insert(c.orgs.begin(), broken);
  KivoLL ll = make_ll(std::move(c));

  const auto root = record(ll, 1);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->attr.parent, std::nullopt);
  EXPECT_EQ(root->attr.perm, 0755);
  EXPECT_EQ(root->attr.kind, data::EntryKind::Dir);
  EXPECT_EQ(root->attr.uid, 1234u);
  EXPECT_EQ(root->attr.gid, 5678u);
  EXPECT_EQ(root->name, "");
  EXPECT_TRUE(std::holds_alternative<InodeBacking::Local>(root->backing.v));

  // "broken-org" consumed 2 and appears nowhere; "acme" is 3.
  EXPECT_FALSE(record(ll, 2));
  EXPECT_EQ(ll->org_inodes.ino_of("broken-org"), std::nullopt);
  EXPECT_EQ(ll->org_inodes.ino_of("acme"), 3u);
  const auto acme = record(ll, 3);
  ASSERT_TRUE(acme);
  EXPECT_EQ(acme->attr.parent, 1u);
  EXPECT_EQ(acme->name, "acme");
  EXPECT_EQ(ll->next_ino.load(), 4u);
  EXPECT_FALSE(ll->data->org_mounts("broken-org"));
  EXPECT_TRUE(ll->data->org_mounts("acme"));

  auto ev = capture->find_event("failed to create a kivo client for org broken-org. skipping...");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->level, trace::Level::Error);
  EXPECT_EQ(ev->target, "kivo_core::kivo_ll");
  ASSERT_TRUE(capture->find_span("new"));
}

TEST_F(CoreTest, WithoutOrganisationsOnlyTheRootExists) {
  data::FsConfig c = config();
  c.orgs.clear();
  KivoLL ll = make_ll(std::move(c));
  EXPECT_EQ(ll->itable.size(), 1u);
  EXPECT_TRUE(ll->org_inodes.pairs().empty());
  EXPECT_EQ(ll->prefetcher, nullptr);
}

TEST_F(CoreTest, PrefetcherOnlyWhenEnabled) {
  data::FsConfig c = config();
  c.prefetch.enabled = true;
  KivoLL ll = make_ll(std::move(c));
  ASSERT_NE(ll->prefetcher, nullptr);
  EXPECT_EQ(ll->prefetcher->capacity(), ll->data->caches().blobs->memory_capacity());
}

TEST_F(CoreTest, ConflictCacheSizesFollowTheMemorySetting) {
  data::FsConfig c = config();
  c.cache.memory.v = data::CacheMemoryConfig::Fixed{100ULL << 20};
  KivoLL ll = make_ll(std::move(c));
  EXPECT_EQ(ll->conflict_cache->memory_capacity(), 5'242'880u);
  EXPECT_EQ(ll->conflict_cache->disk_capacity(), 0u);
}

TEST_F(CoreTest, TwoInstancesWithoutDiskCacheGetTheirOwnPrivateDirectories) {
  // Log directories of this process id made before (by an earlier process that had the same id,
  // whose names the new ones skip) are not this test's.
  auto wal_dirs_now = [] {
    std::set<std::filesystem::path> dirs;
    for (const auto& entry : std::filesystem::directory_iterator(data::temp_dir())) {
      if (entry.path().filename().string().starts_with(
              fmt::format("kivofs-wal-{}-", ::getpid()))) {
        dirs.insert(entry.path());
      }
    }
    return dirs;
  };
  const std::set<std::filesystem::path> before = wal_dirs_now();
  data::FsConfig c = config();
  c.wal_dir = wal_dir_default();
  std::optional<KivoLL> a_ll = make_ll(c);
  std::optional<KivoLL> b_ll = make_ll(c);
  KivoLL& a = *a_ll;
  KivoLL& b = *b_ll;
  const auto dir_a = a->ephemeral_heap.heap().directory();
  const auto dir_b = b->ephemeral_heap.heap().directory();
  EXPECT_NE(dir_a, dir_b);
  for (const auto& dir : {dir_a, dir_b}) {
    EXPECT_EQ(dir.filename(), "heap_chunks");
    EXPECT_TRUE(dir.parent_path().filename().string().starts_with(
        fmt::format("kivofs-ephemeral-{}-", ::getpid())));
    EXPECT_EQ(mode_of(dir.parent_path()) & 07777, 0700u);
    EXPECT_TRUE(std::filesystem::exists(dir / "chunk_0.bin"));
  }
  // Each log went to a unique "kivofs-wal" directory, also made with 0700.
  std::vector<std::filesystem::path> wal_dirs;
  std::ranges::set_difference(wal_dirs_now(), before, std::back_inserter(wal_dirs));
  ASSERT_EQ(wal_dirs.size(), 2u);
  for (const auto& dir : wal_dirs) {
    EXPECT_EQ(mode_of(dir) & 07777, 0700u);
    EXPECT_TRUE(std::filesystem::exists(dir / "chunk_0.bin"));
  }
  // Nothing reads them again: each goes with its instance, the other's staying meanwhile.
  a_ll.reset();
  EXPECT_FALSE(std::filesystem::exists(dir_a.parent_path()));
  EXPECT_TRUE(std::filesystem::exists(dir_b / "chunk_0.bin"));
  b_ll.reset();
  EXPECT_FALSE(std::filesystem::exists(dir_b.parent_path()));
  EXPECT_EQ(wal_dirs_now(), before);
}

TEST_F(CoreTest, DiskCachePathHoldsTheEphemeralAndLogDirectories) {
  data::FsConfig c = config();
  c.wal_dir = wal_dir_default();
  c.cache.disk.v = data::DiskCacheConfig::Auto{tmp_.path() / "cache"};
  // An earlier run's chunk is emptied away.
  std::filesystem::create_directories(tmp_.path() / "cache" / "wal");
  { std::ofstream(tmp_.path() / "cache" / "wal" / "chunk_7.bin") << "old"; }
  std::optional<KivoLL> ll = make_ll(std::move(c));
  EXPECT_EQ((*ll)->ephemeral_heap.heap().directory(),
            tmp_.path() / "cache" / "ephemeral" / "heap_chunks");
  EXPECT_TRUE(std::filesystem::exists(tmp_.path() / "cache" / "wal" / "chunk_0.bin"));
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "cache" / "wal" / "chunk_7.bin"));
  EXPECT_EQ((*ll)->conflict_cache->disk_capacity(), 128ULL << 20);
  // Directories the configuration named stay with their chunks when the instance goes.
  ll.reset();
  EXPECT_TRUE(std::filesystem::exists(tmp_.path() / "cache" / "wal" / "chunk_0.bin"));
  EXPECT_TRUE(std::filesystem::exists(tmp_.path() / "cache" / "ephemeral" / "heap_chunks"));
}

TEST(WalDirChoose, ConfiguredDirectoryUnlessItIsTheDefault) {
  const std::filesystem::path def = wal_dir_default();
  const data::DiskCacheConfig none;
  const data::DiskCacheConfig disk{data::DiskCacheConfig::Enabled{"/cache", 1 << 30}};
  EXPECT_EQ(def, data::temp_dir() / "kivofs-wal");
  EXPECT_EQ(wal_dir_choose("/var/log-here", disk), "/var/log-here");
  EXPECT_EQ(wal_dir_choose(def, disk), "/cache/wal");
  EXPECT_EQ(wal_dir_choose(def, none), def);
  // Compared by components: a trailing separator or a "." is the same directory, ".." is not.
  EXPECT_EQ(wal_dir_choose(def / "", disk), "/cache/wal");
  EXPECT_EQ(wal_dir_choose(def.parent_path() / "." / "kivofs-wal", disk), "/cache/wal");
  EXPECT_EQ(wal_dir_choose(def / ".." / "kivofs-wal", disk), def / ".." / "kivofs-wal");
}

TEST(UniqueTempPath, ExistingNamesMoveTheCounterOn) {
  auto first = unique_temp_path("kivofs-probe");
  ASSERT_TRUE(first.ok());
  const std::string name = first->filename().string();
  const std::uint64_t n = std::stoull(name.substr(name.rfind('-') + 1));
  const auto named = [&](std::uint64_t k) {
    return data::temp_dir() / fmt::format("kivofs-probe-{}-{}", ::getpid(), k);
  };
  // Someone else took the next name as a directory, the one after as a link to elsewhere.
  std::filesystem::create_directory(named(n + 1));
  std::filesystem::create_directory_symlink(first.value(), named(n + 2));

  auto next = unique_temp_path("kivofs-probe");
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.value(), named(n + 3));
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(next.value())));
  EXPECT_EQ(mode_of(next.value()) & 07777, 0700u);

  for (std::uint64_t k = n; k <= n + 3; ++k) std::filesystem::remove(named(k));
}

TEST_F(CoreTest, UnusableLogDirectoryFailsWithASystemFault) {
  data::FsConfig c = config();
  { std::ofstream(tmp_.path() / "file") << "x"; }
  c.wal_dir = tmp_.path() / "file";
  trace::ScopedCapture capture;
  auto ll = KivoLL::create(std::move(c), nullptr, env());
  ASSERT_FALSE(ll.ok());
  EXPECT_TRUE(fmt::format("{}", ll.error()).starts_with("system error: "))
      << fmt::format("{}", ll.error());
  bool saw_error_field = false;
  for (const auto& e : capture->events()) {
    if (e.parent_name == "new" && e.field("error") != nullptr) saw_error_field = true;
  }
  EXPECT_TRUE(saw_error_field);
}

}  // namespace
}  // namespace kivo::core
