// What the cache tests share: sizes, and test bytes whose every position differs from its
// neighbours, so a shifted, truncated or partly copied buffer never compares equal to the original.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kivo::data::cache {

inline constexpr std::uint64_t kMiB = 1ULL << 20;
inline constexpr std::uint64_t kGiB = 1ULL << 30;

inline std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return v;
}

}  // namespace kivo::data::cache
