#pragma once
// A hybrid cache: a weighted, sharded memory tier (memory_tier.h) over an optional disk tier
// (disk_store.h), with single-flight get-or-fetch.
//
// Values are shared and read-only (`std::shared_ptr<const V>`). An insert goes to memory and to
// disk; an entry that leaves memory is written to disk unless the disk still holds it; a read that
// misses memory looks on disk and brings a hit back into memory. A disk failure is a miss.
//
// Keys and values reach the disk through codecs: CacheKeyCodec<K> (hash and bytes) and
// CacheValueCodec<V> (encode, decode). Specialise them for the cache's types.
//
// Thread-safe; shared by handle between its owners.

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "data/cache/bytes.h"
#include "data/cache/cache_error.h"
#include "data/cache/checksum.h"
#include "data/cache/disk_store.h"
#include "data/cache/memory_tier.h"
#include "data/cache/metrics.h"
#include "support/mutex.h"
#include "support/result.h"

namespace kivo::data::cache {

template <class K>
struct CacheKeyCodec;

// Fixed-size byte keys (object ids).
template <std::size_t N>
struct CacheKeyCodec<std::array<std::uint8_t, N>> {
  static std::size_t hash(const std::array<std::uint8_t, N>& k) {
    if constexpr (N >= 16) {
      // Ids are digests already: mixing two of their words is enough, and cheap on every hit.
      std::uint64_t a, b;
      std::memcpy(&a, k.data(), 8);
      std::memcpy(&b, k.data() + N - 8, 8);
      const std::uint64_t h = (a ^ (b * 0x9E3779B97F4A7C15ULL)) * 0xC2B2AE3D27D4EB4FULL;
      return static_cast<std::size_t>(h ^ (h >> 29));
    } else {
      return static_cast<std::size_t>(checksum64(k, 0));
    }
  }
  static void append_bytes(const std::array<std::uint8_t, N>& k, std::vector<std::uint8_t>& out) {
    out.insert(out.end(), k.begin(), k.end());
  }
};

template <>
struct CacheKeyCodec<std::string> {
  static std::size_t hash(const std::string& k) { return std::hash<std::string>{}(k); }
  static void append_bytes(const std::string& k, std::vector<std::uint8_t>& out) {
    out.insert(out.end(), k.begin(), k.end());
  }
};

template <class V>
struct CacheValueCodec;

// Byte vectors are stored as they are. A codec's decode takes the bytes read from disk.
template <>
struct CacheValueCodec<BlobBytes> {
  static std::span<const std::uint8_t> view(const BlobBytes& v) { return v; }
  static std::optional<BlobBytes> decode(BlobBytes&& bytes) { return std::move(bytes); }
};

template <>
struct CacheValueCodec<std::vector<std::uint8_t>> {
  static std::span<const std::uint8_t> view(const std::vector<std::uint8_t>& v) { return v; }
  static std::optional<std::vector<std::uint8_t>> decode(BlobBytes&& bytes) {
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }
};

struct DiskTierOptions {
  std::filesystem::path dir;  // created by the caller
  std::uint64_t capacity = 0;
  DiskCompression compression = DiskCompression::None;
};

template <class K, class V>
class HybridCache {
 public:
  using Value = std::shared_ptr<const V>;
  using Weigher = std::function<std::uint64_t(const K&, const V&)>;

  struct Options {
    std::string name;
    std::unique_ptr<MetricsRegistry> metrics;  // none: metrics are discarded
    std::uint64_t memory_capacity = 0;
    std::size_t shards = 8;
    double high_priority_ratio = 0.9;
    Weigher weigher;
    std::optional<DiskTierOptions> disk;
    std::shared_ptr<DiskFiles> disk_files;  // the disk tier's file calls; none: the system's
  };

  static support::Result<std::shared_ptr<HybridCache>, CacheError> build(Options options) {
    std::shared_ptr<HybridCache> cache(new HybridCache(std::move(options)));
    if (cache->options_.disk) {
      DiskStoreOptions d{cache->options_.disk->dir, cache->options_.disk->capacity,
                         cache->options_.disk->compression, cache->options_.name};
      // A refused directory leaves the cache without a disk tier.
      cache->disk_ = KIVO_TRY(DiskStore::open(d, cache->instruments_, cache->options_.disk_files));
    }
    return cache;
  }

  const std::string& name() const { return options_.name; }

  // Memory, then disk; a disk hit is kept in memory again.
  Value get(const K& key) {
    if (Value v = memory_.get(key)) {
      instruments_.hits->increase(1);
      return v;
    }
    return get_from_disk(key);
  }

  // As get, but fn(const Value&) runs on what is found and its result is returned (none on a
  // miss). A memory hit runs fn under the entry's shared hold (MemoryTier::visit): fn may copy
  // the content out without taking a reference, so that threads reading one hot entry write no
  // shared line. Keep fn short.
  template <class F>
  auto with_value(const K& key, F&& fn) -> std::optional<std::invoke_result_t<F&, const Value&>> {
    if (auto found = memory_.visit(key, fn)) {
      instruments_.hits->increase(1);
      return found;
    }
    Value v = get_from_disk(key);
    if (!v) return std::nullopt;
    return fn(v);
  }

  Value insert(const K& key, V value) {
    // Made modifiable: take hands a value no one else holds back to be reused.
    Value v = std::make_shared<V>(std::move(value));
    insert(key, v);
    return v;
  }

  void insert(const K& key, const Value& value) {
    const std::uint64_t weight = options_.weigher(key, *value);
    instruments_.entry_bytes->record(static_cast<double>(weight));
    if (disk_) write_down(key_bytes(key), *value);
    insert_memory(key, value, weight);
  }

  // The value of `key`, removed from the memory tier, when no one else holds it (see
  // MemoryTier::take): the caller owns it and may change it. Null otherwise, the entry kept. Only
  // for values this cache made (insert by value, or the disk tier), which are not const objects.
  std::shared_ptr<V> take(const K& key) {
    std::vector<Evicted> evicted;
    std::shared_ptr<V> taken = std::const_pointer_cast<V>(memory_.take(key, evicted));
    write_back(evicted);
    return taken;
  }

  // One fetch per key at a time: concurrent callers of the same key wait for the first one's
  // result. A success is inserted; a failure (an error value, or an exception the fetch throws,
  // which every caller that waited then throws too) is handed to the callers that waited for it
  // and not kept. `fetch` returns Result<V, E>; E must be copyable.
  template <class E, class F>
  support::Result<Value, E> get_or_fetch(const K& key, F&& fetch) {
    for (;;) {
      if (Value v = get(key)) return v;
      std::shared_ptr<Flight> flight;
      bool leader = false;
      {
        support::MutexLock lock(flights_mu_);
        auto [it, fresh] = flights_.try_emplace(key);
        if (fresh) it->second = std::make_shared<Flight>();
        flight = it->second;
        leader = fresh;
      }
      if (leader) return lead<E>(key, *flight, std::forward<F>(fetch));
      support::MutexLock lock(flight->mu);
      flight->cv.wait(lock, [&]() REQUIRES(flight->mu) { return flight->done; });
      if (flight->value) return flight->value;
      if (flight->exception) std::rethrow_exception(flight->exception);
      if (flight->error && flight->error_type == &typeid(E)) {
        return support::err(*std::static_pointer_cast<E>(flight->error));
      }
      // The leader failed with a fault or another error type: try again ourselves.
    }
  }

  // Memory capacity only; the disk tier keeps its size.
  support::Result<void, CacheError> resize(std::uint64_t memory_capacity) {
    std::vector<Evicted> evicted;
    memory_.resize(memory_capacity, evicted);
    write_back(evicted);
    return {};
  }

  std::uint64_t memory_usage() const { return memory_.usage(); }
  // The disk tier's configured byte capacity; 0 without one (also when its directory was refused).
  std::uint64_t disk_capacity() const { return disk_ ? options_.disk->capacity : 0; }
  std::uint64_t memory_capacity() const { return memory_.capacity(); }
  std::size_t memory_entries() const { return memory_.entry_count(); }
  bool in_memory(const K& key) const { return memory_.contains(key); }
  DiskStore* disk() const { return disk_.get(); }

 private:
  struct Hash {
    std::size_t operator()(const K& k) const { return CacheKeyCodec<K>::hash(k); }
  };
  using Memory = MemoryTier<K, V, Hash>;
  using Evicted = typename Memory::Evicted;

  struct Flight {
    support::Mutex mu;
    support::CondVar cv;
    bool done GUARDED_BY(mu) = false;
    Value value GUARDED_BY(mu);
    std::shared_ptr<void> error GUARDED_BY(mu);
    const std::type_info* error_type GUARDED_BY(mu) = nullptr;
    std::exception_ptr exception GUARDED_BY(mu);
  };

  // get after a memory miss: counts it, then asks the disk tier.
  Value get_from_disk(const K& key) {
    instruments_.misses->increase(1);
    if (!disk_) return nullptr;
    const std::vector<std::uint8_t> kb = key_bytes(key);
    auto bytes = disk_->get(kb);
    if (!bytes) {
      instruments_.disk_misses->increase(1);
      return nullptr;
    }
    auto decoded = CacheValueCodec<V>::decode(std::move(*bytes));
    if (!decoded) {
      // It would fail the same way on every later look-up.
      instruments_.disk_errors->increase(1);
      disk_->erase(kb);
      return nullptr;
    }
    instruments_.disk_hits->increase(1);
    Value v = std::make_shared<V>(std::move(*decoded));
    insert_memory(key, v, options_.weigher(key, *v));
    return v;
  }

  explicit HybridCache(Options options)
      : options_(std::move(options)),
        instruments_(CacheInstruments::make(options_.metrics.get(), options_.name)),
        memory_(options_.shards, options_.high_priority_ratio, options_.memory_capacity,
                instruments_) {}

  template <class E, class F>
  support::Result<Value, E> lead(const K& key, Flight& flight, F&& fetch) {
    // Whatever happens, the waiters are released and the key is free for the next fetch.
    struct Finish {
      HybridCache& cache;
      const K& key;
      Flight& flight;
      ~Finish() {
        {
          support::MutexLock lock(cache.flights_mu_);
          cache.flights_.erase(key);
        }
        {
          support::MutexLock lock(flight.mu);
          flight.done = true;
        }
        flight.cv.notify_all();
      }
    } finish{*this, key, flight};

    // A fetch that ended between our miss and our registration has stored its value.
    if (Value v = get(key)) {
      support::MutexLock lock(flight.mu);
      flight.value = v;
      return v;
    }
    instruments_.fetches->increase(1);
    std::optional<support::Result<V, E>> attempt;
    try {
      attempt.emplace(std::forward<F>(fetch)());
    } catch (...) {
      // Shared like an error value, so the waiters do not each run the fetch again.
      support::MutexLock lock(flight.mu);
      flight.exception = std::current_exception();
      throw;
    }
    support::Result<V, E>& fetched = *attempt;
    if (!fetched.ok()) {
      support::MutexLock lock(flight.mu);
      flight.error = std::make_shared<E>(fetched.error());
      flight.error_type = &typeid(E);
      return support::err(std::move(fetched).error());
    }
    Value v = insert(key, std::move(fetched).value());
    support::MutexLock lock(flight.mu);
    flight.value = v;
    return v;
  }

  static std::vector<std::uint8_t> key_bytes(const K& key) {
    std::vector<std::uint8_t> out;
    CacheKeyCodec<K>::append_bytes(key, out);
    return out;
  }

  void write_down(const std::vector<std::uint8_t>& kb, const V& value) {
    if constexpr (requires { CacheValueCodec<V>::view(value); }) {
      disk_->put(kb, CacheValueCodec<V>::view(value));
    } else {
      std::vector<std::uint8_t> bytes;
      CacheValueCodec<V>::encode(value, bytes);
      disk_->put(kb, bytes);
    }
  }

  void insert_memory(const K& key, const Value& value, std::uint64_t weight) {
    std::vector<Evicted> evicted;
    memory_.insert(key, value, weight, evicted);
    write_back(evicted);
  }

  // Entries leaving memory go to disk unless it still has them.
  void write_back(const std::vector<Evicted>& evicted) {
    if (!disk_) return;
    for (const Evicted& e : evicted) {
      const std::vector<std::uint8_t> kb = key_bytes(e.key);
      if (!disk_->contains(kb)) write_down(kb, *e.value);
    }
  }

  Options options_;
  CacheInstruments instruments_;
  Memory memory_;
  std::unique_ptr<DiskStore> disk_;

  support::Mutex flights_mu_;
  std::unordered_map<K, std::shared_ptr<Flight>, Hash> flights_ GUARDED_BY(flights_mu_);
};

}  // namespace kivo::data::cache
