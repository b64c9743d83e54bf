// KivoData construction, organisations and repository state, against the fake service.

#include "data/kivo_data.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "data/data_fixture_test_util.h"
#include "support/capture_layer.h"
#include "support/temp_dir_for_tests.h"

namespace kivo::data {
namespace {

using testing::DataTest;
using ::testing::HasSubstr;
using testing::kApiKey;
using ::testing::StartsWith;
namespace trace = support::trace;

using testing::text;

// Tests KivoData construction (global ignore rules and the cache split), organisation
// registration, and repository state: opening by target, not refreshing, failing opens, concurrent
// opens, root-tree caching and the write hold. sdk pulls the ErrorWithContext out of a DataError
// and records a test failure if there is none. commit_of makes a CommitId from a fake change's
// commit oid.
const ErrorWithContext& sdk(const DataError& e) {
  // Static, so the reference returned for a non-context error stays valid after the call.
  static const ErrorWithContext none{SdkContext{"", ""}, client::SdkError(client::Status{})};
  const auto* ctx = std::get_if<ErrorWithContext>(&e.v);
  EXPECT_NE(ctx, nullptr) << text(e);
  // Returning the empty placeholder lets the callers' checks on the context fields fail instead of
  // dereferencing null.
  return ctx != nullptr ? *ctx : none;
}

using testing::change_of;
protocol::CommitId commit_of(const fake::ChangeState& state) {
  return protocol::CommitId(state.commit.oid);
}

// --- Construction ---

TEST(KivoDataNew, GlobalRulesComeFromTheFileOrTheDefaultText) {
  support::TempDirForTests dir;
  const auto empty_file = dir.path() / ".kivoignore";
  std::ofstream(empty_file).flush();
  // Counts are text because they are compared with the captured event's field text. With no path,
  // or with a missing file, the 38 default rules are used; an empty file gives 1 rule.
  struct Case {
    std::optional<std::filesystem::path> path;
    std::string rule_count;
    std::string from_disk;
  } cases[] = {
      {std::nullopt, "38", "false"},
      {dir.path() / "missing" / ".kivoignore", "38", "false"},
      {empty_file, "1", "true"},  // only the "!.kivoignore" that is always appended
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.path));
    // Each row gets its own capture, so find_event sees only that row's creation.
    trace::ScopedCapture capture;
    cache::CacheRegistry registry(testing::test_machine());
    KivoDataEnv env;
    env.registry = &registry;
    env.global_ignore_path = [&] { return c.path; };
    auto data = KivoData::create(testing::memory_only(), AccessMode::ReadOnly, std::move(env));
    ASSERT_TRUE(data.ok());
    auto event = capture->find_event("compiled global kivoignore matcher");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->level, trace::Level::Info);
    EXPECT_EQ(event->target, "kivo_core::kivo_data");
    EXPECT_EQ(event->field_text("rule_count"), c.rule_count);
    EXPECT_EQ(event->field_text("from_disk"), c.from_disk);
    EXPECT_EQ(event->parent_name, "KivoData::new");
    EXPECT_EQ(capture->find_span("KivoData::new")->field_text("access_mode"), "ReadOnly");
  }
}

TEST(KivoDataNew, SplitsTheSharesOneFifthToTrees) {
  support::TempDirForTests dir;
  cache::CacheRegistry registry(testing::test_machine());
  KivoDataEnv env;
  env.registry = &registry;
  env.global_ignore_path = [] { return std::optional<std::filesystem::path>(); };
  // Ten memory units and 1,000,003 bytes of disk, to be split between trees and blobs.
  CacheConfig config{CacheMemoryConfig{CacheMemoryConfig::Fixed{10}},
                     DiskCacheConfig{DiskCacheConfig::Enabled{dir.path(), 1'000'003}}};
  auto data = KivoData::create(config, AccessMode::ReadWrite, env);
  ASSERT_TRUE(data.ok());
  const cache::CacheBundle& caches = data.value()->caches();
  // Memory 10 splits 2 to trees and 8 to blobs.
  EXPECT_EQ(caches.trees->memory_capacity(), 2u);
  EXPECT_EQ(caches.blobs->memory_capacity(), 8u);
  // One fifth of 1,000,003 rounds down to 200,000, and blobs get the remainder, 800,003, so the
  // two parts add up to the whole.
  EXPECT_EQ(caches.trees->disk_capacity(), 200'000u);
  EXPECT_EQ(data.value()->blob_disk_capacity(), 800'003u);
  EXPECT_EQ(data.value()->disk_capacity(), 1'000'003u);

  auto memory_only = KivoData::create(testing::memory_only(), AccessMode::ReadWrite, env);
  ASSERT_TRUE(memory_only.ok());
  // With memory_only there is no blob disk, and both disk capacities are zero.
  EXPECT_EQ(memory_only.value()->caches().blobs->disk(), nullptr);
  EXPECT_EQ(memory_only.value()->blob_disk_capacity(), 0u);
  EXPECT_EQ(memory_only.value()->disk_capacity(), 0u);
}

TEST_F(DataTest, SecondRegistrationKeepsTheFirstClientAndTheLastMountedSet) {
  auto data = make_data();  // "acme" with the right key and every repository mounted
  // This wrong-key registration still replaces the mounted set with just "demo".
  data->add_org_sync("acme", service_client("wrong-key"), MountedRepos{{"demo"}});
  auto mounts = data->org_mounts("acme");
  ASSERT_TRUE(mounts && *mounts);
  EXPECT_THAT((*mounts)->names, ::testing::ElementsAre("demo"));
  // An organisation that was never registered has no mount entry.
  EXPECT_FALSE(data->org_mounts("other"));
  // Only the first client's key opens the repository.
  EXPECT_TRUE(data->ensure_repo_state("acme", "demo", std::nullopt).ok());
}

// --- Repository state ---

TEST_F(DataTest, OpensByBookmarkByChangeAndByDefault) {
  struct Case {
    std::optional<protocol::RepoTarget> target;
    std::string label;
  } cases[] = {
      {protocol::RepoTarget::bookmark("topic"), "work"},
      {protocol::RepoTarget::change(change_of(demo_.changes.at("base"))), "base"},
      {std::nullopt, "base"},  // the default bookmark "main"
  };
  for (const Case& c : cases) {
    // The row index comes from the pointer difference into cases.
    SCOPED_TRACE(::testing::Message() << "row " << &c - cases);
    auto data = make_data();
    ASSERT_TRUE(data->ensure_repo_state("acme", "demo", c.target).ok());
    auto state = data->repo_state("acme", "demo");
    ASSERT_TRUE(state.ok());
    const WriteState ws = state->write_state->snapshot();
    // A freshly opened state is never writable.
    EXPECT_FALSE(ws.writable);
    EXPECT_EQ(ws.change_id, change_of(demo_.changes.at(c.label))) << c.label;
    EXPECT_EQ(ws.commit, commit_of(demo_.changes.at(c.label))) << c.label;
    EXPECT_EQ(state->client->repo_id, demo_.id);
    auto root = data->resolve_root_tree("acme", "demo");
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(*root, root_tree(c.label));
  }
}

TEST_F(DataTest, AnOpenRepositoryIsNotRefreshed) {
  auto data = make_data();
  ASSERT_TRUE(data->ensure_repo_state("acme", "demo", std::nullopt).ok());
  auto first = data->repo_state("acme", "demo");
  control().clear_journal();
  // The different target is ignored: the journal stays empty and the commit is still base's.
  ASSERT_TRUE(
      data->ensure_repo_state("acme", "demo", protocol::RepoTarget::bookmark("topic")).ok());
  EXPECT_TRUE(control().journal().empty());
  auto again = data->repo_state("acme", "demo");
  EXPECT_EQ(again->client, first->client);
  EXPECT_EQ(again->write_state->snapshot().commit, commit_of(demo_.changes.at("base")));
}

TEST_F(DataTest, OpeningFailuresStoreNothing) {
  auto data = make_data();
  auto no_org = data->ensure_repo_state("other", "demo", std::nullopt);
  ASSERT_FALSE(no_org.ok());
  EXPECT_EQ(text(no_org.error()), "org 'other' not found");
  EXPECT_TRUE(control().journal().empty());

  // GetRepo's 404 becomes RepoNotFound.
  auto no_repo = data->ensure_repo_state("acme", "nope", std::nullopt);
  ASSERT_FALSE(no_repo.ok());
  EXPECT_EQ(text(no_repo.error()), "repo 'acme/nope' not found");

  control().script("GetRepo", fake::FaultAction::http_reply(500, R"({"error":"boom"})"), 100);
  auto server = data->ensure_repo_state("acme", "demo", std::nullopt);
  ASSERT_FALSE(server.ok());
  EXPECT_EQ(sdk(server.error()).context.op, "vcs_channel");
  EXPECT_EQ(sdk(server.error()).context.resource, "acme/demo");
  // Later calls reach the service normally again.
  control().clear_scripts();

  auto no_bookmark =
      data->ensure_repo_state("acme", "demo", protocol::RepoTarget::bookmark("nope"));
  ASSERT_FALSE(no_bookmark.ok());
  EXPECT_EQ(sdk(no_bookmark.error()).context.op, "resolve_rev");
  // The resource is the target's debug string followed by " in acme/demo".
  EXPECT_EQ(sdk(no_bookmark.error()).context.resource, "Bookmark(\"nope\") in acme/demo");
  EXPECT_THAT(text(no_bookmark.error()),
              StartsWith("resolve_rev on Bookmark(\"nope\") in acme/demo: "));

  // None of the failed opens left a state behind.
  auto missing = data->repo_state("acme", "demo");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(text(missing.error()),
              StartsWith("internal kivo bug: repo state not initialized (at "));
  // A later call starts again and succeeds.
  EXPECT_TRUE(data->ensure_repo_state("acme", "demo", std::nullopt).ok());
}

// Four threads race to open; since only the first insert is kept, every lookup afterwards shares
// one client and one write-state lock.
TEST_F(DataTest, ConcurrentOpensShareOneState) {
  auto data = make_data();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { EXPECT_TRUE(data->ensure_repo_state("acme", "demo", {}).ok()); });
  }
  for (auto& t : threads) t.join();
  auto a = data->repo_state("acme", "demo");
  auto b = data->repo_state("acme", "demo");
  EXPECT_EQ(a->client, b->client);
  EXPECT_EQ(a->write_state, b->write_state);
}

TEST_F(DataTest, ResolveRootTreeReportsAFailedCommitRead) {
  auto data = open_demo();
  control().script("GetCommit", fake::FaultAction::fail(fake::Code::kNotFound, "gone"));
  auto root = data->resolve_root_tree("acme", "demo");
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(sdk(root.error()).context.op, "get_commit");
  // The resource is the commit id in hex followed by " in acme/demo".
  EXPECT_EQ(sdk(root.error()).context.resource,
            fake::to_hex(demo_.changes.at("base").commit.oid) + " in acme/demo");
}

TEST_F(DataTest, ARootTreeIsAskedForOncePerCommit) {
  auto data = open_demo();
  // A failed read keeps nothing: the next call asks again.
  control().script("GetCommit", fake::FaultAction::fail(fake::Code::kNotFound, "gone"));
  ASSERT_FALSE(data->resolve_root_tree("acme", "demo").ok());
  for (int i = 0; i < 3; ++i) {
    auto root = data->resolve_root_tree("acme", "demo");
    ASSERT_TRUE(root.ok()) << text(root.error());
    EXPECT_EQ(*root, root_tree("base"));
  }
  // One failed call plus one successful fetch make 2 GetCommit calls across four resolve calls.
  EXPECT_EQ(control().call_count("GetCommit"), 2u);

  // Another commit is another question; the first one's answer is still known.
  ASSERT_TRUE(data->edit_change("acme", "demo", protocol::RepoTarget::bookmark("topic")).ok());
  control().reset_counts();
  EXPECT_EQ(data->resolve_root_tree("acme", "demo").value(), root_tree("work"));
  EXPECT_EQ(data->resolve_root_tree("acme", "demo").value(), root_tree("work"));
  EXPECT_EQ(control().call_count("GetCommit"), 1u);
  ASSERT_TRUE(data->edit_change("acme", "demo", protocol::RepoTarget::bookmark("main")).ok());
  control().reset_counts();
  EXPECT_EQ(data->resolve_root_tree("acme", "demo").value(), root_tree("base"));
  // Going back to main reuses base's tree, which is cached by commit, so no request is sent.
  EXPECT_EQ(control().call_count("GetCommit"), 0u);
}

TEST_F(DataTest, WriteableRefusesReadOnlyFirstThenNeedsState) {
  auto read_only = make_data(AccessMode::ReadOnly);
  auto refused = read_only->writeable("acme", "never-opened");
  ASSERT_FALSE(refused.ok());
  // The read-only refusal comes before the state lookup, even for a repository that was never
  // opened.
  EXPECT_EQ(text(refused.error()), "mount is read-only");

  auto data = make_data();
  auto unopened = data->writeable("acme", "demo");
  ASSERT_FALSE(unopened.ok());
  // In read-write mode, a repository that was never opened gives the internal error.
  EXPECT_THAT(text(unopened.error()), HasSubstr("repo state not initialized"));
}

TEST_F(DataTest, SecondWriterWaitsWhileReadersGoOn) {
  auto data = open_demo();
  auto first = data->writeable("acme", "demo");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->client, data->repo_state("acme", "demo")->client);

  std::promise<void> second_got_it;
  std::thread second([&] {
    auto access = data->writeable("acme", "demo");
    EXPECT_TRUE(access.ok());
    second_got_it.set_value();
  });
  // The main thread spins until the second writer is queued on the lock.
  auto lock = data->repo_state("acme", "demo")->write_state;
  while (lock->waiting() == 0) std::this_thread::yield();

  // A reader is not held back by the hold nor by the mutation waiting behind it. It runs on its
  // own thread so that a lock that does hold it back fails the test instead of hanging it.
  auto reader =
      std::async(std::launch::async, [&] { return data->resolve_root_tree("acme", "demo"); });
  // The wait is bounded at 30 s so a blocked reader fails the test instead of hanging it.
  const bool reader_done = reader.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // If the reader finished, only the second writer is waiting (1); if not, the reader is queued
  // too (2).
  EXPECT_EQ(lock->waiting(), reader_done ? 1u : 2u);
  // Releasing the first hold lets the second writer through.
  first->guard.release();
  second_got_it.get_future().wait();
  second.join();
  // The assertion comes after join, so a failure cannot return while the thread is still joinable,
  // which would make std::thread terminate.
  ASSERT_TRUE(reader_done) << "a shared hold queued behind a waiting upgradable request";
  auto root = reader.get();
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(*root, root_tree("base"));
}

TEST_F(DataTest, TheHoldOutlivesEveryOtherReference) {
  auto data = open_demo();
  auto access = data->writeable("acme", "demo");
  ASSERT_TRUE(access.ok());
  // Destroying KivoData leaves the guard holding the lock and able to read its state.
  data.reset();
  ASSERT_TRUE(access->guard.owns());
  EXPECT_EQ(access->guard->commit, commit_of(demo_.changes.at("base")));
  WriteStateWriteGuard write = std::move(access->guard).upgrade();
  write->writable = true;
  // Upgrading, writing and downgrading keep the change made under the write guard.
  WriteStateUpgradableGuard back = std::move(write).downgrade_to_upgradable();
  EXPECT_TRUE(back->writable);
}

}  // namespace
}  // namespace kivo::data
