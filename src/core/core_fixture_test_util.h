#pragma once
// A fake service seeded with two repositories and a KivoLL on it, for the inode layer's tests.
// The KivoLL has its own cache registry, no global ignore file, and its log directory in a fresh
// test directory with a small first chunk; its ephemeral directory, made in the temporary
// directory, is removed when the test ends.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/kivo_ll.h"
#include "core/kivo_ll_for_test.h"
#include "data/data_fixture_test_util.h"
#include "fake_service.h"
#include "seeded_service_test_util.h"
#include "support/mutex.h"
#include "support/temp_dir_for_tests.h"

namespace kivo::core::testing {

inline constexpr char kApiKey[] = "core-layer-test-key-0123456789abcd";

// "demo": "base" (bookmark main) and "work" on top of it (bookmark topic), whose sub/b.txt is
// conflicted; its root ".gitignore" ignores "build/" and "*.log", and sub/.gitignore "*.tmp".
// "other": one file.
inline constexpr char kFixture[] = R"({
  "orgs": {"acme": {"api_key": "core-layer-test-key-0123456789abcd"}},
  "repos": [{"org": "acme", "name": "demo", "default_bookmark": "main",
             "changes": [{"label": "base", "message": "first",
                          "files": {"a.txt": "hello world!", "run.sh": {"content": "#!/bin/sh\n",
                                                                         "executable": true},
                                    "link": {"symlink": "a.txt"}, "debug.log": "log",
                                    ".gitignore": "build/\n*.log\n",
                                    "sub/b.txt": "bb", "sub/.gitignore": "*.tmp\n",
                                    "sub/deep/c.txt": "ccc"}},
                         {"label": "work", "parent": "base", "files": {"a.txt": "changed"},
                          "conflicts": {"sub/b.txt": {"adds": ["ours", "theirs"],
                                                      "removes": ["bb"]}}}],
             "bookmarks": {"main": "base", "topic": "work"}},
            {"org": "acme", "name": "other", "default_bookmark": "main",
             "changes": [{"label": "only", "files": {"x.txt": "x"}}]}]
})";

class CoreTest : public fake::testing::SeededServiceTest {
 protected:
  CoreTest() : SeededServiceTest(kFixture, kApiKey) {}
  // Runs after the test's own members (instances among them) are gone.
  ~CoreTest() override { data::testing::wait_for_bundles_gone(registry_); }

  void SetUp() override {
    SeededServiceTest::SetUp();
    ASSERT_FALSE(tmp_.path().empty());
  }

  // Removes the ephemeral and log directories this process made in the temporary directory; the
  // test's instances are gone by now.
  void TearDown() override {
    const std::string ours[] = {fmt::format("kivofs-ephemeral-{}-", ::getpid()),
                                fmt::format("kivofs-wal-{}-", ::getpid())};
    std::error_code ec;
    std::vector<std::filesystem::path> doomed;
    for (const auto& entry : std::filesystem::directory_iterator(data::temp_dir(), ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(ours[0]) || name.starts_with(ours[1])) doomed.push_back(entry.path());
    }
    for (const auto& dir : doomed) std::filesystem::remove_all(dir, ec);
  }

  // One organisation "acme" with every repository mounted; prefetching off, so that the service
  // sees only what a test asks for.
  data::FsConfig config(std::optional<data::MountedRepos> mounted = std::nullopt) const {
    data::FsConfig c = data::FsConfig::defaults();
    c.prefetch.enabled = false;
    c.cache = data::testing::memory_only();
    c.wal_dir = tmp_.path() / "wal";
    c.wal_initial_size = 1 << 20;
    c.api_base_url = fake_->rest_base_url();
    c.vcs_url = "http://" + fake_->grpc_target();
    c.uid = 1234;
    c.gid = 5678;
    data::OrgConfig org;
    org.name = "acme";
    org.api_key = data::ApiKey(kApiKey);
    org.mounted_repos = std::move(mounted);
    c.orgs.push_back(std::move(org));
    return c;
  }

  KivoLLEnv env() {
    KivoLLEnv e;
    e.data.registry = &registry_;
    e.data.global_ignore_path = [] { return std::optional<std::filesystem::path>(); };
    e.make_client = [this](const data::OrgConfig& org, const data::FsConfig&)
        -> support::Result<client::ServiceClient, client::ClientInitError> {
      if (org.name.starts_with("broken")) {
        return support::Err{client::ClientInitError{client::ClientInitError::Transport{"no"}}};
      }
      client::ServiceClientConfig c;
      c.api_key = org.api_key.expose();
      c.base_path = fake_->rest_base_url() + "/v1";
      c.vcs_endpoint = "http://" + fake_->grpc_target();
      c.retry = data::testing::fast_retry();
      auto made = client::ServiceClient::from_config(std::move(c));
      if (made.ok()) made->max_request_bytes = max_request_bytes_;
      return made;
    };
    return e;
  }

  // `retained`: how many records the table keeps after their last handle went; the default
  // keeps none, so that a release of the last handle evicts at once.
  KivoLL make_ll(data::FsConfig c, std::shared_ptr<const Invalidator> invalidator = nullptr,
                 std::size_t retained = 0) {
    KivoLLEnv e = env();
    e.retained_records = retained;
    auto ll = KivoLL::make(std::move(c), std::move(invalidator), std::move(e));
    EXPECT_TRUE(ll.ok()) << fmt::format("{}", ll.error());
    if (!ll.ok()) std::abort();
    return std::move(ll).value();
  }
  KivoLL make_ll() { return make_ll(config()); }

  // The child's handle and attributes; fails the test on an error.
  std::pair<InodeHandle, InodeAttr> must_lookup(const KivoLL& ll, const InodeHandle& parent,
                                                std::string_view name) {
    auto found = ll.lookup(parent, name);
    EXPECT_TRUE(found.ok()) << name << ": " << fmt::format("{}", found.error());
    if (!found.ok()) return {};
    return std::move(found).value();
  }

  // The handle at a "/"-separated path below the root. The directories on the way stay held
  // until the test ends, as a path layer holds them, so that they are not evicted under it.
  InodeHandle walk(const KivoLL& ll, std::string_view path) {
    InodeHandle cur = ll.root();
    while (!path.empty()) {
      const std::size_t slash = path.find('/');
      auto [next, attr] = must_lookup(ll, cur, path.substr(0, slash));
      held_.push_back(std::exchange(cur, std::move(next)));
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    return cur;
  }

  std::uint64_t total_calls() const {
    std::uint64_t n = 0;
    for (const auto& [method, count] : fake_->control().call_counts()) n += count;
    return n;
  }

  // A copy of a record; none when the table has no record of that number.
  static std::optional<InodeRecord> record(const KivoLL& ll, std::uint64_t n) {
    return ll_state(ll).inodes.get_cloned(n);
  }

  data::cache::CacheRegistry registry_{data::testing::test_machine()};
  // The largest request the clients of instances made from here on send.
  std::size_t max_request_bytes_ = client::StubClient::kMaxRequestBytes;
  support::TempDirForTests tmp_;
  // The handles walk() keeps; each test's instances are gone before these are dropped, so
  // dropping them does nothing.
  std::vector<InodeHandle> held_;
};

// Runs `hook` at the test points of `ll` (KivoLLState::test_point) while it lives; made before
// the calls it watches start, and gone after they end.
class Hooked {
 public:
  Hooked(const KivoLL& ll, TestPointHook hook) : ll_(ll) {
    ll_state(ll_).test_point = std::move(hook);
  }
  ~Hooked() { ll_state(ll_).test_point = nullptr; }
  Hooked(const Hooked&) = delete;
  Hooked& operator=(const Hooked&) = delete;

 private:
  const KivoLL& ll_;
};

// Long enough for any wait in a test to end only on the awaited event, never on a slow machine.
inline constexpr auto kPatience = std::chrono::seconds(60);
// A period or age that never elapses within a test.
inline constexpr auto kNever = std::chrono::hours(1);

// Spins until `ready` holds. When it does not within kPatience, fails the test at the caller's
// line naming `what` and returns false; the caller then lets go of what it holds and ends.
inline bool wait_until(const std::function<bool()>& ready, std::string_view what,
                       std::source_location at = std::source_location::current()) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) {
      ADD_FAILURE_AT(at.file_name(), static_cast<int>(at.line()))
          << "waited " << kPatience.count() << " s for " << what;
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

// The value of `f`, waited for at most kPatience. Past that the task is stuck, and neither it nor
// the test can end: the process ends, naming `what` at the caller's line.
template <class T>
T get_within(std::future<T>& f, std::string_view what,
             std::source_location at = std::source_location::current()) {
  if (f.wait_for(kPatience) != std::future_status::ready) {
    std::fprintf(stderr, "%s:%u: waited %lld s for %.*s; ending the tests\n", at.file_name(),
                 static_cast<unsigned>(at.line()), static_cast<long long>(kPatience.count()),
                 static_cast<int>(what.size()), what.data());
    std::abort();
  }
  return f.get();
}

// Ends the process, naming the test, when one test runs past kStuckTest (the time a test may take
// under ctest): a wait without a bound of its own (a join, a future) is stuck in it, and the
// executable would otherwise hang until whoever runs it gives up, naming nothing.
inline constexpr auto kStuckTest = std::chrono::seconds(300);
class StuckTestWatchdog : public ::testing::EmptyTestEventListener {
 public:
  StuckTestWatchdog() {
    std::thread([running = running_] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const support::MutexLock lock(running->mu);
        if (!running->name.empty() && std::chrono::steady_clock::now() > running->deadline) {
          std::fprintf(stderr, "%s still running after %lld s: a wait in it is stuck\n",
                       running->name.c_str(), static_cast<long long>(kStuckTest.count()));
          std::abort();
        }
      }
    }).detach();
  }
  void OnTestStart(const ::testing::TestInfo& test) override {
    const support::MutexLock lock(running_->mu);
    running_->name = fmt::format("{}.{}", test.test_suite_name(), test.name());
    running_->deadline = std::chrono::steady_clock::now() + kStuckTest;
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    const support::MutexLock lock(running_->mu);
    running_->name.clear();
  }

 private:
  // The test running now; never freed, as the thread reads it until the process ends.
  struct Running {
    support::Mutex mu;
    std::string name GUARDED_BY(mu);
    std::chrono::steady_clock::time_point deadline GUARDED_BY(mu);
  };
  static inline Running* const running_ = new Running();
};
// Installed once per executable, before its tests run.
inline const bool kStuckTestWatchdogInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new StuckTestWatchdog());
  return true;
}();

inline std::string text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}
// The display text of `e`.
template <class E>
std::string text(const E& e) {
  return fmt::format("{}", e);
}

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline nlohmann::json request_of(const fake::JournalEntry& entry) {
  return nlohmann::json::parse(entry.request);
}

}  // namespace kivo::core::testing
