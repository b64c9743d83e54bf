// Cold reads through the path layer against the bare client, in one run, as ratios:
//
//   1,000 files of 1 KiB to 1 MiB (log-uniform sizes) in 10 directories, each read once with
//   KivoFs::read_file through a fresh instance (nothing cached, prefetching off), against
//   VcsClient::get_blob of the same blobs on a client with no caches, at the same number of
//   callers (1 and 16); target: at most 1.2x the client.
//
// The path layer also lists the 10 directories (one ListTree each), which the client side does
// not need: that is part of what a cold read through paths costs. Opening the repository (its
// bookmark, commit and root listing) is done before the clock starts; the client side likewise
// starts each pass on a fresh client, connected by one small call. Each figure is the best of seven
// passes, the two sides measured in alternation (the machine's noise only ever adds time). The
// service runs in-process on loopback.
//
// Beside the times it prints the service calls of one KivoFs pass per method, the time of the
// same reads again on that instance (the path layer's own work with every blob cached), and the
// page faults of each side: the instance keeps every blob it read in its cache, so its pass
// first-touches that much fresh memory where the client alone reuses the same few buffers; on a
// virtual machine a first touch can cost tens of microseconds per page.

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "bench_fs_util.h"
#include "bench_timing.h"
#include "client/service_client.h"

namespace {

using namespace kivo::bench;

constexpr int kFiles = 1000;
constexpr int kPasses = 7;

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  BenchRepo repo = make_repo(
      kFiles, 10.0, 20.0, [](int i) { return fmt::format("d{}/f{:04}.bin", i % 10, i); }, false);
  ScratchDir wal("cold-read-bench");
  kivo::data::cache::CacheRegistry registry(kivo::bench::fixed_platform());

  auto client_config = [&] {
    kivo::client::ServiceClientConfig config;
    config.api_key = kKey;
    config.base_path = repo.service->rest_base_url() + "/v1";
    config.vcs_endpoint = "http://" + repo.service->grpc_target();
    return config;
  };
  std::printf("%d files, %.1f MiB in all\n", kFiles,
              static_cast<double>(repo.total_bytes) / (1 << 20));

  auto& control = repo.service->control();
  for (int callers : {1, 16}) {
    Timing client_best, fs_best, warm_best;
    std::map<std::string, std::uint64_t> fs_calls;
    for (int pass = 0; pass < kPasses; ++pass) {
      // A fresh client per pass, as each pass opens a fresh instance: both sides start on a new
      // connection whose flow-control windows have not yet grown, opened by one small call.
      auto client = kivo::client::ServiceClient::from_config(client_config()).value();
      auto vcs = client.vcs(repo.repo_id);
      if (!vcs.get_blob(repo.files[0].blob, 0, 0).ok()) std::abort();
      client_best = best(client_best, run_callers(callers, kFiles, [&](int i) {
                           if (!vcs.get_blob(repo.files[i].blob, 0, 0).ok()) std::abort();
                         }));
      auto fs = open_fs(repo, registry, false, 1ULL << 30, wal.path);
      if (!fs->read_dir("/acme/bench").ok()) std::abort();
      control.reset_counts();
      auto read_fs = [&](int i) {
        auto r = fs->read_file("/acme/bench/" + repo.files[i].path);
        if (!r.ok() || r->size() != repo.files[i].size) std::abort();
      };
      fs_best = best(fs_best, run_callers(callers, kFiles, read_fs));
      fs_calls = control.call_counts();
      warm_best = best(warm_best, run_callers(callers, kFiles, read_fs));
    }
    std::string calls;
    for (const auto& [method, count] : fs_calls) {
      if (count != 0) calls += fmt::format(" {} {}", method, count);
    }
    std::printf(
        "one KivoFs pass, %2d callers: service calls%s; the same reads again on that instance "
        "(all cached) %.3f s\n",
        callers, calls.c_str(), warm_best.seconds);
    std::printf(
        "cold reads, %2d callers: client get_blob %.3f s (%ld page faults), KivoFs read_file "
        "%.3f s (%ld page faults): %.3fx (target <= 1.2x)\n",
        callers, client_best.seconds, client_best.faults, fs_best.seconds, fs_best.faults,
        fs_best.seconds / client_best.seconds);
  }
  return 0;
}
