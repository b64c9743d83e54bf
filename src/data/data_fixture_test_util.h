#pragma once
// A fake service seeded with small repositories and a KivoData on it, for the data layer's
// tests. The KivoData has its own cache registry, a fixed memory share, no global ignore file
// (the default rules) and a clock the test moves.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "client/service_client.h"
#include "data/cache/registry.h"
#include "data/kivo_data.h"
#include "fake_service.h"
#include "seeded_service_test_util.h"

namespace kivo::data::testing {

inline constexpr char kApiKey[] = "data-layer-test-key-0123456789ab";

// "demo": "base" (bookmark main) and "work" on top of it (bookmark topic), whose sub/b.txt is
// conflicted. Blob sizes are distinct so that tests can tell blobs apart by length.
inline constexpr char kFixture[] = R"({
  "orgs": {"acme": {"api_key": "data-layer-test-key-0123456789ab"}},
  "repos": [{"org": "acme", "name": "demo", "default_bookmark": "main",
             "changes": [{"label": "base", "message": "first",
                          "files": {"a.txt": "hello world!", "empty.txt": "",
                                    "sub/b.txt": "bb", "sub/deep/c.txt": "ccc",
                                    "link": {"symlink": "a.txt"}}},
                         {"label": "work", "parent": "base", "files": {"a.txt": "changed"},
                          "conflicts": {"sub/b.txt": {"adds": ["ours", "theirs"],
                                                      "removes": ["bb"]}}}],
             "bookmarks": {"main": "base", "topic": "work"}}]
})";

inline client::RetryConfig fast_retry() {
  client::RetryConfig retry;
  retry.initial_interval = std::chrono::milliseconds(2);
  retry.multiplier = 2.0;
  retry.randomization_factor = 0.0;
  retry.max_interval = std::chrono::milliseconds(10);
  retry.max_elapsed_time = std::chrono::milliseconds(200);
  return retry;
}

// A 16 GiB machine whose every path lies on one file system with 100 GiB free.
inline cache::CacheRegistry::Platform test_machine() {
  cache::CacheRegistry::Platform p;
  p.physical_memory = [] { return std::optional<std::uint64_t>(16ULL << 30); };
  p.device_of = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(1); };
  p.free_bytes_of = [](const std::filesystem::path&) {
    return std::optional<std::uint64_t>(100ULL << 30);
  };
  return p;
}

// A fixture's registry must outlive every bundle registered with it. An instance's background
// tasks (prefetch walks) may hold its caches a little after the test dropped it, so the fixture
// waits for them to go before its registry does.
inline void wait_for_bundles_gone(const cache::CacheRegistry& registry) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (registry.bundle_count() != 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << registry.bundle_count() << " cache bundles outlived their test";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

inline CacheConfig memory_only(std::uint64_t bytes = 64ULL << 20) {
  return CacheConfig{CacheMemoryConfig{CacheMemoryConfig::Fixed{bytes}}, DiskCacheConfig{}};
}

class DataTest : public fake::testing::SeededServiceTest {
 protected:
  DataTest() : SeededServiceTest(kFixture, kApiKey) {}
  // Another fixture, whose first repository takes the place of "demo".
  explicit DataTest(const char* fixture) : SeededServiceTest(fixture, kApiKey) {}
  // Runs after the test's own members (instances among them) are gone.
  ~DataTest() override { wait_for_bundles_gone(registry_); }

  client::ServiceClient service_client(std::string key = kApiKey) const {
    client::ServiceClientConfig config;
    config.api_key = std::move(key);
    config.base_path = fake_->rest_base_url() + "/v1";
    config.vcs_endpoint = "http://" + fake_->grpc_target();
    config.retry = fast_retry();
    auto service = client::ServiceClient::from_config(std::move(config));
    EXPECT_TRUE(service.ok());
    return std::move(service).value();
  }

  // A KivoData with "acme" registered.
  std::shared_ptr<KivoData> make_data(AccessMode mode = AccessMode::ReadWrite,
                                      CacheConfig cache = memory_only()) {
    KivoDataEnv env;
    env.registry = &registry_;
    env.clock = [this] { return now_; };
    env.global_ignore_path = [] { return std::optional<std::filesystem::path>(); };
    auto data = KivoData::create(cache, mode, std::move(env));
    EXPECT_TRUE(data.ok()) << fmt::format("{}", data.error());
    data.value()->add_org_sync("acme", service_client(), std::nullopt);
    return std::move(data).value();
  }

  // "demo" opened at its default bookmark.
  std::shared_ptr<KivoData> open_demo(AccessMode mode = AccessMode::ReadWrite,
                                      CacheConfig cache = memory_only()) {
    auto data = make_data(mode, std::move(cache));
    auto opened = data->ensure_repo_state("acme", "demo", std::nullopt);
    EXPECT_TRUE(opened.ok()) << fmt::format("{}", opened.error());
    fake_->control().clear_journal();
    fake_->control().reset_counts();
    return data;
  }

  protocol::TreeId root_tree(const std::string& label) const {
    return protocol::TreeId(demo_.changes.at(label).commit.tree);
  }

  cache::CacheRegistry registry_{test_machine()};
  std::chrono::steady_clock::time_point now_{std::chrono::seconds(1000)};
  // The seeded repository, by its name.
  const fake::SeededRepo& demo_ = repo_;
};

// The entry named `name` of a listing; fails the test when absent.
inline const DirEntry& entry_named(const std::vector<DirEntry>& entries, std::string_view name) {
  for (const DirEntry& e : entries) {
    if (e.name == name) return e;
  }
  ADD_FAILURE() << "no entry " << name;
  static const DirEntry none{};
  return none;
}

inline protocol::ObjectIdBytes blob_id(const DirEntry& e) {
  return std::get<EntryObject::Blob>(e.object.v).id;
}
inline protocol::TreeId tree_id(const DirEntry& e) {
  return std::get<EntryObject::Tree>(e.object.v).id;
}

// The display text of `e`.
inline std::string text(const DataError& e) { return fmt::format("{}", e); }

inline std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The context of an error that carries one, else null.
inline const SdkContext* context_of(const DataError& e) {
  const auto* ctx = std::get_if<ErrorWithContext>(&e.v);
  return ctx != nullptr ? &ctx->context : nullptr;
}

inline protocol::ChangeId change_of(const fake::ChangeState& state) {
  return protocol::ChangeId(state.change.id);
}

}  // namespace kivo::data::testing
