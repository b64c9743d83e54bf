#pragma once
// WriteWal: the write-ahead log of buffered file contents, one entry per written inode.
//
// An entry holds the file's whole current content on the log's own MmapHeap, seeded from the
// stored content on the first write or truncate. Writes and truncates change the entry and mark it
// dirty; they never call the service. The sweeper (LeakyBucket, core/leaky_bucket.h) flushes due
// entries one at a time through the log's backend (WriteWalBackend, implemented over the inode
// layer's locator and flushes: core/kivo_ll_wal_backend.h), on a copy of the content: an entry
// turns clean only when its flush succeeded and no write came in meanwhile (its generation is
// unchanged).
//
// Locks: `entries` is a ShardedMap; a shard lock is held only for in-memory work on one entry,
// never across a call to the service; the one call into the inode layer under it is the backend's
// `acquire` (marking an entry dirty pins the inode and its parents, reading table entries only),
// and no inode handle is dropped under it (a release may evict and come back here). `flush_mu_`
// is taken with nothing else held but a repository's gate (closed by a change switch, shared by a
// rename that flushes the moved file first), and an entry's shard lock may be taken under it
// (flush_waiting reads whether the entry is being flushed), never the reverse. The log is shared
// (std::shared_ptr); the sweeper holds it only weakly between ticks, and the inode layer's
// backend holds the layer's locator and flushes only weakly.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/file_locator.h"
#include "core/flush_calls.h"
#include "core/inode_handle.h"
#include "core/mmap_heap.h"
#include "data/config.h"
#include "data/errors.h"
#include "protocol/ids.h"
#include "support/mutex.h"
#include "support/read_mostly_lock.h"
#include "support/result.h"
#include "support/sharded_map.h"

namespace kivo::core {

class LeakyBucket;
using data::InodeError;
using data::WalError;

// The log's settings, copied whole from the configuration at construction.
struct WalSettings {
  std::filesystem::path wal_dir;  // the heap's directory; not read by the log itself
  // A dirty entry is due once this long has passed since its last write.
  std::chrono::nanoseconds wal_idle_flush{std::chrono::milliseconds(500)};
  // A dirty entry is due once this long has passed since it turned dirty.
  std::chrono::nanoseconds wal_max_dirty_age{std::chrono::seconds(10)};
  // The sweeper's period; must not be zero.
  std::chrono::nanoseconds wal_sweep_period{std::chrono::milliseconds(100)};
  std::uint64_t wal_initial_size = 64ULL << 20;  // the heap's first chunk

  static WalSettings from_config(const data::FsConfig& config);
};

using WalClock = std::chrono::steady_clock;

// One inode's buffered content and its flush bookkeeping. Guarded by its `entries` shard lock.
// Invariant: `dirty` implies `handle` counts a unit on the inode's record and on each record above
// it up to the repository root, so neither the record nor the parent chain that locates it in its
// repository is evicted while the content is unflushed.
struct WalEntry {
  WalClock::time_point last_write;     // the last write or truncate; creation until then
  WalClock::time_point dirty_since;    // the last turn from clean to dirty; creation until then
  HeapBuf content;                     // the whole current content
  std::uint64_t generation = 0;        // writes and truncates applied, from 0
  std::vector<InodeHandle> handle;     // while dirty: the inode's, then its ancestors'; else empty
  protocol::ObjectIdBytes base_oid{};  // the blob loaded or last flushed; zero for a conflict
  bool dirty = false;
  bool flushing = false;
  // Hopeless failures since the entry was last flushed; while non-zero the sweeper leaves the
  // entry alone until `retry_at`.
  std::uint32_t hopeless_failures = 0;
  // The sweeper leaves the entry alone until then: after a hopeless failure (above), and for a
  // moment after any failed flush of its own (WriteWal::sweep).
  WalClock::time_point retry_at{};
};

// Whether a failed flush can never succeed by being tried again as it stands: the file's path is
// gone on the service, its record is detached (stale), or the instance is read-only. Such an
// entry keeps its content; the sweeper retries it with a doubling wait instead of at every tick,
// and the release gives it up at once.
bool hopeless_flush(const WalError& error);

// The refusal of `len` bytes of content over `limit`: the client's own verdict on the flush such
// content would need (conclusive ResourceExhausted, under "modify_file" of the path).
InodeError content_too_large(const ContentLimit& limit, std::uint64_t len);

// What the log needs of the layer that stores files: the stored content an entry starts from,
// the flush of an entry's content, the pins a dirty entry holds, and names for messages. The
// inode layer's locator and flushes implement it (KivoLLWalBackend, core/kivo_ll_wal_backend.h);
// tests put a fake in its place. Called from any thread, under no lock of the log but `acquire`,
// which marking an entry dirty calls under the entry's shard lock.
class WriteWalBackend {
 public:
  // One file of a batch flush: its inode and the whole content to store.
  struct BatchItem {
    std::uint64_t ino;
    std::span<const std::uint8_t> content;
  };

  virtual ~WriteWalBackend() = default;

  // The stored blob id of a repository file (zero for a conflicted one); the internal fault
  // "stored_oid called on non-blob inode" for any other inode.
  virtual support::Result<protocol::ObjectIdBytes, InodeError> stored_oid(
      std::uint64_t ino) const = 0;
  // The file's whole stored content; none when it has none.
  virtual support::Result<std::optional<std::vector<std::uint8_t>>, InodeError> read_full_blob(
      std::uint64_t ino) const = 0;
  // Stores `content` as the file's whole content; returns the new blob id.
  virtual support::Result<protocol::ObjectIdBytes, InodeError> flush_stored_content(
      std::uint64_t ino, std::span<const std::uint8_t> content) const = 0;
  // Several files of one repository at once; one outcome per item, in order.
  virtual std::vector<support::Result<protocol::ObjectIdBytes, InodeError>> flush_stored_batch(
      std::span<const BatchItem> items) const = 0;
  // The (org, repo) of the inode; none when it cannot be located.
  virtual std::optional<std::pair<std::string, std::string>> repo_of(std::uint64_t ino) const = 0;
  // The most content one flush of the file carries where it lies now; none when it cannot be
  // located (its flush fails for that anyway).
  virtual std::optional<ContentLimit> content_limit(std::uint64_t ino) const = 0;
  // What a dirty entry holds so that its file can still be located when it is flushed: counted
  // handles on the inode and on each record above it up to its repository root.
  virtual std::vector<InodeHandle> acquire(std::uint64_t ino) const = 0;
  // "org/repo/path" of the inode, for messages; "inode N" when it cannot be located.
  virtual std::string describe(std::uint64_t ino) const = 0;
};

class WriteWal {
 public:
  using Clock = std::function<WalClock::time_point()>;

  WriteWal(MmapHeap heap, WalSettings settings, std::unique_ptr<const WriteWalBackend> backend,
           Clock clock = &WalClock::now);
  // Stops the sweeper's ticks, so its task ends at once instead of at its next tick.
  ~WriteWal();
  WriteWal(const WriteWal&) = delete;
  WriteWal& operator=(const WriteWal&) = delete;

  const WalSettings& settings() const { return settings_; }
  // The sweeper's wait before retrying a flush that can never succeed (hopeless_flush), doubled
  // after each such failure up to `max`; 1 s and 60 s unless set (shorter in tests).
  void set_hopeless_retry(std::chrono::nanoseconds initial, std::chrono::nanoseconds max);

  // Makes sure the inode has an entry, loading the stored content without any lock; of two
  // racing loaders the first insert wins.
  support::Result<void, WalError> ensure_loaded(std::uint64_t ino);
  // write, truncate and replace refuse, changing nothing, to leave more content than one flush
  // of the file carries (WriteWalBackend::content_limit): acknowledged, it could never be stored.
  //
  // Copies `data` into the entry at `offset` (zero-filling a gap) and marks it dirty; returns
  // the content's new length.
  support::Result<std::uint64_t, WalError> write(std::uint64_t ino, std::uint64_t offset,
                                                 std::span<const std::uint8_t> data);
  // Sets the content's length (zero-filling growth) and marks the entry dirty.
  support::Result<void, WalError> truncate(std::uint64_t ino, std::uint64_t size);
  // The whole content becomes `data`, and the entry dirty, in one hold of the entry. Never reads
  // the stored content: an inode without an entry gets one made from `data` alone.
  support::Result<void, WalError> replace(std::uint64_t ino, std::span<const std::uint8_t> data);
  // The range clipped to the content (possibly empty); none when the inode has no entry.
  std::optional<std::vector<std::uint8_t>> read(std::uint64_t ino, std::uint64_t offset,
                                                std::uint32_t size) const;
  // The content's length; none when the inode has no entry.
  std::optional<std::uint64_t> content_len(std::uint64_t ino) const;
  // Drops the entry (its buffer and its handle).
  void remove(std::uint64_t ino);
  // Drops the entry only while it is clean; for the eviction of the inode's record, which runs
  // after the record's hold is given up. By then a lookup may have made the record again under
  // the same number and written to the entry: those writes must stay.
  void remove_clean(std::uint64_t ino);
  // Flushes the entry when it is dirty and not being flushed; otherwise succeeds at once.
  support::Result<void, WalError> flush(std::uint64_t ino);
  // Flushes several entries of one repository together (StoredFlush::batch: their
  // operations in few ApplyOps and one snapshot); entries that are clean or being flushed are
  // skipped. One outcome per entry flushed, each settled as flush() settles its own.
  std::vector<std::pair<std::uint64_t, support::Result<void, WalError>>> flush_batch(
      std::span<const std::uint64_t> inos);
  // Flushes the entry, waiting for flushes of it in progress, until it is clean (or gone); the
  // first failure of its own attempts is returned. Returns once writes to the inode stop.
  support::Result<void, WalError> flush_waiting(std::uint64_t ino);
  // One sweep at `now`: flushes the due entries in ascending inode order, logging each failure
  // (WARN "write_wal sweeper: flush failed") and going on. An entry whose flush failed is due
  // again only half a second (at most the idle time) after the failure, so that the callers that
  // waited for that flush (a switch, a move) take it first. An entry whose flush can never succeed
  // is due again only at its `retry_at`; its first such failure is logged once more as ERROR
  // "write_wal: flush can never succeed" {path, err}.
  void sweep(WalClock::time_point now);
  void sweep() { sweep(clock_()); }
  // Every dirty entry, due or not, through flush_waiting, in ascending inode order, again until
  // no entry that has not failed is dirty; failures are logged as the sweep logs them. Returns
  // how many could not be flushed.
  std::size_t flush_all_dirty();

  // Inodes with an entry that is dirty; for tests and the release path.
  std::vector<std::uint64_t> dirty_inodes() const;
  // A copy of the entry's bookkeeping (content left empty); for tests.
  struct EntryView {
    std::uint64_t generation = 0;
    std::uint64_t len = 0;
    protocol::ObjectIdBytes base_oid{};
    bool dirty = false;
    bool flushing = false;
    bool holds_handle = false;
    std::uint32_t hopeless_failures = 0;
  };
  std::optional<EntryView> view(std::uint64_t ino) const;

  LeakyBucket& bucket() { return *bucket_; }
  // The service calls of every flush of this log while it runs (each flush watches its calls
  // there), for a release that must know what is still in flight and stop it from sending.
  FlushCalls& flush_calls() { return flush_calls_; }
  const WriteWalBackend& log_backend() const { return *backend_; }

 private:
  // Runs fn(WalEntry&), which returns a Result, under the entry's exclusive lock after
  // ensure_loaded, and marks the entry dirty when it succeeds; a handle that this replaces is
  // dropped after the lock. An entry removed between the two (remove_clean) is loaded again.
  template <class F>
  auto update(std::uint64_t ino, F&& fn) -> std::invoke_result_t<F&, WalEntry&>;
  // A new clean entry holding the stored content, read without any lock.
  support::Result<WalEntry, WalError> load_entry(std::uint64_t ino);
  // Grows `buf` to `len` bytes, the new ones zero (a write past the end, a truncate upwards).
  support::Result<void, WalError> extend(HeapBuf& buf, std::uint64_t len);
  void mark_dirty(WalEntry& entry, std::uint64_t ino, WalClock::time_point now,
                  std::vector<InodeHandle>& replaced);
  void flush_ended();
  // flush(), with `now` as the time a hopeless failure counts its wait from.
  support::Result<void, WalError> flush_at(std::uint64_t ino, WalClock::time_point now);

  // A flush in progress: the entry's content and generation copied when it was claimed (its
  // `flushing` set); `flushing` is cleared, and waiters told, when the claim goes.
  class Claim {
   public:
    Claim(WriteWal* wal, std::uint64_t ino, std::vector<std::uint8_t> content,
          std::uint64_t generation)
        : wal_(wal), ino_(ino), content_(std::move(content)), generation_(generation) {}
    Claim(Claim&& other) noexcept
        : wal_(std::exchange(other.wal_, nullptr)),
          ino_(other.ino_),
          content_(std::move(other.content_)),
          generation_(other.generation_) {}
    Claim& operator=(Claim&&) = delete;
    ~Claim();
    std::uint64_t ino() const { return ino_; }
    const std::vector<std::uint8_t>& content() const { return content_; }
    std::uint64_t generation() const { return generation_; }

   private:
    WriteWal* wal_;
    std::uint64_t ino_;
    std::vector<std::uint8_t> content_;
    std::uint64_t generation_;
  };
  // Claims the entry when it is dirty and not being flushed.
  std::optional<Claim> claim(std::uint64_t ino);
  // The end of a claimed flush: a success whose generation still holds turns the entry clean; a
  // hopeless failure that is the file's `own` (not a batch's) sets its wait, and is reported the
  // first time. Returns the outcome.
  support::Result<void, WalError> settle(
      Claim& claim, support::Result<protocol::ObjectIdBytes, InodeError> flushed,
      WalClock::time_point now, bool own);

  const WalSettings settings_;
  const std::unique_ptr<const WriteWalBackend> backend_;
  const Clock clock_;
  MmapHeap heap_;  // grows under its own locks
  // Asked on every read of a stored file (is there an entry?); changed by writes and flushes.
  support::ShardedMap<std::uint64_t, WalEntry, std::hash<std::uint64_t>,
                      std::equal_to<std::uint64_t>, support::ReadMostlyLock>
      entries_{support::LockRank::kWalEntry};
  std::unique_ptr<LeakyBucket> bucket_;
  FlushCalls flush_calls_;
  std::atomic<std::int64_t> hopeless_initial_ns_{
      std::chrono::nanoseconds(std::chrono::seconds(1)).count()};
  std::atomic<std::int64_t> hopeless_max_ns_{
      std::chrono::nanoseconds(std::chrono::seconds(60)).count()};
  // Signalled whenever a flush ends, for flush_waiting.
  support::Mutex flush_mu_{support::LockRank::kWalFlush};
  support::CondVar flush_cv_;
  std::uint64_t flush_ends_ GUARDED_BY(flush_mu_) = 0;  // flushes ended so far
};

}  // namespace kivo::core
