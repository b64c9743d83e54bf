#include "core/region_allocator.h"

#include <bit>
#include <cassert>

namespace kivo::core {

// A block header. `next_free` and `prev_free` exist only while the block is free; in a used
// block they are the first bytes of the payload.
struct RegionAllocator::Block {
  std::size_t prev_size;   // size of the block before this one; valid when kPrevFree is set
  std::size_t size_flags;  // this block's size (header included, a multiple of kAlign) | flags
  Block* next_free;
  Block* prev_free;
};

namespace {

using Block = RegionAllocator::Block;

constexpr std::size_t kHeader = 2 * sizeof(std::size_t);
constexpr std::size_t kFree = 1;
constexpr std::size_t kPrevFree = 2;
constexpr std::size_t kFlags = kFree | kPrevFree;
constexpr std::size_t kMinBlock = kHeader + 2 * sizeof(void*);
static_assert(kHeader == RegionAllocator::kAlign && kMinBlock == 2 * RegionAllocator::kAlign);

std::size_t size_of(const Block* b) { return b->size_flags & ~kFlags; }
bool is_free(const Block* b) { return (b->size_flags & kFree) != 0; }
bool is_prev_free(const Block* b) { return (b->size_flags & kPrevFree) != 0; }
void set_size(Block* b, std::size_t size) { b->size_flags = size | (b->size_flags & kFlags); }
void set_flag(Block* b, std::size_t flag, bool on) {
  b->size_flags = on ? (b->size_flags | flag) : (b->size_flags & ~flag);
}
Block* at(void* p) { return static_cast<Block*>(p); }
Block* offset(Block* b, std::size_t bytes) { return at(reinterpret_cast<char*>(b) + bytes); }
Block* back(Block* b, std::size_t bytes) { return at(reinterpret_cast<char*>(b) - bytes); }
Block* next_of(Block* b) { return offset(b, size_of(b)); }
const Block* next_of(const Block* b) { return next_of(const_cast<Block*>(b)); }
void* payload(Block* b) { return reinterpret_cast<char*>(b) + kHeader; }
Block* from_payload(void* p) { return at(static_cast<char*>(p) - kHeader); }

int floor_log2(std::size_t x) { return std::bit_width(x) - 1; }

}  // namespace

RegionAllocator::RegionAllocator() = default;

RegionAllocator::Index RegionAllocator::index_of(std::size_t size) {
  if (size < kSmallBlock) {
    return {0, static_cast<int>(size / (kSmallBlock / kSlCount))};
  }
  const int log = floor_log2(size);
  return {log - kFlShift + 1, static_cast<int>((size >> (log - kSlLog2)) ^ (1u << kSlLog2))};
}

bool RegionAllocator::add_region(void* base, std::size_t len) {
  const auto start = reinterpret_cast<std::uintptr_t>(base);
  const std::uintptr_t aligned = (start + kAlign - 1) & ~(std::uintptr_t{kAlign} - 1);
  if (aligned < start || len < aligned - start) return false;
  const std::size_t usable = (len - (aligned - start)) & ~(kAlign - 1);
  if (usable < kMinBlock + kHeader || usable - kHeader > kMaxRequest) return false;

  Block* first = at(reinterpret_cast<void*>(aligned));
  first->size_flags = (usable - kHeader) | kFree;
  Block* end = next_of(first);
  end->prev_size = size_of(first);
  end->size_flags = kPrevFree;  // size 0, used: nothing merges past it
  insert_free(first);
  regions_.push_back({first, end});
  return true;
}

void* RegionAllocator::allocate(std::size_t size, std::size_t align) {
  return allocate(size, align, nullptr, nullptr);
}

void* RegionAllocator::allocate(std::size_t size, std::size_t align, PrepareFn prepare,
                                void* context) {
  if (align == 0 || align > kAlign || (align & (align - 1)) != 0) return nullptr;
  if (size > kMaxRequest) return nullptr;
  const std::size_t need = std::max(kMinBlock, (size + kHeader + kAlign - 1) & ~(kAlign - 1));
  Block* b = find_free(need);
  if (b == nullptr) return nullptr;
  const std::size_t rest = size_of(b) - need;
  const bool split = rest >= kMinBlock;
  // b's own header and the header after it exist already; a split writes a new header and the
  // rest's list links at b + need.
  if (prepare != nullptr && !prepare(context, b, split ? need + kMinBlock : size_of(b))) {
    return nullptr;
  }
  remove_free(b);

  if (split) {
    set_size(b, need);
    Block* tail = next_of(b);
    tail->size_flags = rest | kFree;  // its left neighbour (b) is about to be used
    Block* after = next_of(tail);
    after->prev_size = rest;  // kPrevFree was already set: b was free
    insert_free(tail);
  } else {
    set_flag(next_of(b), kPrevFree, false);
  }
  set_flag(b, kFree, false);
  return payload(b);
}

void RegionAllocator::deallocate(void* p) {
  if (p == nullptr) return;
  Block* b = from_payload(p);
  assert(!is_free(b) && "double free");
  set_flag(b, kFree, true);
  b = merge_free_neighbours(b);
  Block* after = next_of(b);
  after->prev_size = size_of(b);
  set_flag(after, kPrevFree, true);
  insert_free(b);
}

Block* RegionAllocator::merge_free_neighbours(Block* b) {
  if (is_prev_free(b)) {
    Block* prev = back(b, b->prev_size);
    remove_free(prev);
    set_size(prev, size_of(prev) + size_of(b));
    b = prev;
  }
  Block* next = next_of(b);
  if (is_free(next)) {
    remove_free(next);
    set_size(b, size_of(b) + size_of(next));
  }
  return b;
}

Block* RegionAllocator::find_free(std::size_t size) {
  // Round the request up to the next class boundary, so that every block of the class found
  // is large enough.
  std::size_t rounded = size;
  if (size >= kSmallBlock) rounded += (std::size_t{1} << (floor_log2(size) - kSlLog2)) - 1;
  const Index i = index_of(rounded);
  if (i.fl < kFlCount) {
    int fl = i.fl;
    std::uint32_t sl_map = sl_bitmap_[fl] & (~std::uint32_t{0} << i.sl);
    if (sl_map == 0) {
      const std::uint64_t fl_map = fl_bitmap_ & (~std::uint64_t{0} << (fl + 1));
      fl = fl_map == 0 ? -1 : std::countr_zero(fl_map);
      sl_map = fl < 0 ? 0 : sl_bitmap_[fl];
    }
    if (sl_map != 0) return heads_[fl][std::countr_zero(sl_map)];
  }
  // No larger class has a block; the request's own class may still hold one that fits (the
  // largest free block of a region, for one). Scanned only before failing.
  const Index own = index_of(size);
  for (Block* b = heads_[own.fl][own.sl]; b != nullptr; b = b->next_free) {
    if (size_of(b) >= size) return b;
  }
  return nullptr;
}

void RegionAllocator::insert_free(Block* b) {
  const Index i = index_of(size_of(b));
  Block*& head = heads_[i.fl][i.sl];
  b->next_free = head;
  b->prev_free = nullptr;
  if (head != nullptr) head->prev_free = b;
  head = b;
  sl_bitmap_[i.fl] |= 1u << i.sl;
  fl_bitmap_ |= std::uint64_t{1} << i.fl;
  free_bytes_ += size_of(b) - kHeader;
}

void RegionAllocator::remove_free(Block* b) {
  const Index i = index_of(size_of(b));
  if (b->next_free != nullptr) b->next_free->prev_free = b->prev_free;
  if (b->prev_free != nullptr) {
    b->prev_free->next_free = b->next_free;
  } else {
    heads_[i.fl][i.sl] = b->next_free;
    if (b->next_free == nullptr) {
      sl_bitmap_[i.fl] &= ~(1u << i.sl);
      if (sl_bitmap_[i.fl] == 0) fl_bitmap_ &= ~(std::uint64_t{1} << i.fl);
    }
  }
  free_bytes_ -= size_of(b) - kHeader;
}

std::optional<std::vector<RegionAllocator::RegionView>> RegionAllocator::check() const {
  std::vector<RegionView> views;
  std::size_t walked_free = 0;
  std::size_t walked_free_bytes = 0;
  for (const Region& r : regions_) {
    RegionView view;
    bool prev_free = false;
    std::size_t prev_size = 0;
    const Block* b = r.first;
    while (b != r.end) {
      const std::size_t size = size_of(b);
      if (size < kMinBlock || size % kAlign != 0) return std::nullopt;
      if (reinterpret_cast<const char*>(r.end) - reinterpret_cast<const char*>(b) <
          static_cast<std::ptrdiff_t>(size)) {
        return std::nullopt;
      }
      if (is_prev_free(b) != prev_free || (prev_free && b->prev_size != prev_size)) {
        return std::nullopt;
      }
      if (is_free(b)) {
        if (prev_free) return std::nullopt;  // two free neighbours were not merged
        view.free_blocks.push_back(size - kHeader);
        ++walked_free;
        walked_free_bytes += size - kHeader;
      } else {
        ++view.used_blocks;
      }
      prev_free = is_free(b);
      prev_size = size;
      b = next_of(b);
    }
    if (is_free(r.end) || size_of(r.end) != 0 || is_prev_free(r.end) != prev_free ||
        (prev_free && r.end->prev_size != prev_size)) {
      return std::nullopt;
    }
    views.push_back(std::move(view));
  }
  // Every listed block is free, in its class, linked both ways, and the bitmaps match.
  std::size_t listed = 0;
  for (int fl = 0; fl < kFlCount; ++fl) {
    if (((fl_bitmap_ >> fl) & 1) != (sl_bitmap_[fl] != 0 ? 1u : 0u)) return std::nullopt;
    for (int sl = 0; sl < kSlCount; ++sl) {
      const Block* head = heads_[fl][sl];
      if (((sl_bitmap_[fl] >> sl) & 1) != (head != nullptr ? 1u : 0u)) return std::nullopt;
      const Block* prev = nullptr;
      for (const Block* b = head; b != nullptr; prev = b, b = b->next_free) {
        const Index i = index_of(size_of(b));
        if (!is_free(b) || b->prev_free != prev || i.fl != fl || i.sl != sl) return std::nullopt;
        if (++listed > walked_free) return std::nullopt;
      }
    }
  }
  if (listed != walked_free || walked_free_bytes != free_bytes_) return std::nullopt;
  return views;
}

}  // namespace kivo::core
