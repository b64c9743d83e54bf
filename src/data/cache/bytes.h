#pragma once
// The byte vector the caches hold file contents in. It differs from std::vector<uint8_t> only in
// that growing it leaves the new bytes uninitialised: a disk-tier read fills the whole buffer at
// once, and zeroing it first would cost as much as the checksum does.

#include <cstdint>
#include <memory>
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
