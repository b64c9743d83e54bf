#include "data/cache/disk_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <lz4frame.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "data/cache/checksum.h"
#include "support/text.h"
#include "support/trace.h"

namespace kivo::data::cache {
namespace {

static_assert(std::endian::native == std::endian::little, "disk entries are little-endian");

constexpr std::uint64_t kBlockMagic = 0x0131'4B4C'424F'5649ULL;  // "IVOBLK1\x01"
constexpr std::uint32_t kFormat = 1;
constexpr std::uint64_t kBlockHeader = 64;
constexpr std::uint32_t kEntryMagic = 0x4E45'564BU;  // "KVEN"
constexpr std::size_t kEntryHeader = 32;
constexpr std::uint64_t kMinBlock = 8ULL << 20;
constexpr std::uint64_t kMaxBlock = 1ULL << 30;
constexpr std::uint64_t kTargetBlocks = 64;
constexpr std::uint64_t kPage = 4096;
constexpr std::uint64_t kMaxBlocks = 4 * kTargetBlocks;
// Entries name their block with 32 bits; a ring this long already spans exbibytes.
constexpr std::uint64_t kMaxRing = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kScanWindow = 256 * 1024;
constexpr std::size_t kMinScanWindow = 512;
// Block files are laid out in zeroed regions of this size, each written whole at an aligned
// offset before entries go into it: the kernel then caches the file in large contiguous pages,
// which it copies out about twice as fast as the small ones that appending entries of arbitrary
// sizes would leave. It bounds the zeros written ahead of the entries.
constexpr std::uint64_t kFillRegion = 2ULL << 20;
constexpr std::size_t kZeroChunk = 64 * 1024;
constexpr std::uint8_t kZeroBytes[kZeroChunk] = {};
// Records and the values inside them start on cache-line boundaries of the file.
constexpr std::uint64_t kAlign = 64;

constexpr std::uint64_t align_up(std::uint64_t n) { return (n + kAlign - 1) / kAlign * kAlign; }
// Where the value starts inside a record, and the record's length up to the next record.
constexpr std::uint64_t value_offset(std::uint64_t key_len) {
  return align_up(kEntryHeader + key_len);
}
constexpr std::uint64_t record_length(std::uint64_t key_len, std::uint64_t stored_len) {
  return align_up(value_offset(key_len) + stored_len);
}

// A ring of about kTargetBlocks blocks: reclaiming one drops a small slice of the capacity. An
// entry must fit one block, so blocks are never smaller than kMinBlock unless the whole capacity
// is (then it is one block); below a page there is none.
std::uint32_t ring_length(std::uint64_t capacity, std::uint64_t block_size) {
  return static_cast<std::uint32_t>(std::min(capacity / block_size, kMaxRing));
}

std::pair<std::uint64_t, std::uint32_t> block_geometry(std::uint64_t capacity) {
  if (capacity < kPage) return {0, 0};
  if (capacity < kMinBlock) return {capacity, 1};
  std::uint64_t size = (capacity / kTargetBlocks + kPage - 1) / kPage * kPage;
  size = std::clamp(size, kMinBlock, kMaxBlock);
  return {size, ring_length(capacity, size)};
}

std::string block_name(std::uint32_t index) { return fmt::format("block_{}.dat", index); }

// N of a name "block_N.dat" with N in plain decimal (no sign, no leading zero) that fits 32 bits.
std::optional<std::uint32_t> block_index(std::string_view name) {
  if (!name.starts_with("block_") || !name.ends_with(".dat")) return std::nullopt;
  const std::string_view digits = name.substr(6, name.size() - 10);
  if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits[0] == '0')) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

struct BlockHeader {
  std::uint64_t block_size;
  std::uint64_t seq;
  std::uint64_t seed;
};

void encode_block_header(const BlockHeader& h, std::uint8_t* out) {
  std::memset(out, 0, kBlockHeader);
  std::memcpy(out, &kBlockMagic, 8);
  std::memcpy(out + 8, &kFormat, 4);
  std::memcpy(out + 16, &h.block_size, 8);
  std::memcpy(out + 24, &h.seq, 8);
  std::memcpy(out + 32, &h.seed, 8);
  const std::uint64_t sum = checksum64({out, 40}, 0);
  std::memcpy(out + 40, &sum, 8);
}

std::optional<BlockHeader> decode_block_header(const std::uint8_t* in) {
  std::uint64_t magic, sum;
  std::uint32_t format;
  BlockHeader h;
  std::memcpy(&magic, in, 8);
  std::memcpy(&format, in + 8, 4);
  std::memcpy(&h.block_size, in + 16, 8);
  std::memcpy(&h.seq, in + 24, 8);
  std::memcpy(&h.seed, in + 32, 8);
  std::memcpy(&sum, in + 40, 8);
  if (magic != kBlockMagic || format != kFormat || sum != checksum64({in, 40}, 0)) {
    return std::nullopt;
  }
  return h;
}

struct EntryHeader {
  std::uint8_t codec;
  std::uint32_t key_len;
  std::uint32_t stored_len;
  std::uint32_t raw_len;
  std::uint64_t checksum;
};

void encode_entry_header(const EntryHeader& h, std::uint8_t* out) {
  std::memset(out, 0, kEntryHeader);
  std::memcpy(out, &kEntryMagic, 4);
  out[4] = h.codec;
  std::memcpy(out + 8, &h.key_len, 4);
  std::memcpy(out + 12, &h.stored_len, 4);
  std::memcpy(out + 16, &h.raw_len, 4);
  std::memcpy(out + 24, &h.checksum, 8);
}

std::optional<EntryHeader> decode_entry_header(const std::uint8_t* in) {
  std::uint32_t magic;
  EntryHeader h;
  std::memcpy(&magic, in, 4);
  h.codec = in[4];
  std::memcpy(&h.key_len, in + 8, 4);
  std::memcpy(&h.stored_len, in + 12, 4);
  std::memcpy(&h.raw_len, in + 16, 4);
  std::memcpy(&h.checksum, in + 24, 8);
  if (magic != kEntryMagic || h.codec > static_cast<std::uint8_t>(DiskCompression::Lz4) ||
      h.key_len > DiskStore::kMaxKeyBytes) {
    return std::nullopt;
  }
  return h;
}

std::uint64_t entry_checksum(std::uint64_t seed, const EntryHeader& h,
                             std::span<const std::uint8_t> key,
                             std::span<const std::uint8_t> stored) {
  std::uint64_t sum = checksum64(stored, seed);
  sum = checksum_mix(sum, checksum64(key, seed));
  sum = checksum_mix(sum, h.codec);
  return checksum_mix(sum, (std::uint64_t{h.stored_len} << 32) | h.raw_len);
}

std::optional<std::vector<std::uint8_t>> compress(DiskCompression codec,
                                                  std::span<const std::uint8_t> raw) {
  std::vector<std::uint8_t> out;
  if (codec == DiskCompression::Zstd) {
    out.resize(ZSTD_compressBound(raw.size()));
    const std::size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 1);
    if (ZSTD_isError(n)) return std::nullopt;
    out.resize(n);
  } else {
    out.resize(LZ4F_compressFrameBound(raw.size(), nullptr));
    const std::size_t n =
        LZ4F_compressFrame(out.data(), out.size(), raw.data(), raw.size(), nullptr);
    if (LZ4F_isError(n)) return std::nullopt;
    out.resize(n);
  }
  return out;
}

std::optional<BlobBytes> decompress(std::uint8_t codec, std::span<const std::uint8_t> stored,
                                    std::uint32_t raw_len) {
  BlobBytes out(raw_len);
  if (codec == static_cast<std::uint8_t>(DiskCompression::Zstd)) {
    const std::size_t n = ZSTD_decompress(out.data(), out.size(), stored.data(), stored.size());
    if (ZSTD_isError(n) || n != raw_len) return std::nullopt;
    return out;
  }
  LZ4F_dctx* ctx = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION))) return std::nullopt;
  std::size_t out_size = out.size();
  std::size_t in_size = stored.size();
  const std::size_t r =
      LZ4F_decompress(ctx, out.data(), &out_size, stored.data(), &in_size, nullptr);
  LZ4F_freeDecompressionContext(ctx);
  // A complete frame reports 0 more bytes wanted and fills exactly raw_len bytes.
  if (LZ4F_isError(r) || r != 0 || out_size != raw_len || in_size != stored.size()) {
    return std::nullopt;
  }
  return out;
}

// Full positional transfers: loop over short reads and writes; false on error or end of file.
// `op` is DiskFiles::preadv or DiskFiles::pwritev.
bool transfer_full(DiskFiles& files, ssize_t (DiskFiles::*op)(int, const iovec*, int, off_t),
                   int fd, iovec* iov, int count, std::uint64_t offset) {
  while (count > 0) {
    const ssize_t n = (files.*op)(fd, iov, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;  // a transfer that makes no progress will not make any
    if (n <= 0) return false;
    offset += static_cast<std::uint64_t>(n);
    std::size_t left = static_cast<std::size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<std::uint8_t*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

bool preadv_full(DiskFiles& files, int fd, iovec* iov, int count, std::uint64_t offset) {
  return transfer_full(files, &DiskFiles::preadv, fd, iov, count, offset);
}

bool pwritev_full(DiskFiles& files, int fd, iovec* iov, int count, std::uint64_t offset) {
  return transfer_full(files, &DiskFiles::pwritev, fd, iov, count, offset);
}

bool pread_full(DiskFiles& files, int fd, void* buf, std::size_t len, std::uint64_t offset) {
  iovec iov{buf, len};
  return preadv_full(files, fd, &iov, 1, offset);
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

std::string debug_string(const CacheError& e, bool pretty) {
  return support::DebugStruct("CacheError", pretty)
      .field("message", support::debug_quoted(e.message))
      .finish();
}

std::size_t DiskStore::KeyHash::operator()(std::string_view s) const {
  return static_cast<std::size_t>(checksum64(as_bytes(s), 0x5eed));
}

DiskStore::DiskStore(const DiskStoreOptions& options, CacheInstruments& instruments,
                     std::shared_ptr<DiskFiles> files, std::uint64_t block_size, std::uint32_t ring)
    : dir_(options.dir),
      files_(files ? std::move(files) : DiskFiles::system()),
      compression_(options.compression),
      seed_(checksum64(as_bytes(options.name), 0x6b69766f)),
      block_size_(block_size),
      instruments_(instruments),
      ring_(ring) {}

DiskStore::~DiskStore() {
  for (Block& b : blocks_) {
    if (b.fd >= 0) files_->close(b.fd);
  }
  // Closing the lock file's descriptor releases the directory for the next store.
  if (lock_fd_ >= 0) files_->close(lock_fd_);
  if (dir_fd_ >= 0) files_->close(dir_fd_);
}

namespace {

constexpr std::string_view kDiskStoreTarget = "kivo_core::kivo_data::cache";
constexpr const char* kLockFile = "cache.lock";

// Closes a descriptor on every early return of DiskStore::open until the store takes it.
struct FdGuard {
  DiskFiles& files;
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) files.close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

void warn_refused(const std::filesystem::path& dir, std::string_view reason) {
  warn_disk_dir_refused(dir, reason);
}

enum class OwnFile { Opened, Untrusted, Failed };

// Opens (creating it with 0600 when missing) a file of the store in its directory, never through
// a symbolic link and never blocking on a special file; it must be a regular file of this user.
// Untrusted: something else stands at that name, which the store must not touch.
OwnFile open_own_file(DiskFiles& files, int dir_fd, const char* name, int* fd_out) {
  const int fd =
      files.openat(dir_fd, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return errno == ELOOP ? OwnFile::Untrusted : OwnFile::Failed;
  struct stat st {};
  if (files.fstat(fd, &st) != 0) {
    const int saved = errno;
    files.close(fd);
    errno = saved;
    return OwnFile::Failed;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    files.close(fd);
    return OwnFile::Untrusted;
  }
  *fd_out = fd;
  return OwnFile::Opened;
}

// The block size written in an existing block's header by an earlier run of this cache.
std::optional<std::uint64_t> recorded_block_size(DiskFiles& files, int fd, std::uint64_t seed) {
  std::uint8_t head[kBlockHeader];
  if (!pread_full(files, fd, head, kBlockHeader, 0)) return std::nullopt;
  const auto header = decode_block_header(head);
  if (!header || header->seed != seed || header->block_size < kPage) return std::nullopt;
  return header->block_size;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

enum class Holds { OnlyOurs, Foreign, Failed };

// Whether the file `name` in the directory is one the store makes. Looks without changing
// anything, and opens only regular files (opening a device may do something).
bool is_own_file(DiskFiles& files, int dir_fd, const char* name, bool is_block) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  FdGuard fd{files, files.openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0)};
  if (fd.fd < 0 || files.fstat(fd.fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if (st.st_size == 0) return true;  // made, and not yet written (or emptied to be rewritten)
  if (!is_block || static_cast<std::uint64_t>(st.st_size) < kBlockHeader) return false;
  std::uint8_t head[kBlockHeader];
  if (!pread_full(files, fd.fd, head, kBlockHeader, 0)) return false;
  // A header that never reached the disk reads as zeros.
  return decode_block_header(head).has_value() ||
         std::all_of(std::begin(head), std::end(head), [](std::uint8_t b) { return b == 0; });
}

// Goes through the directory: OnlyOurs when every name in it is one of the store's own files
// (`blocks` then holds the blocks' indices), Foreign at the first that is not.
Holds scan_own_files(DiskFiles& files, int dir_fd, std::vector<std::uint32_t>& blocks) {
  const int copy = ::dup(dir_fd);
  if (copy < 0) return Holds::Failed;
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy));
  if (!dir) {
    ::close(copy);
    return Holds::Failed;
  }
  ::rewinddir(dir.get());  // the copy shares its position with `dir_fd`
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const auto index = block_index(name);
    if (name != kLockFile && !index) return Holds::Foreign;
    if (!is_own_file(files, dir_fd, entry->d_name, index.has_value())) {
      if (errno == ENOENT) continue;  // gone meanwhile
      return Holds::Foreign;
    }
    if (index) blocks.push_back(*index);
    errno = 0;
  }
  return errno == 0 ? Holds::OnlyOurs : Holds::Failed;
}

}  // namespace

support::Result<std::unique_ptr<DiskStore>, CacheError> DiskStore::open(
    const DiskStoreOptions& options, CacheInstruments& instruments,
    std::shared_ptr<DiskFiles> files) {
  if (!files) files = DiskFiles::system();
  const std::filesystem::path& dir = options.dir;
  // A link at the directory's own name is not followed: whoever planted it would choose where the
  // blocks and the lock go.
  FdGuard dir_fd{*files,
                 files->open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0)};
  struct stat st {};
  // With O_DIRECTORY a link to a directory fails as "not a directory", not as a loop.
  if (dir_fd.fd < 0 && (errno == ELOOP || errno == ENOTDIR) && ::lstat(dir.c_str(), &st) == 0 &&
      S_ISLNK(st.st_mode)) {
    warn_refused(dir, "a symbolic link");
    return std::unique_ptr<DiskStore>();
  }
  if (dir_fd.fd < 0 || files->fstat(dir_fd.fd, &st) != 0) {
    return support::err(CacheError{fmt::format("cannot open disk cache directory {}: {}",
                                               dir.string(), std::strerror(errno))});
  }
  // Another user could swap or read what the store writes there.
  if (st.st_uid != ::geteuid()) {
    warn_refused(dir, "not owned by this user");
    return std::unique_ptr<DiskStore>();
  }
  if ((st.st_mode & S_IWOTH) != 0) {
    warn_refused(dir, "writable by other users");
    return std::unique_ptr<DiskStore>();
  }

  // A directory that holds anything else is someone's own: nothing in it is changed, and no
  // file is added to it.
  std::vector<std::uint32_t> present;
  switch (scan_own_files(*files, dir_fd.fd, present)) {
    case Holds::OnlyOurs:
      std::sort(present.begin(), present.end());
      break;
    case Holds::Foreign:
      warn_refused(dir, "it holds files this system did not make");
      return std::unique_ptr<DiskStore>();
    case Holds::Failed:
      return support::err(CacheError{fmt::format("cannot read disk cache directory {}: {}",
                                                 dir.string(), std::strerror(errno))});
  }

  // One store per directory: two would append at the same offsets and reclaim each other's
  // blocks. The lock lives as long as the store's descriptor of the lock file.
  FdGuard lock_fd{*files};
  switch (open_own_file(*files, dir_fd.fd, kLockFile, &lock_fd.fd)) {
    case OwnFile::Opened:
      break;
    case OwnFile::Untrusted:
      warn_refused(dir, "its lock file is not a regular file of this user");
      return std::unique_ptr<DiskStore>();
    case OwnFile::Failed:
      return support::err(CacheError{fmt::format("cannot open disk cache lock file in {}: {}",
                                                 dir.string(), std::strerror(errno))});
  }
  if (files->flock(lock_fd.fd, LOCK_EX | LOCK_NB) != 0) {
    warn_refused(dir, errno == EWOULDBLOCK ? "in use by another cache" : std::strerror(errno));
    return std::unique_ptr<DiskStore>();
  }

  // The layout of an earlier run is kept when it suits this capacity, so that an automatic
  // capacity that moves a little from one start to the next (it follows the free space) does not
  // throw the whole tier away.
  auto [size, count] = block_geometry(options.capacity);
  const std::uint64_t seed = checksum64(as_bytes(options.name), 0x6b69766f);
  FdGuard first{*files};
  if (count > 0) {
    switch (open_own_file(*files, dir_fd.fd, "block_0.dat", &first.fd)) {
      case OwnFile::Opened:
        break;
      case OwnFile::Untrusted:
        warn_refused(dir, "a block file is not a regular file of this user");
        return std::unique_ptr<DiskStore>();
      case OwnFile::Failed:
        return support::err(
            CacheError{fmt::format("cannot open disk cache block {}: {}",
                                   (dir / "block_0.dat").string(), std::strerror(errno))});
    }
    if (auto recorded = recorded_block_size(*files, first.fd, seed);
        recorded && *recorded != size && *recorded <= options.capacity &&
        options.capacity / *recorded <= kMaxBlocks) {
      size = *recorded;
      count = ring_length(options.capacity, size);
    }
  }

  std::unique_ptr<DiskStore> store(new DiskStore(options, instruments, files, size, count));
  store->dir_fd_ = dir_fd.release();
  store->lock_fd_ = lock_fd.release();
  KIVO_TRY(store->open_blocks(first.release(), present));
  if (store->untrusted_) {
    warn_refused(dir, "a block file is not a regular file of this user");
    return std::unique_ptr<DiskStore>();
  }
  instruments.disk_blocks_total->set(count);
  instruments.disk_block_size->set(size);
  {
    support::WriterLock lock(store->mu_);
    store->update_used_gauge();
  }
  return store;
}

support::Result<void, CacheError> DiskStore::open_blocks(
    int first_fd, const std::vector<std::uint32_t>& present) {
  support::WriterLock lock(mu_);
  std::vector<std::vector<std::pair<std::string, Location>>> recovered;
  if (first_fd >= 0) {
    blocks_.emplace_back().fd = first_fd;
    recovered.push_back(recover_block(0));
  }
  // Blocks are made in ring order, so an earlier run's are 0 to some N, each holding entries.
  // What lies past the first gap or the first empty block, or past the ring (a run with a larger
  // capacity), only holds stale bytes: a ring that grew all at once, or shrank, left them.
  for (std::uint32_t i = 1; i < ring_ && !blocks_.empty(); ++i) {
    if (!std::binary_search(present.begin(), present.end(), i)) break;
    Block& b = blocks_.emplace_back();
    const std::string name = block_name(i);
    switch (open_own_file(*files_, dir_fd_, name.c_str(), &b.fd)) {
      case OwnFile::Opened:
        break;
      case OwnFile::Untrusted:
        untrusted_ = true;
        return {};
      case OwnFile::Failed:
        return support::err(CacheError{fmt::format("cannot open disk cache block {}: {}",
                                                   (dir_ / name).string(), std::strerror(errno))});
    }
    auto found = recover_block(i);
    if (b.seq == 0) {
      files_->close(b.fd);
      blocks_.pop_back();
      break;
    }
    recovered.push_back(std::move(found));
  }
  // Unlinking a name never touches what a link there points to.
  for (const std::uint32_t i : present) {
    if (i >= blocks_.size()) files_->unlinkat(dir_fd_, block_name(i).c_str(), 0);
  }
  if (blocks_.empty()) return {};

  // Rebuild the index oldest block first, so a later copy of a key wins.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> order;  // (seq, block)
  for (std::uint32_t i = 0; i < blocks_.size(); ++i) {
    if (blocks_[i].seq != 0) order.emplace_back(blocks_[i].seq, i);
  }
  std::sort(order.begin(), order.end());
  for (const auto& [seq, i] : order) {
    next_seq_ = seq + 1;
    for (auto& [key, loc] : recovered[i]) index_.insert_or_assign(std::move(key), loc);
  }
  if (order.empty()) {
    current_ = 0;
    if (!reclaim(0)) {
      return support::err(
          CacheError{fmt::format("cannot write disk cache block in {}", dir_.string())});
    }
  } else {
    current_ = order.back().second;
  }
  return {};
}

// Reads one block left by an earlier run: checks its header, then walks its entries up to the
// first one whose header does not parse (a torn write ends the block). Only the entries' headers
// and keys are read; values are verified on read, so reopening does not read the whole tier.
// The reads start small and grow while a window holds several entries, so large entries cost one
// small read each and small ones few reads in all.
std::vector<std::pair<std::string, DiskStore::Location>> DiskStore::recover_block(
    std::uint32_t index) {
  Block& b = blocks_[index];
  std::vector<std::pair<std::string, Location>> found;
  struct stat st {};
  std::uint8_t head[kBlockHeader];
  if (files_->fstat(b.fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < kBlockHeader ||
      !pread_full(*files_, b.fd, head, kBlockHeader, 0)) {
    return found;
  }
  const auto header = decode_block_header(head);
  if (!header || header->block_size != block_size_ || header->seed != seed_ || header->seq == 0) {
    return found;
  }
  const std::uint64_t file_size = std::min<std::uint64_t>(st.st_size, block_size_);
  std::vector<std::uint8_t> window;
  std::uint64_t window_offset = 0;
  std::size_t want = kMinScanWindow;
  std::size_t served = 0;  // entries found in the current window
  // Makes the window cover [from, from + len) of the file; false on a read error.
  auto cover = [&](std::uint64_t from, std::uint64_t len) {
    if (from >= window_offset && from + len <= window_offset + window.size()) return true;
    want = served >= 2 ? std::min(want * 2, kScanWindow) : kMinScanWindow;
    served = 0;
    window_offset = from;
    window.resize(std::min<std::uint64_t>(std::max<std::uint64_t>(want, len), file_size - from));
    return pread_full(*files_, b.fd, window.data(), window.size(), from);
  };
  std::uint64_t offset = kBlockHeader;
  while (offset + kEntryHeader <= file_size) {
    if (!cover(offset, kEntryHeader)) break;
    const auto h = decode_entry_header(window.data() + (offset - window_offset));
    if (!h) break;
    const std::uint64_t len = record_length(h->key_len, h->stored_len);
    if (offset + value_offset(h->key_len) + h->stored_len > file_size) break;
    if (!cover(offset, kEntryHeader + h->key_len)) break;
    ++served;
    const std::uint8_t* p = window.data() + (offset - window_offset);
    std::string key(reinterpret_cast<const char*>(p + kEntryHeader), h->key_len);
    found.emplace_back(std::move(key), Location{index, 0, offset, h->stored_len});
    offset += len;
  }
  b.seq = header->seq;
  b.write_offset = std::min(offset, block_size_);
  if (offset < static_cast<std::uint64_t>(st.st_size)) {
    // Drop the zeroed or torn tail so later appends start on a clean boundary.
    if (files_->ftruncate(b.fd, static_cast<off_t>(offset)) != 0) b.write_offset = block_size_;
  }
  support::MutexLock fill(fill_mu_);
  b.filled_generation = b.generation;
  b.filled_to = b.write_offset;
  return found;
}

bool DiskStore::reclaim(std::uint32_t index) {
  Block& b = blocks_[index];
  // One pass over the index per reclaimed block (a 1/64 of the ring's writes) keeps each key in
  // memory once, in the index alone.
  std::erase_if(index_, [index](const auto& entry) { return entry.second.block == index; });
  ++b.generation;
  b.seq = next_seq_++;
  std::uint8_t head[kBlockHeader];
  encode_block_header({block_size_, b.seq, seed_}, head);
  support::MutexLock fill(fill_mu_);
  b.filled_generation = b.generation;
  b.filled_to = 0;
  if (files_->ftruncate(b.fd, 0) != 0 || !fill_locked(b, kBlockHeader, head)) {
    b.seq = 0;
    b.write_offset = block_size_;  // unusable until reclaimed again
    note_write_error(errno);
    return false;
  }
  b.write_offset = kBlockHeader;
  return true;
}

bool DiskStore::advance() {
  std::uint32_t next = current_ + 1 < ring_ ? current_ + 1 : 0;
  if (next == blocks_.size()) {
    if (add_block()) {
      current_ = next;
      return true;
    }
    // The ring ends at the blocks it has, and wraps there.
    ring_ = static_cast<std::uint32_t>(blocks_.size());
    instruments_.disk_blocks_total->set(ring_);
    next = 0;
  }
  current_ = next;
  return reclaim(current_);
}

bool DiskStore::add_block() {
  const auto index = static_cast<std::uint32_t>(blocks_.size());
  const std::string name = block_name(index);
  // A file at that name now was not made by this store (it removed those past its blocks when
  // it opened): it is left alone.
  const int fd = files_->openat(
      dir_fd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    instruments_.disk_errors->increase(1);
    return false;
  }
  blocks_.emplace_back().fd = fd;
  if (reclaim(index)) return true;
  files_->close(fd);
  files_->unlinkat(dir_fd_, name.c_str(), 0);
  blocks_.pop_back();
  return false;
}

bool DiskStore::prepare_range(Block& b, std::uint64_t generation, std::uint64_t end) {
  support::MutexLock fill(fill_mu_);
  if (b.filled_generation != generation) return false;
  if (fill_locked(b, end, nullptr)) return true;
  note_write_error(errno);
  return false;
}

void DiskStore::note_write_error(int error) {
  instruments_.disk_errors->increase(1);
  // A full disk frees up as the ring reclaims its own blocks. Any other failure tends to repeat,
  // and every retry would reclaim (empty) one more block, so the tier keeps what it has and
  // serves reads from it.
  if (error == ENOSPC) return;
  if (!writes_stopped_.exchange(true)) {
    KIVO_WARN(kDiskStoreTarget, "disk cache write failed — the disk tier stops writing",
              support::trace::field_formatted("path", support::debug_quoted(dir_.string())),
              support::trace::field("err", std::string_view(std::strerror(error))));
  }
}

// Zeroes whole regions from the filled end on until `end` is covered, each region in one write
// starting at its aligned offset. `head`, when given, goes in front of the zeros at offset 0 (a
// reclaimed block's header), so that the block's first region is written whole too.
bool DiskStore::fill_locked(Block& b, std::uint64_t end, const std::uint8_t* head) {
  while (b.filled_to < end) {
    const std::uint64_t from = b.filled_to;
    const std::uint64_t to = std::min(block_size_, (from / kFillRegion + 1) * kFillRegion);
    iovec iov[kFillRegion / kZeroChunk + 2];
    int count = 0;
    std::uint64_t pos = from;
    if (head != nullptr && from == 0) {
      iov[count++] = {const_cast<std::uint8_t*>(head), kBlockHeader};
      pos += kBlockHeader;
    }
    for (; pos < to; pos += iov[count++].iov_len) {
      iov[count] = {const_cast<std::uint8_t*>(kZeroBytes),
                    std::min<std::size_t>(kZeroChunk, to - pos)};
    }
    if (!pwritev_full(*files_, b.fd, iov, count, from)) return false;
    b.filled_to = to;
  }
  return true;
}

void DiskStore::update_used_gauge() {
  std::uint64_t used = 0;
  for (const Block& b : blocks_) used += b.seq != 0 && b.write_offset > kBlockHeader;
  instruments_.disk_blocks_used->set(used);
}

std::size_t DiskStore::block_count() const {
  support::ReaderLock lock(mu_);
  return ring_;
}

std::size_t DiskStore::blocks_made() const {
  support::ReaderLock lock(mu_);
  return blocks_.size();
}

std::size_t DiskStore::entry_count() const {
  support::ReaderLock lock(mu_);
  return index_.size();
}

bool DiskStore::contains(std::span<const std::uint8_t> key) const {
  support::ReaderLock lock(mu_);
  return index_.find(as_text(key)) != index_.end();
}

bool DiskStore::put(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) {
  if (block_size_ == 0 || key.size() > kMaxKeyBytes || value.size() > UINT32_MAX ||
      writes_stopped_.load(std::memory_order_relaxed)) {
    return false;
  }
  std::optional<std::vector<std::uint8_t>> packed;
  EntryHeader h{0, static_cast<std::uint32_t>(key.size()), 0,
                static_cast<std::uint32_t>(value.size()), 0};
  std::span<const std::uint8_t> stored = value;
  if (compression_ != DiskCompression::None && !value.empty()) {
    packed = compress(compression_, value);
    if (packed && packed->size() < value.size()) {
      stored = *packed;
      h.codec = static_cast<std::uint8_t>(compression_);
    }
  }
  h.stored_len = static_cast<std::uint32_t>(stored.size());
  const std::uint64_t len = record_length(key.size(), stored.size());
  if (len > block_size_ - kBlockHeader) return false;
  h.checksum = entry_checksum(seed_, h, key, stored);

  Location loc{};
  Block* block;
  {
    support::WriterLock lock(mu_);
    // Each failed reclaim moves on; give up after one turn of the ring.
    for (std::size_t tries = 0;; ++tries) {
      Block& b = blocks_[current_];
      if (b.write_offset + len <= block_size_) break;
      if (tries > blocks_.size()) return false;
      const bool ready = advance();
      update_used_gauge();
      if (!ready && writes_stopped_.load(std::memory_order_relaxed)) return false;
    }
    block = &blocks_[current_];
    loc = Location{current_, block->generation, block->write_offset, h.stored_len};
    block->write_offset += len;
  }
  const int fd = block->fd;  // fixed for the block's life

  if (!prepare_range(*block, loc.generation, loc.offset + len)) return false;
  std::uint8_t head[kEntryHeader];
  encode_entry_header(h, head);
  const std::size_t pad = value_offset(key.size()) - kEntryHeader - key.size();
  iovec iov[4] = {{head, kEntryHeader},
                  {const_cast<std::uint8_t*>(key.data()), key.size()},
                  {const_cast<std::uint8_t*>(kZeroBytes), pad},
                  {const_cast<std::uint8_t*>(stored.data()), stored.size()}};
  if (!pwritev_full(*files_, fd, iov, 4, loc.offset)) {
    note_write_error(errno);
    return false;
  }

  support::WriterLock lock(mu_);
  Block& b = blocks_[loc.block];
  if (b.generation != loc.generation) return false;  // reclaimed while we wrote
  index_.insert_or_assign(std::string(as_text(key)), loc);
  update_used_gauge();
  return true;
}

void DiskStore::erase(std::span<const std::uint8_t> key) {
  support::WriterLock lock(mu_);
  auto it = index_.find(as_text(key));
  if (it != index_.end()) index_.erase(it);
}

void DiskStore::forget(const Location& loc, std::string_view key) {
  support::WriterLock lock(mu_);
  auto it = index_.find(key);
  if (it != index_.end() && it->second.block == loc.block &&
      it->second.generation == loc.generation && it->second.offset == loc.offset) {
    index_.erase(it);
  }
}

std::optional<BlobBytes> DiskStore::get(std::span<const std::uint8_t> key) {
  if (key.size() > kMaxKeyBytes) return std::nullopt;
  Location loc;
  int fd;
  {
    support::ReaderLock lock(mu_);
    auto it = index_.find(as_text(key));
    if (it == index_.end()) return std::nullopt;
    loc = it->second;
    fd = blocks_[loc.block].fd;
  }
  const std::size_t head_len = value_offset(key.size());
  std::uint8_t head[2 * kAlign];
  std::vector<std::uint8_t> long_head;
  std::uint8_t* head_buf = head;
  if (head_len > sizeof(head)) {
    long_head.resize(head_len);
    head_buf = long_head.data();
  }
  BlobBytes stored(loc.stored_len);
  iovec iov[2] = {{head_buf, head_len}, {stored.data(), stored.size()}};
  if (!preadv_full(*files_, fd, iov, 2, loc.offset)) {
    instruments_.disk_errors->increase(1);
    forget(loc, as_text(key));
    return std::nullopt;
  }
  const auto h = decode_entry_header(head_buf);
  const bool valid = h && h->key_len == key.size() && h->stored_len == loc.stored_len &&
                     std::memcmp(head_buf + kEntryHeader, key.data(), key.size()) == 0 &&
                     h->checksum == entry_checksum(seed_, *h, key, stored) &&
                     (h->codec != 0 || h->raw_len == h->stored_len);
  if (!valid) {
    instruments_.disk_errors->increase(1);
    forget(loc, as_text(key));
    return std::nullopt;
  }
  if (h->codec == 0) return stored;
  auto raw = decompress(h->codec, stored, h->raw_len);
  if (!raw) {
    instruments_.disk_errors->increase(1);
    forget(loc, as_text(key));
  }
  return raw;
}

void warn_disk_dir_refused(const std::filesystem::path& dir, std::string_view reason) {
  KIVO_WARN(kDiskStoreTarget, "disk cache directory refused — running without a disk tier",
            support::trace::field_formatted("path", support::debug_quoted(dir.string())),
            support::trace::field("reason", reason));
}

}  // namespace kivo::data::cache
