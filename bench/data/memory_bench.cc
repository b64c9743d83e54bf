// What the blob cache costs the process in memory, in one run: with the "blobs" memory tier fixed
// at 64 MiB, KivoData::read_blob reads four times that budget in distinct blobs of 1 KiB to 1 MiB
// (log-uniform sizes, 8 callers, every read a miss that the tier keeps), and the growth of the
// process's resident set is printed against the budget plus 10 % plus a fixed overhead of 16 MiB
// (the client's channel buffers, the threads' stacks, the allocator's arenas); target: at most
// 1.0x that bound.
//
// Beside the resident set it prints the heap in use (mallinfo2, all arenas: the cached blobs under
// 64 KiB and the client's buffers; larger cached blobs live in pages of their own, which eviction
// gives back) and, after the figure above is taken, the resident set once the allocator has
// given its free pages back (malloc_trim), which tell memory the cache and the client hold from
// memory the allocator keeps for reuse. Last, the 2 MiB blocks the cached blobs of 64 KiB to
// 2 MiB are carved from, against what is carved out of them: the kernel may keep the huge pages
// of those blocks whole until memory runs short, so their size bounds what eviction leaves held
// beyond the resident set.
//
// The service runs in a child process forked before anything starts a thread, so its store (the
// 256 MiB of blobs) is not part of the resident set measured here.

#include <fmt/format.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_platform.h"
#include "client/service_client.h"
#include "data/cache/bytes.h"
#include "data/cache/registry.h"
#include "data/kivo_data.h"
#include "fake_service.h"

namespace {

namespace data = kivo::data;
using kivo::protocol::ObjectIdBytes;

constexpr std::uint64_t kBudget = 64ULL << 20;
constexpr std::uint64_t kOverhead = 16ULL << 20;
constexpr int kCallers = 8;
constexpr char kKey[] = "memory-bench-key";

// Resident and peak resident bytes of this process.
std::pair<std::uint64_t, std::uint64_t> rss() {
  std::ifstream status("/proc/self/status");
  std::uint64_t now = 0, peak = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) now = std::stoull(line.substr(6)) << 10;
    if (line.starts_with("VmHWM:")) peak = std::stoull(line.substr(6)) << 10;
  }
  return {now, peak};
}

bool write_all(int fd, const void* p, std::size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = ::write(fd, c, n);
    if (w <= 0) return false;
    c += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool read_all(int fd, void* p, std::size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    const ssize_t r = ::read(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The child: a service holding blobs totalling 4x the budget. Sends its two ports, the blob count
// and the ids over `out`, then serves until `in` closes.
[[noreturn]] void serve(int out, int in) {
  kivo::fake::FakeServiceOptions options;
  options.journal = false;
  auto service = std::move(kivo::fake::FakeService::start(options)).value();
  auto& store = service->store();
  store.add_org("acme", kKey);
  const std::string repo = store.create_repo("acme", "bench", "main").value();
  auto tree = store.build_tree(repo, {{"f", std::string("x")}}).value();
  auto change = store.commit_change(repo, {}, tree, "bench").value();
  (void)store.force_bookmark(repo, "main", change.commit.oid);
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> exponent(10.0, 20.0);
  std::vector<ObjectIdBytes> ids;
  for (std::uint64_t total = 0; total < 4 * kBudget;) {
    const auto size = static_cast<std::size_t>(std::pow(2.0, exponent(rng)));
    std::string content(size, '\0');
    for (std::size_t j = 0; j < size; j += 8) content[j] = static_cast<char>(rng());
    const std::string tag = fmt::format("{:08}", ids.size());
    content.replace(0, std::min(size, tag.size()), tag.substr(0, size));
    ids.push_back(store.put_blob(repo, std::move(content)).value());
    total += size;
  }
  const int ports[2] = {service->grpc_port(), service->rest_port()};
  const std::uint64_t count = ids.size();
  if (!write_all(out, ports, sizeof ports) || !write_all(out, &count, sizeof count) ||
      !write_all(out, ids.data(), ids.size() * sizeof(ObjectIdBytes))) {
    std::_Exit(1);
  }
  char c;
  while (::read(in, &c, 1) > 0) {
  }
  service.reset();
  std::_Exit(0);
}

double mib(std::uint64_t b) { return static_cast<double>(b) / (1 << 20); }

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int to_parent[2], to_child[2];
  if (::pipe(to_parent) != 0 || ::pipe(to_child) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(to_parent[0]);
    ::close(to_child[1]);
    serve(to_parent[1], to_child[0]);
  }
  ::close(to_parent[1]);
  ::close(to_child[0]);
  int ports[2];
  std::uint64_t count = 0;
  if (!read_all(to_parent[0], ports, sizeof ports) || !read_all(to_parent[0], &count, sizeof count))
    return 1;
  std::vector<ObjectIdBytes> ids(count);
  if (!read_all(to_parent[0], ids.data(), count * sizeof(ObjectIdBytes))) return 1;

  {
    kivo::client::ServiceClientConfig config;
    config.api_key = kKey;
    config.base_path = fmt::format("http://127.0.0.1:{}/v1", ports[1]);
    config.vcs_endpoint = fmt::format("http://127.0.0.1:{}", ports[0]);
    auto client = kivo::client::ServiceClient::from_config(std::move(config)).value();
    data::cache::CacheRegistry registry(kivo::bench::fixed_platform());
    data::KivoDataEnv denv;
    denv.registry = &registry;
    denv.global_ignore_path = [] { return std::optional<std::filesystem::path>(); };
    // The trees take a fifth of a fixed claim; the blobs the rest.
    const data::CacheConfig cache{
        data::CacheMemoryConfig{data::CacheMemoryConfig::Fixed{kBudget * 5 / 4}},
        data::DiskCacheConfig{}};
    auto kd = data::KivoData::create(cache, data::AccessMode::ReadOnly, std::move(denv)).value();
    kd->add_org_sync("acme", client, std::nullopt);
    if (!kd->ensure_repo_state("acme", "bench", std::nullopt).ok()) return 1;
    const std::uint64_t capacity = kd->caches().blobs->memory_capacity();
    // Warm-up: the channel is connected and the reading threads' first allocations are made
    // before the baseline, with blobs that do not count towards the reads measured.
    {
      std::vector<std::thread> threads;
      for (int t = 0; t < kCallers; ++t) {
        threads.emplace_back([&, t] {
          if (!kd->read_blob("acme", "bench", ids[static_cast<std::size_t>(t)], 0, 0).ok())
            std::abort();
        });
      }
      for (auto& t : threads) t.join();
    }
    const std::uint64_t base = rss().first;
    const std::uint64_t heap_base = mallinfo2().uordblks;

    std::atomic<std::size_t> next{kCallers};
    std::atomic<std::uint64_t> bytes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kCallers; ++t) {
      threads.emplace_back([&] {
        for (std::size_t i = next++; i < ids.size(); i = next++) {
          auto blob = kd->read_blob("acme", "bench", ids[i], 0, 0);
          if (!blob.ok()) std::abort();
          bytes += blob->size();
        }
      });
    }
    for (auto& t : threads) t.join();
    const auto [after, peak] = rss();
    const std::uint64_t heap_after = mallinfo2().uordblks;
    ::malloc_trim(0);
    const std::uint64_t trimmed = rss().first;
    const std::uint64_t total = bytes.load();
    const double bound = static_cast<double>(capacity) * 1.1 + static_cast<double>(kOverhead);
    const double grown = static_cast<double>(after > base ? after - base : 0);
    const double peak_grown = static_cast<double>(peak > base ? peak - base : 0);
    std::printf(
        "blob budget %.1f MiB (tier usage at the end %.1f MiB), read %zu blobs, %.1f MiB = %.1fx "
        "the budget, %d callers\n",
        mib(capacity), mib(kd->caches().blobs->memory_usage()), ids.size() - kCallers, mib(total),
        static_cast<double>(total) / static_cast<double>(capacity), kCallers);
    std::printf(
        "resident set: %.1f MiB before, %.1f MiB after (peak %.1f MiB); grown %.1f MiB (peak "
        "%.1f MiB) against budget + 10%% + %.0f MiB = %.1f MiB: %.2fx (peak %.2fx; target <= "
        "1.0x)\n",
        mib(base), mib(after), mib(peak), grown / (1 << 20), peak_grown / (1 << 20), mib(kOverhead),
        bound / (1 << 20), grown / bound, peak_grown / bound);
    std::printf(
        "heap in use grown %.1f MiB: %.2fx the bound; resident set after malloc_trim grown "
        "%.1f MiB: %.2fx the bound\n",
        mib(heap_after - heap_base), static_cast<double>(heap_after - heap_base) / bound,
        mib(trimmed - base), static_cast<double>(trimmed - base) / bound);
    const auto& blocks = data::cache::bytes_detail::shared_blocks();
    std::printf(
        "cache buffers of 64 KiB to 2 MiB: %zu blocks in use (%.1f MiB), %.1f MiB of them in "
        "buffers, and %zu spare blocks made ahead\n",
        blocks.block_count(), mib(blocks.block_count() * data::cache::kBlockBytes),
        mib(blocks.used_pages() * data::cache::bytes_detail::PageBlocks::kPageBytes),
        blocks.spare_count());
  }
  ::close(to_child[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return 0;
}
