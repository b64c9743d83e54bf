// Chunk heap: allocation and free of mixed sizes (64 B to 1 MiB, log-uniform) with a window of
// live buffers, against malloc/free doing the same sequence in the same loop. The heap side goes
// the callers' way: MmapHeap::grow of an empty HeapBuf allocates, dropping the buffer frees
// through its weak allocator reference. AllocFreeVsMalloc/<live>/<largest> reports both times per
// operation and heap_over_malloc, the ratio of the heap's time to malloc's. The target (at most
// 2) is for sizes up to 1 MiB; the runs up to 4 KiB show the small sizes alone, where malloc
// serves from its thread cache without system calls.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/mmap_heap.h"

namespace kivo::core {
namespace {

constexpr std::size_t kOps = 4096;  // operations per batch, one batch per side per iteration

std::vector<std::uint64_t> mixed_sizes(std::size_t n, double largest) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> log_size(std::log(64.0), std::log(largest));
  std::vector<std::uint64_t> sizes(n);
  for (auto& s : sizes) s = static_cast<std::uint64_t>(std::exp(log_size(rng)));
  return sizes;
}

std::vector<std::size_t> slots(std::size_t n, std::size_t live) {
  std::mt19937_64 rng(7);
  std::vector<std::size_t> out(n);
  for (auto& s : out) s = rng() % live;
  return out;
}

void AllocFreeVsMalloc(benchmark::State& state) {
  const auto live = static_cast<std::size_t>(state.range(0));
  const auto dir =
      std::filesystem::temp_directory_path() / ("kivo-bench-heap-" + std::to_string(::getpid()));
  auto heap = MmapHeap::create(dir, std::uint64_t{256} << 20);
  if (!heap) {
    state.SkipWithError(heap.error().message().c_str());
    return;
  }
  const auto sizes = mixed_sizes(kOps, static_cast<double>(state.range(1)));
  const auto where = slots(kOps, live);
  std::vector<HeapBuf> bufs(live);
  std::vector<void*> blocks(live, nullptr);

  std::chrono::nanoseconds heap_time{0}, malloc_time{0};
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kOps; ++i) {
      HeapBuf& b = bufs[where[i]];
      b = HeapBuf();
      if (!heap->grow(b, sizes[i])) state.SkipWithError("heap allocation failed");
      benchmark::DoNotOptimize(b.data());
    }
    const auto t1 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kOps; ++i) {
      void*& p = blocks[where[i]];
      std::free(p);
      p = std::malloc(sizes[i]);
      benchmark::DoNotOptimize(p);
    }
    const auto t2 = std::chrono::steady_clock::now();
    heap_time += t1 - t0;
    malloc_time += t2 - t1;
  }
  for (void* p : blocks) std::free(p);
  bufs.clear();
  const double ops = static_cast<double>(state.iterations()) * kOps;
  state.counters["heap_ns_per_op"] = heap_time.count() / ops;
  state.counters["malloc_ns_per_op"] = malloc_time.count() / ops;
  state.counters["heap_over_malloc"] =
      static_cast<double>(heap_time.count()) / static_cast<double>(malloc_time.count());
  std::filesystem::remove_all(dir);
}
void Args(benchmark::internal::Benchmark* b) {
  for (long largest : {1L << 20, 4L << 10}) {
    for (long live : {16, 64, 256}) b->Args({live, largest});
  }
}
BENCHMARK(AllocFreeVsMalloc)->Apply(Args);

}  // namespace
}  // namespace kivo::core

BENCHMARK_MAIN();
