// The write path measured in one run:
//
//   writes: KivoLL::write of 64 bytes into a file's log entry (acknowledged, nothing sent), per
//           second on one thread, against a plain 64-byte memcpy into a buffer of the same size.
//   flush:  WriteWal::flush of one dirty 4 KiB file three directories deep, timed from the start
//           of the flush (the sweeper's idle wait is not part of it), against the calls the
//           flush makes issued directly through the client: ApplyOps (modify_file),
//           SnapshotChange, GetCommit and one ListTree per directory level. Target: at most 1.2x.
//           With each, the context switches per round (voluntary and not) of the whole process
//           and of the thread that flushes (whose waits on the service's replies they count).
//
// Flush rounds of both kinds alternate, and each figure is the median of its rounds. The fake
// service runs in-process on loopback.

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "bench_platform.h"
#include "client/service_client.h"
#include "core/kivo_ll.h"
#include "core/write_wal.h"
#include "data/cache/registry.h"
#include "fake_service.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace data = kivo::data;
namespace core = kivo::core;
namespace protocol = kivo::protocol;

constexpr char kKey[] = "write-bench-key-0123456789abcdefg";
constexpr int kWrites = 200000;
constexpr int kFlushRounds = 60;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Context switches so far of the whole process, and of the calling thread.
struct Switches {
  long process = 0;
  long thread = 0;

  static Switches now() {
    rusage self{};
    rusage thread{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_THREAD, &thread);
    return {self.ru_nvcsw + self.ru_nivcsw, thread.ru_nvcsw + thread.ru_nivcsw};
  }
  Switches since(const Switches& start) const {
    return {process - start.process, thread - start.thread};
  }
  void add(const Switches& other) {
    process += other.process;
    thread += other.thread;
  }
};

}  // namespace

int main() {
  kivo::fake::FakeServiceOptions options;
  options.journal = false;
  auto service = std::move(kivo::fake::FakeService::start(options)).value();
  const std::string content(4096, 'w');
  const std::string fixture = fmt::format(
      R"({{"orgs": {{"acme": {{"api_key": "{}"}}}},
          "repos": [{{"org": "acme", "name": "bench", "default_bookmark": "main",
                      "changes": [{{"label": "one", "files": {{"a/b/c/file.txt": "{}",
                                                              "a/b/c/log.txt": "{}"}}}}],
                      "bookmarks": {{"main": "one"}}}}]}})",
      kKey, content, content);
  auto seeded = service->seed_fixture(fixture, kKey);
  if (!seeded.ok()) {
    fmt::print(stderr, "seed failed: {}\n", seeded.error().message);
    return 1;
  }
  const auto& repo = seeded.value().front();

  const auto wal_dir =
      std::filesystem::temp_directory_path() / fmt::format("write-bench-{}", ::getpid());
  data::FsConfig c = data::FsConfig::defaults();
  c.prefetch.enabled = false;
  c.cache = data::CacheConfig{data::CacheMemoryConfig{data::CacheMemoryConfig::Fixed{64ULL << 20}},
                              data::DiskCacheConfig{}};
  c.wal_dir = wal_dir;
  c.wal_initial_size = 64ULL << 20;
  c.wal_sweep_interval = std::chrono::hours(1);  // flushed here, not by the sweeper
  c.api_base_url = service->rest_base_url();
  c.vcs_url = "http://" + service->grpc_target();
  data::OrgConfig org;
  org.name = "acme";
  org.api_key = data::ApiKey(kKey);
  c.orgs.push_back(std::move(org));
  data::cache::CacheRegistry registry(kivo::bench::fixed_platform());
  core::KivoLLEnv env;
  env.data.registry = &registry;
  env.data.global_ignore_path = [] { return std::optional<std::filesystem::path>(); };
  auto created = core::KivoLL::make(std::move(c), nullptr, std::move(env));
  if (!created.ok()) {
    fmt::print(stderr, "KivoLL::make failed: {}\n", created.error());
    return 1;
  }
  core::KivoLL ll = std::move(created).value();

  // Handles down to the two files, held for the whole run.
  std::vector<core::InodeHandle> held;
  held.push_back(ll.root());
  for (const char* name : {"acme", "bench", "a", "b", "c"}) {
    auto found = ll.lookup(held.back(), name);
    if (!found.ok()) {
      fmt::print(stderr, "lookup of {} failed\n", name);
      return 1;
    }
    held.push_back(std::move(found).value().first);
  }
  auto file = std::move(ll.lookup(held.back(), "file.txt").value().first);
  auto log = std::move(ll.lookup(held.back(), "log.txt").value().first);
  core::WriteWal& wal = *ll.write_log();

  // --- acknowledged small writes ---
  const std::vector<std::uint8_t> small(64, 's');
  if (!ll.write(log, 0, small).ok()) return 1;  // loads the entry
  auto start = Clock::now();
  for (int i = 0; i < kWrites; ++i) {
    (void)ll.write(log, static_cast<std::uint64_t>(i % 64) * 64, small);
  }
  const double writes_per_s = kWrites / seconds_since(start);
  std::vector<std::uint8_t> plain(4096);
  start = Clock::now();
  for (int i = 0; i < kWrites; ++i) {
    std::memcpy(plain.data() + (i % 64) * 64, small.data(), small.size());
    asm volatile("" : : "r"(plain.data()) : "memory");
  }
  const double memcpy_per_s = kWrites / seconds_since(start);

  // --- one flush against the same calls through the client ---
  kivo::client::ServiceClientConfig cc;
  cc.api_key = kKey;
  cc.base_path = service->rest_base_url() + "/v1";
  cc.vcs_endpoint = "http://" + service->grpc_target();
  auto direct_service = std::move(kivo::client::ServiceClient::from_config(std::move(cc))).value();
  kivo::client::VcsClient direct = direct_service.vcs(repo.id);
  const protocol::CommitId base(repo.head.commit.oid);
  const protocol::ChangeId change = *direct.create_from_commit(base).value().id;
  const std::vector<std::uint8_t> body(content.begin(), content.end());
  auto direct_round = [&](int round) -> bool {
    std::vector<std::uint8_t> bytes = body;
    bytes[0] = static_cast<std::uint8_t>(round);
    if (!direct.modify_file(change, "a/b/c/file.txt", bytes).ok()) return false;
    auto snap = direct.snapshot(change, "write a/b/c/file.txt");
    if (!snap.ok() || !snap->commit_oid) return false;
    auto commit = direct.get_commit(protocol::CommitId(snap->commit_oid->value));
    if (!commit.ok() || !commit->tree_oid) return false;
    protocol::TreeId tree(commit->tree_oid->value);
    for (const char* next : {"a", "b", "c", "file.txt"}) {
      auto stream = direct.list_tree(tree, std::nullopt);
      bool found = false;
      while (auto item = stream.next()) {
        if (!item->ok()) return false;
        if (item->value().name == next && item->value().target_oid) {
          tree = protocol::TreeId(item->value().target_oid->value);
          found = true;
        }
      }
      if (!found) return false;
    }
    return true;
  };

  std::vector<double> flush_s;
  std::vector<double> direct_s;
  Switches flush_switches;
  Switches direct_switches;
  for (int round = 0; round < kFlushRounds; ++round) {
    const std::vector<std::uint8_t> one{static_cast<std::uint8_t>(round)};
    if (!ll.write(file, 0, one).ok()) return 1;
    Switches switches = Switches::now();
    start = Clock::now();
    if (!wal.flush(file.ino()).ok()) {
      fmt::print(stderr, "flush failed\n");
      return 1;
    }
    flush_s.push_back(seconds_since(start));
    flush_switches.add(Switches::now().since(switches));
    switches = Switches::now();
    start = Clock::now();
    if (!direct_round(round)) {
      fmt::print(stderr, "direct round failed\n");
      return 1;
    }
    direct_s.push_back(seconds_since(start));
    direct_switches.add(Switches::now().since(switches));
  }
  const double flush_med = median(flush_s);
  const double direct_med = median(direct_s);

  fmt::print("acknowledged 64-byte writes, 1 thread: {:.0f} /s ({:.1f}x a plain memcpy's time)\n",
             writes_per_s, memcpy_per_s / writes_per_s);
  fmt::print(
      "flush of one 4 KiB file, 3 levels deep: {:.3f} ms; direct calls: {:.3f} ms -> "
      "{:.2f}x (target <= 1.2x)\n",
      flush_med * 1e3, direct_med * 1e3, flush_med / direct_med);
  auto per_round = [](long n) { return static_cast<double>(n) / kFlushRounds; };
  fmt::print(
      "context switches per round, process (flushing thread): flush {:.2f} ({:.2f}); direct "
      "calls {:.2f} ({:.2f})\n",
      per_round(flush_switches.process), per_round(flush_switches.thread),
      per_round(direct_switches.process), per_round(direct_switches.thread));

  held.clear();
  file = core::InodeHandle();
  log = core::InodeHandle();
  std::error_code ec;
  std::filesystem::remove_all(wal_dir, ec);
  return 0;
}
