// Page-granular storage of the caches' large byte buffers (see bytes.h).

#include "data/cache/bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <system_error>
#include <utility>

namespace kivo::data::cache::bytes_detail {

namespace {

constexpr std::size_t kNoRun = ~std::size_t{0};

// Spares the process-wide blocks keep ready: a cache filled by one reader of cold blobs (about
// 150 KiB each) takes a block every dozen or so reads, far slower than the worker makes one, and
// each spare is 2 MiB resident beside the cache's budget.
constexpr std::size_t kSpareBlocks = 1;

std::size_t page_size() {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

std::size_t page_rounded(std::size_t size) {
  const std::size_t page = page_size();
  return (size + page - 1) / page * page;
}

// The first page at or after `from` whose bit is `set`, else the end of the block.
template <std::size_t N>
std::size_t next_page(const std::array<std::uint64_t, N>& bits, std::size_t from, bool set) {
  for (std::size_t w = from / 64; w < N; ++w) {
    std::uint64_t word = set ? bits[w] : ~bits[w];
    if (w == from / 64) word &= ~std::uint64_t{0} << (from % 64);
    if (word != 0) return w * 64 + static_cast<std::size_t>(std::countr_zero(word));
  }
  return N * 64;
}

// The lowest run of `count` free pages, else kNoRun.
template <std::size_t N>
std::size_t first_fit(const std::array<std::uint64_t, N>& bits, std::size_t count) {
  for (std::size_t at = 0;;) {
    const std::size_t start = next_page(bits, at, false);
    if (start + count > N * 64) return kNoRun;
    const std::size_t end = next_page(bits, start, true);
    if (end - start >= count) return start;
    at = end;
  }
}

template <std::size_t N>
void mark(std::array<std::uint64_t, N>& bits, std::size_t start, std::size_t count, bool used) {
  for (std::size_t i = start; i < start + count; ++i) {
    const std::uint64_t bit = std::uint64_t{1} << (i % 64);
    bits[i / 64] = used ? bits[i / 64] | bit : bits[i / 64] & ~bit;
  }
}

// A fresh block at a kBlockBytes boundary (huge pages are only ever placed at one), or nullptr.
void* map_block() {
  void* raw =
      ::mmap(nullptr, 2 * kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto at = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t base = (at + kBlockBytes - 1) & ~(std::uintptr_t{kBlockBytes} - 1);
  if (base > at) ::munmap(raw, base - at);
  ::munmap(reinterpret_cast<void*>(base + kBlockBytes), at + kBlockBytes - base);
  // Refused where huge pages are unavailable; the block then takes ordinary pages.
  ::madvise(reinterpret_cast<void*>(base), kBlockBytes, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(base);
}

// Faults the range in with one call rather than a fault per page on the first write. Kernels
// before 5.14 refuse it; the pages are then faulted in as they are written.
void populate(void* p, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
  ::madvise(p, size, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)size;
#endif
}

}  // namespace

PageBlocks::~PageBlocks() {
  {
    support::MutexLock lock(mu_);
    stopping_ = true;
  }
  spare_wanted_.notify_all();
  if (worker_.joinable()) worker_.join();
  for (void* spare : spares_) ::munmap(spare, kBlockBytes);
  for (const auto& [base, block] : blocks_) ::munmap(reinterpret_cast<void*>(base), kBlockBytes);
}

void* PageBlocks::take_block(std::size_t count, void*& fresh) {
  void* block = nullptr;
  if (!spares_.empty()) {
    block = spares_.back();
    spares_.pop_back();
  } else {
    block = std::exchange(fresh, nullptr);
  }
  if (spare_target_ > 0) {
    refill_ = true;
    if (!worker_.joinable()) {
      try {
        worker_ = std::thread([this] { make_spares(); });
      } catch (const std::system_error&) {
        // No worker: new blocks are then made by the threads that need them, as without spares.
      }
    }
    spare_wanted_.notify_one();
  }
  if (block == nullptr) return nullptr;
  Block& entry = blocks_[reinterpret_cast<std::uintptr_t>(block)];
  mark(entry.used, 0, count, true);
  entry.used_pages = count;
  return block;
}

void PageBlocks::make_spares() {
  support::MutexLock lock(mu_);
  for (;;) {
    spare_wanted_.wait(lock, [&]() REQUIRES(mu_) {
      return stopping_ || (refill_ && spares_.size() < spare_target_);
    });
    if (stopping_) return;
    lock.unlock();
    void* block = map_block();
    if (block != nullptr) populate(block, kBlockBytes);
    lock.lock();
    if (block == nullptr) {
      // The system refused; try again once a block is next needed rather than spin here.
      refill_ = false;
    } else {
      spares_.push_back(block);
    }
  }
}

void* PageBlocks::allocate(std::size_t size) {
  const std::size_t count = (size + kPageBytes - 1) / kPageBytes;
  void* fresh = nullptr;
  for (;;) {
    void* found = nullptr;
    bool need_block = false;
    {
      support::MutexLock lock(mu_);
      for (auto& [base, block] : blocks_) {
        if (kPagesPerBlock - block.used_pages < count) continue;
        if (const std::size_t start = first_fit(block.used, count); start != kNoRun) {
          mark(block.used, start, count, true);
          block.used_pages += count;
          found = reinterpret_cast<void*>(base + start * kPageBytes);
          break;
        }
      }
      if (found == nullptr) {
        found = take_block(count, fresh);
        need_block = found == nullptr;
      }
    }
    if (!need_block) {
      // Another thread's block (or a spare) served this one while it was being mapped.
      if (fresh != nullptr) ::munmap(fresh, kBlockBytes);
      populate(found, count * kPageBytes);
      return found;
    }
    fresh = map_block();
    if (fresh == nullptr) throw std::bad_alloc();
  }
}

void PageBlocks::free(void* p, std::size_t size) noexcept {
  const std::size_t count = (size + kPageBytes - 1) / kPageBytes;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t base = at & ~(std::uintptr_t{kBlockBytes} - 1);
  // While the range is still the caller's, so no other thread can have been given it.
  ::madvise(p, count * kPageBytes, MADV_DONTNEED);
  support::MutexLock lock(mu_);
  auto it = blocks_.find(base);
  Block& block = it->second;
  mark(block.used, (at - base) / kPageBytes, count, false);
  block.used_pages -= count;
  if (block.used_pages == 0) {
    blocks_.erase(it);
    lock.unlock();
    ::munmap(reinterpret_cast<void*>(base), kBlockBytes);
  } else if (block.huge) {
    // Under the lock: the block cannot be unmapped meanwhile.
    block.huge = false;
    ::madvise(reinterpret_cast<void*>(base), kBlockBytes, MADV_NOHUGEPAGE);
  }
}

std::size_t PageBlocks::block_count() const {
  support::MutexLock lock(mu_);
  return blocks_.size();
}

std::size_t PageBlocks::spare_count() const {
  support::MutexLock lock(mu_);
  return spares_.size();
}

std::size_t PageBlocks::used_pages() const {
  support::MutexLock lock(mu_);
  std::size_t used = 0;
  for (const auto& [base, block] : blocks_) used += block.used_pages;
  return used;
}

PageBlocks& shared_blocks() {
  static PageBlocks* const blocks = std::make_unique<PageBlocks>(kSpareBlocks).release();
  return *blocks;
}

void* map_pages(std::size_t size) {
  if (size <= kBlockBytes && page_size() == PageBlocks::kPageBytes) {
    return shared_blocks().allocate(size);
  }
  void* p = ::mmap(nullptr, page_rounded(size), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void unmap_pages(void* p, std::size_t size) noexcept {
  if (size <= kBlockBytes && page_size() == PageBlocks::kPageBytes) {
    shared_blocks().free(p, size);
  } else {
    ::munmap(p, page_rounded(size));
  }
}

}  // namespace kivo::data::cache::bytes_detail
