#include "core/mmap_heap.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <fstream>
#include <limits>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>

#include "support/temp_dir_for_tests.h"

namespace kivo::core {
namespace {

namespace fs = std::filesystem;
using support::TempDirForTests;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
constexpr std::uint64_t kGiB = 1024 * kMiB;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

bool fully_merged(const MmapHeap& heap) {
  auto views = heap.allocator()->check();
  if (!views) return false;
  for (const auto& v : *views) {
    if (v.used_blocks != 0 || v.free_blocks.size() != 1) return false;
  }
  return true;
}

// A heap with a first chunk of 64 KiB in a fresh directory.
class SmallHeapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = MmapHeap::create(tmp_.path() / "h", 64 * kKiB);
    ASSERT_TRUE(h) << h.error().message();
    heap_.emplace(std::move(h).value());
  }
  TempDirForTests tmp_;
  std::optional<MmapHeap> heap_;
};

TEST(MmapHeapTest, ChunkSizeTable) {
  struct Case {
    std::uint64_t first, need, size;
  };
  const Case cases[] = {
      {64 * kMiB, 1 * kMiB, 64 * kMiB},
      {64 * kMiB, 104'857'600, 134'217'728},  // 100 MiB needs a 128 MiB chunk
      {64 * kMiB, 64 * kMiB, 128 * kMiB},     // a quarter more plus 4 KiB passes 64 MiB
      {2 * kGiB, 1, 2 * kGiB},
      {2 * kGiB, 2 * kGiB, 4 * kGiB},
      {64 * kKiB, 0, 64 * kKiB},
      {0, 0, 4096},
      {0, 4096, 16384},  // 4096 + 1024 + 4096 = 9216
      {0, std::uint64_t{1} << 62, std::uint64_t{1} << 63},
      {0, kU64Max - 10, kU64Max},  // saturates instead of wrapping to a tiny chunk
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MmapHeap::chunk_size_for(c.first, c.need), c.size)
        << "first " << c.first << " need " << c.need;
  }
}

TEST(MmapHeapTest, GrownCapacityTable) {
  struct Case {
    std::uint64_t capacity, needed, grown;
  };
  const Case cases[] = {
      {0, 3, 8}, {8, 9, 16},      {8, 100, 100},
      {0, 0, 8}, {100, 101, 200}, {kU64Max / 2 + 1, kU64Max / 2 + 2, kU64Max},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MmapHeap::grown_capacity(c.capacity, c.needed), c.grown)
        << "capacity " << c.capacity << " needed " << c.needed;
  }
}

TEST(MmapHeapTest, CreateEmptiesTheDirectoryAndMapsChunkZero) {
  TempDirForTests tmp;
  const fs::path dir = tmp.path() / "heap";
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "chunk_0.bin") << "old";
  std::ofstream(dir / "chunk_7.bin") << "old";
  std::ofstream(dir / "sub" / "x") << "old";

  auto heap = MmapHeap::create(dir, 64 * kKiB);
  ASSERT_TRUE(heap) << heap.error().message();
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"chunk_0.bin"});
  struct stat st;
  ASSERT_EQ(::stat((dir / "chunk_0.bin").c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), 64 * kKiB);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(heap->chunk_list().size(), 1u);
  EXPECT_EQ(heap->chunk_list()[0].second, 64 * kKiB);
}

TEST(MmapHeapTest, CreateRemovesALinkNotItsTargetAndRefusesARegularFile) {
  TempDirForTests tmp;
  const fs::path target = tmp.path() / "target";
  fs::create_directories(target);
  std::ofstream(target / "keep") << "keep";
  const fs::path link = tmp.path() / "link";
  fs::create_directory_symlink(target, link);

  auto heap = MmapHeap::create(link, 64 * kKiB);
  ASSERT_TRUE(heap) << heap.error().message();
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(link / "chunk_0.bin"));
  EXPECT_EQ(names_in(target), std::vector<std::string>{"keep"});

  const fs::path file = tmp.path() / "file";
  std::ofstream(file) << "x";
  auto refused = MmapHeap::create(file, 64 * kKiB);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::not_a_directory);
  EXPECT_TRUE(fs::is_regular_file(file));
}

TEST(MmapHeapTest, ADirectoryCreatedExclusivelyIsNotRemoved) {
  TempDirForTests tmp;
  const fs::path dir = tmp.path() / "fresh";
  ASSERT_TRUE(fs::create_directory(dir));
  std::ofstream(dir / "marker") << "x";  // would be gone after a removal
  auto heap = MmapHeap::create(dir, 64 * kKiB, MmapHeap::DirOrigin::kCreatedExclusively);
  ASSERT_TRUE(heap) << heap.error().message();
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"chunk_0.bin", "marker"}));

  // A chunk file is always created new, never opened through an existing name.
  const fs::path planted = tmp.path() / "planted";
  ASSERT_TRUE(fs::create_directory(planted));
  fs::create_symlink(tmp.path() / "elsewhere", planted / "chunk_0.bin");
  auto refused = MmapHeap::create(planted, 64 * kKiB, MmapHeap::DirOrigin::kCreatedExclusively);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::file_exists);
  EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere"));
}

TEST(MmapHeapTest, AFirstChunkTooSmallForTheAllocatorIsAnError) {
  TempDirForTests tmp;
  for (std::uint64_t size : {0, 1, 40}) {
    auto heap = MmapHeap::create(tmp.path() / fmt::format("h{}", size), size);
    ASSERT_FALSE(heap) << size;
    EXPECT_EQ(heap.error(), make_error_code(HeapErrc::kTooSmallForMetadata));
    EXPECT_EQ(heap.error().message(), "mmap heap too small for allocator metadata");
  }
}

TEST_F(SmallHeapTest, AddChunkNumbersFromTheCountAndSizesByTheFormula) {
  ASSERT_TRUE(heap_->add_chunk(1));
  ASSERT_TRUE(heap_->add_chunk(100 * kKiB));
  const auto chunks = heap_->chunk_list();
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[1].first.filename(), "chunk_1.bin");
  EXPECT_EQ(chunks[1].second, 64 * kKiB);
  EXPECT_EQ(chunks[2].first.filename(), "chunk_2.bin");
  EXPECT_EQ(chunks[2].second, 256 * kKiB);
  struct stat st;
  ASSERT_EQ(::stat(chunks[2].first.c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), 256 * kKiB);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A chunk too large for a file offset fails as the system would, and adds nothing.
  auto huge = heap_->add_chunk(kU64Max / 2);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), std::errc::file_too_large);
  EXPECT_EQ(heap_->chunk_list().size(), 3u);
}

// A chunk that is created but cannot be sized or mapped (a write at a huge offset asks for one)
// must not keep its name: the next chunk takes the same number and would fail forever.
TEST_F(SmallHeapTest, AChunkThatFailsLeavesItsNumberFree) {
  auto failed = heap_->add_chunk(std::uint64_t{1} << 50);
  ASSERT_FALSE(failed);
  EXPECT_EQ(heap_->chunk_list().size(), 1u);
  EXPECT_EQ(names_in(tmp_.path() / "h"), std::vector<std::string>{"chunk_0.bin"});

  auto next = heap_->add_chunk(1);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(heap_->chunk_list().back().first.filename(), "chunk_1.bin");
  HeapBuf buf;
  ASSERT_TRUE(heap_->grow(buf, 200 * kKiB));
}

TEST_F(SmallHeapTest, GrowDoublesAndKeepsTheBytes) {
  HeapBuf buf;
  struct Step {
    std::uint64_t needed, capacity;
  };
  const Step steps[] = {{3, 8}, {8, 8}, {9, 16}, {100, 100}, {150, 200}, {10, 200}};
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << "needed " << s.needed);
    ASSERT_TRUE(heap_->grow(buf, s.needed));
    EXPECT_EQ(buf.capacity(), s.capacity) << "needed " << s.needed;
    // The bytes written before every step survive the move to a larger block.
    const auto before = pattern(buf.len(), 1);
    ASSERT_TRUE(std::equal(before.begin(), before.end(), buf.data()));
    const auto now = pattern(s.needed, 1);
    std::copy(now.begin(), now.end(), buf.data());
    buf.set_len(std::max(buf.len(), s.needed));
  }
  buf = HeapBuf();
  EXPECT_TRUE(fully_merged(*heap_));
}

TEST_F(SmallHeapTest, AllocCopyOfNothingAllocatesNothing) {
  const auto free_before = heap_->allocator()->free_bytes();
  auto empty = heap_->alloc_copy({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->capacity(), 0u);
  EXPECT_EQ(empty->len(), 0u);
  EXPECT_EQ(heap_->allocator()->free_bytes(), free_before);

  auto small = heap_->alloc_copy(pattern(3, 9));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->capacity(), 8u);
  EXPECT_EQ(small->len(), 3u);
  EXPECT_EQ(std::vector<std::uint8_t>(small->bytes().begin(), small->bytes().end()), pattern(3, 9));
}

TEST_F(SmallHeapTest, BuffersLargerThanAChunkAddChunks) {
  const auto big = pattern(300 * kKiB, 3);
  auto copy = heap_->alloc_copy(big);
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_TRUE(std::equal(big.begin(), big.end(), copy->data()));
  EXPECT_EQ(heap_->chunk_list().size(), 2u);

  HeapBuf grown;
  ASSERT_TRUE(heap_->grow(grown, 1 * kMiB));
  std::fill(grown.data(), grown.data() + kMiB, 0xab);
  EXPECT_EQ(heap_->chunk_list().size(), 3u);
}

// A buffer just past half the first chunk doubles to the chunk's whole size, which no chunk of
// that size can hold beside the allocator's headers: the added chunk must fit the doubled block.
TEST_F(SmallHeapTest, GrowingPastHalfTheFirstChunkAddsAChunkThatFits) {
  HeapBuf buf;
  ASSERT_TRUE(heap_->grow(buf, 32 * kKiB));
  auto grown = heap_->grow(buf, 32 * kKiB + 1);
  ASSERT_TRUE(grown) << grown.error().message();
  EXPECT_EQ(buf.capacity(), 64 * kKiB);
  EXPECT_EQ(heap_->chunk_list().size(), 2u);
}

TEST(MmapHeapTest, OutOfMemoryAfterGrowHasItsText) {
  EXPECT_EQ(make_error_code(HeapErrc::kOutOfMemory).message(), "mmap heap OOM after grow");
  EXPECT_EQ(make_error_code(HeapErrc::kClaimChunkFailed).message(),
            "failed to claim new mmap heap chunk");
}

TEST(MmapHeapTest, ABufferThatOutlivesItsHeapFreesNothing) {
  TempDirForTests tmp;
  HeapBuf survivor;
  {
    auto heap = MmapHeap::create(tmp.path() / "h", 64 * kKiB);
    ASSERT_TRUE(heap);
    auto b = heap->alloc_copy(pattern(100, 0));
    ASSERT_TRUE(b);
    survivor = std::move(b).value();
  }
  survivor = HeapBuf();  // a dead allocator: nothing to do, nothing touched
  EXPECT_EQ(survivor.capacity(), 0u);
}

// Runs `body` in a child with its own mount namespace and a tmpfs of `size` mounted at `mnt`;
// the child's exit status is the body's. A body killed by a signal (SIGBUS from a page the file
// system could not back) fails the test; where mounting is refused the test is skipped.
void in_small_tmpfs(const fs::path& mnt, const char* size, int (*body)(const fs::path&)) {
  fs::create_directory(mnt);
  constexpr int kNoMount = 77;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string options = std::string("size=") + size;
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      ::_exit(kNoMount);
    }
    ::_exit(body(mnt));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoMount) GTEST_SKIP() << "cannot mount tmpfs";
  ASSERT_TRUE(WIFEXITED(status)) << "child killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed at step " << WEXITSTATUS(status);
}

// Chunk files are sparse: a heap larger than the file system's room is created, and the room
// is taken only as blocks are handed out. Writing past the room fails the allocation with
// ENOSPC (never a SIGBUS on the first write), gives the block back, and the heap keeps working.
TEST(MmapHeapTest, AllocationsPastTheRoomOnDiskAreErrorsNotFaults) {
  TempDirForTests tmp;
  in_small_tmpfs(tmp.path() / "small", "4m", [](const fs::path& mnt) {
    auto heap = MmapHeap::create(mnt / "a", 64 * kMiB);  // 16 times the room
    if (!heap) return 1;
    // One block larger than the room: refused, and nothing of it stays taken.
    HeapBuf big;
    auto grown = heap->grow(big, 8 * kMiB);
    if (grown || grown.error() != std::errc::no_space_on_device) return 2;
    if (big.capacity() != 0 || !fully_merged(*heap) || heap->chunk_list().size() != 1) return 3;
    // Buffers filled one after another until the room runs out.
    std::vector<HeapBuf> bufs;
    for (;;) {
      auto b = heap->alloc_copy(pattern(256 * kKiB, 5));
      if (!b) {
        if (b.error() != std::errc::no_space_on_device) return 4;
        break;
      }
      bufs.push_back(std::move(b).value());
      if (bufs.size() > 16) return 5;  // more than the 4 MiB can hold
    }
    if (bufs.empty()) return 6;
    for (const HeapBuf& b : bufs) {
      if (!std::equal(b.bytes().begin(), b.bytes().end(), pattern(256 * kKiB, 5).begin())) {
        return 7;
      }
    }
    // The room already reserved serves again once the buffers are freed.
    bufs.clear();
    if (!fully_merged(*heap)) return 8;
    auto again = heap->alloc_copy(pattern(256 * kKiB, 6));
    if (!again) return 9;
    // A buffer that outgrows the first chunk: the added chunk is sparse too, and its block
    // fails the same way; the heap still serves what fits.
    auto small = MmapHeap::create(mnt / "b", 256 * kKiB);
    if (!small) return 10;
    HeapBuf buf;
    auto outgrown = small->grow(buf, 16 * kMiB);
    if (outgrown || outgrown.error() != std::errc::no_space_on_device) return 11;
    if (!small->grow(buf, 100 * kKiB)) return 12;
    std::fill(buf.data(), buf.data() + buf.capacity(), 0xcd);
    return 0;
  });
}

// A heap claims disk only for what it hands out: a 2 GiB first chunk takes a few pages.
TEST(MmapHeapTest, ALargeFirstChunkIsCreatedSparse) {
  TempDirForTests tmp;
  auto heap = MmapHeap::create(tmp.path() / "h", 2 * kGiB);
  ASSERT_TRUE(heap) << heap.error().message();
  const fs::path chunk = heap->chunk_list()[0].first;
  auto allocated = [&chunk] {
    struct stat st;
    EXPECT_EQ(::stat(chunk.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), 2 * kGiB);
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
  };
  EXPECT_LE(allocated(), 256 * kKiB);
  // A small buffer reserves its segment, not the chunk.
  auto b = heap->alloc_copy(pattern(100, 1));
  ASSERT_TRUE(b) << b.error().message();
  const std::uint64_t after_small = allocated();
  EXPECT_GE(after_small, HeapAllocator::kReserveSegment);
  EXPECT_LE(after_small, 2 * HeapAllocator::kReserveSegment + 256 * kKiB);
  // A 5 MiB buffer reserves the segments it covers, all before it is handed out.
  HeapBuf big;
  ASSERT_TRUE(heap->grow(big, 5 * kMiB));
  std::fill(big.data(), big.data() + big.capacity(), 0x5a);
  EXPECT_GE(allocated(), 6 * kMiB);
  EXPECT_LE(allocated(), 8 * kMiB + 256 * kKiB);
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// A heap assigned over another closes the chunk files of the one it replaces.
TEST(MmapHeapTest, AssigningOverAHeapClosesItsChunkFiles) {
  TempDirForTests tmp;
  const std::size_t before = open_descriptors();
  {
    auto a = MmapHeap::create(tmp.path() / "a", 64 * kKiB);
    auto b = MmapHeap::create(tmp.path() / "b", 64 * kKiB);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->add_chunk(1));
    *a = std::move(b).value();
    EXPECT_EQ(open_descriptors(), before + 1);
  }
  EXPECT_EQ(open_descriptors(), before);
}

// Threads allocate, grow and fill buffers and hand half of them to a neighbour thread, which
// checks and frees them; every byte survives, and afterwards every chunk is one free block.
TEST(MmapHeapTest, ThreadsAllocateAndFreeEachOthersBuffers) {
  TempDirForTests tmp;
  auto heap = MmapHeap::create(tmp.path() / "h", 256 * kKiB);
  ASSERT_TRUE(heap);
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  struct Handoff {
    std::mutex mu;
    std::vector<std::pair<HeapBuf, std::uint8_t>> bufs;  // guarded by mu
  };
  std::vector<Handoff> inbox(kThreads);
  std::atomic<int> bad{0};
  auto check = [&](const HeapBuf& b, std::uint8_t seed) {
    const auto want = pattern(b.len(), seed);
    if (!std::equal(want.begin(), want.end(), b.data())) ++bad;
  };
  std::barrier sync(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      std::vector<std::pair<HeapBuf, std::uint8_t>> mine;
      for (int r = 0; r < kRounds; ++r) {
        const auto seed = static_cast<std::uint8_t>(rng());
        auto b = heap->alloc_copy(pattern(rng() % 3000 + 1, seed));
        if (!b) {
          ++bad;
          continue;
        }
        HeapBuf buf = std::move(b).value();
        if (rng() % 2 == 0) {  // grow in place of an append
          const std::uint64_t len = buf.len() + rng() % 5000;
          if (!heap->grow(buf, len)) ++bad;
          const auto p = pattern(len, seed);
          std::copy(p.begin(), p.end(), buf.data());
          buf.set_len(len);
        }
        check(buf, seed);
        if (rng() % 2 == 0) {
          std::lock_guard lock(inbox[(t + 1) % kThreads].mu);
          inbox[(t + 1) % kThreads].bufs.emplace_back(std::move(buf), seed);
        } else {
          mine.emplace_back(std::move(buf), seed);
          if (mine.size() > 20) mine.erase(mine.begin());
        }
        std::vector<std::pair<HeapBuf, std::uint8_t>> got;
        {
          std::lock_guard lock(inbox[t].mu);
          got.swap(inbox[t].bufs);
        }
        for (auto& [g, s] : got) check(g, s);
      }
      for (auto& [m, s] : mine) check(m, s);
      sync.arrive_and_wait();
      std::lock_guard lock(inbox[t].mu);
      inbox[t].bufs.clear();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(fully_merged(*heap));
}

// Threads that all outgrow the heap at once: each one's retry after adding a chunk must find
// room, even when other threads allocate in the new chunk at the same moment.
TEST(MmapHeapTest, ConcurrentGrowthFailsOnlyWhenNoChunkCanBeAdded) {
  TempDirForTests tmp;
  for (int round = 0; round < 10; ++round) {
    auto heap = MmapHeap::create(tmp.path() / "h", 16 * kKiB);
    ASSERT_TRUE(heap);
    std::atomic<int> failed{0};
    std::barrier go(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(round * 8 + t);
        std::vector<HeapBuf> kept;
        go.arrive_and_wait();
        for (int r = 0; r < 40; ++r) {
          HeapBuf buf;
          if (!heap->grow(buf, rng() % 60000 + 1)) ++failed;
          kept.push_back(std::move(buf));
        }
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(failed.load(), 0) << "round " << round;
  }
}

// Buffers freed on other threads while the heap is dropped: the frees that still find the
// allocator run on mapped memory, the later ones do nothing.
TEST(MmapHeapTest, FreesRacingTheHeapsDropAreSafe) {
  TempDirForTests tmp;
  for (int round = 0; round < 20; ++round) {
    auto heap = MmapHeap::create(tmp.path() / "h", 64 * kKiB);
    ASSERT_TRUE(heap);
    std::vector<std::vector<HeapBuf>> per_thread(4);
    for (auto& v : per_thread) {
      for (int i = 0; i < 50; ++i) v.push_back(std::move(heap->alloc_copy(pattern(64, 1))).value());
    }
    std::barrier go(per_thread.size() + 1);
    std::vector<std::thread> threads;
    for (auto& v : per_thread) {
      threads.emplace_back([&go, &v] {
        go.arrive_and_wait();
        v.clear();
      });
    }
    go.arrive_and_wait();
    { auto dropped = std::move(heap).value(); }
    for (auto& th : threads) th.join();
  }
}

}  // namespace
}  // namespace kivo::core
