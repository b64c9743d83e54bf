// The path layer's warm read path measured against a memory-tier hit, in one run, as ratios:
//
//   read_file: KivoFs::read_file of a cached 1 KiB file (walk, open, one read) against a hit of
//              a "blobs" memory tier for the same blob; target: at most 20x the hit.
//   getattr:   KivoFs::stat of the same file (the walk, then getattr), against the same hit.
//   scaling:   each of the above on min(8, cores) threads against one thread's throughput;
//              target: at least n/2.
//
// Each figure is the best of several passes. The fake service runs in-process on loopback.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "bench_fs_util.h"
#include "bench_platform.h"
#include "core/kivo_fs.h"
#include "data/cache/registry.h"
#include "data/cache_bundle.h"
#include "fake_service.h"

namespace {

using kivo::bench::Clock;
using kivo::bench::kKey;
namespace data = kivo::data;
namespace core = kivo::core;

constexpr int kPasses = 5;
constexpr int kOpsPerThread = 20000;

// What the operations return is summed, so none is optimised away.
std::atomic<std::uint64_t> sink{0};

// Operations per second of `op` on `threads` threads, best of kPasses. Each thread sums what its
// operations return locally, so the threads share no cache line but what they measure.
double throughput(int threads, const std::function<std::size_t()>& op) {
  double best = 0;
  for (int pass = 0; pass < kPasses; ++pass) {
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        while (!go.load(std::memory_order_acquire)) {
        }
        std::uint64_t sum = 0;
        for (int i = 0; i < kOpsPerThread; ++i) sum += op();
        sink.fetch_add(sum, std::memory_order_relaxed);
      });
    }
    const auto start = Clock::now();
    go.store(true, std::memory_order_release);
    for (auto& w : workers) w.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    best = std::max(best, threads * kOpsPerThread / secs);
  }
  return best;
}

}  // namespace

int main() {
  kivo::fake::FakeServiceOptions options;
  options.journal = false;
  auto service = std::move(kivo::fake::FakeService::start(options)).value();
  const std::string content(1024, 'k');
  const std::string fixture = fmt::format(
      R"({{"orgs": {{"acme": {{"api_key": "{}"}}}},
          "repos": [{{"org": "acme", "name": "bench", "default_bookmark": "main",
                      "changes": [{{"label": "one", "files": {{"dir/file.txt": "{}"}}}}],
                      "bookmarks": {{"main": "one"}}}}]}})",
      kKey, content);
  if (auto seeded = service->seed_fixture(fixture, kKey); !seeded.ok()) {
    fmt::print(stderr, "seed failed: {}\n", seeded.error().message);
    return 1;
  }

  const auto wal =
      std::filesystem::temp_directory_path() / fmt::format("core-bench-{}", ::getpid());
  data::cache::CacheRegistry registry(kivo::bench::fixed_platform());
  std::shared_ptr<core::KivoFs> fs =
      kivo::bench::open_fs(*service, registry, false, 64ULL << 20, wal);
  constexpr char kPath[] = "/acme/bench/dir/file.txt";
  if (auto warm = fs->read_file(kPath); !warm.ok() || warm.value().size() != content.size()) {
    fmt::print(stderr, "warm-up read failed\n");
    return 1;
  }

  // The memory tier on its own, holding the same bytes under an id.
  auto blobs =
      std::move(data::cache::build_blob_cache(nullptr, std::nullopt, 0, 64ULL << 20)).value();
  kivo::protocol::ObjectIdBytes id{};
  id[0] = 1;
  blobs->insert(id, data::cache::BlobBytes(content.begin(), content.end()));

  auto hit = [&]() -> std::size_t { return blobs->get(id)->size(); };
  auto read_file = [&]() -> std::size_t { return fs->read_file(kPath).value().size(); };
  auto getattr = [&]() -> std::size_t { return fs->stat(kPath, true).value().size; };

  // Work that touches only the thread's own memory: how far n threads can scale on this machine
  // at its current load, with nothing shared at all.
  auto private_work = []() -> std::size_t {
    thread_local std::uint64_t x = 1;
    for (int i = 0; i < 256; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>(x >> 63) + 1;
  };

  const int n = static_cast<int>(std::min(8u, std::max(1u, std::thread::hardware_concurrency())));
  const double private1 = throughput(1, private_work);
  const double privaten = throughput(n, private_work);
  const double hit1 = throughput(1, hit);
  const double read1 = throughput(1, read_file);
  const double attr1 = throughput(1, getattr);
  const double hitn = throughput(n, hit);
  const double readn = throughput(n, read_file);
  const double attrn = throughput(n, getattr);

  fmt::print("memory-tier hit, 1 thread:   {:.0f} ops/s\n", hit1);
  fmt::print("read_file 1 KiB, 1 thread:   {:.0f} ops/s  -> {:.1f}x the hit (target <= 20x)\n",
             read1, hit1 / read1);
  fmt::print("path getattr, 1 thread:      {:.0f} ops/s  -> {:.1f}x the hit\n", attr1,
             hit1 / attr1);
  // How far this machine lets n threads scale at all, at its current load.
  fmt::print("private work, {} threads:     {:.2f}x one thread (reference: nothing shared)\n", n,
             privaten / private1);
  fmt::print("memory-tier hit, {} threads:  {:.0f} ops/s  -> {:.2f}x one thread (reference)\n", n,
             hitn, hitn / hit1);
  fmt::print(
      "read_file, {} threads:        {:.0f} ops/s  -> {:.2f}x one thread (target >= {:.1f})\n", n,
      readn, readn / read1, n / 2.0);
  fmt::print(
      "path getattr, {} threads:     {:.0f} ops/s  -> {:.2f}x one thread (target >= {:.1f})\n", n,
      attrn, attrn / attr1, n / 2.0);
  fs.reset();
  std::error_code ec;
  std::filesystem::remove_all(wal, ec);
  return sink.load() == 0 ? 1 : 0;
}
