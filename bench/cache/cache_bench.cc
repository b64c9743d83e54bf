// Hybrid cache: memory-tier hits on 1 to 8 threads; disk-tier reads of 64 KiB and 1 MiB entries
// against plain preads of the same bytes from one file, over working sets that fit the CPU caches
// (16 MiB) and that do not (256 MiB): DiskTierVsPread/<size>/<set> reports both throughputs and
// their ratio.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "data/cache/hybrid_cache.h"

namespace kivo::data::cache {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 20>;

Key key_of(std::uint32_t i) {
  Key k{};
  for (int b = 0; b < 4; ++b) k[b] = static_cast<std::uint8_t>(i >> (8 * b));
  return k;
}

std::filesystem::path fresh_dir(const char* name) {
  auto dir =
      std::filesystem::temp_directory_path() / fmt::format("kivo-bench-{}-{}", name, getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

constexpr std::uint32_t kHitKeys = 1 << 16;

std::shared_ptr<HybridCache<Key, Bytes>> hit_cache() {
  static auto cache = [] {
    HybridCache<Key, Bytes>::Options o;
    o.name = "bench";
    o.memory_capacity = 1ULL << 30;
    o.weigher = [](const Key&, const Bytes& v) { return v.size(); };
    auto c = HybridCache<Key, Bytes>::build(std::move(o)).value();
    for (std::uint32_t i = 0; i < kHitKeys; ++i) c->insert(key_of(i), Bytes(100, 1));
    return c;
  }();
  return cache;
}

// Each thread reads its own eighth of the keys (as threads reading different files do), all
// through the same shards and locks.
void MemoryTierHit(benchmark::State& state) {
  auto cache = hit_cache();
  std::mt19937 rng(state.thread_index() + 1);
  const std::uint32_t part = kHitKeys / 8;
  const std::uint32_t first = static_cast<std::uint32_t>(state.thread_index() % 8) * part;
  std::vector<Key> keys(4096);
  for (auto& k : keys) k = key_of(first + rng() % part);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache->get(keys[i++ & 4095]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(MemoryTierHit)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

struct DiskFixture {
  std::filesystem::path dir;
  CacheInstruments instruments = CacheInstruments::make(nullptr, "bench");
  std::unique_ptr<DiskStore> store;
  int plain_fd = -1;
  std::uint32_t count = 0;

  DiskFixture(std::size_t entry, std::size_t total) : dir(fresh_dir("disk")) {
    count = static_cast<std::uint32_t>(total / entry);
    store = DiskStore::open({dir, 2 * total, DiskCompression::None, "bench"}, instruments).value();
    plain_fd = ::open((dir / "plain.dat").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    Bytes value(entry);
    std::mt19937 rng(1);
    for (std::uint32_t i = 0; i < count; ++i) {
      for (auto& b : value) b = static_cast<std::uint8_t>(rng());
      store->put(key_of(i), value);
      if (::pwrite(plain_fd, value.data(), entry, std::uint64_t{i} * entry) < 0) std::abort();
    }
  }
  ~DiskFixture() {
    ::close(plain_fd);
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

// Both reads in one loop, alternating, so that load from other processes falls on both alike;
// the counters give each side's throughput and their ratio.
void DiskTierVsPread(benchmark::State& state) {
  const std::size_t entry = state.range(0);
  DiskFixture f(entry, state.range(1));
  Bytes buf(entry);
  std::mt19937 rng(7);
  std::chrono::nanoseconds disk{0}, plain{0};
  for (auto _ : state) {
    const std::uint32_t i = rng() % f.count;
    const auto t0 = std::chrono::steady_clock::now();
    auto v = f.store->get(key_of(i));
    const auto t1 = std::chrono::steady_clock::now();
    if (::pread(f.plain_fd, buf.data(), entry, std::uint64_t{i} * entry) !=
        static_cast<ssize_t>(entry)) {
      state.SkipWithError("short read");
    }
    const auto t2 = std::chrono::steady_clock::now();
    if (!v) state.SkipWithError("disk miss");
    benchmark::DoNotOptimize(v);
    benchmark::DoNotOptimize(buf.data());
    disk += t1 - t0;
    plain += t2 - t1;
  }
  const double bytes = static_cast<double>(state.iterations()) * entry;
  state.counters["disk_GBps"] = bytes / disk.count();
  state.counters["pread_GBps"] = bytes / plain.count();
  state.counters["ratio"] = static_cast<double>(plain.count()) / disk.count();
}

void DiskArgs(benchmark::internal::Benchmark* b) {
  for (long entry : {64L << 10, 1L << 20}) {
    for (long total : {16L << 20, 256L << 20}) b->Args({entry, total});
  }
}
BENCHMARK(DiskTierVsPread)->Apply(DiskArgs);

}  // namespace
}  // namespace kivo::data::cache

BENCHMARK_MAIN();
