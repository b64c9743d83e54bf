// KivoData::read_blob measured against what it is built on, in one run, as ratios:
//
//   cold: 1,000 blobs of 1 KiB to 1 MiB (log-uniform sizes), each read once through a fresh
//         KivoData, against VcsClient::get_blob of the same blobs, at 1 and 16 callers;
//         target: at most 1.1x the client alone.
//   warm: read_blob of a cached 1 KiB blob against a hit of the "blobs" memory tier for the
//         same id; target: at most 3x.
//
// Each figure is the best of several passes, the two sides measured in alternation, so that a
// busy machine slows both alike. The page faults of each side are printed too: the cache keeps
// every blob it fetched, so its pass touches that much fresh memory where the client alone
// reuses the same few buffers, and on a virtual machine a first touch can cost tens of
// microseconds per page. The fake service runs in-process on loopback, journal off.

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "bench_platform.h"
#include "bench_timing.h"
#include "client/service_client.h"
#include "data/cache/registry.h"
#include "data/kivo_data.h"
#include "fake_service.h"

namespace {

using Clock = std::chrono::steady_clock;
using kivo::bench::best;
using kivo::bench::run_callers;
using kivo::bench::Timing;
using kivo::data::AccessMode;
using kivo::data::KivoData;
namespace data = kivo::data;

constexpr int kBlobs = 1000;
constexpr int kPasses = 3;
constexpr char kKey[] = "bench-key";

struct Env {
  std::unique_ptr<kivo::fake::FakeService> service;
  std::optional<kivo::client::ServiceClient> client;
  std::string repo_id;
  std::vector<kivo::protocol::ObjectIdBytes> blobs;
  std::uint64_t total_bytes = 0;
  kivo::data::cache::CacheRegistry registry{kivo::bench::fixed_platform()};
};

void setup(Env& env) {
  kivo::fake::FakeServiceOptions options;
  options.journal = false;
  env.service = std::move(kivo::fake::FakeService::start(options)).value();
  auto& store = env.service->store();
  store.add_org("acme", kKey);
  env.repo_id = store.create_repo("acme", "bench", "main").value();
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> exponent(10.0, 20.0);  // 2^10 to 2^20 bytes
  for (int i = 0; i < kBlobs; ++i) {
    const auto size = static_cast<std::size_t>(std::pow(2.0, exponent(rng)));
    std::string content(size, '\0');
    for (std::size_t j = 0; j < size; j += 8) content[j] = static_cast<char>(rng());
    content.replace(0, std::min<std::size_t>(size, 8), fmt::format("{:08}", i).substr(0, size));
    env.blobs.push_back(store.put_blob(env.repo_id, std::move(content)).value());
    env.total_bytes += size;
  }
  // The bookmark the repository opens at.
  auto tree = store.build_tree(env.repo_id, {{"f", std::string("x")}}).value();
  auto change = store.commit_change(env.repo_id, {}, tree, "bench").value();
  (void)store.force_bookmark(env.repo_id, "main", change.commit.oid);

  kivo::client::ServiceClientConfig config;
  config.api_key = kKey;
  config.base_path = env.service->rest_base_url() + "/v1";
  config.vcs_endpoint = "http://" + env.service->grpc_target();
  env.client = kivo::client::ServiceClient::from_config(std::move(config)).value();
}

std::shared_ptr<KivoData> open_data(Env& env) {
  data::KivoDataEnv denv;
  denv.registry = &env.registry;
  denv.global_ignore_path = [] { return std::optional<std::filesystem::path>(); };
  data::CacheConfig cache{data::CacheMemoryConfig{data::CacheMemoryConfig::Fixed{256ULL << 20}},
                          data::DiskCacheConfig{}};
  auto kd = KivoData::create(cache, AccessMode::ReadOnly, std::move(denv)).value();
  kd->add_org_sync("acme", *env.client, std::nullopt);
  if (!kd->ensure_repo_state("acme", "bench", std::nullopt).ok()) std::abort();
  return kd;
}

void cold(Env& env, int callers) {
  auto vcs = std::make_shared<kivo::client::VcsClient>(env.client->vcs(env.repo_id));
  Timing client, through_data;
  for (int pass = 0; pass < kPasses; ++pass) {
    client = best(client, run_callers(callers, kBlobs, [&](int i) {
                    if (!vcs->get_blob(env.blobs[i], 0, 0).ok()) std::abort();
                  }));
    auto kd = open_data(env);  // fresh caches: every read is a miss
    through_data = best(through_data, run_callers(callers, kBlobs, [&](int i) {
                          if (!kd->read_blob("acme", "bench", env.blobs[i], 0, 0).ok())
                            std::abort();
                        }));
  }
  const double mib = static_cast<double>(env.total_bytes) / (1 << 20);
  std::printf(
      "cold read_blob, %2d callers: client %.3f s (%.0f MiB/s, %ld page faults), KivoData "
      "%.3f s (%ld page faults): %.3fx (target <= 1.1x)\n",
      callers, client.seconds, mib / client.seconds, client.faults, through_data.seconds,
      through_data.faults, through_data.seconds / client.seconds);
}

void warm(Env& env) {
  auto kd = open_data(env);
  // The smallest blob of at least 1 KiB stands for "a 1 KiB blob".
  auto store_blob = env.service->store().put_blob(env.repo_id, std::string(1024, 'w')).value();
  if (!kd->read_blob("acme", "bench", store_blob, 0, 0).ok()) std::abort();
  constexpr int kReads = 200'000;
  double hit_best = 1e9, read_best = 1e9;
  std::size_t sink = 0;
  for (int pass = 0; pass < 5; ++pass) {
    auto start = Clock::now();
    for (int i = 0; i < kReads; ++i) sink += kd->caches().blobs->get(store_blob)->size();
    hit_best = std::min(hit_best, std::chrono::duration<double>(Clock::now() - start).count());
    start = Clock::now();
    for (int i = 0; i < kReads; ++i)
      sink += kd->read_blob("acme", "bench", store_blob, 0, 0)->size();
    read_best = std::min(read_best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::printf(
      "warm read_blob of 1 KiB: memory-tier hit %.0f ns, read_blob %.0f ns: %.2fx "
      "(target <= 3x)%s\n",
      hit_best / kReads * 1e9, read_best / kReads * 1e9, read_best / hit_best,
      sink == 0 ? " " : "");
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Env env;
  setup(env);
  std::printf("%d blobs, %.1f MiB in all\n", kBlobs,
              static_cast<double>(env.total_bytes) / (1 << 20));
  cold(env, 1);
  cold(env, 16);
  warm(env);
  return 0;
}
