#pragma once
// The byte vector the caches hold file contents in. It differs from std::vector<uint8_t> in that
// growing it leaves the new bytes uninitialised (a disk-tier read fills the whole buffer at once,
// and zeroing it first would cost as much as the checksum does) and that its storage is aligned
// to a cache line, as the disk tier's values are in their files: the kernel copies aligned
// ranges about twice as fast.
//
// Buffers of kMappedBytes or more get pages of their own (an anonymous mapping, faulted in when
// made) instead of coming from the allocator's heaps. Cached contents are long-lived and freed on
// other threads than the ones that made them; from a heap, the pages of an evicted blob stay with
// its arena (glibc keeps them for reuse), so the process grew well past the cache's budget while
// the budget was kept. Unmapped, they go back to the system at once. Faulting the pages in when
// the mapping is made costs one call instead of a fault per page on the first write.

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <vector>

namespace kivo::data::cache {

inline constexpr std::size_t kMappedBytes = 64 << 10;

namespace bytes_detail {
// Page-granular storage of `size` bytes; throws std::bad_alloc when the system refuses it.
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
