// The Prefetcher's walks against the fake service: depth, seen sets, byte budget, fill ratio,
// the permit limit on concurrent loads, and failures that only end their own part of a walk.
//
// With a concurrency of 1 the executor has one worker, which the walk's first task occupies; its
// children then run on that thread in the order they were started, so the walk is a depth-first
// pass in listing order and the budget and fill tests are deterministic.

#include "data/prefetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "data/data_fixture_test_util.h"
#include "support/capture_layer.h"

namespace kivo::data {
namespace {

using testing::entry_named;
using testing::tree_id;
namespace trace = support::trace;

constexpr std::uint64_t kLarge = 1ULL << 30;

std::string fill(char c, std::size_t n) { return std::string(n, c); }

// Waits for the walks, then for their last task to let go of the prefetcher, so that the test,
// not a worker, ends it (and with it the data layer and its registration in the test's
// registry, which goes with the test).
void settle(const std::shared_ptr<Prefetcher>& prefetcher) {
  prefetcher->wait_idle();
  while (prefetcher.use_count() > 1) std::this_thread::yield();
}

class PrefetchTest : public testing::DataTest {
 protected:
  // "walk": a.txt, an empty file, two files with one blob, and l1/l2/l3 one file deeper each.
  // "wide": 20 files in one directory. "fill": a/ with ten 200-byte files, b/c/ with one.
  void SetUp() override {
    DataTest::SetUp();
    std::string wide;
    for (int i = 0; i < 20; ++i)
      wide += fmt::format(R"("w{:02}.txt": "{}",)", i, fill('w', 10 + i));
    std::string fill_files;
    for (int i = 0; i < 10; ++i)
      fill_files += fmt::format(R"("a/f{}.txt": "{}",)", i, fill('0' + i, 200));
    const std::string fixture = fmt::format(R"({{"repos": [
      {{"org": "acme", "name": "walk", "changes": [{{"files": {{
        "a.txt": "{}", "empty.txt": "", "d1.txt": "dup", "d2.txt": "dup",
        "l1/f1.txt": "{}", "l1/l2/f2.txt": "{}", "l1/l2/l3/f3.txt": "{}"}}}}]}},
      {{"org": "acme", "name": "wide", "changes": [{{"files": {{{} "x": "x"}}}}]}},
      {{"org": "acme", "name": "fill", "changes": [{{"files": {{{} "b/c/g.txt": "g"}}}}]}}]}})",
                                            fill('a', 200), fill('b', 201), fill('c', 202),
                                            fill('d', 203), wide, fill_files);
    auto seeded = fake_->seed_fixture(fixture, testing::kApiKey);
    ASSERT_TRUE(seeded.ok()) << seeded.error().message;
  }

  // A KivoData with `repo` open, and its root tree.
  std::pair<std::shared_ptr<KivoData>, protocol::TreeId> open(
      const std::string& repo, CacheConfig cache = testing::memory_only()) {
    auto data = make_data(AccessMode::ReadWrite, std::move(cache));
    EXPECT_TRUE(data->ensure_repo_state("acme", repo, std::nullopt).ok());
    auto root = data->resolve_root_tree("acme", repo);
    EXPECT_TRUE(root.ok());
    control().clear_journal();
    control().reset_counts();
    return {data, root.value()};
  }

  static PrefetchConfig config(std::uint64_t concurrency,
                               std::optional<std::uint64_t> max_depth = std::nullopt,
                               double fill_ratio = 0.8) {
    PrefetchConfig c;
    c.concurrency = concurrency;
    c.max_depth = max_depth;
    c.fill_ratio = fill_ratio;
    return c;
  }
};

TEST_F(PrefetchTest, WarmsTheTreeDownToTheDepthLimit) {
  struct Case {
    std::optional<std::uint64_t> max_depth;
    std::uint64_t listings;
    std::uint64_t loads;  // a.txt and the shared blob, then one file per level
  } cases[] = {{0, 1, 2}, {1, 2, 3}, {std::nullopt, 4, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "max_depth " << ::testing::PrintToString(c.max_depth));
    auto [data, root] = open("walk");
    auto prefetcher = Prefetcher::create(data, config(8, c.max_depth), kLarge);
    Prefetcher::schedule_tree(prefetcher, "acme", "walk", root);
    settle(prefetcher);
    EXPECT_EQ(control().call_count("ListTree"), c.listings);
    EXPECT_EQ(control().call_count("GetBlob"), c.loads);
    EXPECT_EQ(control().object_count("GetBlob", fake::to_hex(fake::hash_object("blob", ""))), 0u);

    // Later reads and listings are hits.
    auto listing = *data->list_tree("acme", "walk", root);
    EXPECT_EQ(data->read_blob("acme", "walk", testing::blob_id(entry_named(listing, "a.txt")), 0, 0)
                  ->size(),
              200u);
    EXPECT_EQ(control().call_count("GetBlob"), c.loads);
    EXPECT_EQ(control().call_count("ListTree"), c.listings);
  }
}

TEST_F(PrefetchTest, ATreeIsWalkedOnceInTheLifeOfThePrefetcher) {
  auto [data, root] = open("walk");
  auto prefetcher = Prefetcher::create(data, config(8), kLarge);
  Prefetcher::schedule_tree(prefetcher, "acme", "walk", root);
  settle(prefetcher);
  const auto calls = control().call_counts();
  trace::ScopedCapture capture;
  Prefetcher::schedule_tree(prefetcher, "acme", "walk", root);
  settle(prefetcher);
  auto seen = capture->find_event("tree OID already seen, skipping prefetch");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->level, trace::Level::Trace);
  EXPECT_EQ(seen->target, "kivo_core::prefetch");
  EXPECT_EQ(control().call_counts(), calls);
}

TEST_F(PrefetchTest, NeverLoadsMoreThanItsPermitsAtOnce) {
  auto [data, root] = open("wide");
  auto prefetcher = Prefetcher::create(data, config(8), kLarge);
  // The first eight loads hang in the service until released.
  control().script("GetBlob", fake::FaultAction::hang(), 8);
  Prefetcher::schedule_tree(prefetcher, "acme", "wide", root);
  ASSERT_TRUE(control().wait_for_hanging("GetBlob", 8, std::chrono::seconds(60)));
  EXPECT_EQ(control().call_count("GetBlob"), 8u);
  control().release("GetBlob");
  settle(prefetcher);
  EXPECT_EQ(control().call_count("GetBlob"), 21u);
  EXPECT_EQ(control().peak_concurrency("GetBlob"), 8u);
}

TEST_F(PrefetchTest, BesideAReaderWaitingOnTheServiceOneLoadRunsAndTheRestWait) {
  auto [data, root] = open("wide");
  ASSERT_TRUE(data->ensure_repo_state("acme", "walk", std::nullopt).ok());
  auto listing = *data->list_tree("acme", "walk", *data->resolve_root_tree("acme", "walk"));
  const protocol::ObjectIdBytes a = testing::blob_id(entry_named(listing, "a.txt"));
  control().reset_counts();
  // The reader's load and the first load of the walk hang in the service until released.
  control().script("GetBlob", fake::FaultAction::hang(), 2);
  std::thread reader([&] {
    auto read = data->read_blob("acme", "walk", a, 0, 0);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->size(), 200u);
  });
  ASSERT_TRUE(control().wait_for_hanging("GetBlob", 1, std::chrono::seconds(60)));
  auto prefetcher = Prefetcher::create(data, config(8), kLarge);
  Prefetcher::schedule_tree(prefetcher, "acme", "wide", root);
  ASSERT_TRUE(control().wait_for_hanging("GetBlob", 2, std::chrono::seconds(60)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (data->prefetches_deferred() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GT(data->prefetches_deferred(), 0u);
  EXPECT_EQ(control().call_count("GetBlob"), 2u);
  // Once the reader has its blob, the walk goes on at full width and loads every file.
  control().release("GetBlob");
  reader.join();
  settle(prefetcher);
  EXPECT_EQ(control().call_count("GetBlob"), 22u);
}

TEST_F(PrefetchTest, AWalkOutlivesTheLastOutsideReference) {
  auto [data, root] = open("walk");
  auto prefetcher = Prefetcher::create(data, config(8), kLarge);
  std::weak_ptr<Prefetcher> watch = prefetcher;
  control().script("GetBlob", fake::FaultAction::hang());
  Prefetcher::schedule_tree(prefetcher, "acme", "walk", root);
  ASSERT_TRUE(control().wait_for_hanging("GetBlob", 1, std::chrono::seconds(60)));
  prefetcher.reset();  // the walk's tasks hold the only references now
  ASSERT_FALSE(watch.expired());
  control().release("GetBlob");
  // The last task lets go on one of the prefetcher's own workers, which ends its executor and
  // then drops the prefetcher's reference to the data layer (waited for, so that this test, not
  // the worker, ends the data layer while the test's cache registry still exists).
  auto released = [&] { return watch.expired() && data.use_count() == 1; };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!released() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(released());
  EXPECT_EQ(control().call_count("GetBlob"), 5u);
  EXPECT_EQ(control().call_count("ListTree"), 4u);
}

// A walk down a chain of directories deeper than a thread's stack could hold, one level per
// frame, ends: every directory is listed and the file at the bottom loaded.
TEST_F(PrefetchTest, AWalkDownAChainOfThousandsOfDirectoriesEnds) {
  constexpr int kLevels = 8000;
  std::string path;
  for (int i = 0; i < kLevels; ++i) path += "d/";
  const std::string fixture = fmt::format(R"({{"repos": [{{"org": "acme", "name": "deep",
      "changes": [{{"files": {{"{}f.txt": "f"}}}}]}}]}})",
                                          path);
  // The fake service builds the seeded trees recursively, a frame per directory: a thread with a
  // stack that holds them (instrumented frames are large).
  std::optional<decltype(fake_->seed_fixture(fixture, testing::kApiKey))> seeded;
  std::function<void()> seed = [&] { seeded = fake_->seed_fixture(fixture, testing::kApiKey); };
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, std::size_t{1} << 30), 0);
  pthread_t seeder;
  ASSERT_EQ(pthread_create(
                &seeder, &attr,
                [](void* fn) -> void* {
                  (*static_cast<std::function<void()>*>(fn))();
                  return nullptr;
                },
                &seed),
            0);
  ASSERT_EQ(pthread_join(seeder, nullptr), 0);
  pthread_attr_destroy(&attr);
  ASSERT_TRUE(seeded && seeded->ok()) << seeded->error().message;
  for (const std::uint64_t concurrency : {1u, 8u}) {
    SCOPED_TRACE(concurrency);
    auto [data, root] = open("deep");
    auto prefetcher = Prefetcher::create(data, config(concurrency), kLarge);
    Prefetcher::schedule_tree(prefetcher, "acme", "deep", root);
    settle(prefetcher);
    EXPECT_EQ(control().call_count("ListTree"), kLevels + 1u);
    EXPECT_EQ(control().call_count("GetBlob"), 1u);
  }
}

// Loads held at the gate beside a reader do not hold the instance up: with the last outside
// reference gone, they run once the reader's fetch ends, and the data layer goes after them.
TEST_F(PrefetchTest, LoadsWaitingBesideAReaderFinishAfterTheLastOutsideReferenceGoes) {
  auto [data, root] = open("wide");
  ASSERT_TRUE(data->ensure_repo_state("acme", "walk", std::nullopt).ok());
  auto listing = *data->list_tree("acme", "walk", *data->resolve_root_tree("acme", "walk"));
  const protocol::ObjectIdBytes a = testing::blob_id(entry_named(listing, "a.txt"));
  control().reset_counts();
  control().script("GetBlob", fake::FaultAction::hang(), 2);
  auto reader = std::async(std::launch::async,
                           [d = data, a] { return d->read_blob("acme", "walk", a, 0, 0); });
  ASSERT_TRUE(control().wait_for_hanging("GetBlob", 1, std::chrono::seconds(60)));
  auto prefetcher = Prefetcher::create(data, config(8), kLarge);
  Prefetcher::schedule_tree(prefetcher, "acme", "wide", root);
  ASSERT_TRUE(control().wait_for_hanging("GetBlob", 2, std::chrono::seconds(60)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (data->prefetches_deferred() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(data->prefetches_deferred(), 0u);
  std::weak_ptr<KivoData> watch = data;
  prefetcher.reset();
  data.reset();
  control().release("GetBlob");
  auto read = reader.get();
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->size(), 200u);
  while (!watch.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(watch.expired());
  EXPECT_EQ(control().call_count("GetBlob"), 22u);
}

TEST_F(PrefetchTest, TheByteBudgetEndsTheWalk) {
  {
    auto [data, root] = open("walk");
    auto prefetcher = Prefetcher::create(data, config(1), 0);
    Prefetcher::schedule_tree(prefetcher, "acme", "walk", root);
    settle(prefetcher);
    EXPECT_EQ(control().call_count("ListTree"), 0u);
    trace::ScopedCapture capture;
    Prefetcher::schedule_tree(prefetcher, "acme", "walk", root);
    EXPECT_EQ(capture->count_events("tree OID already seen, skipping prefetch"), 1u);
  }
  // One byte: the root's own loads run, the subdirectory started before them ends unlisted.
  auto [data, root] = open("walk");
  auto prefetcher = Prefetcher::create(data, config(1), 1);
  Prefetcher::schedule_tree(prefetcher, "acme", "walk", root);
  settle(prefetcher);
  EXPECT_EQ(control().call_count("ListTree"), 1u);
  EXPECT_EQ(control().call_count("GetBlob"), 2u);
}

TEST_F(PrefetchTest, SubdirectoriesStopOnceTheBlobCacheIsFullEnough) {
  // "blobs" gets 8 KiB of memory; the ten 200-byte files of a/ fill it to about a quarter.
  auto [data, root] = open("fill", testing::memory_only(10240));
  ASSERT_EQ(data->caches().blobs->memory_capacity(), 8192u);
  auto prefetcher = Prefetcher::create(data, config(1, std::nullopt, 0.2), kLarge);
  Prefetcher::schedule_tree(prefetcher, "acme", "fill", root);
  settle(prefetcher);
  EXPECT_GE(prefetcher->blob_fill(), 0.2);
  EXPECT_EQ(control().call_count("ListTree"), 3u);  // the root, a/ and b/, not b/c/
  EXPECT_EQ(control().call_count("GetBlob"), 10u);

  // b/c/ was skipped, not admitted: a later walk enters it, with no fill test since its
  // baseline is above the ratio.
  auto b = *data->list_tree("acme", "fill",
                            tree_id(entry_named(*data->list_tree("acme", "fill", root), "b")));
  Prefetcher::schedule_tree(prefetcher, "acme", "fill", tree_id(entry_named(b, "c")));
  settle(prefetcher);
  EXPECT_EQ(control().call_count("GetBlob"), 11u);
}

TEST_F(PrefetchTest, AMemoryTierOfNoBytesIsFull) {
  // Full at scheduling, so no fill test is made: only a ratio that nothing reaches (not a number)
  // keeps the walk out of subdirectories.
  struct Case {
    double ratio;
    std::uint64_t listings;
    std::uint64_t loads;
  } cases[] = {{1.0, 4, 5}, {0.5, 4, 5}, {std::nan(""), 1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ratio);
    auto [data, root] = open("walk", testing::memory_only(0));
    ASSERT_EQ(data->caches().blobs->memory_capacity(), 0u);
    auto prefetcher = Prefetcher::create(data, config(2, std::nullopt, c.ratio), kLarge);
    EXPECT_EQ(prefetcher->blob_fill(), 1.0);
    Prefetcher::schedule_tree(prefetcher, "acme", "walk", root);
    settle(prefetcher);
    EXPECT_EQ(control().call_count("ListTree"), c.listings);
    EXPECT_EQ(control().call_count("GetBlob"), c.loads);
  }
}

TEST_F(PrefetchTest, RatiosOutsideZeroToOneAreClamped) {
  auto [data, root] = open("walk");
  EXPECT_EQ(Prefetcher::create(data, config(1, std::nullopt, 1.5), 1)->fill_ratio(), 1.0);
  EXPECT_EQ(Prefetcher::create(data, config(1, std::nullopt, -0.2), 1)->fill_ratio(), 0.0);
}

TEST_F(PrefetchTest, ConflictSidesLoadAndFailuresSkipOnlyTheirPart) {
  auto [data, root] = open("walk");
  const protocol::ObjectIdBytes ours = fake::hash_object("blob", "ours");
  const protocol::ObjectIdBytes theirs = fake::hash_object("blob", "theirs");
  const protocol::ObjectIdBytes base = fake::hash_object("blob", "bb");
  protocol::ObjectIdBytes missing{};
  missing[0] = 7;
  // A listing the service never sends: the inode layer's view of a conflicted file, next to a
  // file and a directory that do not exist.
  protocol::ObjectIdBytes listed_id{};
  listed_id[0] = 9;
  const protocol::TreeId listed(listed_id);
  data->caches().trees->insert(
      listed,
      cache::TreeListing{
          DirEntry{"clash", EntryObject{EntryObject::Conflicted{{ours, theirs}, {base}}}, 0, 100644,
                   EntryKind::File},
          DirEntry{"gone.txt", EntryObject{EntryObject::Blob{missing}}, 5, 100644, EntryKind::File},
          DirEntry{"lost", EntryObject{EntryObject::Tree{protocol::TreeId(missing)}}, 0, 40000,
                   EntryKind::Dir},
      });
  trace::ScopedCapture capture;
  auto prefetcher = Prefetcher::create(data, config(8), kLarge);
  // The conflict's blobs live in "demo"; the walk reads through that repository's client.
  ASSERT_TRUE(data->ensure_repo_state("acme", "demo", std::nullopt).ok());
  Prefetcher::schedule_tree(prefetcher, "acme", "demo", listed);
  settle(prefetcher);

  for (const auto& id : {ours, theirs, base}) {
    EXPECT_EQ(control().object_count("GetBlob", fake::to_hex(id)), 1u);
    EXPECT_TRUE(data->caches().blobs->in_memory(id));
  }
  auto failed_blob = capture->find_event("prefetch blob failed (skipping)");
  ASSERT_TRUE(failed_blob);
  EXPECT_EQ(failed_blob->field_text("name"), "gone.txt");
  EXPECT_THAT(*failed_blob->field_text("error"), ::testing::StartsWith("get_blob on "));
  auto failed_tree = capture->find_event("prefetch: list_tree failed (skipping subtree)");
  ASSERT_TRUE(failed_tree);
  EXPECT_THAT(*failed_tree->field_text("error"), ::testing::StartsWith("list_tree on "));
  EXPECT_EQ(capture->count_events("prefetch conflict blob failed (skipping)"), 0u);
}

// Walks, adoptions and readers over caches far smaller than the repository: every listing and
// blob is evicted again and again while walks admit it and readers read it. Readers always get
// the blob's own bytes and every listing whole, and a walk loads each blob at most once however
// often the cache drops it.
TEST_F(PrefetchTest, EvictionDuringWalksAndReadsLosesNothingAndFetchesNothingTwice) {
  constexpr int kDirs = 4;
  constexpr int kFiles = 24;
  std::map<protocol::ObjectIdBytes, std::string> contents;
  std::string files;
  for (int d = 0; d < kDirs; ++d) {
    for (int f = 0; f < kFiles; ++f) {
      const std::string content =
          fmt::format("{}:{}:", d, f) + fill(static_cast<char>('a' + (d * kFiles + f) % 26),
                                             300 + 70 * static_cast<std::size_t>(f));
      contents[fake::hash_object("blob", content)] = content;
      files += fmt::format(R"("d{}/f{:02}.txt": "{}", "d{}/deep/g{:02}.txt": "{}",)", d, f, content,
                           d, f, content + "!");
      contents[fake::hash_object("blob", content + "!")] = content + "!";
    }
  }
  // Larger than the whole memory tier, in several chunks of the stream.
  const std::string big = fill('Z', 600 * 1024);
  contents[fake::hash_object("blob", big)] = big;
  auto seeded = fake_->seed_fixture(
      fmt::format(R"({{"repos": [{{"org": "acme", "name": "churn", "changes": [{{"files": {{
        {} "big.bin": "{}"}}}}]}}]}})",
                  files, big),
      testing::kApiKey);
  ASSERT_TRUE(seeded.ok()) << seeded.error().message;
  // 12 KiB for "blobs" and 3 KiB for "trees": a directory's listing alone outweighs the latter.
  auto [data, root] = open("churn", testing::memory_only(15 * 1024));

  // Lists `tree` and checks and reads everything below it; false at the first wrong answer.
  std::atomic<std::uint64_t> reads{0};
  std::function<bool(const protocol::TreeId&, int)> read_all = [&](const protocol::TreeId& tree,
                                                                   int turn) {
    auto listing = data->list_tree_shared("acme", "churn", tree);
    if (!listing.ok()) {
      ADD_FAILURE() << fmt::format("{}", listing.error());
      return false;
    }
    for (const DirEntry& e : (*listing)->entries()) {
      if (const auto* sub = std::get_if<EntryObject::Tree>(&e.object.v)) {
        if (!read_all(sub->id, turn + 1)) return false;
        continue;
      }
      const protocol::ObjectIdBytes id = std::get<EntryObject::Blob>(e.object.v).id;
      const std::string& whole = contents.at(id);
      if (e.size != whole.size()) {
        ADD_FAILURE() << e.name << ": listed with " << e.size << " bytes";
        return false;
      }
      // Whole through the shared read, or a range from the middle as a partial read asks for it.
      std::string want = whole;
      std::string got;
      if (turn % 2 == 0) {
        auto shared = data->read_blob_shared("acme", "churn", id);
        if (!shared.ok()) {
          ADD_FAILURE() << fmt::format("{}", shared.error());
          return false;
        }
        got.assign(shared->bytes.begin(), shared->bytes.end());
      } else {
        want = whole.substr(whole.size() / 3, 100);
        auto part = data->read_blob("acme", "churn", id, whole.size() / 3, 100);
        if (!part.ok()) {
          ADD_FAILURE() << fmt::format("{}", part.error());
          return false;
        }
        got.assign(part->begin(), part->end());
      }
      if (got != want) {
        ADD_FAILURE() << e.name << ": wrong bytes (" << got.size() << " of " << want.size() << ")";
        return false;
      }
      ++turn;
      reads.fetch_add(1, std::memory_order_relaxed);
    }
    return true;
  };

  auto root_listing = data->list_tree("acme", "churn", root);
  ASSERT_TRUE(root_listing.ok());
  control().reset_counts();
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      for (int round = 0; round < 3; ++round) {
        if (!read_all(root, r + round)) break;
      }
    });
  }
  // Walks of fresh prefetchers (which admit everything again) and adoptions, beside the readers.
  std::thread walker([&] {
    for (int walk = 0; walk < 6; ++walk) {
      auto prefetcher = Prefetcher::create(data, config(8), kLarge);
      Prefetcher::schedule_tree(prefetcher, "acme", "churn", root);
      const DirEntry& d0 = entry_named(*root_listing, "d0");
      const DirEntry& d1 = entry_named(*root_listing, "d1");
      auto d1_listing = data->list_tree("acme", "churn", tree_id(d1));
      if (d1_listing.ok()) {
        Prefetcher::adopt_derived(prefetcher, "acme", "churn", root, tree_id(d0), *d1_listing);
      }
      settle(prefetcher);
    }
  });
  for (std::thread& t : readers) t.join();
  walker.join();
  EXPECT_EQ(reads.load(), 4u * 3u * contents.size());
  // The caches could not keep what was read: blobs came again and again.
  EXPECT_GT(control().call_count("GetBlob"), 2 * contents.size());
  const auto& blobs = *data->caches().blobs;
  EXPECT_LE(blobs.memory_usage(), blobs.memory_capacity());

  // A lone walk over the evicting caches asks for each tree and each blob once.
  control().reset_counts();
  auto prefetcher = Prefetcher::create(data, config(8), kLarge);
  Prefetcher::schedule_tree(prefetcher, "acme", "churn", root);
  settle(prefetcher);
  EXPECT_GT(control().call_count("GetBlob"), 0u);
  for (const auto& [method, counts] :
       {std::pair{"GetBlob", control().object_counts("GetBlob")},
        std::pair{"ListTree", control().object_counts("ListTree")}}) {
    for (const auto& [object, count] : counts) EXPECT_EQ(count, 1u) << method << " " << object;
  }
}

}  // namespace
}  // namespace kivo::data
