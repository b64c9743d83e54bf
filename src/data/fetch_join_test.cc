// Concurrent misses of one object join one fetch: readers and the prefetcher's loads of a blob,
// listings of a tree. Whoever joined gets the leader's bytes, listing or error; a failure is
// kept nowhere; a cache that cannot hold the object loses nothing for those who waited.

#include "data/fetch_join.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "data/data_fixture_test_util.h"
#include "data/kivo_data.h"

namespace kivo::data {
namespace {

using testing::as_text;
using testing::blob_id;
using testing::DataTest;
using testing::entry_named;
using testing::text;

constexpr auto kPatience = std::chrono::seconds(60);

template <class Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

constexpr int kJoiners = 6;

// Releases every hanging call when it goes: declared after the futures of a test, it goes first,
// so that a failed assertion does not leave their destructors waiting on a hung call.
struct ReleaseOnExit {
  fake::Control& control;
  ~ReleaseOnExit() { control.release(); }
};

// Each row: who misses first (its fetch hangs on the service until every other caller has
// joined it), then kJoiners callers of both kinds.
TEST_F(DataTest, ConcurrentMissesOfABlobMakeOneGetBlob) {
  for (const bool prefetch_leads : {false, true}) {
    SCOPED_TRACE(prefetch_leads ? "the prefetcher misses first" : "a reader misses first");
    auto data = open_demo();
    const auto blob =
        blob_id(entry_named(*data->list_tree("acme", "demo", root_tree("base")), "a.txt"));
    control().reset_counts();
    control().script("GetBlob", fake::FaultAction::hang());
    std::future<std::string> leader;
    std::vector<std::future<std::string>> joiners;
    ReleaseOnExit release{control()};
    leader = std::async(std::launch::async, [&] {
      if (prefetch_leads) {
        auto loaded = data->prefetch_blob("acme", "demo", blob);
        EXPECT_TRUE(loaded.ok() && *loaded == std::optional<std::uint64_t>(12));
        return std::string("hello world!");
      }
      auto bytes = data->read_blob("acme", "demo", blob, 0, 0);
      return bytes.ok() ? as_text(*bytes) : text(bytes.error());
    });
    ASSERT_TRUE(control().wait_for_hanging("GetBlob", 1, kPatience));
    for (int i = 0; i < kJoiners; ++i) {
      joiners.push_back(std::async(std::launch::async, [&, i] {
        if (i % 3 == 2) {
          // A walk that joined a reader's fetch loaded nothing itself.
          auto loaded = data->prefetch_blob("acme", "demo", blob);
          if (!loaded.ok()) return text(loaded.error());
          return *loaded ? std::string("fetched") : std::string("joined");
        }
        auto bytes = data->read_blob("acme", "demo", blob, static_cast<std::uint64_t>(i), 5);
        return bytes.ok() ? as_text(*bytes) : text(bytes.error());
      }));
    }
    ASSERT_TRUE(
        eventually([&] { return data->counters().blob_fetches_joined.load() == kJoiners; }));
    control().release("GetBlob");

    EXPECT_EQ(leader.get(), "hello world!");
    const std::string whole = "hello world!";
    for (int i = 0; i < kJoiners; ++i) {
      EXPECT_EQ(joiners[i].get(), i % 3 == 2 ? "joined" : whole.substr(i, 5)) << "caller " << i;
    }
    EXPECT_EQ(control().call_count("GetBlob"), 1u);
    EXPECT_EQ(data->counters().blob_bytes_fetched.load(), prefetch_leads ? 0u : 12u);
    EXPECT_TRUE(data->caches().blobs->in_memory(blob));
  }
}

TEST_F(DataTest, ConcurrentListingsOfATreeMakeOneListTree) {
  auto data = open_demo();
  const protocol::TreeId tree = root_tree("work");
  control().script("ListTree", fake::FaultAction::hang());
  std::future<support::Result<SharedListing, DataError>> leader;
  std::vector<std::future<support::Result<SharedListing, DataError>>> joiners;
  ReleaseOnExit release{control()};
  leader =
      std::async(std::launch::async, [&] { return data->list_tree_shared("acme", "demo", tree); });
  ASSERT_TRUE(control().wait_for_hanging("ListTree", 1, kPatience));
  for (int i = 0; i < kJoiners; ++i) {
    joiners.push_back(std::async(std::launch::async,
                                 [&] { return data->list_tree_shared("acme", "demo", tree); }));
  }
  ASSERT_TRUE(eventually([&] { return data->counters().tree_fetches_joined.load() == kJoiners; }));
  control().release("ListTree");

  auto first = leader.get();
  ASSERT_TRUE(first.ok()) << text(first.error());
  EXPECT_EQ(&entry_named(first.value()->entries(), "a.txt"), first.value()->find("a.txt"));
  for (auto& joiner : joiners) {
    auto got = joiner.get();
    ASSERT_TRUE(got.ok()) << text(got.error());
    // The one listing, shared: the cache's own.
    EXPECT_EQ(got.value(), first.value());
  }
  EXPECT_EQ(control().call_count("ListTree"), 1u);
  EXPECT_EQ(data->caches().trees->get(tree), first.value());
  EXPECT_EQ(data->counters().tree_cache_misses.load(), 1u + kJoiners);
}

// The fetch hangs, then fails for good (the object is not in the repository): every caller that
// joined it gets that error, none waits longer, nothing is cached, and the next miss asks again.
TEST_F(DataTest, AJoinedFetchThatFailsFailsEveryCallerAlike) {
  protocol::ObjectIdBytes missing{};
  missing[0] = 0x5a;
  const std::string hex = fake::to_hex(missing);
  struct Case {
    const char* method;
    std::function<std::string(KivoData&)> call;
  };
  const Case cases[] = {
      {"GetBlob",
       [&](KivoData& d) {
         auto r = d.read_blob("acme", "demo", missing, 0, 0);
         return r.ok() ? std::string("ok") : text(r.error());
       }},
      {"ListTree",
       [&](KivoData& d) {
         auto r = d.list_tree_shared("acme", "demo", protocol::TreeId(missing));
         return r.ok() ? std::string("ok") : text(r.error());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    auto data = open_demo();
    control().script(c.method, fake::FaultAction::hang());
    std::future<std::string> leader;
    std::vector<std::future<std::string>> joiners;
    ReleaseOnExit release{control()};
    leader = std::async(std::launch::async, [&] { return c.call(*data); });
    ASSERT_TRUE(control().wait_for_hanging(c.method, 1, kPatience));
    for (int i = 0; i < kJoiners; ++i) {
      joiners.push_back(std::async(std::launch::async, [&] { return c.call(*data); }));
    }
    ASSERT_TRUE(eventually([&] {
      return data->counters().blob_fetches_joined.load() +
                 data->counters().tree_fetches_joined.load() ==
             kJoiners;
    }));
    control().release(c.method);

    const std::string error = leader.get();
    EXPECT_NE(error.find(hex + " in acme/demo"), std::string::npos) << error;
    for (auto& joiner : joiners) EXPECT_EQ(joiner.get(), error);
    EXPECT_EQ(control().call_count(c.method), 1u);
    EXPECT_EQ(c.call(*data), error);
    EXPECT_EQ(control().call_count(c.method), 2u);
  }
}

// A blob cache too small to keep the blob evicts it as it is stored: the callers that joined the
// fetch still get its bytes, from the fetch itself.
TEST_F(DataTest, JoinersGetTheBytesTheCacheCouldNotKeep) {
  auto data = open_demo(AccessMode::ReadWrite, testing::memory_only(10));
  const auto blob =
      blob_id(entry_named(*data->list_tree("acme", "demo", root_tree("base")), "a.txt"));
  control().reset_counts();
  control().script("GetBlob", fake::FaultAction::hang());
  std::vector<std::future<std::string>> readers;
  ReleaseOnExit release{control()};
  for (int i = 0; i < kJoiners + 1; ++i) {
    readers.push_back(std::async(std::launch::async, [&] {
      auto bytes = data->read_blob("acme", "demo", blob, 0, 0);
      return bytes.ok() ? as_text(*bytes) : text(bytes.error());
    }));
  }
  ASSERT_TRUE(control().wait_for_hanging("GetBlob", 1, kPatience));
  ASSERT_TRUE(eventually([&] { return data->counters().blob_fetches_joined.load() == kJoiners; }));
  control().release("GetBlob");
  for (auto& reader : readers) EXPECT_EQ(reader.get(), "hello world!");
  EXPECT_EQ(control().call_count("GetBlob"), 1u);
  EXPECT_FALSE(data->caches().blobs->in_memory(blob));
}

// A prefetch that missed a blob and then waited at the readers' gate meanwhile a reader fetched
// and stored it finds it in the cache once it runs: the blob is fetched once.
TEST_F(DataTest, AFetchRegisteredAfterAnotherStoredTheObjectTakesItFromTheCache) {
  auto data = open_demo();
  const auto base = *data->list_tree("acme", "demo", root_tree("base"));
  const auto blob = blob_id(entry_named(base, "a.txt"));
  const auto sub = *data->list_tree("acme", "demo", testing::tree_id(entry_named(base, "sub")));
  const auto work = *data->list_tree("acme", "demo", root_tree("work"));
  control().reset_counts();
  // A reader's fetch and a prefetch hang in the service, so the next prefetch waits at the gate.
  control().script("GetBlob", fake::FaultAction::hang(), 2);
  std::future<bool> reader;
  std::future<bool> running;
  std::future<support::Result<std::optional<std::uint64_t>, DataError>> waiting;
  ReleaseOnExit release{control()};
  reader = std::async(std::launch::async, [&] {
    return data->read_blob("acme", "demo", blob_id(entry_named(work, "a.txt")), 0, 0).ok();
  });
  ASSERT_TRUE(control().wait_for_hanging("GetBlob", 1, kPatience));
  running = std::async(std::launch::async, [&] {
    return data->prefetch_blob("acme", "demo", blob_id(entry_named(sub, "b.txt"))).ok();
  });
  ASSERT_TRUE(control().wait_for_hanging("GetBlob", 2, kPatience));
  waiting =
      std::async(std::launch::async, [&] { return data->prefetch_blob("acme", "demo", blob); });
  ASSERT_TRUE(eventually([&] { return data->prefetches_deferred() == 1; }));
  auto read = data->read_blob("acme", "demo", blob, 0, 0);
  ASSERT_TRUE(read.ok()) << text(read.error());
  control().release("GetBlob");
  EXPECT_TRUE(reader.get());
  EXPECT_TRUE(running.get());
  auto loaded = waiting.get();
  ASSERT_TRUE(loaded.ok()) << text(loaded.error());
  EXPECT_EQ(*loaded, std::nullopt);  // fetched nothing itself
  EXPECT_EQ(control().call_count("GetBlob"), 3u);
}

// Two repositories holding the same file, so the same blob id.
constexpr char kTwoRepos[] = R"({
  "orgs": {"acme": {"api_key": "data-layer-test-key-0123456789ab"}},
  "repos": [{"org": "acme", "name": "demo", "default_bookmark": "main",
             "changes": [{"label": "base", "message": "first", "files": {"a.txt": "hello world!"}}],
             "bookmarks": {"main": "base"}},
            {"org": "acme", "name": "copy", "default_bookmark": "main",
             "changes": [{"label": "base", "message": "first", "files": {"a.txt": "hello world!"}}],
             "bookmarks": {"main": "base"}}]
})";

class TwoReposTest : public DataTest {
 protected:
  TwoReposTest() : DataTest(kTwoRepos) {}
};

// One object missed through two repositories at once is fetched through each: the fetch that
// fails fails its own caller alone, naming its repository, and the other caller gets the bytes.
TEST_F(TwoReposTest, MissesThroughTwoRepositoriesDoNotJoin) {
  auto data = make_data();
  ASSERT_TRUE(data->ensure_repo_state("acme", "demo", std::nullopt).ok());
  ASSERT_TRUE(data->ensure_repo_state("acme", "copy", std::nullopt).ok());
  const auto blob =
      blob_id(entry_named(*data->list_tree("acme", "demo", root_tree("base")), "a.txt"));
  control().reset_counts();
  control().script("GetBlob", fake::FaultAction::hang());
  control().script("GetBlob", fake::FaultAction::fail(fake::Code::kNotFound, "no such blob"));
  auto read = [&](const char* repo) {
    auto bytes = data->read_blob("acme", repo, blob, 0, 0);
    return bytes.ok() ? as_text(*bytes) : text(bytes.error());
  };
  std::future<std::string> demo;
  std::future<std::string> copy;
  ReleaseOnExit release{control()};
  demo = std::async(std::launch::async, read, "demo");
  ASSERT_TRUE(control().wait_for_hanging("GetBlob", 1, kPatience));
  copy = std::async(std::launch::async, read, "copy");
  // The copy's own fetch ends while the demo's still hangs, unless it joined the demo's.
  ASSERT_TRUE(eventually([&] {
    return copy.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
           data->counters().blob_fetches_joined.load() > 0;
  }));
  control().release("GetBlob");

  EXPECT_EQ(demo.get(), "hello world!");
  const std::string failed = copy.get();
  EXPECT_NE(failed.find(fake::to_hex(blob) + " in acme/copy"), std::string::npos) << failed;
  EXPECT_EQ(control().call_count("GetBlob"), 2u);
  EXPECT_EQ(data->counters().blob_fetches_joined.load(), 0u);
}

// A fault (an exception) in the fetch reaches every caller that joined it as the same fault, and
// the next miss fetches again.
TEST(FetchJoin, AFaultInTheFetchIsRethrownToEveryJoiner) {
  using Value = std::shared_ptr<const int>;
  FetchJoin<Value> flights;
  const protocol::ObjectIdBytes id{};
  std::atomic<int> joined{0};
  std::atomic<bool> fetching{false};
  std::atomic<bool> go{false};
  auto none = [] { return Value(); };
  auto count_join = [&] { ++joined; };

  std::future<FetchJoin<Value>::Outcome> leader;
  std::vector<std::future<std::string>> joiners;
  // Lets the leader go on any exit, so that no future waits for ever.
  struct Go {
    std::atomic<bool>& go;
    ~Go() { go = true; }
  } go_on_exit{go};
  leader = std::async(std::launch::async, [&] {
    return flights.run(
        id, "o", "r", none,
        [&]() -> support::Result<Value, DataError> {
          fetching = true;
          while (!go) std::this_thread::yield();
          throw std::runtime_error("fetch broke");
        },
        count_join);
  });
  // The leader fetches only once registered: callers from now on join it.
  ASSERT_TRUE(eventually([&] { return fetching.load(); }));
  for (int i = 0; i < kJoiners; ++i) {
    joiners.push_back(std::async(std::launch::async, [&] {
      try {
        (void)flights.run(
            id, "o", "r", none,
            []() -> support::Result<Value, DataError> {
              ADD_FAILURE() << "a joiner fetched";
              return std::make_shared<int>(0);
            },
            count_join);
        return std::string("no fault");
      } catch (const std::runtime_error& e) {
        return std::string(e.what());
      }
    }));
  }
  ASSERT_TRUE(eventually([&] { return joined == kJoiners; }));
  go = true;
  EXPECT_THROW((void)leader.get(), std::runtime_error);
  for (auto& joiner : joiners) EXPECT_EQ(joiner.get(), "fetch broke");

  auto again = flights.run(
      id, "o", "r", none,
      [] { return support::Result<Value, DataError>(std::make_shared<int>(7)); }, count_join);
  ASSERT_TRUE(again.result.ok());
  EXPECT_TRUE(again.fetched);
  EXPECT_EQ(*again.result.value(), 7);
}

}  // namespace
}  // namespace kivo::data
