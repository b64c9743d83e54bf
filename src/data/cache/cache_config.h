#pragma once
// The cache settings of an instance's configuration: the memory share and the disk tier. They
// live below the rest of FsConfig (data/config.h) because the cache registry decides on them.

#include <cstdint>
#include <filesystem>
#include <variant>

namespace kivo::data {

struct CacheMemoryConfig {
  struct Disabled {
    bool operator==(const Disabled&) const = default;
  };
  struct Auto {
    bool operator==(const Auto&) const = default;
  };
  struct Fixed {
    std::uint64_t bytes;
    bool operator==(const Fixed&) const = default;
  };
  std::variant<Disabled, Auto, Fixed> v = Auto{};
  bool operator==(const CacheMemoryConfig&) const = default;
};

struct DiskCacheConfig {
  struct Disabled {
    bool operator==(const Disabled&) const = default;
  };
  struct Auto {
    std::filesystem::path path;
    bool operator==(const Auto&) const = default;
  };
  struct Enabled {
    std::filesystem::path path;
    std::uint64_t max_size_bytes;
    bool operator==(const Enabled&) const = default;
  };
  std::variant<Disabled, Auto, Enabled> v = Disabled{};
  bool operator==(const DiskCacheConfig&) const = default;

  // The configured directory; none when disabled.
  const std::filesystem::path* path() const;
};

struct CacheConfig {
  CacheMemoryConfig memory;
  DiskCacheConfig disk;
};

}  // namespace kivo::data
