// The real memory of a memory tier filled with tiny values: a 16 MiB "blobs" tier given far more
// 1-byte (and 0-byte) blobs than its weights alone would ever push out. Prints the entries kept,
// the heap the tier holds, and that heap as a multiple of the capacity.

#include <malloc.h>

#include <cstdio>

#include "data/cache/hybrid_cache.h"

namespace kivo::data::cache {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 20>;

Key key_of(std::uint32_t i) {
  Key k{};
  for (int b = 0; b < 4; ++b) k[b] = static_cast<std::uint8_t>(i >> (8 * b));
  k[19] = 1;
  return k;
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

int run() {
  constexpr std::uint64_t kCapacity = 16ULL << 20;
  for (std::size_t value_bytes : {std::size_t{1}, std::size_t{0}}) {
    const std::size_t before = heap_in_use();
    {
      HybridCache<Key, Bytes>::Options o;
      o.name = "blobs";
      o.memory_capacity = kCapacity;
      o.weigher = [](const Key&, const Bytes& v) { return v.size(); };
      auto cache = HybridCache<Key, Bytes>::build(std::move(o)).value();
      constexpr std::uint32_t kInserts = 4'000'000;
      for (std::uint32_t i = 0; i < kInserts; ++i) cache->insert(key_of(i), Bytes(value_bytes, 1));
      const std::size_t held = heap_in_use() - before;
      std::printf(
          "%zu-byte blobs: %u inserted, %zu kept, usage %llu, heap held %.1f MiB = %.2f x "
          "capacity (%.0f bytes per entry)\n",
          value_bytes, kInserts, cache->memory_entries(),
          static_cast<unsigned long long>(cache->memory_usage()), held / 1048576.0,
          static_cast<double>(held) / kCapacity,
          static_cast<double>(held) / static_cast<double>(cache->memory_entries()));
    }
  }
  return 0;
}

}  // namespace
}  // namespace kivo::data::cache

int main() { return kivo::data::cache::run(); }
