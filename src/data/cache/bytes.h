#pragma once
// The byte vector the caches hold file contents in. It differs from std::vector<uint8_t> in that
// growing it leaves the new bytes uninitialised (a disk-tier read fills the whole buffer at once,
// and zeroing it first would cost as much as the checksum does) and that its storage is aligned
// to a cache line, as the disk tier's values are in their files: the kernel copies aligned
// ranges about twice as fast.
//
// Buffers of kMappedBytes or more get whole pages instead of coming from the allocator's heaps.
// Cached contents are long-lived and freed on other threads than the ones that made them; from a
// heap, the pages of an evicted blob stay with its arena (glibc keeps them for reuse), so the
// process grew well past the cache's budget while the budget was kept. Freed, whole pages go back
// to the system at once.
//
// Up to kBlockBytes, those pages are carved out of 2 MiB blocks that ask for huge pages: a cold
// cache fill then takes one fault per block instead of one per 4 KiB page, and a fault costs
// about 10 us on a virtual machine (a cold read of 1,000 blobs spent a third of its time there).
// Larger buffers get a mapping of their own, faulted in when made.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <thread>
#include <vector>

#include "support/mutex.h"

namespace kivo::data::cache {

inline constexpr std::size_t kMappedBytes = 64 << 10;
inline constexpr std::size_t kBlockBytes = 2 << 20;

namespace bytes_detail {

// Buffers of whole pages carved from 2 MiB-aligned blocks mapped with huge pages advised (the
// system may refuse them; the blocks then take 4 KiB pages, just more faults). A freed range's
// pages are given back (MADV_DONTNEED) and a block left wholly free is unmapped, so what the
// caches drop leaves the resident set as it did with a mapping per buffer. The kernel frees the
// rest of a huge page only when the whole block goes or when memory runs short (it then splits
// the huge pages it was given back parts of), so until then it may hold up to the blocks' size
// in all. Once a block has had a range given back it stops asking for huge pages: the kernel
// could otherwise fold its sparse pages into a new huge page and make freed memory resident.
//
// A cold cache fill takes a new block every few buffers, and making one resident is the costly
// part: the system may compact memory to find a huge page, or fault 512 small ones. With
// `spare_blocks` > 0 a worker thread, started at the first new block, keeps that many blocks mapped
// and made resident ahead, so the thread that fills the cache takes a ready one while the worker
// makes the next; the spares are resident memory of their own (spare_blocks x 2 MiB at most).
//
// Thread-safe: one lock guards the blocks' page maps and the spares and is held only to search or
// mark them; the system calls (map, populate, give back, unmap) run outside it on ranges the
// caller (or the worker) owns.
class PageBlocks {
 public:
  static constexpr std::size_t kPageBytes = 4 << 10;
  static constexpr std::size_t kPagesPerBlock = kBlockBytes / kPageBytes;

  // Room for the spares is reserved here: the worker never allocates.
  explicit PageBlocks(std::size_t spare_blocks = 0) : spare_target_(spare_blocks) {
    spares_.reserve(spare_blocks);
  }
  // Stops the worker and unmaps every block: no buffer of this may outlive it.
  ~PageBlocks();
  PageBlocks(const PageBlocks&) = delete;
  PageBlocks& operator=(const PageBlocks&) = delete;

  // Page-aligned storage of `size` bytes (0 < size <= kBlockBytes), its pages faulted in; the
  // lowest free run of pages that fits, else a new block. Throws std::bad_alloc when the system
  // refuses a new block.
  void* allocate(std::size_t size);
  // Gives back what allocate(size) returned.
  void free(void* p, std::size_t size) noexcept;

  // Blocks in use now, their pages handed out, and the spares ready.
  std::size_t block_count() const;
  std::size_t used_pages() const;
  std::size_t spare_count() const;

 private:
  struct Block {
    std::array<std::uint64_t, kPagesPerBlock / 64> used{};  // a bit per page
    std::size_t used_pages = 0;
    bool huge = true;  // huge pages still advised
  };

  // A block for a buffer of `count` pages marked used, under mu_: a spare if one is ready (the
  // worker is asked for another), else `fresh` if not null, else nullptr.
  void* take_block(std::size_t count, void*& fresh) REQUIRES(mu_);
  // The worker: makes spares while fewer than spare_target_ are ready and one was taken since it
  // last failed to map one.
  void make_spares();

  const std::size_t spare_target_;
  mutable support::Mutex mu_;
  support::CondVar spare_wanted_;
  std::map<std::uintptr_t, Block> blocks_ GUARDED_BY(mu_);  // by base address
  std::vector<void*> spares_ GUARDED_BY(mu_);               // resident, unused blocks
  bool refill_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread worker_;  // started under mu_ at the first new block
};

// The blocks map_pages carves from: process-wide and never destroyed, since cached buffers may be
// freed while statics are torn down.
PageBlocks& shared_blocks();

// Page-granular storage of `size` >= kMappedBytes bytes, from the process-wide PageBlocks up to
// kBlockBytes, else a mapping of its own; throws std::bad_alloc when the system refuses it.
void* map_pages(std::size_t size);
void unmap_pages(void* p, std::size_t size) noexcept;

}  // namespace bytes_detail

template <class T>
class DefaultInitAllocator : public std::allocator<T> {
 public:
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  static constexpr std::align_val_t kAlign{64};

  // The container gives back the count it was given, so both sides choose the same storage.
  T* allocate(std::size_t n) {
    if (n * sizeof(T) >= kMappedBytes) {
      return static_cast<T*>(bytes_detail::map_pages(n * sizeof(T)));
    }
    return static_cast<T*>(::operator new(n * sizeof(T), kAlign));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) >= kMappedBytes) {
      bytes_detail::unmap_pages(p, n * sizeof(T));
    } else {
      ::operator delete(p, kAlign);
    }
  }

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using BlobBytes = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

// A copy of `bytes` in one block copy (the iterator-range constructor copies element by element
// through the allocator's construct).
inline BlobBytes copy_blob_bytes(std::span<const std::uint8_t> bytes) {
  BlobBytes out(bytes.size());
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

}  // namespace kivo::data::cache
