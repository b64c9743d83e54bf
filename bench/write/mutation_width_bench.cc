// Mutations in directories of 10, 1,000 and 10,000 entries, measured in one run:
//
//   create: 100 new files made in the directory (KivoLL::create with 64 bytes of content);
//   flush:  100 files of the directory written whole (KivoLL::replace_content, as writeText does:
//           the old content is not read) and flushed one by one (WriteWal::flush);
//
// each mutation found by its path from the root, as a call from JavaScript finds it (the lookup of
// the directory is inside the timing: it is where a new tree of the directory meets the
// prefetcher),
//
// then every record is released, the trees and blobs caches are emptied, and each file is
// looked up, stat'ed and read back (its content compared), which needs the object ids that the
// mutations left. Per mutation: the median wall time, against the calls the service needs for it
// issued directly through the client (ApplyOps, SnapshotChange, GetCommit, on a change of its own
// in the same repository), interleaved with the instance's mutations. Per run: the ListTree pages
// (one call each) from the instance's start to the last read, against the pages of one listing of
// the final directory; and the GetBlob calls of the run.
//
// Goals: per-mutation time at 10,000 entries <= 1.5x that at 10; ListTree pages <= one listing of
// the final directory plus a constant per mutation. Each row is the median of kReps interleaved
// repetitions (fresh instance and change each), with the spread (min..max) of the repetitions.
// Every row runs with the prefetcher on (the default configuration) and off; with it on, the
// pages and blob calls include its walks (counted once they are done), and the mutations start
// once the walk of the directory's first lookup is done. The fake service runs
// in-process on loopback.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_platform.h"
#include "client/service_client.h"
#include "core/kivo_ll.h"
#include "core/kivo_ll_for_test.h"
#include "core/write_wal.h"
#include "data/cache/registry.h"
#include "fake_service.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace data = kivo::data;
namespace core = kivo::core;
namespace protocol = kivo::protocol;
namespace fake = kivo::fake;

constexpr char kKey[] = "mutation-bench-key-0123456789abcdef";
constexpr int kMutations = 100;
int kReps = 5;  // the first argument, when given (at least 5 for figures)
constexpr int kWidths[] = {10, 1000, 10000};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

[[noreturn]] void die(std::string_view what) {
  fmt::print(stderr, "mutation_width_bench: {}\n", what);
  std::exit(1);
}

struct Repo {
  std::string name;
  std::string id;
  fake::Oid base{};  // the bookmark's commit
  int width = 0;
};

// "d/" holds `width` files f00000.. of 64 bytes; "main" points at the commit.
Repo seed(fake::Store& store, int width) {
  Repo r;
  r.name = fmt::format("w{}", width);
  r.width = width;
  r.id = store.create_repo("acme", r.name, "main").value();
  std::vector<fake::SeedFile> files;
  for (int i = 0; i < width; ++i) {
    files.push_back({fmt::format("d/f{:05}", i), fmt::format("{:064}", i)});
  }
  files.push_back({"top.txt", std::string("top")});
  const fake::Oid tree = store.build_tree(r.id, files).value();
  r.base = store.commit_change(r.id, {}, tree, "seed").value().commit.oid;
  (void)store.force_bookmark(r.id, "main", r.base);
  return r;
}

core::KivoLL open_ll(const fake::FakeService& service, data::cache::CacheRegistry& registry,
                     const std::filesystem::path& wal, bool prefetch) {
  data::FsConfig c = data::FsConfig::defaults();
  c.prefetch.enabled = prefetch;
  c.cache = data::CacheConfig{data::CacheMemoryConfig{data::CacheMemoryConfig::Fixed{256ULL << 20}},
                              data::DiskCacheConfig{}};
  c.wal_dir = wal;
  c.wal_initial_size = 16ULL << 20;
  c.wal_sweep_interval = std::chrono::hours(1);  // flushed here, not by the sweeper
  c.api_base_url = service.rest_base_url();
  c.vcs_url = "http://" + service.grpc_target();
  data::OrgConfig org;
  org.name = "acme";
  org.api_key = data::ApiKey(kKey);
  c.orgs.push_back(std::move(org));
  core::KivoLLEnv env;
  env.data.registry = &registry;
  env.data.global_ignore_path = [] { return std::optional<std::filesystem::path>(); };
  env.retained_records = 0;  // a released record goes at once
  auto created = core::KivoLL::make(std::move(c), nullptr, std::move(env));
  if (!created.ok()) die(fmt::format("KivoLL::make failed: {}", created.error()));
  return std::move(created).value();
}

core::InodeHandle find(const core::KivoLL& ll, const std::vector<std::string>& path) {
  core::InodeHandle cur = ll.root();
  for (const std::string& name : path) {
    auto next = ll.lookup(cur, name);
    if (!next.ok()) die(fmt::format("lookup of {} failed: {}", name, next.error()));
    cur = std::move(next).value().first;
  }
  return cur;
}

void empty_caches(const core::KivoLL& ll) {
  const auto& caches = ll_data(ll).caches();
  const std::uint64_t trees = caches.trees->memory_capacity();
  const std::uint64_t blobs = caches.blobs->memory_capacity();
  if (!caches.trees->resize(0).ok() || !caches.blobs->resize(0).ok() ||
      !caches.trees->resize(trees).ok() || !caches.blobs->resize(blobs).ok()) {
    die("cache resize failed");
  }
}

struct Rep {
  double instance_s = 0;  // median per mutation
  double direct_s = 0;
  std::uint64_t pages = 0;  // ListTree calls of the whole instance run
  std::uint64_t blobs = 0;  // GetBlob calls of the whole instance run
};

Rep run(fake::FakeService& service, data::cache::CacheRegistry& registry,
        const std::filesystem::path& wal, kivo::client::ServiceClient& direct_service,
        const Repo& repo, bool creates, bool prefetch, int rep) {
  fake::Control& control = service.control();
  kivo::client::VcsClient direct = direct_service.vcs(repo.id);
  auto change = direct.create_from_commit(protocol::CommitId(repo.base));
  if (!change.ok() || !change->id) die("direct fork failed");
  const protocol::ChangeId direct_change = *change->id;

  const std::uint64_t pages_before = control.call_count("ListTree");
  const std::uint64_t blobs_before = control.call_count("GetBlob");
  std::vector<double> instance_s, direct_s;
  std::map<std::string, std::string> written;  // name to its last content
  {
    core::KivoLL ll = open_ll(service, registry, wal, prefetch);
    {
      const std::vector<std::string> dir_path{"acme", repo.name, "d"};
      core::InodeHandle dir = find(ll, dir_path);
      // The walk the first lookup started loads the whole directory; it is the lookup's, not the
      // mutations', and would slow the direct calls as much.
      core::wait_prefetch_idle(ll);
      core::WriteWal& wal_log = *ll.write_log();
      auto name_of = [&](int i) {
        // A flush writes a file of the directory; there are fewer than 100 in the narrow one.
        return creates ? fmt::format("n{:03}-{}", i, rep)
                       : fmt::format("f{:05}", i * repo.width / kMutations);
      };
      // The files a flush writes are looked up first: the lookup is not the flush's.
      std::vector<core::InodeHandle> files;
      for (int i = 0; i < kMutations && !creates; ++i) {
        files.push_back(ll.lookup(dir, name_of(i)).value().first);
      }
      for (int i = 0; i < kMutations; ++i) {
        const std::string name = name_of(i);
        const std::string content = fmt::format("{:>60}{:04}", name, rep * 1000 + i);
        auto start = Clock::now();
        dir = find(ll, dir_path);
        if (creates) {
          if (!ll.create(dir, name, 0100644, bytes_of(content)).ok()) die("create failed");
        } else {
          const core::InodeHandle& file = files[i];
          if (!ll.replace_content(file, bytes_of(content)).ok()) die("write failed");
          if (!wal_log.flush(file.ino()).ok()) die("flush failed");
        }
        instance_s.push_back(seconds_since(start));
        written[name] = content;

        start = Clock::now();
        const std::string path = "d/" + name;
        auto applied = creates ? direct.create_file(direct_change, path, bytes_of(content), 0100644)
                               : direct.modify_file(direct_change, path, bytes_of(content));
        if (!applied.ok()) die("direct apply failed");
        auto snap = direct.snapshot(direct_change, (creates ? "create " : "write ") + path);
        if (!snap.ok() || !snap->commit_oid) die("direct snapshot failed");
        auto commit = direct.get_commit(protocol::CommitId(snap->commit_oid->value));
        if (!commit.ok() || !commit->tree_oid) die("direct get_commit failed");
        direct_s.push_back(seconds_since(start));
      }
    }
    // Every record is released by now; the trees and blobs go too.
    empty_caches(ll);
    core::InodeHandle dir = find(ll, {"acme", repo.name, "d"});
    for (const auto& [name, content] : written) {
      auto found = ll.lookup(dir, name);
      if (!found.ok()) die(fmt::format("{} not found after eviction", name));
      if (!ll.getattr(found->first).ok()) die("stat failed");
      auto bytes = ll.read(found->first, 0, 0);
      if (!bytes.ok() || std::string(bytes->begin(), bytes->end()) != content) {
        die(fmt::format("{} reads other content after eviction", name));
      }
    }
    core::wait_prefetch_idle(ll);
  }
  Rep out;
  out.instance_s = median(instance_s);
  out.direct_s = median(direct_s);
  out.pages = control.call_count("ListTree") - pages_before;
  out.blobs = control.call_count("GetBlob") - blobs_before;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) kReps = std::max(1, std::atoi(argv[1]));
  fake::FakeServiceOptions options;
  options.journal = false;
  auto service = std::move(fake::FakeService::start(options)).value();
  fake::Store& store = service->store();
  store.add_org("acme", kKey);
  std::vector<Repo> repos;
  for (int w : kWidths) repos.push_back(seed(store, w));
  const std::uint32_t page = store.options().default_page_size;

  const auto wal =
      std::filesystem::temp_directory_path() / fmt::format("mutation-width-bench-{}", ::getpid());
  data::cache::CacheRegistry registry(kivo::bench::fixed_platform());
  kivo::client::ServiceClientConfig cc;
  cc.api_key = kKey;
  cc.base_path = service->rest_base_url() + "/v1";
  cc.vcs_endpoint = "http://" + service->grpc_target();
  auto direct_service = std::move(kivo::client::ServiceClient::from_config(std::move(cc))).value();

  fmt::print("{} mutations per run, {} repetitions; ListTree page size {}\n", kMutations, kReps,
             page);
  fmt::print("{:<7} {:>8} {:>7} {:>22} {:>22} {:>7} {:>9} {:>18} {:>9} {:>16} {:>7}\n", "kind",
             "prefetch", "entries", "instance ms/mutation", "direct ms/mutation", "ratio", "own ms",
             "ListTree pages", "1 listing", "GetBlob calls", "vs 10");
  for (const bool creates : {true, false}) {
    // [prefetch][width]
    std::vector<std::vector<Rep>> reps[2] = {std::vector<std::vector<Rep>>(repos.size()),
                                             std::vector<std::vector<Rep>>(repos.size())};
    // Repetitions interleave the widths and both configurations, so that a slow moment of the
    // machine hits all of them.
    for (int rep = 0; rep < kReps; ++rep) {
      for (std::size_t r = 0; r < repos.size(); ++r) {
        for (const bool prefetch : {true, false}) {
          reps[prefetch][r].push_back(
              run(*service, registry, wal, direct_service, repos[r], creates, prefetch, rep));
        }
      }
    }
    for (const bool prefetch : {true, false}) {
      double narrow = 0;
      for (std::size_t r = 0; r < repos.size(); ++r) {
        std::vector<double> inst, dir, pages, blobs;
        for (const Rep& x : reps[prefetch][r]) {
          inst.push_back(x.instance_s * 1e3);
          dir.push_back(x.direct_s * 1e3);
          pages.push_back(static_cast<double>(x.pages));
          blobs.push_back(static_cast<double>(x.blobs));
        }
        const double m = median(inst);
        if (r == 0) narrow = m;
        const int final_width = repos[r].width + (creates ? kMutations : 0);
        const auto listing = (final_width + page - 1) / page;
        // "own ms": the instance's time beyond the service calls it needs (median of the
        // repetitions' differences).
        std::vector<double> own;
        for (std::size_t k = 0; k < inst.size(); ++k) own.push_back(inst[k] - dir[k]);
        auto lo = [](const std::vector<double>& v) {
          return *std::min_element(v.begin(), v.end());
        };
        auto hi = [](const std::vector<double>& v) {
          return *std::max_element(v.begin(), v.end());
        };
        fmt::print(
            "{:<7} {:>8} {:>7} {:>8.3f} ({:.3f}..{:.3f}) {:>8.3f} ({:.3f}..{:.3f}) {:>6.2f}x "
            "{:>9.3f} "
            "{:>7.0f} ({:.0f}..{:.0f}) {:>9} {:>6.0f} ({:.0f}..{:.0f}) {:>6.2f}x\n",
            creates ? "create" : "flush", prefetch ? "on" : "off", repos[r].width, m, lo(inst),
            hi(inst), median(dir), lo(dir), hi(dir), m / median(dir), median(own), median(pages),
            lo(pages), hi(pages), listing, median(blobs), lo(blobs), hi(blobs), m / narrow);
      }
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(wal, ec);
  return 0;
}
