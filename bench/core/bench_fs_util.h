#pragma once
// Shared set-up of the path-layer benchmarks: an in-process fake service (journal off) holding one
// repository "acme/bench" whose default bookmark points at a tree of generated files, and fresh
// KivoFs instances on it with memory-only caches.

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_platform.h"
#include "core/kivo_fs.h"
#include "data/cache/registry.h"
#include "fake_service.h"

namespace kivo::bench {

using Clock = std::chrono::steady_clock;
inline constexpr char kKey[] = "path-bench-key-0123456789abcdefgh";

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct BenchFile {
  std::string path;  // repository-relative
  protocol::ObjectIdBytes blob{};
  std::size_t size = 0;
  std::string content;  // kept only when asked for
};

struct BenchRepo {
  std::unique_ptr<fake::FakeService> service;
  std::string repo_id;
  std::vector<BenchFile> files;
  std::uint64_t total_bytes = 0;
};

// `count` files named by `path_of(i)`, of log-uniform sizes between 2^min_exp and 2^max_exp bytes,
// with distinct contents; the repository's bookmark "main" points at a commit of them.
template <class PathOf>
BenchRepo make_repo(int count, double min_exp, double max_exp, PathOf path_of, bool keep_content) {
  BenchRepo r;
  fake::FakeServiceOptions options;
  options.journal = false;
  r.service = std::move(fake::FakeService::start(options)).value();
  auto& store = r.service->store();
  store.add_org("acme", kKey);
  r.repo_id = store.create_repo("acme", "bench", "main").value();
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> exponent(min_exp, max_exp);
  std::vector<fake::SeedFile> seed;
  for (int i = 0; i < count; ++i) {
    const auto size = static_cast<std::size_t>(std::pow(2.0, exponent(rng)));
    std::string content(size, '\0');
    for (std::size_t j = 0; j < size; ++j) content[j] = static_cast<char>('a' + rng() % 26);
    const std::string tag = fmt::format("{:08}", i);
    content.replace(0, std::min(size, tag.size()), tag.substr(0, size));
    BenchFile f;
    f.path = path_of(i);
    f.size = size;
    if (keep_content) f.content = content;
    f.blob = store.put_blob(r.repo_id, std::move(content)).value();
    seed.push_back({f.path, f.blob, fake::kModeFile});
    r.total_bytes += size;
    r.files.push_back(std::move(f));
  }
  auto tree = store.build_tree(r.repo_id, seed).value();
  auto change = store.commit_change(r.repo_id, {}, tree, "bench").value();
  (void)store.force_bookmark(r.repo_id, "main", change.commit.oid);
  return r;
}

// A fresh instance: nothing cached, memory-only caches of `memory` bytes, its log directory under
// `wal`.
inline std::shared_ptr<core::KivoFs> open_fs(const fake::FakeService& service,
                                             data::cache::CacheRegistry& registry, bool prefetch,
                                             std::uint64_t memory,
                                             const std::filesystem::path& wal) {
  data::FsConfig c = data::FsConfig::defaults();
  c.prefetch.enabled = prefetch;
  c.cache = data::CacheConfig{data::CacheMemoryConfig{data::CacheMemoryConfig::Fixed{memory}},
                              data::DiskCacheConfig{}};
  c.wal_dir = wal;
  c.wal_initial_size = 1 << 20;
  c.api_base_url = service.rest_base_url();
  c.vcs_url = "http://" + service.grpc_target();
  data::OrgConfig org;
  org.name = "acme";
  org.api_key = data::ApiKey(kKey);
  c.orgs.push_back(std::move(org));
  core::KivoLLEnv env;
  env.data.registry = &registry;
  env.data.global_ignore_path = [] { return std::optional<std::filesystem::path>(); };
  auto created = core::KivoFs::create(std::move(c), std::move(env));
  if (!created.ok()) {
    fmt::print(stderr, "KivoFs::create failed: {}\n", created.error());
    std::abort();
  }
  return std::move(created).value();
}

inline std::shared_ptr<core::KivoFs> open_fs(const BenchRepo& r,
                                             data::cache::CacheRegistry& registry, bool prefetch,
                                             std::uint64_t memory,
                                             const std::filesystem::path& wal) {
  return open_fs(*r.service, registry, prefetch, memory, wal);
}

// A fresh directory for the instances' logs, removed when this goes.
struct ScratchDir {
  std::filesystem::path path;
  explicit ScratchDir(std::string_view name)
      : path(std::filesystem::temp_directory_path() / fmt::format("{}-{}", name, ::getpid())) {
    std::filesystem::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace kivo::bench
