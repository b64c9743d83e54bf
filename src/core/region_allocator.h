#pragma once
// RegionAllocator: a two-level segregated-fit allocator (TLSF) over memory regions that its
// owner supplies and keeps alive (the chunk heap's mapped files). Allocation and free take
// constant time: free blocks sit in one list per size class, two bitmaps find the first
// non-empty class that is large enough, and a freed block merges at once with free neighbours
// in the same region, so freeing every block leaves each region as a single free block. A
// request that no larger class can serve scans its own class before it fails, so the largest
// free block can always be had whole.
//
// Layout inside a region: blocks one after another, each a 16-byte header (the previous block's
// size when that block is free, and this block's size with two flag bits) followed by its
// payload; a free block keeps its list links in the payload. A used header marks the region's
// end, so merging never crosses into another region. Payloads are 16-byte aligned.
//
// Not thread-safe: the owner serialises every call (MmapHeap keeps it behind a mutex).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kivo::core {

class RegionAllocator {
 public:
  static constexpr std::size_t kAlign = 16;
  // The least region that holds one block and the end marker: what the allocator's own
  // bookkeeping needs inside a region.
  static constexpr std::size_t kMinRegion = 4 * kAlign;
  // Larger requests fail at once, so size arithmetic never overflows.
  static constexpr std::size_t kMaxRequest = std::size_t{1} << 61;

  RegionAllocator();
  RegionAllocator(const RegionAllocator&) = delete;
  RegionAllocator& operator=(const RegionAllocator&) = delete;

  // Gives [base, base + len) to the allocator. False (and the region unused) when, after
  // aligning its start, it is too small for a block and the end marker, or too large to
  // describe. The memory must stay valid and unused by others as long as the allocator lives.
  bool add_region(void* base, std::size_t len);

  // A block of at least `size` bytes aligned to `align` (a power of two no larger than kAlign),
  // or nullptr when no free block is large enough or the alignment is not supported.
  void* allocate(std::size_t size, std::size_t align = 1);
  // allocate, but before anything of the chosen block is written, `prepare(context, start, len)`
  // is called with the bytes the allocation will touch: the block and, when it is split, the
  // header and list links of the free rest after it. False refuses: nothing was changed, the
  // block stays free and allocate returns nullptr. The chunk heap reserves file blocks here.
  using PrepareFn = bool (*)(void* context, void* start, std::size_t len);
  void* allocate(std::size_t size, std::size_t align, PrepareFn prepare, void* context);
  // Gives back a block that allocate returned; nullptr is ignored.
  void deallocate(void* p);

  // Bytes in free blocks' payloads.
  std::size_t free_bytes() const { return free_bytes_; }
  std::size_t region_count() const { return regions_.size(); }

  // A full walk for tests: per region in the order added, the payload size of every free block
  // in address order and the number of used blocks; nullopt when a header, a flag, a free list
  // or a bitmap disagrees with the layout.
  struct RegionView {
    std::vector<std::size_t> free_blocks;
    std::size_t used_blocks = 0;
  };
  std::optional<std::vector<RegionView>> check() const;

  // A block header; public only so that the implementation's helpers can name it.
  struct Block;

 private:
  static constexpr int kSlLog2 = 5;
  static constexpr int kSlCount = 1 << kSlLog2;
  static constexpr int kAlignLog2 = 4;
  static constexpr int kFlShift = kSlLog2 + kAlignLog2;
  static constexpr std::size_t kSmallBlock = std::size_t{1} << kFlShift;
  static constexpr int kFlCount = 64 - kFlShift + 1;

  struct Index {
    int fl;
    int sl;
  };
  static Index index_of(std::size_t size);
  Block* find_free(std::size_t size);
  void insert_free(Block* b);
  void remove_free(Block* b);
  Block* merge_free_neighbours(Block* b);

  struct Region {
    Block* first;
    Block* end;
  };
  std::vector<Region> regions_;
  std::uint64_t fl_bitmap_ = 0;
  std::array<std::uint32_t, kFlCount> sl_bitmap_{};
  std::array<std::array<Block*, kSlCount>, kFlCount> heads_{};
  std::size_t free_bytes_ = 0;
};

}  // namespace kivo::core
