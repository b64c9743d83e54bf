// KivoData::list_tree, read_blob and prefetch_blob through the caches, against the fake service.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>

#include "client/vcs_client.h"
#include "data/data_fixture_test_util.h"
#include "data/kivo_data.h"
#include "support/capture_layer.h"
#include "support/temp_dir_for_tests.h"

namespace kivo::data {
namespace {

using testing::blob_id;
using testing::DataTest;
using testing::entry_named;
using ::testing::StartsWith;
namespace trace = support::trace;

using support::Result;
using testing::as_text;
using testing::text;

constexpr protocol::ObjectIdBytes kEmptyTree = {0x4b, 0x82, 0x5d, 0xc6, 0x42, 0xcb, 0x6e,
                                                0xb9, 0xa0, 0x60, 0xe5, 0x4b, 0xf8, 0xd6,
                                                0x92, 0x88, 0xfb, 0xee, 0x49, 0x04};

TEST_F(DataTest, TheEmptyTreeNeedsNoStateCacheOrCall) {
  auto data = make_data();
  trace::ScopedCapture capture;
  auto listing = data->list_tree("nobody", "nothing", protocol::TreeId(kEmptyTree));
  ASSERT_TRUE(listing.ok());
  EXPECT_TRUE(listing->empty());
  EXPECT_TRUE(control().journal().empty());
  EXPECT_EQ(data->counters().tree_cache_misses.load(), 0u);
  EXPECT_EQ(capture->count_events("tree cache miss, fetching from VCS"), 0u);
}

TEST_F(DataTest, ListingIsFetchedOnceOverAllPagesThenServedFromTheCache) {
  fake_->store().set_default_page_size(2);
  auto data = open_demo();
  trace::ScopedCapture capture;

  auto first = data->list_tree("acme", "demo", root_tree("base"));
  ASSERT_TRUE(first.ok()) << text(first.error());
  std::vector<std::string> names;
  for (const DirEntry& e : *first) names.push_back(e.name);
  EXPECT_THAT(names, ::testing::ElementsAre("a.txt", "empty.txt", "link", "sub"));
  EXPECT_EQ(control().call_count("ListTree"), 2u);  // 4 entries in pages of 2
  auto miss = capture->find_event("tree cache miss, fetching from VCS");
  ASSERT_TRUE(miss);
  EXPECT_EQ(miss->field_text("cache"), "tree");
  EXPECT_EQ(miss->field_text("hit"), "false");
  EXPECT_EQ(miss->parent_name, "KivoData::list_tree");
  EXPECT_EQ(capture->find_span("KivoData::list_tree")->field_text("oid_hex"),
            fake::to_hex(demo_.changes.at("base").commit.tree));

  // A hit needs no state: any repository of the instance shares the cached listing.
  auto second = data->list_tree("acme", "never-opened", root_tree("base"));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(control().call_count("ListTree"), 2u);
  EXPECT_EQ(capture->find_event("tree cache hit")->field_text("hit"), "true");
  EXPECT_EQ(data->counters().tree_cache_hits.load(), 1u);
  EXPECT_EQ(data->counters().tree_cache_misses.load(), 1u);

  // A miss does.
  auto unopened = data->list_tree("acme", "never-opened", root_tree("work"));
  ASSERT_FALSE(unopened.ok());
  EXPECT_THAT(text(unopened.error()), StartsWith("internal kivo bug: repo state not initialized"));
  EXPECT_EQ(data->counters().tree_cache_misses.load(), 2u);
}

TEST_F(DataTest, AListingThatFailsMidStreamIsNotCached) {
  fake_->store().set_default_page_size(1);
  auto data = open_demo();
  control().script("ListTree", fake::FaultAction::delay_by(std::chrono::milliseconds(0)), 2);
  control().script("ListTree", fake::FaultAction::fail(fake::Code::kInvalidArgument, "bad page"));
  auto failed = data->list_tree("acme", "demo", root_tree("base"));
  ASSERT_FALSE(failed.ok());
  const auto& ctx = std::get<ErrorWithContext>(failed.error().v);
  EXPECT_EQ(ctx.context.op, "list_tree");
  EXPECT_EQ(ctx.context.resource,
            fake::to_hex(demo_.changes.at("base").commit.tree) + " in acme/demo");
  EXPECT_EQ(control().call_count("ListTree"), 3u);

  auto again = data->list_tree("acme", "demo", root_tree("base"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 4u);
  EXPECT_EQ(control().call_count("ListTree"), 3u + 4u);
}

TEST_F(DataTest, ReadBlobFetchesTheWholeBlobOnceAndCutsRanges) {
  auto data = open_demo();
  const auto a = blob_id(entry_named(*data->list_tree("acme", "demo", root_tree("base")), "a.txt"));
  trace::ScopedCapture capture;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t offset;
    std::uint64_t length;
    std::string expected;
  } cases[] = {
      {0, 0, "hello world!"}, {5, 0, " world!"}, {10, 5, "d!"}, {12, 0, ""}, {40, 3, ""},
      {10, kMax, "d!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.length);
    auto bytes = data->read_blob("acme", "demo", a, c.offset, c.length);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(as_text(*bytes), c.expected) << c.offset << "+" << c.length;
  }
  EXPECT_EQ(control().call_count("GetBlob"), 1u);
  EXPECT_EQ(capture->count_events("blob cache miss, fetching from VCS"), 1u);
  EXPECT_EQ(capture->find_event("blob cache hit")->field_text("blob_len"), "12");
  const CacheCounters& n = data->counters();
  EXPECT_EQ(n.blob_cache_misses.load(), 1u);
  EXPECT_EQ(n.blob_cache_hits.load(), 5u);
  EXPECT_EQ(n.blob_bytes_fetched.load(), 12u);
  EXPECT_EQ(n.blob_bytes_from_cache.load(), 60u);
}

TEST_F(DataTest, ASharedReadOfAMissedBlobHandsOutTheCachedBuffer) {
  auto data = open_demo();
  const auto a = blob_id(entry_named(*data->list_tree("acme", "demo", root_tree("base")), "a.txt"));
  auto missed = data->read_blob_shared("acme", "demo", a);
  ASSERT_TRUE(missed.ok());
  auto hit = data->read_blob_shared("acme", "demo", a);
  ASSERT_TRUE(hit.ok());
  EXPECT_EQ(std::string(missed->bytes.begin(), missed->bytes.end()), "hello world!");
  // The miss's bytes are the cache's, not a copy of their own.
  EXPECT_EQ(missed->bytes.data(), hit->bytes.data());
  EXPECT_EQ(control().call_count("GetBlob"), 1u);
  EXPECT_EQ(data->counters().blob_cache_misses.load(), 1u);
  EXPECT_EQ(data->counters().blob_bytes_fetched.load(), 12u);
}

TEST_F(DataTest, AFailedBlobFetchIsNotCached) {
  auto data = open_demo();
  const auto a = blob_id(entry_named(*data->list_tree("acme", "demo", root_tree("base")), "a.txt"));
  control().script("GetBlob", fake::FaultAction::fail(fake::Code::kPermissionDenied, "no"));
  auto failed = data->read_blob("acme", "demo", a, 0, 0);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(text(failed.error()),
              StartsWith("get_blob on " + fake::to_hex(a) + " in acme/demo: "));
  ASSERT_TRUE(data->read_blob("acme", "demo", a, 0, 0).ok());
  EXPECT_EQ(control().call_count("GetBlob"), 2u);
}

// Content that does not hash to the id asked for (shorter, longer or other bytes) is a data error
// and is not cached, for a reader and for the prefetcher; the next fetch gets the blob.
TEST_F(DataTest, ABlobThatDoesNotHashToItsIdIsAnErrorAndNotCached) {
  auto data = open_demo();
  const auto a = blob_id(entry_named(*data->list_tree("acme", "demo", root_tree("base")), "a.txt"));
  // BlobChunk { data: <bytes>, eof: true }
  auto chunk = [](std::string bytes) {
    return "\x0a" + std::string(1, static_cast<char>(bytes.size())) + bytes + "\x10\x01";
  };
  using Read = std::function<Result<std::uint64_t, DataError>()>;
  const std::pair<const char*, Read> readers[] = {
      {"read_blob",
       [&]() -> Result<std::uint64_t, DataError> {
         return KIVO_TRY(data->read_blob("acme", "demo", a, 0, 0)).size();
       }},
      {"read_blob_shared",
       [&]() -> Result<std::uint64_t, DataError> {
         return KIVO_TRY(data->read_blob_shared("acme", "demo", a)).bytes.size();
       }},
      {"prefetch_blob",
       [&]() -> Result<std::uint64_t, DataError> {
         return KIVO_TRY(data->prefetch_blob("acme", "demo", a)).value_or(0);
       }},
  };
  for (const auto& [reader, read] : readers) {
    for (const std::string& sent :
         {std::string("he"), std::string("hello world!!"), std::string("HELLO WORLD!")}) {
      SCOPED_TRACE(std::string(reader) + " of '" + sent + "'");
      control().script("GetBlob", fake::FaultAction::raw_reply(chunk(sent)));
      auto got = read();
      ASSERT_FALSE(got.ok());
      const auto* mismatch = std::get_if<DataError::BlobMismatch>(&got.error().v);
      ASSERT_NE(mismatch, nullptr) << text(got.error());
      EXPECT_EQ(mismatch->size, sent.size());
      EXPECT_EQ(text(got.error()),
                "blob " + fake::to_hex(a) + " sent by the service does not hash to its id");
    }
  }
  EXPECT_EQ(as_text(*data->read_blob("acme", "demo", a, 0, 0)), "hello world!");
  EXPECT_EQ(control().call_count("GetBlob"), 10u);
}

// A blob of another size than the tree entry it is read for says is a data error, cached or not.
TEST_F(DataTest, ABlobOfAnotherSizeThanItsEntryIsAnError) {
  auto data = open_demo();
  const auto a = blob_id(entry_named(*data->list_tree("acme", "demo", root_tree("base")), "a.txt"));
  for (int pass = 0; pass < 2; ++pass) {  // a miss, then a hit
    auto copied = data->read_blob("acme", "demo", a, 0, 0, 100'000);
    ASSERT_FALSE(copied.ok());
    EXPECT_EQ(text(copied.error()),
              "blob " + fake::to_hex(a) + " holds 12 bytes, its tree entry says 100000");
    auto shared = data->read_blob_shared("acme", "demo", a, 2);
    ASSERT_FALSE(shared.ok());
    EXPECT_TRUE(std::holds_alternative<DataError::BlobMismatch>(shared.error().v));
    ASSERT_TRUE(data->read_blob("acme", "demo", a, 0, 0, 12).ok());
  }
}

// A blob stream is read up to its tree entry's size plus one largest message: a blob
// exactly that much longer than its entry is read whole and judged (its size is wrong), one byte
// longer is cut off at the bound and fails there, before it is judged, and nothing is cached.
TEST_F(DataTest, ABlobStreamIsReadUpToItsEntrysSizePlusOneLargestMessage) {
  constexpr std::uint64_t kPastEntry = client::kLargestReplyBytes;
  const std::string content(kPastEntry + 12, 'x');
  auto seeded = fake_->seed_fixture(
      fmt::format(R"({{"repos": [{{"org": "acme", "name": "long", "changes": [{{"files": {{
        "long.bin": "{}"}}}}]}}]}})",
                  content),
      testing::kApiKey);
  ASSERT_TRUE(seeded.ok()) << seeded.error().message;
  auto data = make_data();
  ASSERT_TRUE(data->ensure_repo_state("acme", "long", std::nullopt).ok());
  auto root = data->resolve_root_tree("acme", "long");
  ASSERT_TRUE(root.ok());
  const auto id = blob_id(entry_named(*data->list_tree("acme", "long", *root), "long.bin"));
  control().reset_counts();

  // One byte past the bound: the stream fails with the bound it crossed.
  auto past = data->read_blob("acme", "long", id, 0, 0, 11);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(text(past.error()),
            fmt::format("get_blob on {0} in acme/long: code: 'Operation was attempted past the "
                        "valid range', message: \"the service sent more than {1} bytes of blob "
                        "{0}\"",
                        fake::to_hex(id), kPastEntry + 11));
  // Exactly at the bound: the whole blob arrives, and its entry is what is wrong.
  auto at = data->read_blob("acme", "long", id, 0, 0, 12);
  ASSERT_FALSE(at.ok());
  EXPECT_EQ(text(at.error()), fmt::format("blob {} holds {} bytes, its tree entry says 12",
                                          fake::to_hex(id), content.size()));
  EXPECT_EQ(control().call_count("GetBlob"), 2u);
}

// A listing whose entries do not hash to the id of the tree asked for is a data error and is not
// cached; the next fetch gets the tree.
TEST_F(DataTest, AListingThatDoesNotHashToItsTreeIsAnErrorAndNotCached) {
  auto data = open_demo();
  const protocol::TreeId root = root_tree("base");
  // ListTreeResponse { entries: [TreeEntry { name: "evil", mode: 100644, kind: BLOB }] }
  const std::string entry = std::string("\x0a\x04") + "evil" + "\x10\xa4\x92\x06" + "\x18\x01";
  const std::string reply = "\x0a" + std::string(1, static_cast<char>(entry.size())) + entry;
  control().script("ListTree", fake::FaultAction::raw_reply(reply));
  auto lied = data->list_tree("acme", "demo", root);
  ASSERT_FALSE(lied.ok());
  EXPECT_EQ(text(lied.error()),
            "tree " + fake::to_hex(root.bytes()) + " sent by the service does not hash to its id");
  auto listed = data->list_tree("acme", "demo", root);
  ASSERT_TRUE(listed.ok()) << text(listed.error());
  entry_named(*listed, "a.txt");
  EXPECT_EQ(control().call_count("ListTree"), 2u);
}

TEST_F(DataTest, PrefetchedBlobsAreHitsForReads) {
  auto data = open_demo();
  auto root = *data->list_tree("acme", "demo", root_tree("base"));
  const auto a = blob_id(entry_named(root, "a.txt"));
  const auto empty = blob_id(entry_named(root, "empty.txt"));

  auto fetched = data->prefetch_blob("acme", "demo", a);
  ASSERT_TRUE(fetched.ok());
  EXPECT_EQ(*fetched, std::optional<std::uint64_t>(12));
  auto fetched_empty = data->prefetch_blob("acme", "demo", empty);
  ASSERT_TRUE(fetched_empty.ok());
  EXPECT_EQ(*fetched_empty, std::optional<std::uint64_t>(0));
  EXPECT_EQ(control().call_count("GetBlob"), 2u);

  // Cached: not fetched again, and no repository state is needed for that.
  auto cached = data->prefetch_blob("acme", "never-opened", a);
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(*cached, std::nullopt);
  EXPECT_EQ(as_text(*data->read_blob("acme", "demo", a, 0, 0)), "hello world!");
  EXPECT_EQ(as_text(*data->read_blob("acme", "demo", empty, 0, 0)), "");
  EXPECT_EQ(control().call_count("GetBlob"), 2u);
  EXPECT_EQ(data->counters().blob_cache_hits.load(), 2u);
}

TEST_F(DataTest, AnUnreadableDiskEntryReadsAsAMiss) {
  support::TempDirForTests dir;
  // No memory share: every blob lives on disk only.
  CacheConfig config{CacheMemoryConfig{CacheMemoryConfig::Disabled{}},
                     DiskCacheConfig{DiskCacheConfig::Enabled{dir.path(), 64ULL << 20}}};
  auto data = open_demo(AccessMode::ReadWrite, config);
  const auto a = blob_id(entry_named(*data->list_tree("acme", "demo", root_tree("base")), "a.txt"));
  ASSERT_EQ(as_text(*data->read_blob("acme", "demo", a, 0, 0)), "hello world!");
  ASSERT_EQ(as_text(*data->read_blob("acme", "demo", a, 0, 0)), "hello world!");
  EXPECT_EQ(control().call_count("GetBlob"), 1u);  // the second read was a disk hit

  // Damage every block file of "blobs".
  for (const auto& file : std::filesystem::directory_iterator(dir.path() / "blobs")) {
    if (!file.is_regular_file()) continue;
    const auto size = file.file_size();
    std::ofstream(file.path(), std::ios::binary | std::ios::in | std::ios::out)
        .write(std::string(size, '\x5a').data(), static_cast<std::streamsize>(size));
  }
  auto reread = data->read_blob("acme", "demo", a, 0, 0);
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(as_text(*reread), "hello world!");
  EXPECT_EQ(control().call_count("GetBlob"), 2u);
  EXPECT_EQ(data->counters().blob_cache_misses.load(), 2u);
}

}  // namespace
}  // namespace kivo::data
