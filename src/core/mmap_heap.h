#pragma once
// MmapHeap: a heap whose memory lives in files. Each chunk is a file in the heap's directory
// ("chunk_0.bin", "chunk_1.bin", ...), mapped shared into the process and claimed whole by one
// RegionAllocator; HeapBuf is a growable byte buffer allocated from it.
//
// Chunk files are created sparse, so a heap claims almost no disk (or, in a tmpfs directory,
// memory) until it is used. Disk blocks are reserved with posix_fallocate in segments of
// kReserveSegment bytes, the first time an allocation hands out a block that covers a segment;
// a bitmap per chunk remembers which segments are reserved, so an allocation inside them costs
// a bit test and no system call. A file system without room thus fails the allocation with the
// system's error (ENOSPC, EFBIG) instead of faulting (SIGBUS) on the first write to the block. The
// write-ahead log keeps its buffered file contents here and the ephemeral heap its files and
// symlink targets, so large contents sit in file-backed pages the system can write out. The heap
// adds a chunk when an allocation does not fit and never shrinks; chunk files stay on disk until
// the next create on the same directory removes them.
//
// Locks, in this order: the chunk list (`add_chunk` only), then the allocator's. Allocation and
// free take only the allocator's lock, so any thread may allocate or free. Both are short
// mutexes; the only system call made under the allocator's lock is the reservation of segments
// not reserved before (once per segment for the chunk's life), nothing else waits for other
// work while holding one.
//
// Lifetimes: HeapBufs refer to the allocator weakly. The mappings belong to the allocator, so
// they are released with its last strong reference, never under a free that is running on
// another thread. A buffer that outlives its heap frees nothing when dropped, and its bytes must
// no longer be touched: owners keep the heap alive longer than the buffers they read.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <type_traits>
#include <vector>

#include "core/region_allocator.h"
#include "support/mutex.h"
#include "support/result.h"

namespace kivo::core {

template <class T>
using IoResult = support::Result<T, std::error_code>;

// The heap's own failures, I/O errors of the general kind in the category "mmap_heap"; their
// messages are the texts below.
enum class HeapErrc {
  kTooSmallForMetadata = 1,  // "mmap heap too small for allocator metadata"
  kClaimChunkFailed,         // "failed to claim new mmap heap chunk"
  kOutOfMemory,              // "mmap heap OOM after grow"
};
const std::error_category& heap_error_category();
std::error_code make_error_code(HeapErrc e);

// One shared mapping of a whole chunk file and the file's descriptor (used to reserve its
// blocks); unmapped and closed when dropped.
class Mapping {
 public:
  Mapping(std::uint8_t* base, std::size_t length, int fd) : base_(base), length_(length), fd_(fd) {}
  Mapping(Mapping&& other) noexcept;
  Mapping& operator=(Mapping&&) = delete;
  ~Mapping();
  std::uint8_t* base() const { return base_; }
  std::size_t length() const { return length_; }
  int fd() const { return fd_; }

 private:
  std::uint8_t* base_;
  std::size_t length_;
  int fd_;
};

// The region allocator behind its lock, with the mappings it carves. Shared by the heap
// (strongly) and its buffers (weakly).
class HeapAllocator {
 public:
  // Granularity of the lazy reservation of a chunk file's blocks.
  static constexpr std::uint64_t kReserveSegment = std::uint64_t{1} << 20;

  // Through a buffer's weak reference: an allocator that is gone fails every allocation (a null
  // block) and ignores every free.
  static IoResult<std::uint8_t*> allocate(const std::weak_ptr<HeapAllocator>& allocator,
                                          std::size_t align, std::uint64_t size);
  static void deallocate(const std::weak_ptr<HeapAllocator>& allocator, std::uint8_t* block);

  // The block, its file segments reserved; nullptr when no free block fits; the reservation's
  // error when the file system has no room for the block (the block stays free).
  IoResult<std::uint8_t*> allocate(std::size_t align, std::uint64_t size);
  void deallocate(std::uint8_t* block);
  // Hands the mapping's memory to the allocator, which then owns the mapping. False (and the
  // mapping left with the caller) when the region is too small for the allocator's bookkeeping.
  // The file must already have blocks for the first and last page (the region's first header
  // and its end marker).
  bool claim(Mapping& mapping);
  // claim, then `size` bytes allocated in the same hold of the lock, so that no other thread can
  // take the new region's room first. nullopt when the region is refused (the mapping left with
  // the caller); otherwise what allocate gives.
  std::optional<IoResult<std::uint8_t*>> claim_and_allocate(Mapping& mapping, std::size_t align,
                                                            std::uint64_t size);

  std::uint64_t free_bytes() const;
  // RegionAllocator::check under the lock.
  std::optional<std::vector<RegionAllocator::RegionView>> check() const;

 private:
  struct Claimed {
    Mapping mapping;
    // Bit i set: segment i (kReserveSegment bytes from i * kReserveSegment) has its blocks.
    std::vector<std::uint64_t> reserved;
  };
  // RegionAllocator's prepare hook, with mu_ held: reserves the segments of [start, start + len)
  // not reserved yet; on failure keeps the error in reserve_error_ and refuses.
  // Opts out: called back through regions_ with mu_ held, which the analysis cannot follow.
  static bool reserve(void* self, void* start, std::size_t len) NO_THREAD_SAFETY_ANALYSIS;
  IoResult<std::uint8_t*> allocate_locked(std::size_t align, std::uint64_t size) REQUIRES(mu_);

  mutable support::Mutex mu_;
  RegionAllocator regions_ GUARDED_BY(mu_);
  std::vector<Claimed> chunks_ GUARDED_BY(mu_);    // one per claimed chunk
  std::error_code reserve_error_ GUARDED_BY(mu_);  // the last refusal of reserve
};

// A byte buffer on an MmapHeap: `capacity` bytes reserved, the first `len` in use. Capacity 0
// owns no block. Dropping it gives the block back (when the allocator still exists). Movable,
// not copyable; one owner at a time, who serialises its own accesses.
class HeapBuf {
 public:
  HeapBuf() = default;
  HeapBuf(HeapBuf&& other) noexcept;
  HeapBuf& operator=(HeapBuf&& other) noexcept;
  ~HeapBuf();

  std::uint8_t* data() { return ptr_; }
  const std::uint8_t* data() const { return ptr_; }
  std::uint64_t len() const { return len_; }
  std::uint64_t capacity() const { return capacity_; }
  // Bytes past the old length are whatever the block held: the caller fills them.
  void set_len(std::uint64_t len);
  std::span<const std::uint8_t> bytes() const { return {ptr_, static_cast<std::size_t>(len_)}; }

 private:
  friend class MmapHeap;
  void release();

  std::uint8_t* ptr_ = nullptr;
  std::weak_ptr<HeapAllocator> allocator_;
  std::uint64_t capacity_ = 0;
  std::uint64_t len_ = 0;
};

class MmapHeap {
 public:
  // Where the directory comes from. kExisting: whatever is at the path (an earlier run's chunks)
  // is removed first. kCreatedExclusively: the caller has just made the directory itself, so
  // there is nothing to remove, and removing and re-creating it would open a window in which
  // another user could plant a link at the path.
  enum class DirOrigin { kExisting, kCreatedExclusively };

  struct Chunk {
    std::filesystem::path path;
    std::uint8_t* base;
    std::uint64_t length;
    int fd;  // owned by the allocator's Mapping of the chunk
  };

  // Empties or keeps `directory` as `origin` says, creates it with its missing parents and maps
  // "chunk_0.bin" of `first_chunk_size` bytes, sparse (only its first and last page have blocks).
  // Errors: the system's (a regular file at the path gives ENOTDIR), or kTooSmallForMetadata.
  static IoResult<MmapHeap> create(std::filesystem::path directory, std::uint64_t first_chunk_size,
                                   DirOrigin origin = DirOrigin::kExisting);
  MmapHeap(MmapHeap&&) noexcept = default;
  MmapHeap& operator=(MmapHeap&&) noexcept = default;

  // Adds the next chunk file, sized by chunk_size_for, so that `need` bytes fit in it.
  IoResult<void> add_chunk(std::uint64_t need);
  // Makes `buf`'s capacity at least `needed` (grown_capacity), keeping its bytes; adds a chunk
  // when the allocation does not fit. `buf` is empty or was allocated on a live heap. When the
  // file system has no room for the new block the system's error (ENOSPC, EFBIG) is returned,
  // `buf` is unchanged and the block stays free; grow and alloc_copy fail alike.
  IoResult<void> grow(HeapBuf& buf, std::uint64_t needed);
  // A new buffer holding a copy of `bytes`, of capacity max(len, 8); no block for no bytes.
  IoResult<HeapBuf> alloc_copy(std::span<const std::uint8_t> bytes);

  // max(first, the next power of two of need + need/4 + 4096), every step saturating.
  static std::uint64_t chunk_size_for(std::uint64_t first_chunk_size, std::uint64_t need);
  // max(2 * capacity, needed, 8), saturating.
  static std::uint64_t grown_capacity(std::uint64_t capacity, std::uint64_t needed);

  const std::filesystem::path& directory() const { return directory_; }
  std::uint64_t first_chunk_size() const { return first_chunk_size_; }
  // Path and mapped length of every chunk, in the order added.
  std::vector<std::pair<std::filesystem::path, std::uint64_t>> chunk_list() const;
  const std::shared_ptr<HeapAllocator>& allocator() const { return allocator_; }

 private:
  // The chunk files' descriptors belong to the allocator's mappings: they are closed with the
  // allocator's last strong reference (the heap's, when it is dropped or assigned over), so a
  // reservation running on another thread never uses a closed descriptor.
  struct Chunks {
    support::Mutex mu;
    std::vector<Chunk> list GUARDED_BY(mu);
  };
  MmapHeap(std::filesystem::path directory, std::uint64_t first_chunk_size);
  // Allocation with one retry after adding a chunk for `need`; the retry runs in the same hold
  // of the allocator's lock that claims the chunk.
  IoResult<std::uint8_t*> allocate_or_add_chunk(std::uint64_t size, std::uint64_t need);
  // Creates, sizes and maps one chunk file of `chunk_size` bytes and gives it to the allocator;
  // with `then_allocate` > 0 also allocates that many bytes under the same allocator lock and
  // returns the block (nullptr when it does not fit).
  IoResult<std::uint8_t*> add_chunk_locked(std::uint64_t chunk_size, HeapErrc refused,
                                           std::uint64_t then_allocate = 0) REQUIRES(chunks_->mu);

  std::filesystem::path directory_;
  std::shared_ptr<HeapAllocator> allocator_;
  std::unique_ptr<Chunks> chunks_;
  std::uint64_t first_chunk_size_;
};

}  // namespace kivo::core

template <>
struct std::is_error_code_enum<kivo::core::HeapErrc> : std::true_type {};
