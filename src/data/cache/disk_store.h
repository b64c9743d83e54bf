#pragma once
// The disk tier of a hybrid cache: a directory of fixed-size block files used as a ring. Entries
// are appended to the current block; when it is full the next block is reclaimed whole (its
// entries are dropped) and written from its start, so the oldest entries leave first and the
// directory never holds more than the capacity.
//
// A block file is made when the ring first reaches it, so what the store costs (files,
// descriptors, memory) follows what it holds, never its capacity: a capacity of 2^64 - 1 bytes
// ("no limit") opens as fast as a small one. Where a new block cannot be made (a full disk, no
// more descriptors) the ring ends at the blocks it has and wraps there.
//
// Every entry carries its key and a checksum over key, stored bytes and header, seeded with the
// cache's name, so a damaged, half-written or foreign entry reads as a miss, never as wrong
// content. Any I/O failure after opening is a miss (or an entry not stored), never an error.
// Reopening a directory recovers the entries of earlier runs; the block size found there is kept
// while it suits the capacity, so a capacity that moves a little keeps the entries.
//
// The store trusts only what it wrote: it refuses (open returns no store, with one WARN) a
// directory owned by another user or writable by other users, a directory another store holds
// (an exclusive flock on "cache.lock" for the store's whole life, across processes and within
// one), and a directory that holds anything but its own files, which it then leaves as it found
// it; it never follows a symbolic link at the directory's own name or at a block's name. Its own
// files are exactly: "cache.lock", empty; "block_N.dat" (N in plain decimal), empty or starting
// with a block header of this store's format; each a regular file of this user. A write error other
// than a full disk stops all further writes (one WARN); the entries already written stay readable.
//
// Thread-safe. Reads take a shared lock only for the index look-up; the I/O runs unlocked.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "data/cache/bytes.h"
#include "data/cache/cache_error.h"
#include "data/cache/disk_files.h"
#include "data/cache/metrics.h"
#include "support/mutex.h"
#include "support/result.h"

namespace kivo::data::cache {

enum class DiskCompression { None, Zstd, Lz4 };

struct DiskStoreOptions {
  std::filesystem::path dir;  // must exist
  std::uint64_t capacity = 0;
  DiskCompression compression = DiskCompression::None;
  std::string name;  // seeds the checksums: another cache's files never read as ours
};

class DiskStore {
 public:
  // `instruments` must outlive the store. `files` null: the system's calls. A null store (not an
  // error) means the directory was refused and the cache runs without a disk tier.
  static support::Result<std::unique_ptr<DiskStore>, CacheError> open(
      const DiskStoreOptions& options, CacheInstruments& instruments,
      std::shared_ptr<DiskFiles> files = nullptr);
  ~DiskStore();
  DiskStore(const DiskStore&) = delete;
  DiskStore& operator=(const DiskStore&) = delete;

  std::optional<BlobBytes> get(std::span<const std::uint8_t> key);
  bool contains(std::span<const std::uint8_t> key) const;
  // False when the entry was not stored: larger than a block, no capacity, or an I/O error.
  bool put(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value);
  // Drops the key's entry from the index (its bytes stay until their block is reclaimed).
  void erase(std::span<const std::uint8_t> key);
  // False once a write error has stopped writing for good.
  bool writable() const { return !writes_stopped_.load(std::memory_order_relaxed); }

  std::uint64_t block_size() const { return block_size_; }
  // The blocks the ring may use (made or not yet made).
  std::size_t block_count() const;
  // The block files made so far.
  std::size_t blocks_made() const;
  std::size_t entry_count() const;

  static constexpr std::size_t kMaxKeyBytes = 4096;

 private:
  struct Block {
    int fd = -1;
    std::uint64_t seq = 0;  // write order across the ring; 0 = holds nothing
    std::uint64_t generation = 0;
    std::uint64_t write_offset = 0;
    // How far the current generation's bytes have been laid out on disk (see prepare_range);
    // both guarded by fill_mu_.
    std::uint64_t filled_generation = 0;
    std::uint64_t filled_to = 0;
  };
  struct Location {
    std::uint32_t block;
    std::uint64_t generation;
    std::uint64_t offset;
    std::uint32_t stored_len;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const;
  };

  DiskStore(const DiskStoreOptions& options, CacheInstruments& instruments,
            std::shared_ptr<DiskFiles> files, std::uint64_t block_size, std::uint32_t ring);
  // Takes block 0 (`first_fd`, -1 without a ring) and the blocks an earlier run left (`present`).
  support::Result<void, CacheError> open_blocks(int first_fd,
                                                const std::vector<std::uint32_t>& present);
  std::vector<std::pair<std::string, Location>> recover_block(std::uint32_t index) REQUIRES(mu_);
  bool reclaim(std::uint32_t index) REQUIRES(mu_);
  // Moves the ring on to the next block and makes it ready to take entries; false when that
  // failed (the ring has then moved on all the same, or ended at the blocks it has).
  bool advance() REQUIRES(mu_);
  // Makes the next block file of the ring, reclaimed; false (nothing made) when it cannot.
  bool add_block() REQUIRES(mu_);
  // Makes sure the block's bytes up to `end` lie in zeroed regions before an entry is written
  // there; false if the block was reclaimed meanwhile or on an I/O error.
  bool prepare_range(Block& b, std::uint64_t generation, std::uint64_t end);
  bool fill_locked(Block& b, std::uint64_t end, const std::uint8_t* head) REQUIRES(fill_mu_);
  void forget(const Location& loc, std::string_view key);
  void update_used_gauge() REQUIRES_SHARED(mu_);
  void note_write_error(int error);

  const std::filesystem::path dir_;
  const std::shared_ptr<DiskFiles> files_;
  const DiskCompression compression_;
  const std::uint64_t seed_;
  const std::uint64_t block_size_;
  CacheInstruments& instruments_;
  int dir_fd_ = -1;         // the directory, for the block files' names
  int lock_fd_ = -1;        // holds the directory's exclusive lock while open
  bool untrusted_ = false;  // set by open_blocks: a block file is not ours
  std::atomic<bool> writes_stopped_{false};

  // Taken after mu_ when both are held; never held while waiting for mu_.
  support::Mutex fill_mu_ ACQUIRED_AFTER(mu_);
  mutable support::SharedMutex mu_;
  // The block files made, by index. Grows (and shrinks only by a block just added) under mu_;
  // a reference to a block stays valid while it is used, so I/O on it runs unlocked.
  std::deque<Block> blocks_ GUARDED_BY(mu_);
  std::uint32_t ring_ GUARDED_BY(mu_);  // the blocks the ring may use, made or not
  std::uint32_t current_ GUARDED_BY(mu_) = 0;
  std::uint64_t next_seq_ GUARDED_BY(mu_) = 1;
  std::unordered_map<std::string, Location, KeyHash, std::equal_to<>> index_ GUARDED_BY(mu_);
};

// Logs the refusal of a disk tier's directory (WARN "disk cache directory refused — running
// without a disk tier" {path, reason}); the cache then keeps to memory.
void warn_disk_dir_refused(const std::filesystem::path& dir, std::string_view reason);

}  // namespace kivo::data::cache
