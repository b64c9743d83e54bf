// Cold reads through the path layer against bare clients, in one run, as ratios:
//
//   1,000 files of 1 KiB to 1 MiB (log-uniform sizes) in 10 directories, each read once with
//   KivoFs::read_shared (what JavaScript's readText reads through: the bytes are the cached blob's,
//   not a copy) through a fresh instance (nothing cached), with prefetching on (what JavaScript
//   users get) and off, against a bare client made with the generated grpc++ stubs
//   fetching the same blobs (and, for reference, VcsClient::get_blob on a client with no caches),
//   at the same number of callers (1 and 16); target: at most 1.2x the bare client.
//
// The path layer also lists the repository root and the 10 directories (one ListTree each),
// which the clients do not need: that is part of what a cold read through paths costs. Opening
// the repository (its bookmark and commit) is done before the clock starts, by a stat of its root,
// which starts no prefetch walk; the clients likewise start each pass on a fresh channel,
// connected by one small call. Each figure is the median of the passes, with the lowest and
// highest beside it; the sides are measured in alternation within each pass. The service runs
// in-process on loopback.
//
// Beside the times it prints the service calls of each instance pass, counted after its prefetch
// walks ended: GetBlob calls (the floor is one per file) and ListTree pages (the floor is one per
// directory, each directory fitting one page), then the time of the same reads again on that
// instance (the path layer's own work with every blob cached), and the page faults of each side:
// the instance keeps every blob it read in its cache, so its pass first-touches that much fresh
// memory where a client alone reuses the same few buffers; on a virtual machine a first touch can
// cost tens of microseconds per page.
//
//   cold_read_bench [passes [callers]]   (default 7 passes, at 1 and at 16 callers)

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench_fs_util.h"
#include "bench_timing.h"
#include "client/service_client.h"
#include "core/kivo_ll_for_test.h"
#include "kivo/vcs/vcs.grpc.pb.h"

namespace {

using namespace kivo::bench;
namespace pb = ::kivo::vcs;

constexpr int kFiles = 1000;
constexpr int kDirs = 10;

// The bare client: generated stubs, the bearer entry on each call, the blob gathered into one
// buffer, as a caller of such a client would.
class Bare {
 public:
  Bare(const std::string& target, std::string repo)
      : stub_(pb::VCSService::NewStub(
            grpc::CreateChannel(target, grpc::InsecureChannelCredentials()))),
        repo_(std::move(repo)) {}

  std::size_t get_blob(const kivo::protocol::ObjectIdBytes& blob) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", std::string("Bearer ") + kKey);
    pb::GetBlobRequest req;
    req.set_repo_id(repo_);
    req.mutable_blob_oid()->set_value(std::string(blob.begin(), blob.end()));
    req.mutable_range();
    auto reader = stub_->GetBlob(&ctx, req);
    std::string data;
    pb::BlobChunk chunk;
    while (reader->Read(&chunk)) data += chunk.data();
    if (!reader->Finish().ok()) return 0;
    return data.size();
  }

 private:
  std::unique_ptr<pb::VCSService::Stub> stub_;
  std::string repo_;
};

struct Side {
  std::vector<double> seconds;
  std::vector<long> faults;
  void add(const Timing& t) {
    seconds.push_back(t.seconds);
    faults.push_back(t.faults);
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

long median(std::vector<long> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string figure(const Side& s) {
  const auto [lo, hi] = std::minmax_element(s.seconds.begin(), s.seconds.end());
  return fmt::format("{:.3f} s [{:.3f}, {:.3f}] ({} page faults)", median(s.seconds), *lo, *hi,
                     median(s.faults));
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int asked = argc > 1 ? std::atoi(argv[1]) : 0;
  const int passes = asked > 0 ? asked : 7;
  std::vector<int> caller_counts{1, 16};
  if (argc > 2 && std::atoi(argv[2]) > 0) caller_counts = {std::atoi(argv[2])};
  BenchRepo repo = make_repo(
      kFiles, 10.0, 20.0, [](int i) { return fmt::format("d{}/f{:04}.bin", i % kDirs, i); }, false);
  ScratchDir wal("cold-read-bench");
  kivo::data::cache::CacheRegistry registry(kivo::bench::fixed_platform());

  auto client_config = [&] {
    kivo::client::ServiceClientConfig config;
    config.api_key = kKey;
    config.base_path = repo.service->rest_base_url() + "/v1";
    config.vcs_endpoint = "http://" + repo.service->grpc_target();
    return config;
  };
  std::printf(
      "%d files in %d directories, %.1f MiB in all; median of %d passes [lowest, highest]\n",
      kFiles, kDirs, static_cast<double>(repo.total_bytes) / (1 << 20), passes);
  std::printf(
      "opening the repository (instance) and connecting the channel (clients) are outside "
      "the timing on both sides; prefetch on is the default configuration\n");

  auto& control = repo.service->control();
  for (int callers : caller_counts) {
    Side bare_side, client_side;
    std::map<bool, Side> fs_side, warm_side;
    std::map<bool, std::map<std::string, std::vector<double>>> per_run;  // service calls per pass
    for (int pass = 0; pass < passes; ++pass) {
      {
        Bare bare(repo.service->grpc_target(), repo.repo_id);
        if (bare.get_blob(repo.files[0].blob) == 0) std::abort();
        bare_side.add(run_callers(callers, kFiles, [&](int i) {
          if (bare.get_blob(repo.files[i].blob) != repo.files[i].size) std::abort();
        }));
      }
      {
        auto client = kivo::client::ServiceClient::from_config(client_config()).value();
        auto vcs = client.vcs(repo.repo_id);
        if (!vcs.get_blob(repo.files[0].blob, 0, 0).ok()) std::abort();
        client_side.add(run_callers(callers, kFiles, [&](int i) {
          if (!vcs.get_blob(repo.files[i].blob, 0, 0).ok()) std::abort();
        }));
      }
      for (const bool prefetch : {true, false}) {
        auto fs = open_fs(repo, registry, prefetch, 1ULL << 30, wal.path);
        if (!fs->stat("/acme/bench", true).ok()) std::abort();
        control.reset_counts();
        auto read_fs = [&](int i) {
          auto r = fs->read_shared("/acme/bench/" + repo.files[i].path);
          if (!r.ok() || r->bytes.size() != repo.files[i].size) std::abort();
        };
        fs_side[prefetch].add(run_callers(callers, kFiles, read_fs));
        wait_prefetch_idle(fs->ll());
        for (const char* method : {"GetBlob", "ListTree"}) {
          per_run[prefetch][method].push_back(static_cast<double>(control.call_count(method)));
        }
        warm_side[prefetch].add(run_callers(callers, kFiles, read_fs));
      }
    }
    const double bare = median(bare_side.seconds);
    std::printf("%2d callers: bare stub client get_blob %s\n", callers, figure(bare_side).c_str());
    std::printf("%2d callers: VcsClient get_blob        %s -> %.3fx bare\n", callers,
                figure(client_side).c_str(), median(client_side.seconds) / bare);
    for (const bool prefetch : {true, false}) {
      const auto& calls = per_run[prefetch];
      std::printf(
          "%2d callers: KivoFs read_shared, prefetch %-3s %s -> %.3fx bare (target <= 1.2x); per "
          "run: GetBlob calls %.0f (floor %d), ListTree pages %.0f (floor %d); the same reads "
          "again (all cached) %.3f s\n",
          callers, prefetch ? "on" : "off", figure(fs_side[prefetch]).c_str(),
          median(fs_side[prefetch].seconds) / bare, median(calls.at("GetBlob")), kFiles,
          median(calls.at("ListTree")), kDirs + 1, median(warm_side[prefetch].seconds));
    }
  }
  return 0;
}
