// Page-granular storage of the caches' large byte buffers (see bytes.h).

#include "data/cache/bytes.h"

#include <sys/mman.h>
#include <unistd.h>

namespace kivo::data::cache::bytes_detail {

namespace {

std::size_t page_rounded(std::size_t size) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

}  // namespace

void* map_pages(std::size_t size) {
  void* p = ::mmap(nullptr, page_rounded(size), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void unmap_pages(void* p, std::size_t size) noexcept { ::munmap(p, page_rounded(size)); }

}  // namespace kivo::data::cache::bytes_detail
