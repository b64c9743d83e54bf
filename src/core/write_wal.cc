// WriteWal: loading, changing, reading, flushing and sweeping the log's entries.

#include "core/write_wal.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <source_location>

#include "client/vcs_client.h"
#include "core/leaky_bucket.h"
#include "support/trace.h"

namespace kivo::core {

namespace trace = support::trace;
using data::Fault;
using support::err;
using support::Result;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::string_view kWalTarget = "kivo_core::write_wal";

// How long the sweeper leaves an entry whose flush failed (at most the idle time). A caller that
// waited for that flush (a switch, a move, queued behind the repository's gate meanwhile) flushes
// the entry itself next, within its own bound; the sweeper's next attempt would be an operation of
// its own, with a whole retry budget, and would hold that caller for all of it on a service that
// does not answer.
constexpr std::chrono::milliseconds kRetryPause{500};

WalError backend(InodeError e) { return WalError{WalError::Backend{std::move(e)}}; }

WalError internal(std::string message,
                  std::source_location location = std::source_location::current()) {
  return backend(InodeError(Fault::internal(std::move(message), location)));
}

WalError heap_fault(std::error_code ec) { return WalError{Fault::system(ec)}; }

// Whether at least `threshold` has passed from `since` to `now`; an instant after `now` has not.
bool elapsed(WalClock::time_point now, WalClock::time_point since,
             std::chrono::nanoseconds threshold) {
  return now >= since && now - since >= threshold;
}

// The wait after the n-th hopeless failure in a row (n from 1): the initial wait doubled n - 1
// times, never more than the maximum.
std::chrono::nanoseconds hopeless_wait(std::chrono::nanoseconds initial,
                                       std::chrono::nanoseconds max, std::uint32_t n) {
  std::chrono::nanoseconds wait = initial;
  for (std::uint32_t i = 1; i < n && wait < max; ++i) wait *= 2;
  return std::min(wait, max);
}

}  // namespace

InodeError content_too_large(const ContentLimit& limit, std::uint64_t len) {
  return InodeError(data::ErrorWithContext{data::SdkContext{"modify_file", limit.path},
                                           client::content_too_large(len, limit.max)});
}

bool hopeless_flush(const WalError& error) {
  const auto* b = std::get_if<WalError::Backend>(&error.v);
  if (b == nullptr) return false;
  if (std::holds_alternative<InodeError::Stale>(b->error.v)) return true;
  const auto* data = std::get_if<data::DataError>(&b->error.v);
  if (data == nullptr) return false;
  if (std::holds_alternative<data::DataError::ReadOnly>(data->v)) return true;
  const auto* sdk = std::get_if<data::ErrorWithContext>(&data->v);
  if (sdk == nullptr || sdk->context.op != "modify_file") return false;
  // The file's path is not on the service's change: sending the content again cannot help.
  const auto* vcs = std::get_if<client::VcsError>(&sdk->source.v);
  return vcs != nullptr && vcs->status.code == client::StatusCode::NotFound;
}

WalSettings WalSettings::from_config(const data::FsConfig& config) {
  WalSettings s;
  s.wal_dir = config.wal_dir;
  s.wal_idle_flush = config.wal_flush_idle;
  s.wal_max_dirty_age = config.wal_flush_max_age;
  s.wal_sweep_period = config.wal_sweep_interval;
  s.wal_initial_size = config.wal_initial_size;
  return s;
}

WriteWal::WriteWal(MmapHeap heap, WalSettings settings,
                   std::unique_ptr<const WriteWalBackend> backend, Clock clock)
    : settings_(std::move(settings)),
      backend_(std::move(backend)),
      clock_(std::move(clock)),
      heap_(std::move(heap)),
      bucket_(std::make_unique<LeakyBucket>()) {}

WriteWal::~WriteWal() { bucket_->stop(); }

void WriteWal::set_hopeless_retry(std::chrono::nanoseconds initial, std::chrono::nanoseconds max) {
  hopeless_initial_ns_ = initial.count();
  hopeless_max_ns_ = max.count();
}

Result<WalEntry, WalError> WriteWal::load_entry(std::uint64_t ino) {
  auto oid = backend_->stored_oid(ino);
  if (!oid.ok()) return err(backend(std::move(oid).error()));
  auto stored = backend_->read_full_blob(ino);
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
    replaced = std::exchange(entry.handle, backend_->acquire(ino));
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
  if (offset > UINT64_MAX - data.size()) {
    return err(internal("write offset overflow"));
  }
  const std::uint64_t end = offset + data.size();
  const std::optional<ContentLimit> limit = backend_->content_limit(ino);
  // Refused before the stored content is loaded, when the write alone is too much.
  if (limit && end > limit->max) return err(backend(content_too_large(*limit, end)));
  return update(ino, [&](WalEntry& entry) -> Result<std::uint64_t, WalError> {
    HeapBuf& buf = entry.content;
    // A stored file larger than a flush carries cannot be changed here, only cut down.
    if (limit && buf.len() > limit->max) {
      return err(backend(content_too_large(*limit, buf.len())));
    }
    if (buf.len() < end) KIVO_TRY(extend(buf, end));
    if (!data.empty()) std::memcpy(buf.data() + offset, data.data(), data.size());
    return buf.len();
  });
}

Result<void, WalError> WriteWal::truncate(std::uint64_t ino, std::uint64_t size) {
  if (const std::optional<ContentLimit> limit = backend_->content_limit(ino);
      limit && size > limit->max) {
    return err(backend(content_too_large(*limit, size)));
  }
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
  if (const std::optional<ContentLimit> limit = backend_->content_limit(ino);
      limit && data.size() > limit->max) {
    return err(backend(content_too_large(*limit, data.size())));
  }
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
  auto oid = backend_->stored_oid(ino);
  if (!oid.ok()) return err(backend(std::move(oid).error()));
  // The new entry holds its bytes before anyone can see it: an entry left empty by a failed
  // allocation would be read as the file's content, and written on and flushed as such.
  auto content = heap_.alloc_copy(data);
  if (!content.ok()) return err(heap_fault(content.error()));
  WalEntry made;
  made.last_write = now;
  made.dirty_since = now;
  made.base_oid = *oid;
  made.content = std::move(content).value();
  // When another call made the entry first, `made` is dropped here, after the shard lock.
  return entries_.insert_if_absent(
      ino, [&] { return std::move(made); },
      [&](WalEntry& entry, bool inserted) -> Result<void, WalError> {
        if (!inserted) return change(entry);
        mark_dirty(entry, ino, now, replaced);
        return {};
      });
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
  // A clean entry holds no handle; what is removed is dropped after the shard lock. Nearly every
  // eviction finds no entry: a shared look first keeps those off the shard's exclusive lock.
  if (!entries_.contains(ino)) return;
  (void)entries_.remove_if(ino, [](const WalEntry& entry) { return !entry.dirty; });
}

void WriteWal::flush_ended() {
  {
    support::MutexLock lock(flush_mu_);
    ++flush_ends_;
  }
  flush_cv_.notify_all();
}

Result<void, WalError> WriteWal::flush(std::uint64_t ino) { return flush_at(ino, clock_()); }

std::optional<WriteWal::Claim> WriteWal::claim(std::uint64_t ino) {
  std::optional<std::optional<Claim>> claimed =
      entries_.with_mut(ino, [&](WalEntry& entry) -> std::optional<Claim> {
        if (!entry.dirty || entry.flushing) return std::nullopt;
        entry.flushing = true;
        std::span<const std::uint8_t> content = entry.content.bytes();
        return Claim(this, ino, Bytes(content.begin(), content.end()), entry.generation);
      });
  if (!claimed) return std::nullopt;
  return std::move(*claimed);
}

WriteWal::Claim::~Claim() {
  if (wal_ == nullptr) return;
  wal_->entries_.with_mut(ino_, [](WalEntry& entry) { entry.flushing = false; });
  wal_->flush_ended();
}

Result<void, WalError> WriteWal::settle(Claim& claim,
                                        Result<protocol::ObjectIdBytes, InodeError> flushed,
                                        WalClock::time_point now, bool own) {
  const std::uint64_t ino = claim.ino();
  std::vector<InodeHandle> released;  // dropped after the shard lock
  if (flushed.ok()) {
    entries_.with_mut(ino, [&](WalEntry& entry) {
      entry.hopeless_failures = 0;
      entry.retry_at = {};
      if (entry.generation != claim.generation()) return;
      entry.dirty = false;
      entry.base_oid = *flushed;
      released = std::move(entry.handle);
    });
  }
  released.clear();
  if (flushed.ok()) return {};
  WalError error = backend(std::move(flushed).error());
  if (own) {
    const WalClock::time_point pause_until =
        clock_() + std::min<std::chrono::nanoseconds>(settings_.wal_idle_flush, kRetryPause);
    entries_.with_mut(ino, [&](WalEntry& entry) {
      if (entry.retry_at < pause_until) entry.retry_at = pause_until;
    });
  }
  if (own && hopeless_flush(error)) {
    // Retrying at every tick would only repeat the same refusal (and its service call) for ever;
    // the content stays, so a later success (the service restored, say) still lands it.
    const std::uint32_t failures =
        entries_
            .with_mut(ino,
                      [&](WalEntry& entry) {
                        ++entry.hopeless_failures;
                        entry.retry_at =
                            now + hopeless_wait(std::chrono::nanoseconds(hopeless_initial_ns_),
                                                std::chrono::nanoseconds(hopeless_max_ns_),
                                                entry.hopeless_failures);
                        return entry.hopeless_failures;
                      })
            .value_or(0);
    if (failures == 1) {
      KIVO_ERROR(kWalTarget, "write_wal: flush can never succeed",
                 trace::field("path", backend_->describe(ino)),
                 trace::field("err", data::debug_string(error)));
    }
  }
  return err(std::move(error));
}

Result<void, WalError> WriteWal::flush_at(std::uint64_t ino, WalClock::time_point now) {
  std::optional<Claim> claimed = claim(ino);
  if (!claimed) return {};
  const FlushCalls::Scope watched(flush_calls_);  // until the outcome is settled
  const Bytes& copy = claimed->content();
  Result<protocol::ObjectIdBytes, InodeError> flushed = [&] {
    trace::Span span =
        KIVO_SPAN(trace::Level::Debug, "kivo_core::kivo_ll", "KivoLL::flush_stored_content",
                  trace::field("ino", ino), trace::field("content_len", copy.size()));
    trace::EnterGuard entered = span.enter();
    auto r = backend_->flush_stored_content(ino, copy);
    if (!r.ok()) KIVO_DEBUG("kivo_core::kivo_ll", "", trace::field_debug("error", r.error()));
    return r;
  }();
  return settle(*claimed, std::move(flushed), now, true);
}

std::vector<std::pair<std::uint64_t, Result<void, WalError>>> WriteWal::flush_batch(
    std::span<const std::uint64_t> inos) {
  std::vector<std::pair<std::uint64_t, Result<void, WalError>>> out;
  std::vector<Claim> claims;
  for (std::uint64_t ino : inos) {
    if (std::optional<Claim> c = claim(ino)) claims.push_back(std::move(*c));
  }
  if (claims.empty()) return out;
  const FlushCalls::Scope watched(flush_calls_);  // until the outcomes are settled
  std::vector<WriteWalBackend::BatchItem> items;
  std::uint64_t bytes = 0;
  for (const Claim& c : claims) {
    items.push_back({c.ino(), c.content()});
    bytes += c.content().size();
  }
  std::vector<Result<protocol::ObjectIdBytes, InodeError>> flushed = [&] {
    trace::Span span =
        KIVO_SPAN(trace::Level::Debug, "kivo_core::kivo_ll", "KivoLL::flush_stored_batch",
                  trace::field("files", items.size()), trace::field("content_len", bytes));
    trace::EnterGuard entered = span.enter();
    return backend_->flush_stored_batch(items);
  }();
  const WalClock::time_point now = clock_();
  for (std::size_t i = 0; i < claims.size(); ++i) {
    // A refusal of the batch's call may be any one file's; a detached record is the file's own.
    const bool own =
        !flushed[i].ok() && std::holds_alternative<InodeError::Stale>(flushed[i].error().v);
    out.emplace_back(claims[i].ino(), settle(claims[i], std::move(flushed[i]), now, own));
  }
  return out;
}

Result<void, WalError> WriteWal::flush_waiting(std::uint64_t ino) {
  for (;;) {
    {
      support::MutexLock lock(flush_mu_);
      for (;;) {
        const std::uint64_t ends = flush_ends_;
        const bool flushing =
            entries_.get(ino, [](const WalEntry& entry) { return entry.flushing; }).value_or(false);
        if (!flushing) break;
        flush_cv_.wait(lock, [&]() REQUIRES(flush_mu_) { return flush_ends_ != ends; });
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
    if (now < entry.retry_at) return;
    if (elapsed(now, entry.last_write, settings_.wal_idle_flush) ||
        elapsed(now, entry.dirty_since, settings_.wal_max_dirty_age)) {
      due.push_back(ino);
    }
  });
  std::sort(due.begin(), due.end());
  for (std::uint64_t ino : due) {
    auto flushed = flush_at(ino, now);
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
    return EntryView{e.generation, e.content.len(),   e.base_oid,         e.dirty,
                     e.flushing,   !e.handle.empty(), e.hopeless_failures};
  });
}

}  // namespace kivo::core
