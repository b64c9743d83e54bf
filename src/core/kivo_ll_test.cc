#include "core/kivo_ll.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "core/chunk_dirs.h"
#include "core/core_fixture_test_util.h"
#include "core/kivo_ll_for_test.h"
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
  EXPECT_EQ(ll.org_inodes().ino_of("broken-org"), std::nullopt);
  EXPECT_EQ(ll.org_inodes().ino_of("acme"), 3u);
  const auto acme = record(ll, 3);
  ASSERT_TRUE(acme);
  EXPECT_EQ(acme->attr.parent, 1u);
  EXPECT_EQ(acme->name, "acme");
  EXPECT_EQ(for_test(ll).child_ino(kRootIno, "next"), 4u);  // the next number bound to a name
  EXPECT_FALSE(ll_data(ll).org_mounts("broken-org"));
  EXPECT_TRUE(ll_data(ll).org_mounts("acme"));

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
  EXPECT_EQ(ll_state(ll).inodes.size(), 1u);
  EXPECT_TRUE(ll.org_inodes().pairs().empty());
  EXPECT_EQ(ll_state(ll).prefetcher, nullptr);
}

TEST_F(CoreTest, PrefetcherOnlyWhenEnabled) {
  data::FsConfig c = config();
  c.prefetch.enabled = true;
  KivoLL ll = make_ll(std::move(c));
  ASSERT_NE(ll_state(ll).prefetcher, nullptr);
  EXPECT_EQ(ll_state(ll).prefetcher->capacity(), ll_data(ll).caches().blobs->memory_capacity());
}

TEST_F(CoreTest, ConflictCacheSizesFollowTheMemorySetting) {
  data::FsConfig c = config();
  c.cache.memory.v = data::CacheMemoryConfig::Fixed{100ULL << 20};
  KivoLL ll = make_ll(std::move(c));
  EXPECT_EQ(ll_state(ll).conflict_cache->memory_capacity(), 5'242'880u);
  EXPECT_EQ(ll_state(ll).conflict_cache->disk_capacity(), 0u);
}

TEST_F(CoreTest, TwoInstancesWithoutDiskCacheGetTheirOwnPrivateDirectories) {
  // Log directories of this process id made before (by an earlier process that had the same id,
  // whose names the new ones skip) are not this test's.
  auto wal_dirs_now = [] {
    std::set<std::filesystem::path> dirs;
    for (const auto& entry : std::filesystem::directory_iterator(data::temp_dir())) {
      if (entry.path().filename().string().starts_with(fmt::format("kivofs-wal-{}-", ::getpid()))) {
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
  const auto dir_a = ll_state(a).heap_tree.heap().heap().directory();
  const auto dir_b = ll_state(b).heap_tree.heap().heap().directory();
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
  EXPECT_EQ(ll_state(*ll).heap_tree.heap().heap().directory(),
            tmp_.path() / "cache" / "ephemeral" / "heap_chunks");
  EXPECT_TRUE(std::filesystem::exists(tmp_.path() / "cache" / "wal" / "chunk_0.bin"));
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "cache" / "wal" / "chunk_7.bin"));
  EXPECT_EQ(ll_state(*ll).conflict_cache->disk_capacity(), 128ULL << 20);
  // What the instance made is private; what was there keeps the mode its owner gave it.
  EXPECT_EQ(mode_of(tmp_.path() / "cache" / "ephemeral") & 07777, 0700u);
  EXPECT_EQ(mode_of(tmp_.path() / "cache" / "wal") & 07777, mode_of(tmp_.path() / "cache") & 07777);
  // Directories the configuration named stay with their chunks when the instance goes.
  ll.reset();
  EXPECT_TRUE(std::filesystem::exists(tmp_.path() / "cache" / "wal" / "chunk_0.bin"));
  EXPECT_TRUE(std::filesystem::exists(tmp_.path() / "cache" / "ephemeral" / "heap_chunks"));
}

// A disk cache path at "/" would scatter the cache's, the log's and the local files' directories
// over the root: the instance runs without a disk tier, with one WARN, and makes nothing there.
TEST_F(CoreTest, DiskCachePathAtTheRootRunsWithoutADiskTier) {
  data::FsConfig c = config();
  c.wal_dir = wal_dir_default();
  c.cache.disk.v = data::DiskCacheConfig::Auto{"/"};
  trace::ScopedCapture capture{trace::Level::Warn};
  std::optional<KivoLL> ll = make_ll(std::move(c));
  for (const char* made : {"/blobs", "/trees", "/conflicts", "/wal", "/ephemeral"}) {
    EXPECT_FALSE(std::filesystem::exists(made)) << made;
  }
  EXPECT_EQ(capture->count_events("disk cache directory refused — running without a disk tier"),
            1u);
  EXPECT_EQ(capture->events().size(), 1u);
  EXPECT_EQ(ll_state(*ll).data->caches().blobs->disk(), nullptr);
  EXPECT_EQ(ll_state(*ll).data->caches().trees->disk(), nullptr);
  EXPECT_EQ(ll_state(*ll).conflict_cache->disk_capacity(), 0u);
  EXPECT_TRUE(ll_state(*ll)
                  .heap_tree.heap()
                  .heap()
                  .directory()
                  .parent_path()
                  .filename()
                  .string()
                  .starts_with("kivofs-ephemeral-"));
}

// The disk cache's "wal" and "ephemeral" are used only as this system left them: anything else
// there stays untouched and the instance writes to directories of its own in the temporary
// directory instead (one WARN), while the chunk files of earlier runs are still removed.
TEST_F(CoreTest, HeapDirectoriesUnderTheDiskPathHoldingOtherThingsAreNeverEmptied) {
  namespace fs = std::filesystem;
  enum class Plant {
    Nothing,
    UserFiles,
    LinkAtEphemeral,
    LinkAsChunk,
    OthersMayWrite,
    InUse,
    FileAtLog
  };
  const struct {
    Plant plant;
    bool log_in_place;
    bool ephemeral_in_place;
  } cases[] = {
      {Plant::Nothing, true, true},          {Plant::UserFiles, false, true},
      {Plant::LinkAtEphemeral, true, false}, {Plant::LinkAsChunk, false, true},
      {Plant::OthersMayWrite, false, false}, {Plant::InUse, false, false},
      {Plant::FileAtLog, false, true},
  };
  const char* const kWarning =
      "disk cache path not used for the write log or local files — using temporary directories";
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "plant " << static_cast<int>(c.plant));
    const int which = static_cast<int>(c.plant);
    const fs::path cache = tmp_.path() / fmt::format("cache{}", which);
    const fs::path elsewhere = tmp_.path() / fmt::format("elsewhere{}", which);
    fs::create_directories(cache / "wal" / "sub");
    fs::create_directories(cache / "ephemeral" / "heap_chunks");
    fs::create_directories(elsewhere);
    ASSERT_EQ(::chmod((cache / "wal").c_str(), 0750), 0);
    ASSERT_EQ(::chmod((cache / "ephemeral").c_str(), 0750), 0);
    { std::ofstream(cache / "wal" / "chunk_3.bin") << "an earlier run"; }
    { std::ofstream(cache / "ephemeral" / "heap_chunks" / "chunk_0.bin") << "an earlier run"; }
    { std::ofstream(elsewhere / "keep.txt") << "keep"; }
    std::optional<KivoLL> holder;
    switch (c.plant) {
      case Plant::Nothing:
        fs::remove(cache / "wal" / "sub");
        break;
      case Plant::UserFiles:
        std::ofstream(cache / "wal" / "sub" / "important.txt") << "mine";
        break;
      case Plant::LinkAtEphemeral:
        fs::remove(cache / "wal" / "sub");
        fs::remove_all(cache / "ephemeral");
        fs::create_directory_symlink(elsewhere, cache / "ephemeral");
        break;
      case Plant::LinkAsChunk:
        fs::remove(cache / "wal" / "sub");
        fs::create_symlink(elsewhere / "keep.txt", cache / "wal" / "chunk_9.bin");
        break;
      case Plant::OthersMayWrite:
        fs::remove(cache / "wal" / "sub");
        ASSERT_EQ(::chmod(cache.c_str(), 01777), 0);
        break;
      case Plant::FileAtLog:
        fs::remove_all(cache / "wal");
        std::ofstream(cache / "wal") << "mine";
        break;
      case Plant::InUse: {
        fs::remove(cache / "wal" / "sub");
        data::FsConfig first = config();
        first.wal_dir = wal_dir_default();
        first.cache.disk.v = data::DiskCacheConfig::Auto{cache};
        holder = make_ll(std::move(first));
        break;
      }
    }
    data::FsConfig cfg = config();
    cfg.wal_dir = wal_dir_default();
    cfg.cache.disk.v = data::DiskCacheConfig::Auto{cache};
    trace::ScopedCapture capture{trace::Level::Warn};
    std::optional<KivoLL> ll = make_ll(std::move(cfg));
    EXPECT_EQ(capture->count_events(kWarning), c.log_in_place && c.ephemeral_in_place ? 0u : 1u)
        << which;
    const fs::path eph = ll_state(*ll).heap_tree.heap().heap().directory();
    EXPECT_EQ(eph == cache / "ephemeral" / "heap_chunks", c.ephemeral_in_place) << which;
    EXPECT_EQ(eph.parent_path().filename().string().starts_with("kivofs-ephemeral-"),
              !c.ephemeral_in_place)
        << which;
    if (c.plant != Plant::InUse) {
      EXPECT_EQ(fs::exists(cache / "wal" / "chunk_0.bin"), c.log_in_place) << which;
      // Chunk files of earlier runs go wherever the heaps end up; nothing else does. A path
      // others may write in is not touched at all.
      EXPECT_EQ(fs::exists(cache / "wal" / "chunk_3.bin"), c.plant == Plant::OthersMayWrite)
          << which;
    }
    if (c.plant == Plant::UserFiles) {
      EXPECT_TRUE(fs::exists(cache / "wal" / "sub" / "important.txt"));
    }
    if (c.plant == Plant::FileAtLog) {
      std::ifstream kept(cache / "wal");
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "mine");
    }
    EXPECT_TRUE(fs::exists(elsewhere / "keep.txt")) << which;
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1)
        << which;
    // A directory that was there is the user's: its mode stays theirs, used or not.
    if (c.plant != Plant::FileAtLog) {
      EXPECT_EQ(mode_of(cache / "wal") & 07777, 0750u) << which;
    }
    if (c.plant != Plant::LinkAtEphemeral) {
      EXPECT_EQ(mode_of(cache / "ephemeral") & 07777, 0750u) << which;
    }
  }
}

// A process that dies leaves its directories in the temporary directory; the next construction
// removes those whose lock nobody holds, and nothing else.
TEST_F(CoreTest, ConstructionRemovesTheTempDirectoriesOfDeadInstancesOnly) {
  namespace fs = std::filesystem;
  const fs::path tmp = data::temp_dir();
  // A process id no live process has (above the kernel's limit), so that only the lock decides;
  // the instance numbers carry this process's id, so runs side by side use names of their own.
  const long run = static_cast<long>(::getpid()) * 10;
  const auto named = [&](std::string_view kind, int n) {
    return tmp / fmt::format("kivofs-{}-4294967296-{}", kind, run + n);
  };
  const auto make_leftover = [&](const fs::path& dir, bool with_lock) {
    fs::create_directories(dir / "heap_chunks");
    std::ofstream(dir / "heap_chunks" / "chunk_0.bin") << "written contents";
    if (with_lock) std::ofstream(dir / "kivofs.lock") << "";
  };
  const fs::path dead_wal = named("wal", 1);
  const fs::path dead_eph = named("ephemeral", 1);
  const fs::path live = named("wal", 2);
  const fs::path unlocked = named("wal", 3);  // no lock file: may be a live one being made
  // No lock file for long: its process died between making it and locking it.
  const fs::path unlocked_long = named("ephemeral", 3);
  const fs::path link = named("wal", 4);
  const fs::path file = named("ephemeral", 5);
  const fs::path unlike = tmp / fmt::format("kivofs-wal-x4294967296-{}", run + 6);
  const fs::path target = tmp_.path() / "target";
  // The live instance's lock, taken as its process does (a sweep by a test running beside this
  // one must never find it free).
  fs::create_directories(live);
  auto held = lock_new_dir(live);
  ASSERT_TRUE(held.ok()) << held.error().message();
  make_leftover(live, false);
  make_leftover(dead_wal, true);
  make_leftover(dead_eph, true);
  make_leftover(unlocked, false);
  make_leftover(unlocked_long, false);
  fs::last_write_time(unlocked_long, fs::file_time_type::clock::now() - std::chrono::minutes(2));
  make_leftover(target, true);
  make_leftover(unlike, true);
  fs::create_directory_symlink(target, link);
  std::ofstream(file) << "a file";

  { KivoLL ll = make_ll(); }

  EXPECT_FALSE(fs::exists(fs::symlink_status(dead_wal)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dead_eph)));
  EXPECT_TRUE(fs::exists(live / "heap_chunks" / "chunk_0.bin"));
  EXPECT_TRUE(fs::exists(unlocked / "heap_chunks" / "chunk_0.bin"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(unlocked_long)));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(target / "heap_chunks" / "chunk_0.bin"));
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_TRUE(fs::exists(unlike / "heap_chunks" / "chunk_0.bin"));

  held = DirLock();
  // Quietly: a sweep beside this test may be removing some of them too.
  std::error_code ec;
  for (const fs::path& p : {live, unlocked, unlocked_long, link, file, unlike})
    fs::remove_all(p, ec);
}

// Another process sweeping the temporary directory while this one makes its directories: a lock
// file that could be seen before it is held would let the sweep take a new directory for a dead
// instance's and remove it under its maker.
TEST(HeapDirLock, ANewDirectoryIsNeverSweptWhileItIsLocked) {
  namespace fs = std::filesystem;
  const support::TempDirForTests tmp;
  std::atomic<bool> done{false};
  std::vector<std::thread> sweepers;
  for (int t = 0; t < 3; ++t) {
    sweepers.emplace_back([&] {
      while (!done.load()) remove_dead_temp_dirs(tmp.path());
    });
  }
  int lost = 0;
  for (int i = 0; i < 3000; ++i) {
    const fs::path dir = tmp.path() / fmt::format("kivofs-wal-4294967296-{}", i);
    ASSERT_TRUE(fs::create_directory(dir));
    {
      auto lock = lock_new_dir(dir);
      if (!lock.ok() || !fs::exists(dir / kDirLockName)) ++lost;
    }
    // Let go: the sweepers may take it now, or it goes here.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  done = true;
  for (std::thread& t : sweepers) t.join();
  EXPECT_EQ(lost, 0);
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

// An instance released on a worker as the process ends: the removal at exit must not return while
// that instance's own removal of its directory is still under way, or the process ends with the
// directory half removed.
TEST(OwnedTempDir, TheRemovalAtExitWaitsForARemovalUnderWay) {
  namespace fs = std::filesystem;
  for (int round = 0; round < 5; ++round) {
    auto path = unique_temp_path("kivofs-probe");
    ASSERT_TRUE(path.ok());
    for (int i = 0; i < 4000; ++i) std::ofstream(*path / fmt::format("f{}", i)) << "x";
    auto lock = lock_new_dir(*path);
    ASSERT_TRUE(lock.ok());
    auto owned = std::make_unique<OwnedTempDir>(*path, std::move(lock).value());
    std::thread release([&] { owned.reset(); });
    std::this_thread::sleep_for(std::chrono::microseconds(500 * round));
    remove_owned_temp_dirs_at_exit();
    EXPECT_FALSE(fs::exists(*path)) << "round " << round;
    release.join();
    std::error_code ec;
    fs::remove_all(*path, ec);
  }
}

TEST_F(CoreTest, UnusableLogDirectoryFailsWithASystemFault) {
  data::FsConfig c = config();
  { std::ofstream(tmp_.path() / "file") << "x"; }
  c.wal_dir = tmp_.path() / "file";
  trace::ScopedCapture capture;
  auto ll = KivoLL::make(std::move(c), nullptr, env());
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
