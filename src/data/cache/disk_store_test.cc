#include "data/cache/disk_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>

#include "data/cache/hybrid_cache.h"
#include "data/cache/pattern_test_util.h"
#include "support/capture_layer.h"
#include "support/temp_dir_for_tests.h"

namespace kivo::data::cache {
namespace {

namespace trace = support::trace;
using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 20>;
using TempDir = support::TempDirForTests;

constexpr std::string_view kRefused = "disk cache directory refused — running without a disk tier";
constexpr std::string_view kWritesStopped = "disk cache write failed — the disk tier stops writing";

Key key_of(int i) {
  Key k{};
  k[0] = static_cast<std::uint8_t>(i);
  k[1] = static_cast<std::uint8_t>(i >> 8);
  k[19] = 0x5a;
  return k;
}

Bytes bytes_of(int i, std::size_t n) {
  Bytes b(n);
  for (std::size_t j = 0; j < n; ++j) b[j] = static_cast<std::uint8_t>(i * 7 + j / 64);
  return b;
}

// Read whole, not a character at a time: block files run to megabytes, which an unoptimised
// instrumented build reads for seconds through a stream iterator.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// The system's calls, with faults and counts on request: a name (the directory's path or a file's
// name in it) whose status reports another owner, an errno for every write, and the bytes read.
class FakeFiles : public DiskFiles {
 public:
  std::string foreign;
  // A name at which a FIFO appears just before the store first opens it to create it: something
  // put there after the store looked through the directory.
  std::string fifo_before_create;
  std::atomic<int> write_errno{0};
  std::atomic<std::uint64_t> bytes_read{0};

  int open(const char* path, int flags, mode_t mode) override {
    return remember(DiskFiles::open(path, flags, mode), path);
  }
  int openat(int dir_fd, const char* name, int flags, mode_t mode) override {
    if ((flags & O_CREAT) != 0 && !fifo_before_create.empty() && name == fifo_before_create) {
      fifo_before_create.clear();
      EXPECT_EQ(::mkfifoat(dir_fd, name, 0600), 0) << name;
    }
    return remember(DiskFiles::openat(dir_fd, name, flags, mode), name);
  }
  int fstat(int fd, struct stat* status) override {
    const int r = DiskFiles::fstat(fd, status);
    std::lock_guard lock(mu_);
    if (r == 0 && !foreign.empty() && names_[fd] == foreign) status->st_uid = ::geteuid() + 1;
    return r;
  }
  ssize_t preadv(int fd, const iovec* iov, int count, off_t offset) override {
    const ssize_t n = DiskFiles::preadv(fd, iov, count, offset);
    if (n > 0) bytes_read += static_cast<std::uint64_t>(n);
    return n;
  }
  ssize_t pwritev(int fd, const iovec* iov, int count, off_t offset) override {
    if (const int e = write_errno.load()) {
      errno = e;
      return -1;
    }
    return DiskFiles::pwritev(fd, iov, count, offset);
  }
  int ftruncate(int fd, off_t length) override {
    if (const int e = write_errno.load()) {
      errno = e;
      return -1;
    }
    return DiskFiles::ftruncate(fd, length);
  }

 private:
  int remember(int fd, std::string name) {
    std::lock_guard lock(mu_);
    if (fd >= 0) names_[fd] = std::move(name);
    return fd;
  }
  std::mutex mu_;
  std::map<int, std::string> names_;  // guarded by mu_
};

struct Store {
  CacheInstruments instruments = CacheInstruments::make(nullptr, "blobs");
  std::unique_ptr<DiskStore> store;

  Store(const std::filesystem::path& dir, std::uint64_t capacity,
        std::shared_ptr<DiskFiles> files = nullptr) {
    auto opened = DiskStore::open({dir, capacity, DiskCompression::None, "blobs"}, instruments,
                                  std::move(files));
    EXPECT_TRUE(opened.ok());
    if (opened.ok()) store = std::move(opened).value();
  }
};

std::size_t readable(DiskStore& store, int count, std::size_t size) {
  std::size_t n = 0;
  for (int i = 0; i < count; ++i) {
    auto v = store.get(key_of(i));
    n += v && Bytes(v->begin(), v->end()) == bytes_of(i, size);
  }
  return n;
}

TEST(DiskStoreTrust, RefusesWhatItDidNotMakeAndLeavesItUntouched) {
  enum class Case {
    SymlinkedBlock,
    FifoBlock,
    FifoLock,
    FifoLockAfterTheScan,
    FifoBlockAfterTheScan,
    OthersWritableDir,
    ForeignDir,
    ForeignBlock,
    ForeignBlockAfterGap
  };
  for (Case c : {Case::SymlinkedBlock, Case::FifoBlock, Case::FifoLock, Case::FifoLockAfterTheScan,
                 Case::FifoBlockAfterTheScan, Case::OthersWritableDir, Case::ForeignDir,
                 Case::ForeignBlock, Case::ForeignBlockAfterGap}) {
    SCOPED_TRACE(static_cast<int>(c));
    TempDir dir;
    TempDir elsewhere;
    const auto target = elsewhere.path() / "precious";
    std::ofstream(target) << "keep me";
    auto files = std::make_shared<FakeFiles>();
    if (c == Case::ForeignBlock || c == Case::ForeignBlockAfterGap) {
      Store{dir.path(), 8 * kMiB};  // a first run makes block 0
    }
    switch (c) {
      case Case::SymlinkedBlock:
        std::filesystem::create_symlink(target, dir.path() / "block_0.dat");
        break;
      case Case::FifoBlock:
        ASSERT_EQ(::mkfifo((dir.path() / "block_0.dat").c_str(), 0600), 0);
        break;
      case Case::FifoLock:
        ASSERT_EQ(::mkfifo((dir.path() / "cache.lock").c_str(), 0600), 0);
        break;
      case Case::FifoLockAfterTheScan:
        files->fifo_before_create = "cache.lock";
        break;
      case Case::FifoBlockAfterTheScan:
        files->fifo_before_create = "block_0.dat";
        break;
      case Case::OthersWritableDir:
        ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
        break;
      case Case::ForeignDir:
        files->foreign = dir.path().string();
        break;
      case Case::ForeignBlock:
        files->foreign = "block_0.dat";
        break;
      case Case::ForeignBlockAfterGap:
        // Past the blocks the store keeps: one of its own there would be removed.
        std::ofstream(dir.path() / "block_3.dat");
        files->foreign = "block_3.dat";
        break;
    }
    trace::ScopedCapture capture{trace::Level::Warn};
    Store s(dir.path(), 8 * kMiB, files);
    EXPECT_EQ(s.store, nullptr);
    EXPECT_EQ(capture->count_events(kRefused), 1u);
    EXPECT_EQ(read_text(target), "keep me");
    if (c == Case::ForeignBlockAfterGap) {
      EXPECT_TRUE(std::filesystem::exists(dir.path() / "block_3.dat"));
    }
    if (c == Case::FifoLock || c == Case::FifoLockAfterTheScan) {
      EXPECT_TRUE(std::filesystem::is_fifo(dir.path() / "cache.lock"));
    }
    if (c == Case::FifoLockAfterTheScan) {
      const auto refused = capture->find_event(kRefused);
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->field_text("reason"), "its lock file is not a regular file of this user");
    }
  }
}

std::map<std::string, std::string> contents_of(const std::filesystem::path& dir) {
  std::map<std::string, std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    found[entry.path().filename().string()] =
        entry.is_directory() ? std::string("(a directory)") : read_text(entry.path());
  }
  return found;
}

// The store's own files are its lock file and its blocks as it writes them; a directory that
// holds anything else is someone's, and stays exactly as it was: nothing written, nothing added.
TEST(DiskStoreTrust, ADirectoryHoldingOtherFilesIsLeftAsItWas) {
  const struct {
    const char* name;
    const char* content;  // null: a directory
  } plants[] = {
      {"block_0.dat", "a file of the user's, 26 b"},  // a block's name, not a block
      // As long as a block's header, and not one.
      {"block_0.dat", "a file of the user's at a block's name, as long as a block header or more"},
      {"block_1.dat", "x"},
      {"notes.txt", ""},
      {"cache.lock", "mine"},
      {"block_01.dat", ""},
      {"block_1.dat.old", ""},
      {"sub", nullptr},
  };
  for (const auto& plant : plants) {
    SCOPED_TRACE(plant.name);
    TempDir dir;
    if (plant.content != nullptr) {
      std::ofstream(dir.path() / plant.name) << plant.content;
    } else {
      std::filesystem::create_directory(dir.path() / plant.name);
    }
    const auto before = contents_of(dir.path());
    trace::ScopedCapture capture{trace::Level::Warn};
    Store s(dir.path(), 32 * kMiB);
    EXPECT_EQ(s.store, nullptr);
    EXPECT_EQ(capture->count_events(kRefused), 1u);
    EXPECT_EQ(contents_of(dir.path()), before);
  }
}

// A link standing at the directory's own name is refused by the store itself, whoever asked for
// it: where the blocks and the lock go would be chosen by whoever planted the link.
TEST(DiskStoreTrust, ALinkAtTheDirectoryIsNotFollowed) {
  TempDir dir;
  const auto real = dir.path() / "real";
  const auto link = dir.path() / "link";
  std::filesystem::create_directory(real);
  std::filesystem::create_directory_symlink(real, link);
  trace::ScopedCapture capture{trace::Level::Warn};
  Store s(link, 32 * kMiB);
  EXPECT_EQ(s.store, nullptr);
  EXPECT_EQ(capture->count_events(kRefused), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(real));
}

TEST(DiskStoreTrust, ARefusedDirectoryLeavesTheCacheMemoryOnly) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  HybridCache<Key, Bytes>::Options o;
  o.name = "blobs";
  o.memory_capacity = kMiB;
  o.weigher = [](const Key&, const Bytes& v) { return v.size(); };
  o.disk = DiskTierOptions{dir.path(), 8 * kMiB, DiskCompression::None};
  auto cache = HybridCache<Key, Bytes>::build(std::move(o));
  ASSERT_TRUE(cache.ok());
  EXPECT_EQ(cache.value()->disk(), nullptr);
  EXPECT_EQ(cache.value()->disk_capacity(), 0u);
  cache.value()->insert(key_of(1), bytes_of(1, 10));
  EXPECT_NE(cache.value()->get(key_of(1)), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "block_0.dat"));
}

// A file put at the next block's name while the store is open is not the store's: the ring ends
// at the blocks it has and the file stays as it was.
TEST(DiskStoreTrust, AFileMadeAtTheNextBlocksNameIsLeftAlone) {
  TempDir dir;
  Store s(dir.path(), 32 * kMiB);  // four blocks of 8 MiB, seven 1 MiB entries in each
  ASSERT_NE(s.store, nullptr);
  std::ofstream(dir.path() / "block_1.dat") << "mine";
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(s.store->put(key_of(i), bytes_of(i, kMiB)));
  EXPECT_EQ(s.store->blocks_made(), 1u);
  EXPECT_EQ(read_text(dir.path() / "block_1.dat"), "mine");
  EXPECT_TRUE(s.store->get(key_of(9)).has_value());
}

TEST(DiskStoreLock, ASecondStoreOnTheDirectoryRunsWithoutADiskTier) {
  TempDir dir;
  auto first = std::make_unique<Store>(dir.path(), 32 * kMiB);
  ASSERT_NE(first->store, nullptr);
  ASSERT_TRUE(first->store->put(key_of(1), bytes_of(1, 100)));
  // Each of these fills most of a block: the first store makes blocks 1 to 3.
  for (int i = 2; i < 6; ++i) ASSERT_TRUE(first->store->put(key_of(i), bytes_of(i, 7 * kMiB)));
  {
    trace::ScopedCapture capture{trace::Level::Warn};
    // A smaller capacity would remove the first store's blocks 1 to 3 if it got that far.
    Store second(dir.path(), 8 * kMiB);
    EXPECT_EQ(second.store, nullptr);
    EXPECT_EQ(capture->count_events(kRefused), 1u);
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "block_3.dat"));
  EXPECT_EQ(readable(*first->store, 2, 100), 1u);
  first.reset();
  Store third(dir.path(), 32 * kMiB);
  ASSERT_NE(third.store, nullptr);
  EXPECT_EQ(readable(*third.store, 2, 100), 1u);
}

TEST(DiskStoreLock, AStoreInAnotherProcessHoldsTheDirectory) {
  TempDir dir;
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    Store held(dir.path(), 8 * kMiB);
    const char ok = held.store != nullptr ? 'y' : 'n';
    if (::write(ready[1], &ok, 1) != 1) ::_exit(2);
    char c;
    while (::read(release[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  EXPECT_EQ(ok, 'y');
  {
    Store second(dir.path(), 8 * kMiB);
    EXPECT_EQ(second.store, nullptr);
  }
  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(ready[0]);
  Store after(dir.path(), 8 * kMiB);
  EXPECT_NE(after.store, nullptr);
}

TEST(DiskStoreLayout, ReopeningAtASlightlyDifferentCapacityKeepsTheEntries) {
  // An automatic capacity follows the free space, which the tier's own files shrink.
  for (std::int64_t delta : {5, -5}) {
    TempDir dir;
    const std::uint64_t capacity = 1024 * kMiB;
    {
      Store s(dir.path(), capacity);
      for (int i = 0; i < 500; ++i) ASSERT_TRUE(s.store->put(key_of(i), bytes_of(i, 1000)));
    }
    Store s(dir.path(), capacity + delta * static_cast<std::int64_t>(kMiB));
    ASSERT_NE(s.store, nullptr);
    EXPECT_EQ(readable(*s.store, 500, 1000), 500u) << delta;
  }
}

// What a store costs follows what it holds, not its capacity: any capacity opens with one block
// file, "no limit" included.
TEST(DiskStoreLayout, AnyCapacityOpensWithOneBlock) {
  for (const std::uint64_t capacity :
       {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 63,
        std::uint64_t{1'000'000'000'000'000'000}, std::uint64_t{100'000'000'000'000},
        std::uint64_t{10'000'000'000'000}}) {
    SCOPED_TRACE(capacity);
    TempDir dir;
    {
      Store s(dir.path(), capacity);
      ASSERT_NE(s.store, nullptr);
      EXPECT_EQ(s.store->blocks_made(), 1u);
      ASSERT_TRUE(s.store->put(key_of(1), bytes_of(1, 1000)));
    }
    EXPECT_EQ(contents_of(dir.path()).size(), 2u);  // the lock and block 0
    Store again(dir.path(), capacity);
    ASSERT_NE(again.store, nullptr);
    EXPECT_EQ(readable(*again.store, 2, 1000), 1u);
  }
}

TEST(DiskStoreLayout, BlockFilesAreMadeAsTheRingReachesThem) {
  TempDir dir;
  Store s(dir.path(), 32 * kMiB);  // four blocks of 8 MiB, seven 1 MiB entries in each
  EXPECT_EQ(s.store->block_count(), 4u);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(s.store->put(key_of(i), bytes_of(i, kMiB)));
  EXPECT_EQ(s.store->blocks_made(), 2u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "block_2.dat"));
  for (int i = 10; i < 40; ++i) ASSERT_TRUE(s.store->put(key_of(i), bytes_of(i, kMiB)));
  EXPECT_EQ(s.store->blocks_made(), 4u);
  EXPECT_EQ(contents_of(dir.path()).size(), 5u);
}

// A block file that cannot be made (no descriptors left, a full disk) ends the ring at the blocks
// it has: it wraps there and goes on storing.
class NoThirdBlock : public FakeFiles {
 public:
  int openat(int dir_fd, const char* name, int flags, mode_t mode) override {
    if (std::string_view(name) == "block_2.dat") {
      errno = EMFILE;
      return -1;
    }
    return FakeFiles::openat(dir_fd, name, flags, mode);
  }
};

TEST(DiskStoreLayout, WhereNoBlockCanBeMadeTheRingWrapsOverTheBlocksItHas) {
  TempDir dir;
  Store s(dir.path(), 64 * kMiB, std::make_shared<NoThirdBlock>());
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(s.store->put(key_of(i), bytes_of(i, kMiB)));
  EXPECT_EQ(s.store->block_count(), 2u);
  EXPECT_EQ(s.store->blocks_made(), 2u);
  EXPECT_EQ(readable(*s.store, 40, kMiB), 7u + 5u);  // a full block, and five in the newest
  EXPECT_TRUE(s.store->get(key_of(39)).has_value());
}

TEST(DiskStoreWriteErrors, PersistentErrorsStopWritingAndKeepTheEntries) {
  TempDir dir;
  auto files = std::make_shared<FakeFiles>();
  Store s(dir.path(), 32 * kMiB, files);  // four blocks of 8 MiB
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(s.store->put(key_of(i), bytes_of(i, 20000)));
  trace::ScopedCapture capture{trace::Level::Warn};
  files->write_errno = EIO;
  for (int i = 600; i < 1000; ++i) EXPECT_FALSE(s.store->put(key_of(i), bytes_of(i, 20000)));
  EXPECT_EQ(capture->count_events(kWritesStopped), 1u);
  EXPECT_FALSE(s.store->writable());
  files->write_errno = 0;
  EXPECT_EQ(s.store->entry_count(), 600u);
  EXPECT_EQ(readable(*s.store, 600, 20000), 600u);
  EXPECT_FALSE(s.store->put(key_of(1000), bytes_of(1000, 20000)));
}

TEST(DiskStoreWriteErrors, AFullDiskKeepsWritingOnceSpaceIsBack) {
  TempDir dir;
  auto files = std::make_shared<FakeFiles>();
  Store s(dir.path(), 32 * kMiB, files);
  trace::ScopedCapture capture{trace::Level::Warn};
  files->write_errno = ENOSPC;
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(s.store->put(key_of(i), bytes_of(i, 20000)));
  files->write_errno = 0;
  EXPECT_TRUE(s.store->writable());
  ASSERT_TRUE(s.store->put(key_of(100), bytes_of(100, 20000)));
  EXPECT_TRUE(s.store->get(key_of(100)).has_value());
  EXPECT_EQ(capture->count_events(kWritesStopped), 0u);
}

// Short transfers are carried on, not taken for errors.
class ShortFiles : public FakeFiles {
 public:
  ssize_t pwritev(int fd, const iovec* iov, int, off_t offset) override {
    iovec first{iov[0].iov_base, std::max<std::size_t>(1, iov[0].iov_len / 2)};
    return DiskFiles::pwritev(fd, &first, 1, offset);
  }
  ssize_t preadv(int fd, const iovec* iov, int, off_t offset) override {
    iovec first{iov[0].iov_base, std::max<std::size_t>(1, iov[0].iov_len / 2)};
    return DiskFiles::preadv(fd, &first, 1, offset);
  }
};

TEST(DiskStoreWriteErrors, ShortTransfersAreCompleted) {
  TempDir dir;
  {
    Store s(dir.path(), 8 * kMiB, std::make_shared<ShortFiles>());
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(s.store->put(key_of(i), bytes_of(i, 3000 + i)));
  }
  Store s(dir.path(), 8 * kMiB, std::make_shared<ShortFiles>());
  for (int i = 0; i < 20; ++i) {
    auto v = s.store->get(key_of(i));
    ASSERT_TRUE(v) << i;
    EXPECT_EQ(Bytes(v->begin(), v->end()), bytes_of(i, 3000 + i));
  }
}

TEST(DiskStoreRecovery, OpeningReadsTheHeadersNotTheValues) {
  TempDir dir;
  constexpr int kEntries = 56;  // seven 1 MiB entries in each of eight 8 MiB blocks
  {
    Store s(dir.path(), 64 * kMiB);
    for (int i = 0; i < kEntries; ++i) ASSERT_TRUE(s.store->put(key_of(i), bytes_of(i, kMiB)));
  }
  auto files = std::make_shared<FakeFiles>();
  Store s(dir.path(), 64 * kMiB, files);
  EXPECT_EQ(s.store->entry_count(), static_cast<std::size_t>(kEntries));
  const std::uint64_t read = files->bytes_read.load();
  std::printf("opening %d entries of 1 MiB read %llu bytes\n", kEntries,
              static_cast<unsigned long long>(read));
  EXPECT_LE(read, kEntries * 1024u);
}

TEST(DiskStoreRecovery, ManySmallEntriesAreAllRecovered) {
  TempDir dir;
  {
    Store s(dir.path(), 16 * kMiB);
    for (int i = 0; i < 6000; ++i) ASSERT_TRUE(s.store->put(key_of(i), bytes_of(i, 100 + i % 50)));
  }
  Store s(dir.path(), 16 * kMiB);
  ASSERT_EQ(s.store->entry_count(), 6000u);
  for (int i = 0; i < 6000; i += 37) {
    auto v = s.store->get(key_of(i));
    ASSERT_TRUE(v) << i;
    EXPECT_EQ(Bytes(v->begin(), v->end()), bytes_of(i, 100 + i % 50));
  }
}

// A directory whose block files were all made up front: the empty ones after the blocks that
// hold entries are removed, and the entries stay.
TEST(DiskStoreRecovery, EmptyBlockFilesOfTheEarlierLayoutAreRemoved) {
  TempDir dir;
  {
    Store s(dir.path(), 32 * kMiB);
    ASSERT_TRUE(s.store->put(key_of(1), bytes_of(1, 1000)));
  }
  for (int i = 1; i < 4; ++i) std::ofstream(dir.path() / fmt::format("block_{}.dat", i));
  Store s(dir.path(), 32 * kMiB);
  ASSERT_NE(s.store, nullptr);
  EXPECT_EQ(s.store->blocks_made(), 1u);
  EXPECT_EQ(contents_of(dir.path()).size(), 2u);
  EXPECT_EQ(readable(*s.store, 2, 1000), 1u);
}

TEST(DiskStoreRecovery, TheNewestValueOfARewrittenKeyWinsAcrossBlocks) {
  TempDir dir;
  {
    Store s(dir.path(), 32 * kMiB);  // four blocks of 8 MiB
    ASSERT_TRUE(s.store->put(key_of(0), bytes_of(1, 1000)));
    for (int i = 1; i <= 9; ++i) ASSERT_TRUE(s.store->put(key_of(i), bytes_of(i, kMiB)));
    ASSERT_TRUE(s.store->put(key_of(0), bytes_of(2, 1000)));
  }
  Store s(dir.path(), 32 * kMiB);
  auto v = s.store->get(key_of(0));
  ASSERT_TRUE(v);
  EXPECT_EQ(Bytes(v->begin(), v->end()), bytes_of(2, 1000));
}

}  // namespace
}  // namespace kivo::data::cache
