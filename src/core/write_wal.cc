// WriteWal: loading, changing, reading, flushing and sweeping the log's entries.

#include "core/write_wal.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "core/kivo_ll_internal.h"
#include "core/leaky_bucket.h"
#include "support/trace.h"

namespace kivo::core {

namespace trace = support::trace;
using data::Fault;
using kivo_ll_detail::internal_fault;
using support::err;
using support::Result;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::string_view kWalTarget = "kivo_core::write_wal";

WalError backend(InodeError e) { return WalError{WalError::Backend{std::move(e)}}; }

WalError internal(std::string message,
                  std::source_location location = std::source_location::current()) {
  return backend(internal_fault(std::move(message), location));
}

WalError heap_fault(std::error_code ec) { return WalError{Fault::system(ec)}; }

// Whether at least `threshold` has passed from `since` to `now`; an instant after `now` has not.
bool elapsed(WalClock::time_point now, WalClock::time_point since,
             std::chrono::nanoseconds threshold) {
  return now >= since && now - since >= threshold;
}

}  // namespace

WalSettings WalSettings::from_config(const data::FsConfig& config) {
  WalSettings s;
  s.wal_dir = config.wal_dir;
  s.wal_idle_flush = config.wal_flush_idle;
  s.wal_max_dirty_age = config.wal_flush_max_age;
  s.wal_sweep_period = config.wal_sweep_interval;
  s.wal_initial_size = config.wal_initial_size;
  return s;
}

WriteWal::WriteWal(MmapHeap heap, WalSettings settings, WriteWalBackend backend, Clock clock)
    : settings_(std::move(settings)),
      backend_(std::move(backend)),
      clock_(std::move(clock)),
      heap_(std::move(heap)),
      bucket_(std::make_unique<LeakyBucket>()) {}

WriteWal::~WriteWal() { bucket_->stop(); }

Result<WalEntry, WalError> WriteWal::load_entry(std::uint64_t ino) {
  auto oid = backend_.stored_oid(ino);
  if (!oid.ok()) return err(backend(std::move(oid).error()));
  auto stored = backend_.read_full_blob(ino);
  if (!stored.ok()) return err(backend(std::move(stored).error()));
  static const Bytes kNone;
  const Bytes& bytes = stored->has_value() ? **stored : kNone;
  auto copy = heap_.alloc_copy(bytes);
  if (!copy.ok()) return err(heap_fault(copy.error()));
  const WalClock::time_point now = clock_();
  WalEntry e;
  e.last_write = now;
  e.dirty_since = now;
  e.content = std::move(copy).value();
  e.base_oid = *oid;
  return e;
}

Result<void, WalError> WriteWal::ensure_loaded(std::uint64_t ino) {
  if (entries_.contains(ino)) return {};
  WalEntry made = KIVO_TRY(load_entry(ino));
  // When another loader won, `made` is dropped here, after the shard lock.
  entries_.insert_if_absent(ino, [&] { return std::move(made); });
  return {};
}

void WriteWal::mark_dirty(WalEntry& entry, std::uint64_t ino, WalClock::time_point now,
                          std::vector<InodeHandle>& replaced) {
  if (!entry.dirty) {
    entry.dirty_since = now;
    replaced = std::exchange(entry.handle, backend_.acquire(ino));
  }
  entry.dirty = true;
  entry.last_write = now;
  ++entry.generation;
}

template <class F>
auto WriteWal::update(std::uint64_t ino, F&& fn) -> std::invoke_result_t<F&, WalEntry&> {
  using R = std::invoke_result_t<F&, WalEntry&>;
  KIVO_TRY(ensure_loaded(ino));
  const WalClock::time_point now = clock_();
  std::vector<InodeHandle> replaced;  // dropped after the shard lock
  auto change = [&](WalEntry& entry) {
    R r = fn(entry);
    if (r.ok()) mark_dirty(entry, ino, now, replaced);
    return r;
  };
  if (std::optional<R> out = entries_.with_mut(ino, change)) return std::move(*out);
  // The clean entry found above was removed since: an eviction of an earlier record of the inode
  // ran late (remove_clean). It is loaded again and changed in the hold that inserts it, so it
  // cannot go again in between.
  WalEntry made = KIVO_TRY(load_entry(ino));
  return entries_.insert_if_absent(
      ino, [&] { return std::move(made); }, [&](WalEntry& entry, bool) { return change(entry); });
}

Result<void, WalError> WriteWal::extend(HeapBuf& buf, std::uint64_t len) {
  const std::uint64_t old_len = buf.len();
  auto grown = heap_.grow(buf, len);
  if (!grown.ok()) return err(heap_fault(grown.error()));
  std::memset(buf.data() + old_len, 0, len - old_len);
  buf.set_len(len);
  return {};
}

Result<std::uint64_t, WalError> WriteWal::write(std::uint64_t ino, std::uint64_t offset,
                                                std::span<const std::uint8_t> data) {
  return update(ino, [&](WalEntry& entry) -> Result<std::uint64_t, WalError> {
    if (offset > UINT64_MAX - data.size()) {
      return err(internal("write offset overflow"));
    }
    const std::uint64_t end = offset + data.size();
    HeapBuf& buf = entry.content;
    if (buf.len() < end) KIVO_TRY(extend(buf, end));
    if (!data.empty()) std::memcpy(buf.data() + offset, data.data(), data.size());
    return buf.len();
  });
}

Result<void, WalError> WriteWal::truncate(std::uint64_t ino, std::uint64_t size) {
  auto done = update(ino, [&](WalEntry& entry) -> Result<bool, WalError> {
    HeapBuf& buf = entry.content;
    if (buf.len() < size) KIVO_TRY(extend(buf, size));
    buf.set_len(size);
    return true;
  });
  if (!done.ok()) return err(std::move(done).error());
  return {};
}

Result<void, WalError> WriteWal::replace(std::uint64_t ino, std::span<const std::uint8_t> data) {
  const WalClock::time_point now = clock_();
  std::vector<InodeHandle> replaced;  // dropped after the shard lock
  auto change = [&](WalEntry& entry) -> Result<void, WalError> {
    HeapBuf& buf = entry.content;
    if (buf.capacity() < data.size()) {
      // A buffer of the exact size: growing the old one would copy what is replaced.
      auto fresh = heap_.alloc_copy(data);
      if (!fresh.ok()) return err(heap_fault(fresh.error()));
      buf = std::move(fresh).value();
    } else {
      if (!data.empty()) std::memcpy(buf.data(), data.data(), data.size());
      buf.set_len(data.size());
    }
    mark_dirty(entry, ino, now, replaced);
    return {};
  };
  if (std::optional<Result<void, WalError>> out = entries_.with_mut(ino, change)) {
    return std::move(*out);
  }
  // The base is only named, for the flush's bookkeeping; the content it names is not needed.
  auto oid = backend_.stored_oid(ino);
  if (!oid.ok()) return err(backend(std::move(oid).error()));
  WalEntry made;
  made.last_write = now;
  made.dirty_since = now;
  made.base_oid = *oid;
  return entries_.insert_if_absent(
      ino, [&] { return std::move(made); }, [&](WalEntry& entry, bool) { return change(entry); });
}

std::optional<Bytes> WriteWal::read(std::uint64_t ino, std::uint64_t offset,
                                    std::uint32_t size) const {
  return entries_.get(ino, [&](const WalEntry& entry) {
    std::span<const std::uint8_t> content = entry.content.bytes();
    const std::uint64_t len = content.size();
    const std::uint64_t start = std::min(offset, len);
    const std::uint64_t end = start + std::min<std::uint64_t>(size, len - start);
    return Bytes(content.begin() + static_cast<std::ptrdiff_t>(start),
                 content.begin() + static_cast<std::ptrdiff_t>(end));
  });
}

std::optional<std::uint64_t> WriteWal::content_len(std::uint64_t ino) const {
  return entries_.get(ino, [](const WalEntry& entry) { return entry.content.len(); });
}

void WriteWal::remove(std::uint64_t ino) { (void)entries_.remove(ino); }

void WriteWal::remove_clean(std::uint64_t ino) {
  // A clean entry holds no handle; what is removed is dropped after the shard lock.
  (void)entries_.remove_if(ino, [](const WalEntry& entry) { return !entry.dirty; });
}

void WriteWal::flush_ended() {
  {
    std::lock_guard lock(flush_mu_);
    ++flush_ends_;
  }
  flush_cv_.notify_all();
}

Result<void, WalError> WriteWal::flush(std::uint64_t ino) {
  // Step 1: claim the flush and copy the content under the entry's lock.
  std::optional<std::optional<std::pair<Bytes, std::uint64_t>>> claimed =
      entries_.with_mut(ino, [](WalEntry& entry) -> std::optional<std::pair<Bytes, std::uint64_t>> {
        if (!entry.dirty || entry.flushing) return std::nullopt;
        entry.flushing = true;
        std::span<const std::uint8_t> content = entry.content.bytes();
        return std::pair(Bytes(content.begin(), content.end()), entry.generation);
      });
  if (!claimed || !*claimed) return {};
  auto& [copy, generation] = **claimed;

  // Clears `flushing` however the flush ends.
  struct FlushingGuard {
    WriteWal* wal;
    std::uint64_t ino;
    ~FlushingGuard() {
      wal->entries_.with_mut(ino, [](WalEntry& entry) { entry.flushing = false; });
      wal->flush_ended();
    }
  } flushing_guard{this, ino};

  Result<protocol::ObjectIdBytes, InodeError> flushed = [&] {
    trace::Span span =
        KIVO_SPAN(trace::Level::Debug, "kivo_core::kivo_ll", "KivoLL::flush_stored_content",
                  trace::field("ino", ino), trace::field("content_len", copy.size()));
    trace::EnterGuard entered = span.enter();
    auto r = backend_.flush_stored_content(ino, copy);
    if (!r.ok()) KIVO_DEBUG("kivo_core::kivo_ll", "", trace::field_debug("error", r.error()));
    return r;
  }();

  std::vector<InodeHandle> released;  // dropped after the shard lock
  if (flushed.ok()) {
    entries_.with_mut(ino, [&](WalEntry& entry) {
      if (entry.generation != generation) return;
      entry.dirty = false;
      entry.base_oid = *flushed;
      released = std::move(entry.handle);
    });
  }
  released.clear();
  if (!flushed.ok()) return err(backend(std::move(flushed).error()));
  return {};
}

Result<void, WalError> WriteWal::flush_waiting(std::uint64_t ino) {
  for (;;) {
    {
      std::unique_lock lock(flush_mu_);
      for (;;) {
        const std::uint64_t ends = flush_ends_;
        const bool flushing =
            entries_.get(ino, [](const WalEntry& entry) { return entry.flushing; }).value_or(false);
        if (!flushing) break;
        flush_cv_.wait(lock, [&] { return flush_ends_ != ends; });
      }
    }
    KIVO_TRY(flush(ino));
    // Another flush may have claimed the entry first, or a write may have come in meanwhile.
    const bool dirty =
        entries_.get(ino, [](const WalEntry& entry) { return entry.dirty; }).value_or(false);
    if (!dirty) return {};
  }
}

void WriteWal::sweep(WalClock::time_point now) {
  std::vector<std::uint64_t> due;
  entries_.for_each([&](std::uint64_t ino, const WalEntry& entry) {
    if (!entry.dirty || entry.flushing) return;
    if (elapsed(now, entry.last_write, settings_.wal_idle_flush) ||
        elapsed(now, entry.dirty_since, settings_.wal_max_dirty_age)) {
      due.push_back(ino);
    }
  });
  std::sort(due.begin(), due.end());
  for (std::uint64_t ino : due) {
    auto flushed = flush(ino);
    if (!flushed.ok()) {
      KIVO_WARN(kWalTarget, "write_wal sweeper: flush failed",
                trace::field("err", data::debug_string(flushed.error())));
    }
  }
}

std::size_t WriteWal::flush_all_dirty() {
  // Passes until one finds nothing left to try: an entry that turned dirty while earlier ones
  // were flushed (a write still in flight at release) is flushed too. Each entry that failed is
  // tried once, so a service that keeps failing cannot keep this looping.
  std::set<std::uint64_t> failed;
  for (bool tried = true; tried;) {
    tried = false;
    for (std::uint64_t ino : dirty_inodes()) {
      if (failed.contains(ino)) continue;
      tried = true;
      auto flushed = flush_waiting(ino);
      if (!flushed.ok()) {
        failed.insert(ino);
        KIVO_WARN(kWalTarget, "write_wal sweeper: flush failed",
                  trace::field("err", data::debug_string(flushed.error())));
      }
    }
  }
  return failed.size();
}

std::vector<std::uint64_t> WriteWal::dirty_inodes() const {
  std::vector<std::uint64_t> dirty;
  entries_.for_each([&](std::uint64_t ino, const WalEntry& entry) {
    if (entry.dirty) dirty.push_back(ino);
  });
  std::sort(dirty.begin(), dirty.end());
  return dirty;
}

std::optional<WriteWal::EntryView> WriteWal::view(std::uint64_t ino) const {
  return entries_.get(ino, [](const WalEntry& e) {
    return EntryView{e.generation, e.content.len(), e.base_oid,
                     e.dirty,      e.flushing,      !e.handle.empty()};
  });
}

}  // namespace kivo::core
