// The path layer and the write path against a service that misbehaves the way a real one does:
// bursts of Unavailable on every method while a walk reads the whole repository and while dirty
// files are flushed, and an outage (the service stops listening, then serves again on the same
// ports) while writes wait in the log. What the caller sees must not change: every read returns
// the stored bytes, and every acknowledged write ends up in the service's latest commit of the
// change the repository writes to.
//
// The bursts stay inside the client's retry budget (two failures per call, retried after 2 and
// 4 ms), so they are the client's to absorb. Nothing here depends on the machine's speed: against
// the bursts the client's elapsed-time budget is the generous one of a real instance rather than
// the fixture's 200 ms (three attempts of a loaded, sanitized run can take longer than that, and
// the error then surfaces although the burst was inside the budget), and the outage test waits
// for the sweeper's failure event and for the log to turn clean, with a patience that only a hang
// would exhaust.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>

#include "core/core_fixture_test_util.h"
#include "core/kivo_fs.h"
#include "core/kivo_ll_for_test.h"
#include "core/write_wal.h"
#include "support/capture_layer.h"

namespace kivo::core {
namespace {

using testing::CoreTest;
namespace trace = support::trace;

using testing::kNever;
using testing::kPatience;
constexpr std::uint32_t kBurst = 2;

using testing::text;

// What the walk must read from "demo" at its default bookmark (the link reads as its target).
const std::map<std::string, std::string>& demo_files() {
  static const std::map<std::string, std::string> files{
      {"/acme/demo/.gitignore", "build/\n*.log\n"},
      {"/acme/demo/a.txt", "hello world!"},
      {"/acme/demo/debug.log", "log"},
      {"/acme/demo/link", "hello world!"},
      {"/acme/demo/run.sh", "#!/bin/sh\n"},
      {"/acme/demo/sub/.gitignore", "*.tmp\n"},
      {"/acme/demo/sub/b.txt", "bb"},
      {"/acme/demo/sub/deep/c.txt", "ccc"},
  };
  return files;
}

class FaultScriptTest : public CoreTest {
 protected:
  std::shared_ptr<KivoFs> make_fs(data::FsConfig c, KivoLLEnv e) {
    e.data.registry = &registry();
    auto fs = KivoFs::create(std::move(c), std::move(e));
    EXPECT_TRUE(fs.ok()) << text(fs.error());
    if (!fs.ok()) std::abort();
    return std::move(fs).value();
  }

  // The instances' cache registry lives as long as the process, as the real one does. A sweep under
  // way when a test drops its instance holds the state until the sweep ends, so the state (and its
  // KivoData, which leaves the registry) may go on the sweeper's thread after the test body has
  // returned and the fixture's own registry is being destroyed.
  static data::cache::CacheRegistry& registry() {
    static data::cache::CacheRegistry* const r =
        std::make_unique<data::cache::CacheRegistry>(data::testing::test_machine()).release();
    return *r;
  }

  // The fixture's clients with a real instance's elapsed-time budget, for the bursts. (The outage
  // test keeps the fixture's 200 ms: its sweeper has to give up while the service is away.)
  KivoLLEnv burst_env() {
    KivoLLEnv e = env();
    e.make_client = [this](const data::OrgConfig& org, const data::FsConfig&)
        -> support::Result<client::ServiceClient, client::ClientInitError> {
      client::ServiceClientConfig c;
      c.api_key = org.api_key.expose();
      c.base_path = fake_->rest_base_url() + "/v1";
      c.vcs_endpoint = "http://" + fake_->grpc_target();
      c.retry = data::testing::fast_retry();
      c.retry->max_elapsed_time = client::RetryConfig::defaults().max_elapsed_time;
      return client::ServiceClient::from_config(std::move(c));
    };
    return e;
  }

  // The next kBurst calls of every method fail with Unavailable (503 over REST). What an earlier
  // burst left unused goes first: scripts queue behind the ones already there, so a method that
  // the last step did not call would otherwise meet two bursts, or more, back to back.
  void arm_bursts() {
    fake_->control().clear_scripts();
    std::vector<std::string> methods = fake::method_names();
    methods.insert(methods.end(), {"GetRepo", "ListRepos"});
    for (const std::string& method : methods) {
      fake_->control().script(method, fake::FaultAction::fail(fake::Code::kUnavailable, "burst"),
                              kBurst);
    }
  }

  // Reads every file below `dir` (recursively), arming a fresh burst before each call.
  void walk_all(const KivoFs& fs, const std::string& dir, std::map<std::string, std::string>& out) {
    arm_bursts();
    auto listing = fs.read_dir(dir);
    ASSERT_TRUE(listing.ok()) << dir << ": " << text(listing.error());
    for (const auto& [name, kind] : *listing) {
      const std::string path = dir + "/" + name;
      if (kind == data::EntryKind::Dir) {
        walk_all(fs, path, out);
        continue;
      }
      arm_bursts();
      auto content = fs.read_file(path);
      ASSERT_TRUE(content.ok()) << path << ": " << text(content.error());
      out[path] = text(*content);
    }
  }

  // The content of `path` (repository-relative) in the commit the repository's writes last made,
  // read from the service's store directly.
  std::optional<std::string> service_content(const KivoFs& fs, std::string_view path) {
    auto state = ll_data(fs.ll()).repo_state("acme", "demo");
    if (!state.ok()) return std::nullopt;
    const protocol::CommitId commit = state->write_state->snapshot().commit;
    fake::Store& store = fake_->store();
    const std::string repo = store.repo_id("acme", "demo").value();
    fake::Oid oid{};
    std::copy(commit.bytes().begin(), commit.bytes().end(), oid.begin());
    auto found = store.get_commit(repo, oid);
    if (!found.ok()) return std::nullopt;
    fake::Oid cur = found->tree;
    while (!path.empty()) {
      const std::size_t slash = path.find('/');
      const std::string_view name = path.substr(0, slash);
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
      auto page = store.list_tree(repo, cur, fake::PageArgs{1000, ""});
      if (!page.ok()) return std::nullopt;
      bool hit = false;
      for (const auto& e : page->items) {
        if (e.entry.name == name) {
          cur = e.entry.oid;
          hit = true;
          break;
        }
      }
      if (!hit) return std::nullopt;
    }
    auto blob = store.get_blob(repo, cur);
    if (!blob.ok()) return std::nullopt;
    return **blob;
  }

  static void must_write(const KivoFs& fs, std::string_view path, std::string_view data) {
    auto resolved = fs.resolve_path(path);
    ASSERT_TRUE(resolved.ok()) << path << ": " << text(resolved.error());
    auto written =
        fs.ll().write(resolved->first, 0,
                      std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    ASSERT_TRUE(written.ok()) << path << ": " << text(written.error());
  }

  static WriteWal& wal(const KivoFs& fs) { return *fs.ll().write_log(); }
};

TEST_F(FaultScriptTest, AWalkReadsEveryFileThroughBurstsOfUnavailableOnEveryMethod) {
  trace::ScopedCapture capture;
  arm_bursts();  // the opening of the instance and of the repository meet them too
  std::shared_ptr<KivoFs> fs = make_fs(config(), burst_env());
  std::map<std::string, std::string> read;
  walk_all(*fs, "/acme/demo", read);
  fake_->control().clear_scripts();
  EXPECT_EQ(read, demo_files());
  // The bursts were met, and absorbed by retries: the calls the walk needs were each made again.
  EXPECT_GT(capture->count_events("retrying gRPC call after transient error"), 0u);
  EXPECT_GE(capture->count_events("retrying REST call after transient error"), kBurst);
  for (const char* method : {"ResolveRef", "GetCommit", "ListTree", "GetBlob"}) {
    EXPECT_GT(fake_->control().call_count(method), kBurst) << method;
  }
}

TEST_F(FaultScriptTest, FlushesGoThroughBurstsOfUnavailableOnEveryMethod) {
  data::FsConfig c = config();
  c.wal_sweep_interval = kNever;  // the test flushes
  c.wal_flush_idle = std::chrono::seconds(10);
  c.wal_flush_max_age = std::chrono::seconds(60);
  std::shared_ptr<KivoFs> fs = make_fs(c, burst_env());
  const std::map<std::string, std::string> writes{
      {"a.txt", "first file, rewritten"}, {"sub/b.txt", "second"}, {"sub/deep/c.txt", "third!"}};
  for (const auto& [path, content] : writes) must_write(*fs, "/acme/demo/" + path, content);
  ASSERT_EQ(wal(*fs).dirty_inodes().size(), writes.size());

  for (std::uint64_t ino : wal(*fs).dirty_inodes()) {
    arm_bursts();
    auto flushed = wal(*fs).flush_waiting(ino);
    ASSERT_TRUE(flushed.ok()) << data::debug_string(flushed.error());
  }
  fake_->control().clear_scripts();
  EXPECT_TRUE(wal(*fs).dirty_inodes().empty());
  for (const char* method : {"ApplyOps", "SnapshotChange"}) {
    EXPECT_GT(fake_->control().call_count(method), kBurst) << method;
  }
  for (const auto& [path, content] : writes) {
    EXPECT_EQ(service_content(*fs, path), content) << path;
  }
  // And nothing else changed.
  EXPECT_EQ(service_content(*fs, "run.sh"), "#!/bin/sh\n");
}

TEST_F(FaultScriptTest, WritesPendingThroughAnOutageReachTheServiceWhenItServesAgain) {
  trace::ScopedCapture capture;
  data::FsConfig c = config();
  c.wal_sweep_interval = std::chrono::milliseconds(2);
  c.wal_flush_idle = std::chrono::milliseconds(1);
  c.wal_flush_max_age = kNever;
  std::shared_ptr<KivoFs> fs = make_fs(c, env());
  // Read before the outage: a write never calls the service itself, but the walk to the file
  // and the first write's load of the stored content may.
  ASSERT_TRUE(fs->read_file("/acme/demo/a.txt").ok());
  ASSERT_TRUE(fs->read_file("/acme/demo/sub/b.txt").ok());

  fake_->stop_serving();
  must_write(*fs, "/acme/demo/a.txt", "written while the service was away");
  // A sweep has tried and failed; the entry is still dirty and more writes come in.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (capture->count_events("write_wal sweeper: flush failed") == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(capture->count_events("write_wal sweeper: flush failed"), 0u);
  must_write(*fs, "/acme/demo/sub/b.txt", "also while away");
  EXPECT_FALSE(wal(*fs).dirty_inodes().empty());

  ASSERT_TRUE(fake_->serve_again().ok());
  while (!wal(*fs).dirty_inodes().empty() &&
         std::chrono::steady_clock::now() < deadline + kPatience) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(wal(*fs).dirty_inodes().empty());
  EXPECT_EQ(service_content(*fs, "a.txt"), "written while the service was away");
  EXPECT_EQ(service_content(*fs, "sub/b.txt"), "also while away");
}

}  // namespace
}  // namespace kivo::core
