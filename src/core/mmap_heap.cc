#include "core/mmap_heap.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <limits>

namespace kivo::core {
namespace {

using support::Err;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kByteAlign = 1;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kMaxU64 - b ? kMaxU64 : a + b;
}

std::uint64_t next_power_of_two(std::uint64_t x) {
  if (x > (std::uint64_t{1} << 63)) return kMaxU64;
  return std::bit_ceil(x);
}

std::error_code last_error() { return {errno, std::system_category()}; }

class HeapCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "mmap_heap"; }
  std::string message(int e) const override {
    switch (static_cast<HeapErrc>(e)) {
      case HeapErrc::kTooSmallForMetadata:
        return "mmap heap too small for allocator metadata";
      case HeapErrc::kClaimChunkFailed:
        return "failed to claim new mmap heap chunk";
      case HeapErrc::kOutOfMemory:
        return "mmap heap OOM after grow";
    }
    return "mmap heap error";
  }
};

// Step one of create: remove what is at `dir`. A symbolic link goes itself (never its target),
// a directory with its contents; anything else is refused with ENOTDIR. A path whose status
// cannot be read (nothing there, or a dangling link) is left alone.
IoResult<void> remove_existing(const std::filesystem::path& dir) {
  struct stat followed;
  if (::stat(dir.c_str(), &followed) != 0) return {};
  struct stat own;
  if (::lstat(dir.c_str(), &own) != 0) return Err{last_error()};
  if (S_ISLNK(own.st_mode)) {
    if (::unlink(dir.c_str()) != 0) return Err{last_error()};
    return {};
  }
  if (!S_ISDIR(own.st_mode)) return Err{std::make_error_code(std::errc::not_a_directory)};
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return Err{ec};
  return {};
}

// posix_fallocate over [offset, offset + len), retried when interrupted; 0 or the error.
int reserve_blocks(int fd, std::uint64_t offset, std::uint64_t len) {
  int err;
  while ((err = ::posix_fallocate(fd, static_cast<off_t>(offset), static_cast<off_t>(len))) ==
         EINTR) {
  }
  return err;
}

// Creates `path` new (never through an existing name or link) with mode 0600, sizes it sparse
// and maps it whole. Only the first and the last page get their blocks here, for the region's
// first header and end marker that the allocator writes when it claims the chunk; the rest is
// reserved segment by segment as blocks are handed out. On failure the descriptor is closed and
// the file this call created is removed again, so its number stays free for the next chunk.
IoResult<Mapping> open_chunk(const std::filesystem::path& path, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return Err{std::make_error_code(std::errc::file_too_large)};
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Err{last_error()};
  auto fail_with = [&path, fd](int err) {
    ::close(fd);
    ::unlink(path.c_str());
    return Err{std::error_code(err, std::system_category())};
  };
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return fail_with(errno);
  }
  if (size > 0) {
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t last_page = (size - 1) / page * page;
    if (int err = reserve_blocks(fd, 0, std::min(size, page)); err != 0) return fail_with(err);
    if (last_page > 0) {
      if (int err = reserve_blocks(fd, last_page, size - last_page); err != 0) {
        return fail_with(err);
      }
    }
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail_with(errno);
  const auto length = std::max<std::size_t>(static_cast<std::size_t>(st.st_size), 1);
  void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) return fail_with(errno);
  return Mapping(static_cast<std::uint8_t*>(base), length, fd);
}

}  // namespace

const std::error_category& heap_error_category() {
  static const HeapCategory category;
  return category;
}

std::error_code make_error_code(HeapErrc e) { return {static_cast<int>(e), heap_error_category()}; }

// ---- Mapping

Mapping::Mapping(Mapping&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      fd_(std::exchange(other.fd_, -1)) {}

Mapping::~Mapping() {
  if (base_ != nullptr) ::munmap(base_, length_);
  if (fd_ >= 0) ::close(fd_);
}

// ---- HeapAllocator

IoResult<std::uint8_t*> HeapAllocator::allocate(const std::weak_ptr<HeapAllocator>& allocator,
                                                std::size_t align, std::uint64_t size) {
  const std::shared_ptr<HeapAllocator> strong = allocator.lock();
  if (!strong) return static_cast<std::uint8_t*>(nullptr);
  return strong->allocate(align, size);
}

void HeapAllocator::deallocate(const std::weak_ptr<HeapAllocator>& allocator, std::uint8_t* block) {
  // The strong reference keeps the mappings alive until the free has finished.
  if (const std::shared_ptr<HeapAllocator> strong = allocator.lock()) strong->deallocate(block);
}

IoResult<std::uint8_t*> HeapAllocator::allocate(std::size_t align, std::uint64_t size) {
  support::MutexLock lock(mu_);
  return allocate_locked(align, size);
}

IoResult<std::uint8_t*> HeapAllocator::allocate_locked(std::size_t align, std::uint64_t size) {
  if (size > std::numeric_limits<std::size_t>::max()) return static_cast<std::uint8_t*>(nullptr);
  reserve_error_.clear();
  void* p = regions_.allocate(static_cast<std::size_t>(size), align, &HeapAllocator::reserve, this);
  if (p == nullptr && reserve_error_) return Err{reserve_error_};
  return static_cast<std::uint8_t*>(p);
}

bool HeapAllocator::reserve(void* self, void* start, std::size_t len) {
  auto* heap = static_cast<HeapAllocator*>(self);
  const auto* from = static_cast<const std::uint8_t*>(start);
  for (Claimed& c : heap->chunks_) {
    const std::uint8_t* base = c.mapping.base();
    if (from < base || from >= base + c.mapping.length()) continue;
    const std::uint64_t length = c.mapping.length();
    const auto offset = static_cast<std::uint64_t>(from - base);
    const std::uint64_t end = std::min<std::uint64_t>(offset + len, length);
    const std::uint64_t first = offset / kReserveSegment;
    const std::uint64_t last = (end - 1) / kReserveSegment;
    auto is_reserved = [&c](std::uint64_t i) { return (c.reserved[i / 64] >> (i % 64)) & 1; };
    // Consecutive segments without blocks are reserved in one call.
    for (std::uint64_t i = first; i <= last;) {
      if (is_reserved(i)) {
        ++i;
        continue;
      }
      std::uint64_t j = i;
      while (j + 1 <= last && !is_reserved(j + 1)) ++j;
      const std::uint64_t at = i * kReserveSegment;
      const std::uint64_t upto = std::min(length, (j + 1) * kReserveSegment);
      if (int err = reserve_blocks(c.mapping.fd(), at, upto - at); err != 0) {
        heap->reserve_error_ = std::error_code(err, std::system_category());
        return false;
      }
      for (std::uint64_t k = i; k <= j; ++k) c.reserved[k / 64] |= std::uint64_t{1} << (k % 64);
      i = j + 1;
    }
    return true;
  }
  assert(false && "block outside every claimed chunk");
  return false;
}

void HeapAllocator::deallocate(std::uint8_t* block) {
  support::MutexLock lock(mu_);
  regions_.deallocate(block);
}

bool HeapAllocator::claim(Mapping& mapping) {
  support::MutexLock lock(mu_);
  if (!regions_.add_region(mapping.base(), mapping.length())) return false;
  const std::uint64_t segments = (mapping.length() + kReserveSegment - 1) / kReserveSegment;
  chunks_.push_back(Claimed{std::move(mapping), std::vector<std::uint64_t>((segments + 63) / 64)});
  return true;
}

std::optional<IoResult<std::uint8_t*>> HeapAllocator::claim_and_allocate(Mapping& mapping,
                                                                         std::size_t align,
                                                                         std::uint64_t size) {
  support::MutexLock lock(mu_);
  if (!regions_.add_region(mapping.base(), mapping.length())) return std::nullopt;
  const std::uint64_t segments = (mapping.length() + kReserveSegment - 1) / kReserveSegment;
  chunks_.push_back(Claimed{std::move(mapping), std::vector<std::uint64_t>((segments + 63) / 64)});
  return allocate_locked(align, size);
}

std::uint64_t HeapAllocator::free_bytes() const {
  support::MutexLock lock(mu_);
  return regions_.free_bytes();
}

std::optional<std::vector<RegionAllocator::RegionView>> HeapAllocator::check() const {
  support::MutexLock lock(mu_);
  return regions_.check();
}

// ---- HeapBuf

HeapBuf::HeapBuf(HeapBuf&& other) noexcept
    : ptr_(std::exchange(other.ptr_, nullptr)),
      allocator_(std::move(other.allocator_)),
      capacity_(std::exchange(other.capacity_, 0)),
      len_(std::exchange(other.len_, 0)) {}

HeapBuf& HeapBuf::operator=(HeapBuf&& other) noexcept {
  if (this != &other) {
    release();
    ptr_ = std::exchange(other.ptr_, nullptr);
    allocator_ = std::move(other.allocator_);
    capacity_ = std::exchange(other.capacity_, 0);
    len_ = std::exchange(other.len_, 0);
  }
  return *this;
}

HeapBuf::~HeapBuf() { release(); }

void HeapBuf::set_len(std::uint64_t len) {
  assert(len <= capacity_);
  len_ = len;
}

void HeapBuf::release() {
  if (ptr_ != nullptr) HeapAllocator::deallocate(allocator_, ptr_);
  ptr_ = nullptr;
  capacity_ = 0;
  len_ = 0;
}

// ---- MmapHeap

MmapHeap::MmapHeap(std::filesystem::path directory, std::uint64_t first_chunk_size)
    : directory_(std::move(directory)),
      allocator_(std::make_shared<HeapAllocator>()),
      chunks_(std::make_unique<Chunks>()),
      first_chunk_size_(first_chunk_size) {}

IoResult<MmapHeap> MmapHeap::create(std::filesystem::path directory, std::uint64_t first_chunk_size,
                                    DirOrigin origin) {
  if (origin == DirOrigin::kExisting) KIVO_TRY(remove_existing(directory));
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return Err{ec};

  MmapHeap heap(std::move(directory), first_chunk_size);
  {
    support::MutexLock lock(heap.chunks_->mu);
    KIVO_TRY(heap.add_chunk_locked(first_chunk_size, HeapErrc::kTooSmallForMetadata));
  }
  return heap;
}

IoResult<void> MmapHeap::add_chunk(std::uint64_t need) {
  support::MutexLock lock(chunks_->mu);
  KIVO_TRY(add_chunk_locked(chunk_size_for(first_chunk_size_, need), HeapErrc::kClaimChunkFailed));
  return {};
}

IoResult<std::uint8_t*> MmapHeap::add_chunk_locked(std::uint64_t chunk_size, HeapErrc refused,
                                                   std::uint64_t then_allocate) {
  auto path = directory_ / fmt::format("chunk_{}.bin", chunks_->list.size());
  Mapping mapping = KIVO_TRY(open_chunk(path, chunk_size));
  Chunk chunk{std::move(path), mapping.base(), mapping.length(), mapping.fd()};
  if (then_allocate == 0) {
    // Refused: the mapping and its descriptor are released when `mapping` goes.
    if (!allocator_->claim(mapping)) return Err{make_error_code(refused)};
    chunks_->list.push_back(std::move(chunk));
    return static_cast<std::uint8_t*>(nullptr);
  }
  std::optional<IoResult<std::uint8_t*>> got =
      allocator_->claim_and_allocate(mapping, kByteAlign, then_allocate);
  if (!got) return Err{make_error_code(refused)};
  // Claimed: the chunk is the heap's even when its first block could not be reserved.
  chunks_->list.push_back(std::move(chunk));
  return std::move(*got);
}

IoResult<std::uint8_t*> MmapHeap::allocate_or_add_chunk(std::uint64_t size, std::uint64_t need) {
  // A block that fits but cannot be reserved fails here with the system's error: a new chunk
  // would be on the same file system.
  if (std::uint8_t* p = KIVO_TRY(allocator_->allocate(kByteAlign, size))) return p;
  // The retry allocates while the new chunk is claimed, under one hold of the allocator's lock:
  // a separate retry could find the chunk's room already taken by threads allocating meanwhile.
  std::uint8_t* p = nullptr;
  {
    support::MutexLock lock(chunks_->mu);
    p = KIVO_TRY(add_chunk_locked(chunk_size_for(first_chunk_size_, need),
                                  HeapErrc::kClaimChunkFailed, size));
  }
  if (p != nullptr) return p;
  return Err{make_error_code(HeapErrc::kOutOfMemory)};
}

IoResult<void> MmapHeap::grow(HeapBuf& buf, std::uint64_t needed) {
  if (buf.capacity_ >= needed) return {};
  const std::uint64_t capacity = grown_capacity(buf.capacity_, needed);
  // The chunk is sized for the doubled capacity that is allocated, not for `needed`: a chunk
  // sized for `needed` alone can be too small for the doubled block (a buffer just past half of
  // the first chunk), and the allocation would then fail although the heap may grow.
  std::uint8_t* block = KIVO_TRY(allocate_or_add_chunk(capacity, capacity));
  if (buf.ptr_ != nullptr) {
    std::memcpy(block, buf.ptr_, static_cast<std::size_t>(buf.capacity_));
    HeapAllocator::deallocate(buf.allocator_, buf.ptr_);
  }
  buf.ptr_ = block;
  buf.capacity_ = capacity;
  buf.allocator_ = allocator_;
  return {};
}

IoResult<HeapBuf> MmapHeap::alloc_copy(std::span<const std::uint8_t> bytes) {
  HeapBuf buf;
  buf.allocator_ = allocator_;
  if (bytes.empty()) return buf;
  const std::uint64_t capacity = std::max<std::uint64_t>(bytes.size(), 8);
  buf.ptr_ = KIVO_TRY(allocate_or_add_chunk(capacity, bytes.size()));
  std::memcpy(buf.ptr_, bytes.data(), bytes.size());
  buf.capacity_ = capacity;
  buf.len_ = bytes.size();
  return buf;
}

std::uint64_t MmapHeap::chunk_size_for(std::uint64_t first_chunk_size, std::uint64_t need) {
  const std::uint64_t padded = saturating_add(saturating_add(need, need / 4), 4096);
  return std::max(first_chunk_size, next_power_of_two(padded));
}

std::uint64_t MmapHeap::grown_capacity(std::uint64_t capacity, std::uint64_t needed) {
  return std::max({saturating_add(capacity, capacity), needed, std::uint64_t{8}});
}

std::vector<std::pair<std::filesystem::path, std::uint64_t>> MmapHeap::chunk_list() const {
  support::MutexLock lock(chunks_->mu);
  std::vector<std::pair<std::filesystem::path, std::uint64_t>> out;
  for (const Chunk& c : chunks_->list) out.emplace_back(c.path, c.length);
  return out;
}

}  // namespace kivo::core
