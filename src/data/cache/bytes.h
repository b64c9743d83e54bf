#pragma once
// The byte vector the caches hold file contents in. It differs from std::vector<uint8_t> in that
// growing it leaves the new bytes uninitialised (a disk-tier read fills the whole buffer at once,
// and zeroing it first would cost as much as the checksum does) and that its storage is aligned
// to a cache line, as the disk tier's values are in their files: the kernel copies aligned
// ranges about twice as fast.

#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace kivo::data::cache {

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

  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlign)); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, kAlign); }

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

}  // namespace kivo::data::cache
