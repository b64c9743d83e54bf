#pragma once
// The machine as the cache registry sees it in benchmarks: fixed figures, so the tiers a benchmark
// gets do not depend on the machine it happens to run on.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "data/cache/registry.h"

namespace kivo::bench {

inline data::cache::CacheRegistry::Platform fixed_platform() {
  data::cache::CacheRegistry::Platform p;
  p.physical_memory = [] { return std::optional<std::uint64_t>(16ULL << 30); };
  p.device_of = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(1); };
  p.free_bytes_of = [](const std::filesystem::path&) {
    return std::optional<std::uint64_t>(100ULL << 30);
  };
  return p;
}

}  // namespace kivo::bench
