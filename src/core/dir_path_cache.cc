// DirPathCache: a bounded map of directory paths to stamped inode numbers.

#include "core/dir_path_cache.h"

namespace kivo::core {

std::optional<std::uint64_t> DirPathCache::find(std::string_view path,
                                                std::uint64_t generation) const {
  std::optional<std::uint64_t> ino;
  map_.get(path, [&](const Entry& e) {
    if (e.generation == generation) ino = e.ino;
  });
  return ino;
}

void DirPathCache::remember(std::string path, std::uint64_t ino, std::uint64_t generation) {
  if (capacity_ == 0) return;
  if (map_.insert(std::move(path), Entry{ino, generation})) return;  // replaced one
  if (added_.fetch_add(1, std::memory_order_relaxed) + 1 <= capacity_) return;
  // Full: start again. Racing inserts may land around the clearing; the bound stays approximate.
  added_.store(0, std::memory_order_relaxed);
  (void)map_.retain([](const std::string&, Entry&) { return false; });
}

}  // namespace kivo::core
