// KivoData against a service that hangs, goes away or answers badly, and under concurrent use of
// one repository: failures are never kept, errors carry their op and resource, and nothing
// deadlocks or outlives the data layer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "data/data_fixture_test_util.h"
#include "data/kivo_data.h"

namespace kivo::data {
namespace {

using testing::blob_id;
using testing::DataTest;
using testing::entry_named;

using testing::as_text;
using testing::context_of;
using testing::text;

// Upper bound on waiting for calls to reach a scripted hang; if it runs out the test fails instead
// of blocking forever.
constexpr auto kHangPatience = std::chrono::seconds(60);

TEST_F(DataTest, FirstOpensThatOverlapAllSeeTheOneStateInserted) {
  auto data = make_data();
  constexpr int kOpeners = 4;
  // GetRepo hangs for the next four calls, so each opener is held inside its open.
  control().script("GetRepo", fake::FaultAction::hang(), kOpeners);
  std::vector<std::future<support::Result<void, DataError>>> opens;
  for (int i = 0; i < kOpeners; ++i) {
    // The lambdas capture `data` by reference; every future is joined before the test ends.
    opens.push_back(std::async(std::launch::async,
                               [&] { return data->ensure_repo_state("acme", "demo", {}); }));
  }
  // Every opener has passed the "already open" test before any of them inserts.
  ASSERT_TRUE(control().wait_for_hanging("GetRepo", kOpeners, kHangPatience));
  // Releasing lets all four opens finish, each having done its own work.
  control().release("GetRepo");
  for (auto& open : opens) EXPECT_TRUE(open.get().ok());
  // Four ResolveRef calls show the overlapping opens were not merged into one; only one of the
  // four states is kept.
  EXPECT_EQ(control().call_count("ResolveRef"), static_cast<std::uint64_t>(kOpeners));

  auto state = data->repo_state("acme", "demo");
  ASSERT_TRUE(state.ok());
  // The state every caller works with afterwards is the one kept: a write through it is seen
  // by every later lookup.
  {
    auto access = data->writeable("acme", "demo");
    ASSERT_TRUE(access.ok());
    EXPECT_EQ(access->client, state->client);
    // Upgrading the read guard gives write access; setting writable through it and then reading it
    // from a fresh lookup shows every caller holds the same state.
    WriteStateWriteGuard write = std::move(access->guard).upgrade();
    write->writable = true;
  }
  EXPECT_TRUE(data->repo_state("acme", "demo")->write_state->snapshot().writable);
}

TEST_F(DataTest, AnOutageFailsEveryReadWithItsContextAndKeepsNothing) {
  auto data = open_demo();
  // A second data layer with nothing opened, to show that a failed open keeps no state.
  auto opened_other = make_data();
  const auto root = root_tree("base");
  const std::string root_hex = fake::to_hex(demo_.changes.at("base").commit.tree);
  // From here every call to the fake service fails.
  fake_->stop_serving();

  auto listing = data->list_tree("acme", "demo", root);
  ASSERT_FALSE(listing.ok());
  ASSERT_NE(context_of(listing.error()), nullptr) << text(listing.error());
  EXPECT_EQ(context_of(listing.error())->op, "list_tree");
  // The resource is the tree's hex followed by " in org/repo".
  EXPECT_EQ(context_of(listing.error())->resource, root_hex + " in acme/demo");

  auto commit_root = data->resolve_root_tree("acme", "demo");
  ASSERT_FALSE(commit_root.ok());
  ASSERT_NE(context_of(commit_root.error()), nullptr);
  // Resolving the root tree fails in the commit fetch, so the error names get_commit.
  EXPECT_EQ(context_of(commit_root.error())->op, "get_commit");

  auto open = opened_other->ensure_repo_state("acme", "demo", std::nullopt);
  ASSERT_FALSE(open.ok());
  ASSERT_NE(context_of(open.error()), nullptr) << text(open.error());
  // The open fails while setting up the channel, and its resource is just "org/repo".
  EXPECT_EQ(context_of(open.error())->op, "vcs_channel");
  EXPECT_EQ(context_of(open.error())->resource, "acme/demo");
  // The failed open left no repository state behind.
  EXPECT_FALSE(opened_other->repo_state("acme", "demo").ok());

  auto repos = data->ls_repos("acme");
  ASSERT_FALSE(repos.ok());
  ASSERT_NE(context_of(repos.error()), nullptr) << text(repos.error());
  EXPECT_EQ(context_of(repos.error())->op, "list_repos");

  // Every call that failed during the outage succeeds afterwards, so no failure was kept.
  ASSERT_TRUE(fake_->serve_again().ok());
  auto again = data->list_tree("acme", "demo", root);
  ASSERT_TRUE(again.ok()) << text(again.error());
  const auto blob = blob_id(entry_named(*again, "a.txt"));
  ASSERT_TRUE(data->resolve_root_tree("acme", "demo").ok());
  ASSERT_TRUE(opened_other->ensure_repo_state("acme", "demo", std::nullopt).ok());
  ASSERT_TRUE(data->ls_repos("acme").ok());

  // A blob read that fails in an outage is asked for again once the service is back.
  fake_->stop_serving();
  // Offset 0 with length 0 asks for the whole blob.
  auto read = data->read_blob("acme", "demo", blob, 0, 0);
  ASSERT_FALSE(read.ok());
  ASSERT_NE(context_of(read.error()), nullptr);
  EXPECT_EQ(context_of(read.error())->op, "get_blob");
  EXPECT_EQ(context_of(read.error())->resource, fake::to_hex(blob) + " in acme/demo");
  // The prefetch fails as well; neither failure may be cached.
  auto prefetched = data->prefetch_blob("acme", "demo", blob);
  ASSERT_FALSE(prefetched.ok());
  ASSERT_TRUE(fake_->serve_again().ok());
  control().reset_counts();
  auto read_again = data->read_blob("acme", "demo", blob, 0, 0);
  ASSERT_TRUE(read_again.ok()) << text(read_again.error());
  EXPECT_EQ(as_text(*read_again), "hello world!");
  // Exactly one GetBlob after the reset: nothing from the failed attempts stood in for the blob,
  // and it was fetched once.
  EXPECT_EQ(control().call_count("GetBlob"), 1u);
}

TEST_F(DataTest, ReadsHungOnTheServiceFinishAfterTheLastOutsideReferenceGoes) {
  auto data = open_demo();
  auto listing = data->list_tree("acme", "demo", root_tree("base"));
  ASSERT_TRUE(listing.ok());
  const auto blob = blob_id(entry_named(*listing, "a.txt"));
  // A weak pointer watches the data layer's lifetime without keeping it alive.
  std::weak_ptr<KivoData> watch = data;

  // Each scripted hang holds one reader inside its service call.
  control().script("GetBlob", fake::FaultAction::hang());
  control().script("ListTree", fake::FaultAction::hang());
  control().script("GetCommit", fake::FaultAction::hang());
  // Each reader owns a reference for its call, as the inode layer's operations do.
  auto read = std::async(std::launch::async,
                         [d = data, blob] { return d->read_blob("acme", "demo", blob, 6, 0); });
  auto list = std::async(std::launch::async, [d = data, tree = root_tree("work")] {
    return d->list_tree("acme", "demo", tree);
  });
  auto root =
      std::async(std::launch::async, [d = data] { return d->resolve_root_tree("acme", "demo"); });
  ASSERT_TRUE(control().wait_for_hanging("GetBlob", 1, kHangPatience));
  ASSERT_TRUE(control().wait_for_hanging("ListTree", 1, kHangPatience));
  ASSERT_TRUE(control().wait_for_hanging("GetCommit", 1, kHangPatience));
  // Drops the test's reference; the copies captured by the three readers keep the data layer
  // alive.
  data.reset();
  ASSERT_FALSE(watch.expired());
  // Releasing without a name frees every hung call.
  control().release();

  auto bytes = read.get();
  ASSERT_TRUE(bytes.ok()) << text(bytes.error());
  EXPECT_EQ(as_text(*bytes), "world!");
  auto work = list.get();
  ASSERT_TRUE(work.ok()) << text(work.error());
  EXPECT_FALSE(work->empty());
  ASSERT_TRUE(root.get().ok());
  // The last reader took the data layer with it, on its own thread.
  EXPECT_TRUE(watch.expired());
}

TEST_F(DataTest, AnEditWaitingForAMutationQueuesReadersAndNothingDeadlocks) {
  auto data = open_demo();
  // This held write access makes the edit below wait.
  auto mutation = data->writeable("acme", "demo");
  ASSERT_TRUE(mutation.ok());
  // Kept to count the callers queued on the repository's write state.
  auto lock = data->repo_state("acme", "demo")->write_state;

  auto edit = std::async(std::launch::async, [&] {
    return data->edit_change("acme", "demo", protocol::RepoTarget::bookmark("topic"));
  });
  while (lock->waiting() < 1) std::this_thread::yield();
  // Arrives while the switch waits: sees the repository after the switch, never half of it.
  auto reader =
      std::async(std::launch::async, [&] { return data->resolve_root_tree("acme", "demo"); });
  auto second_mutation = std::async(std::launch::async, [&] {
    auto access = data->writeable("acme", "demo");
    return access.ok() ? access->guard->commit : protocol::CommitId();
  });
  while (lock->waiting() < 3) std::this_thread::yield();
  // The held mutation still sees the commit of "base".
  EXPECT_EQ(mutation->guard->commit, protocol::CommitId(demo_.changes.at("base").commit.oid));
  // Releasing lets the edit run first; the reader and the second mutation then see the repository
  // on "work".
  mutation->guard.release();

  auto edited = edit.get();
  ASSERT_TRUE(edited.ok()) << text(edited.error());
  EXPECT_EQ(*edited, protocol::ChangeId(demo_.changes.at("work").change.id));
  auto root = reader.get();
  ASSERT_TRUE(root.ok()) << text(root.error());
  EXPECT_EQ(*root, root_tree("work"));
  EXPECT_EQ(second_mutation.get(), protocol::CommitId(demo_.changes.at("work").commit.oid));
  // Nothing is left waiting once all three have finished.
  EXPECT_EQ(lock->waiting(), 0u);
}

TEST_F(DataTest, AFailedEditReleasesTheRepositoryUnchanged) {
  auto data = open_demo();
  auto lock = data->repo_state("acme", "demo")->write_state;
  const WriteState before = lock->snapshot();
  // Every attempt fails, so the client's retries end in the failure.
  control().script("GetChange", fake::FaultAction::fail(fake::Code::kUnavailable, "gone"), 1000);
  auto edited = data->edit_change("acme", "demo", protocol::RepoTarget::bookmark("topic"));
  ASSERT_FALSE(edited.ok());
  ASSERT_NE(context_of(edited.error()), nullptr) << text(edited.error());
  EXPECT_EQ(context_of(edited.error())->op, "get_change");
  EXPECT_EQ(context_of(edited.error())->resource,
            fmt::format("{} in acme/demo", protocol::ChangeId(demo_.changes.at("work").change.id)));
  // Clears the scripts so the checks below reach the service normally.
  control().clear_scripts();

  const WriteState after = lock->snapshot();
  EXPECT_EQ(after.change_id, before.change_id);
  EXPECT_EQ(after.commit, before.commit);
  EXPECT_EQ(after.writable, before.writable);
  EXPECT_EQ(data->conflict_table("acme", "demo"), nullptr);
  // Write access is granted again, so the failed edit released its hold.
  EXPECT_TRUE(data->writeable("acme", "demo").ok());
}

TEST_F(DataTest, ADamagedListingPageFailsAndIsNotCached) {
  // Two entries per page: the four entries of base's root tree arrive in two pages.
  fake_->store().set_default_page_size(2);
  auto data = open_demo();
  // The second page is not a ListTree reply at all.
  control().script("ListTree", fake::FaultAction::delay_by(std::chrono::milliseconds(0)));
  control().script("ListTree", fake::FaultAction::raw_reply(std::string("\x0a\xff\xff\xff", 4)),
                   100);
  auto damaged = data->list_tree("acme", "demo", root_tree("base"));
  ASSERT_FALSE(damaged.ok());
  ASSERT_NE(context_of(damaged.error()), nullptr) << text(damaged.error());
  EXPECT_EQ(context_of(damaged.error())->op, "list_tree");
  control().clear_scripts();
  auto listing = data->list_tree("acme", "demo", root_tree("base"));
  ASSERT_TRUE(listing.ok()) << text(listing.error());
  EXPECT_EQ(listing->size(), 4u);
  // No cache hit: the second listing came from the service, so nothing of the failed one was kept.
  EXPECT_EQ(data->counters().tree_cache_hits.load(), 0u);
}

TEST_F(DataTest, BlobsAtAndBeyondTheMemoryTierAreServedWhole) {
  // The memory tier is 64 KiB, set through memory_only.
  constexpr std::uint64_t kTier = 64 * 1024;
  // "at" is 65535 bytes, one under the tier; "beyond" is 196608 bytes, three times the tier.
  const std::string at(kTier - 1, 'a');
  const std::string beyond(kTier * 3, 'b');
  auto seeded = fake_->seed_fixture(
      fmt::format(R"({{"repos": [{{"org": "acme", "name": "big", "changes": [{{"files": {{
        "at.bin": "{}", "beyond.bin": "{}"}}}}]}}]}})",
                  at, beyond),
      testing::kApiKey);
  ASSERT_TRUE(seeded.ok()) << seeded.error().message;
  auto data = make_data(AccessMode::ReadWrite, testing::memory_only(kTier));
  ASSERT_TRUE(data->ensure_repo_state("acme", "big", std::nullopt).ok());
  auto root = data->resolve_root_tree("acme", "big");
  ASSERT_TRUE(root.ok());
  auto listing = data->list_tree("acme", "big", *root);
  ASSERT_TRUE(listing.ok());

  for (const auto& [name, content] :
       {std::pair{"at.bin", &at}, std::pair{"beyond.bin", &beyond}, std::pair{"at.bin", &at}}) {
    SCOPED_TRACE(name);
    const auto id = blob_id(entry_named(*listing, name));
    auto whole = data->read_blob("acme", "big", id, 0, 0);
    ASSERT_TRUE(whole.ok()) << text(whole.error());
    EXPECT_EQ(whole->size(), content->size());
    EXPECT_TRUE(as_text(*whole) == *content);
    // Offset size-3 with length 10 gives only the last three bytes, because the read stops at the
    // blob's end.
    auto tail = data->read_blob("acme", "big", id, content->size() - 3, 10);
    ASSERT_TRUE(tail.ok());
    EXPECT_EQ(as_text(*tail), content->substr(content->size() - 3));
    auto prefetched = data->prefetch_blob("acme", "big", id);
    ASSERT_TRUE(prefetched.ok());
  }
  const auto& blobs = *data->caches().blobs;
  // Memory use stays within capacity even after a blob three times that size.
  EXPECT_LE(blobs.memory_usage(), blobs.memory_capacity());
}

// A blob stream cut after its first chunk, again and again until the retries give up, fails the
// reader and the prefetch that joined it; nothing of it is cached, and the next read fetches it
// whole. An outage with the stream in flight ends the same way.
TEST_F(DataTest, ABlobStreamCutHalfWayLeavesNothingCachedAndTheNextReadIsWhole) {
  std::string content(700 * 1024, ' ');
  // 700 KiB of letters: (i*7) % 26 steps through the alphabet, so a wrong or missing chunk shows
  // up in the comparison.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i * 7 % 26);
  auto seeded = fake_->seed_fixture(
      fmt::format(R"({{"repos": [{{"org": "acme", "name": "big", "changes": [{{"files": {{
        "big.bin": "{}"}}}}]}}]}})",
                  content),
      testing::kApiKey);
  ASSERT_TRUE(seeded.ok()) << seeded.error().message;
  auto data = make_data();
  ASSERT_TRUE(data->ensure_repo_state("acme", "big", std::nullopt).ok());
  // The id is computed from the content itself, so no tree listing is needed.
  const protocol::ObjectIdBytes id = fake::hash_object("blob", content);
  const auto& blobs = *data->caches().blobs;

  // An outage may let the answer out whole before the connection closes: then the read is right.
  struct Case {
    const char* name;
    std::function<void()> cut;
    bool must_fail;
  } cases[] = {
      {"cut after a chunk",
       [&] {
         // Each attempt fails after one chunk; a thousand scripted failures outlast the retries.
         control().script("GetBlob", fake::FaultAction::fail(fake::Code::kUnavailable, "cut", 1),
                          1000);
       },
       true},
      {"outage in flight", [&] { control().script("GetBlob", fake::FaultAction::hang()); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool outage = std::string(c.name) == "outage in flight";
    c.cut();
    bool failed = false;
    {
      auto reader =
          std::async(std::launch::async, [&] { return data->read_blob_shared("acme", "big", id); });
      auto prefetch =
          std::async(std::launch::async, [&] { return data->prefetch_blob("acme", "big", id); });
      if (outage) {
        ASSERT_TRUE(control().wait_for_hanging("GetBlob", 1, kHangPatience));
        fake_->stop_serving();
      }
      auto read = reader.get();
      (void)prefetch.get();
      failed = !read.ok();
      if (c.must_fail) {
        EXPECT_TRUE(failed);
      }
      // In the outage case the answer may arrive before the connection closes; if it does, it must
      // be the whole content.
      if (read.ok()) {
        EXPECT_TRUE(std::string(read->bytes.begin(), read->bytes.end()) == content);
      }
    }
    if (outage) {
      ASSERT_TRUE(fake_->serve_again().ok());
    }
    control().clear_scripts();
    // Only a failed read requires that nothing was kept in memory.
    if (failed) {
      EXPECT_FALSE(blobs.in_memory(id));
    }
    {
      auto again = data->read_blob_shared("acme", "big", id);
      ASSERT_TRUE(again.ok()) << text(again.error());
      EXPECT_EQ(again->bytes.size(), content.size());
      EXPECT_TRUE(std::string(again->bytes.begin(), again->bytes.end()) == content);
    }
    // Dropped, so that the next case misses again.
    (void)data->caches().blobs->take(id);
    ASSERT_FALSE(blobs.in_memory(id));
  }
}

}  // namespace
}  // namespace kivo::data
