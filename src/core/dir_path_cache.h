#pragma once
// DirPathCache: directory paths to the inode numbers they were bound to (held by InodeTable,
// filled by InodeTable::peek_path, asked through it and KivoLL::remembered_dir_path).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "data/kv_cache.h"
#include "support/read_mostly_lock.h"
#include "support/sharded_map.h"

namespace kivo::core {

// Directories remembered at most; past that the cache starts again empty. A key is a directory's
// path (a hundred bytes or so), so a few megabytes at most.
inline constexpr std::size_t kDirPathCapacity = 1 << 14;

// What a walk of a whole directory path found, so that the next walk of the same path takes one
// look instead of one per level. Each answer is stamped with the namespace generation read before
// the walk that found it; the owner raises the generation after every change that could bind a
// path to another record, and an answer counts only while its stamp is the current generation.
// Only positive answers are kept, and only numbers: the caller reads the record itself, fresh.
// Thread-safe.
class DirPathCache {
 public:
  explicit DirPathCache(std::size_t capacity = kDirPathCapacity) : capacity_(capacity) {}
  DirPathCache(const DirPathCache&) = delete;
  DirPathCache& operator=(const DirPathCache&) = delete;

  // The number `path` was found at under `generation`; none when not found or found under another.
  std::optional<std::uint64_t> find(std::string_view path, std::uint64_t generation) const;
  void remember(std::string path, std::uint64_t ino, std::uint64_t generation);

 private:
  struct Entry {
    std::uint64_t ino = 0;
    std::uint64_t generation = 0;
  };
  const std::size_t capacity_;
  std::atomic<std::size_t> added_{0};  // entries added since the last clearing
  // Looked up by a view of the walked path (std::equal_to<> compares it with the key as it is).
  support::ShardedMap<std::string, Entry, data::KeyedStringHash, std::equal_to<>,
                      support::ReadMostlyLock>
      map_{support::LockRank::kDirPaths,
           support::ShardedMap<std::string, Entry, data::KeyedStringHash>::kDefaultShards,
           data::KeyedStringHash()};
};

}  // namespace kivo::core
