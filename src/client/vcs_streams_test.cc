/*
 * Exercises VcsClient's streamed blob reads and paged listings against a fake service set up with
 * tiny chunks and pages, so that each blob and listing here spans several replies. Each test
 * scripts faults or raw replies through control() and then checks the result against the request
 * journal and the captured trace events. The fixture's blob_of and base_tree read the fake
 * repository's base commit, and drain collects a PageStream's items. The last test drives
 * PageStream directly with a counting fetch to check its page and item limits.
 */
#include <gtest/gtest.h>

#include "client/fake_fixture_test_util.h"
#include "client/vcs_client.h"
#include "protocol/codec.h"
#include "support/text.h"

namespace kivo::client {
namespace {

using protocol::CommitId;
using protocol::TreeId;
using support::trace::Level;
using support::trace::ScopedCapture;
using testing::FakeServiceTest;

// Blobs go out in chunks of 4 bytes and listings in pages of 2.
class VcsStreams : public FakeServiceTest {
 protected:
  // A chunk size of 4 sends the 20 bytes of b.txt in five chunks, and a page size of 2 splits the
  // five top-level entries of the base tree into three ListTree calls.
  void SetUp() override {
    fake::FakeServiceOptions options;
    options.blob_chunk_size = 4;
    options.store.default_page_size = 2;
    start_service(std::move(options));
  }

  // The blob id of a top-level file of the base commit.
  protocol::ObjectIdBytes blob_of(const std::string& name) {
    // Walks the whole base tree listing with a fresh client and skips error items; with no match
    // the test is marked failed and an empty id is returned.
    VcsClient vcs = client();
    auto stream = vcs.list_tree(base_tree(), std::nullopt);
    while (auto entry = stream.next()) {
      if (entry->ok() && (*entry)->name == name) return (*entry)->target_oid->value;
    }
    ADD_FAILURE() << "no entry " << name;
    return {};
  }

  // at() throws if the fixture repository has no change named base.
  TreeId base_tree() { return TreeId(repo_.changes.at("base").commit.tree); }

  // Polls until next() returns nothing and keeps ok items in order; each error item overwrites
  // *error, so only the last one survives, and errors are dropped when error is null.
  template <class T>
  static std::vector<T> drain(PageStream<T>& stream, std::optional<VcsError>* error = nullptr) {
    std::vector<T> items;
    while (auto item = stream.next()) {
      if (item->ok()) {
        items.push_back(std::move(*item).value());
      } else if (error != nullptr) {
        *error = std::move(*item).error();
      }
    }
    return items;
  }
};

// Copies each byte into a char so blob contents can be compared as text.
std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST_F(VcsStreams, BlobArrivesWholeAcrossChunks) {
  // Debug capture is needed so that the get_blob span and its fields are recorded.
  ScopedCapture capture(Level::Debug);
  auto blob = client().get_blob(blob_of("b.txt"), 0, 0);
  ASSERT_TRUE(blob.ok()) << fmt::format("{}", blob.error());
  EXPECT_EQ(text_of(*blob), "0123456789abcdefghij");
  auto span = capture->find_span("get_blob");
  ASSERT_TRUE(span);
  EXPECT_EQ(span->field_text("offset"), "0");
  EXPECT_EQ(span->field_text("length"), "0");
  EXPECT_EQ(span->field_text("repo_id"), repo_.id);
  // The whole blob is asked for with a present, empty range.
  const std::string request = control().journal("GetBlob").at(0).request_bytes;
  EXPECT_EQ(request.substr(request.size() - 2), std::string("\x1a\x00", 2));
}

TEST_F(VcsStreams, EmptyBlobIsAnEmptyBuffer) {
  // c.txt in the base commit is empty, and the call must succeed with a zero-length buffer rather
  // than fail.
  auto blob = client().get_blob(blob_of("c.txt"), 0, 0);
  ASSERT_TRUE(blob.ok()) << fmt::format("{}", blob.error());
  EXPECT_TRUE(blob->empty());
}

TEST_F(VcsStreams, StreamEndingWithoutEofIsAWholeBlob) {
  const auto id = blob_of("b.txt");
  // The fake strips eof from its replies, so the client must treat the end of the stream as the
  // end of the blob.
  control().script("GetBlob", fake::FaultAction::drop_field("eof"));
  auto blob = client().get_blob(id, 0, 0);
  ASSERT_TRUE(blob.ok()) << fmt::format("{}", blob.error());
  EXPECT_EQ(text_of(*blob), "0123456789abcdefghij");
}

TEST_F(VcsStreams, TransientFailureAfterSomeChunksRestartsFromByteZero) {
  ScopedCapture capture(Level::Debug);
  const auto id = blob_of("b.txt");
  control().clear_journal();
  // The scripted Unavailable fault cuts the stream after part of the blob was sent; the client
  // must discard those bytes and resend an identical request, leaving two equal journal entries
  // and one retry event.
  control().script("GetBlob", fake::FaultAction::fail(fake::Code::kUnavailable, "cut", 2));
  auto blob = client().get_blob(id, 0, 0);
  ASSERT_TRUE(blob.ok()) << fmt::format("{}", blob.error());
  EXPECT_EQ(text_of(*blob), "0123456789abcdefghij");
  auto journal = control().journal("GetBlob");
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].request_bytes, journal[1].request_bytes);
  EXPECT_EQ(capture->count_events("retrying gRPC call after transient error"), 1u);
}

TEST_F(VcsStreams, PermanentFailureAfterSomeChunksReturnsOnlyTheError) {
  const auto id = blob_of("b.txt");
  control().clear_journal();
  // DataLoss is not retried: one GetBlob call is journaled, and the bytes already received are
  // discarded so that only the error comes back.
  control().script("GetBlob", fake::FaultAction::fail(fake::Code::kDataLoss, "gone", 3));
  auto blob = client().get_blob(id, 0, 0);
  ASSERT_FALSE(blob.ok());
  EXPECT_EQ(blob.error().status.code, StatusCode::DataLoss);
  EXPECT_EQ(control().journal("GetBlob").size(), 1u);
}

TEST_F(VcsStreams, UndecodableChunkEndsTheCallAsInternal) {
  const auto id = blob_of("b.txt");
  control().clear_journal();
  // The reply is a single byte that the chunk decoder rejects; the client reports Internal, marks
  // it conclusive and makes no second call.
  control().script("GetBlob", fake::FaultAction::raw_reply("\xff", 1));
  auto blob = client().get_blob(id, 0, 0);
  ASSERT_FALSE(blob.ok());
  EXPECT_EQ(blob.error().status.code, StatusCode::Internal);
  EXPECT_TRUE(blob.error().status.conclusive);
  EXPECT_EQ(control().journal("GetBlob").size(), 1u);
}

// Chunks in other forms than the usual one (fields out of order, repeated, unknown, an eof other
// than 0 or 1) read exactly as the full decoder reads them.
TEST_F(VcsStreams, ChunksInUnusualFormsReadAsTheDecoderReadsThem) {
  const auto id = blob_of("b.txt");
  const std::vector<std::string> chunks{
      std::string("\x10\x01\x0a\x03"
                  "abc",
                  7),  // eof before data
      std::string("\x0a\x01"
                  "a\x0a\x02"
                  "bc\x10\x01",
                  9),  // data twice
      std::string("\x0a\x02"
                  "ab\x18\x05\x10\x01",
                  8),  // an unknown field
      std::string("\x0a\x02"
                  "ab\x10\x02",
                  6),                      // eof = 2
      std::string("\x0a\x00\x10\x01", 4),  // empty data
  };
  // Each chunk is first decoded by protocol::decode to get the expected data, then scripted as the
  // reply to one GetBlob call, and the client's bytes must match the decoder's exactly.
  for (const std::string& chunk : chunks) {
    // Labels any failure with the chunk's bytes so the failing form can be identified.
    SCOPED_TRACE(::testing::PrintToString(chunk));
    auto expected = protocol::decode<protocol::BlobChunk>(
        std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
    ASSERT_TRUE(expected.ok());
    control().script("GetBlob", fake::FaultAction::raw_reply(chunk));
    auto blob = client().get_blob(id, 0, 0);
    ASSERT_TRUE(blob.ok()) << fmt::format("{}", blob.error());
    EXPECT_EQ(*blob, expected->data) << support::debug_quoted(chunk);
  }
}

TEST_F(VcsStreams, TreeListingSpansPagesInOrder) {
  VcsClient vcs = client();
  auto stream = vcs.list_tree(base_tree(), std::nullopt);
  EXPECT_TRUE(control().journal("ListTree").empty());  // nothing before the first poll
  std::optional<VcsError> error;
  // drain polls through every page; five entries at page size 2 take three ListTree calls.
  auto entries = drain(stream, &error);
  EXPECT_FALSE(error);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "d", "link"}));

  auto journal = control().journal("ListTree");
  ASSERT_EQ(journal.size(), 3u);
  // Field 3 set on every request; the first page is a present, empty page message.
  const std::string& first = journal[0].request_bytes;
  EXPECT_EQ(first.substr(first.size() - 4), std::string("\x18\x01\x22\x00", 4));
  for (const auto& entry : journal) {
    EXPECT_NE(entry.request_bytes.find(std::string("\x18\x01\x22", 3)), std::string::npos);
  }
  // The second and third requests must differ, because each asks for a different page.
  EXPECT_NE(journal[1].request_bytes, journal[2].request_bytes);
}

TEST_F(VcsStreams, PageSizeIsSentOnEveryPage) {
  VcsClient vcs = client();
  // An explicit page size of 3 splits the five entries into pages of 3 and 2, so two calls are
  // made; the JSON form of each journaled request must carry that size.
  auto stream = vcs.list_tree(base_tree(), 3);
  EXPECT_EQ(drain(stream).size(), 5u);
  auto journal = control().journal("ListTree");
  ASSERT_EQ(journal.size(), 2u);
  for (const auto& entry : journal) {
    EXPECT_NE(entry.request.find("\"page_size\":3"), std::string::npos) << entry.request;
  }
}

TEST_F(VcsStreams, PageFailingMidStreamEndsWithOneErrorItem) {
  VcsClient vcs = client();
  auto stream = vcs.list_tree(base_tree(), std::nullopt);
  // Two items use up the first page of two, so the next poll fetches the second page, and the
  // fault scripted below fails that fetch.
  ASSERT_TRUE(stream.next()->ok());
  ASSERT_TRUE(stream.next()->ok());
  control().script("ListTree", fake::FaultAction::fail(fake::Code::kPermissionDenied, "no"));
  auto error = stream.next();
  ASSERT_TRUE(error.has_value());
  ASSERT_FALSE(error->ok());
  EXPECT_EQ(error->error().status.code, StatusCode::PermissionDenied);
  // After the error item, every further poll finds the stream ended, and no third request is made.
  EXPECT_FALSE(stream.next().has_value());
  EXPECT_FALSE(stream.next().has_value());
  EXPECT_EQ(control().journal("ListTree").size(), 2u);
}

TEST_F(VcsStreams, FirstPageFailureIsTheOnlyItem) {
  // The fault is scripted before the first poll, so the very first page fetch fails; the stream
  // yields that error and then ends.
  control().script("ListRefs", fake::FaultAction::fail(fake::Code::kNotFound, "none"));
  VcsClient vcs = client();
  auto stream = vcs.list_refs_stream("refs/heads/", std::nullopt);
  auto first = stream.next();
  ASSERT_TRUE(first && !first->ok());
  EXPECT_FALSE(stream.next().has_value());
}

TEST_F(VcsStreams, TransientPageIsRetriedAndTheStreamGoesOn) {
  ScopedCapture capture(Level::Debug);
  VcsClient vcs = client();
  auto stream = vcs.list_tree(base_tree(), std::nullopt);
  ASSERT_TRUE(stream.next()->ok());
  // ResourceExhausted is treated as transient: the second page's fetch is retried once, and the
  // remaining four entries still arrive with no error item.
  control().script("ListTree", fake::FaultAction::fail(fake::Code::kResourceExhausted, "busy"));
  std::optional<VcsError> error;
  EXPECT_EQ(drain(stream, &error).size(), 4u);
  EXPECT_FALSE(error);
  EXPECT_EQ(capture->count_events("retrying gRPC call after transient error"), 1u);
}

TEST_F(VcsStreams, EmptyPageWithATokenIsFollowedByTheNextPage) {
  // The first page comes back without its entries but with the service's token for the second.
  auto page = fake_->store().list_tree(repo_.id, repo_.changes.at("base").commit.tree, {2, ""});
  ASSERT_TRUE(page.ok());
  const std::string token = page->next_token;
  // The raw reply writes the token's length as a single byte, and the test requires that length to
  // stay below 128.
  ASSERT_LT(token.size(), 128u);
  control().script("ListTree",
                   fake::FaultAction::raw_reply(
                       "\x12" + std::string(1, static_cast<char>(token.size())) + token));
  VcsClient vcs = client();
  auto stream = vcs.list_tree(base_tree(), std::nullopt);
  std::vector<std::string> names;
  for (const auto& e : drain(stream)) names.push_back(e.name);
  // The empty first page adds no entries, so only the entries of the second and third pages
  // appear, and the second request must carry the token.
  EXPECT_EQ(names, (std::vector<std::string>{"c.txt", "d", "link"}));
  auto journal = control().journal("ListTree");
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_NE(journal[1].request_bytes.find(token), std::string::npos);
}

TEST_F(VcsStreams, ChangesAndRefsStreams) {
  VcsClient vcs = client();
  // The changes of the work commit come back as the work change followed by the base change.
  auto changes = vcs.list_changes(CommitId(repo_.changes.at("work").commit.oid), std::nullopt);
  auto listed = drain(changes);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, protocol::ChangeId(repo_.changes.at("work").change.id));
  EXPECT_EQ(listed[1].id, protocol::ChangeId(repo_.changes.at("base").change.id));

  // The prefix filter leaves the two branch refs, in this order.
  auto refs = vcs.list_refs_stream("refs/heads/", std::nullopt);
  std::vector<std::string> names;
  for (const auto& r : drain(refs)) names.push_back(r.ref_name);
  EXPECT_EQ(names, (std::vector<std::string>{"refs/heads/main", "refs/heads/topic"}));
}

// The service hands out the same page token again (a token of the real listing, so that a client
// that follows it would go on): the listing ends with an error after the second page.
TEST_F(VcsStreams, APageTokenSeenBeforeEndsTheListing) {
  auto page = fake_->store().list_tree(repo_.id, repo_.changes.at("base").commit.tree, {2, ""});
  ASSERT_TRUE(page.ok());
  const std::string token = page->next_token;
  ASSERT_LT(token.size(), 128u);
  // Each scripted reply is an empty page holding the same token; the client follows it once, sees
  // it again on the second page, and stops with Internal after exactly two calls.
  control().script("ListTree",
                   fake::FaultAction::raw_reply(
                       "\x12" + std::string(1, static_cast<char>(token.size())) + token),
                   50);
  VcsClient vcs = client();
  auto stream = vcs.list_tree(base_tree(), std::nullopt);
  std::optional<VcsError> error;
  EXPECT_TRUE(drain(stream, &error).empty());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->status.code, StatusCode::Internal);
  EXPECT_EQ(error->status.message,
            "listing stopped after 2 pages: the service sent a page token it had already sent");
  EXPECT_EQ(control().journal("ListTree").size(), 2u);
}

// A service that sends a new token with every page is stopped by the limits, and a last page that
// takes the listing past the item bound fails too. The fetch ends the listing by itself after
// `last` pages (1,000 unless given), so that a stream without limits fails here instead of running
// on.
TEST(PageStreamLimits, AListingPastItsLimitsEndsWithAnError) {
  // Each case gives the limits, the items per fetched page, the expected fetch count, the expected
  // message, and the fetch after which no more tokens are handed out.
  struct Case {
    const char* what;
    ListingLimits limits;
    std::size_t items_per_page;
    std::size_t pages;
    const char* message;  // null: the listing ends well
    std::size_t last = 1000;
  };
  // In the items case each page holds 2 items against a bound of 4, so after two pages the listing
  // holds 4 items and a token; a third page is fetched and its items are still yielded, and the
  // error follows, for 6 items in all.
  const Case cases[] = {
      {"pages",
       {3, 1'000'000},
       1,
       3,
       "listing stopped after 3 pages: the listing goes on past 3 pages"},
      {"items",
       {100'000, 4},
       2,
       3,
       "listing stopped after 3 pages: the listing goes on past 4 items"},
      {"items on the last page",
       {100'000, 4},
       1,
       5,
       "listing stopped after 5 pages: the listing goes on past 4 items",
       5},
      {"the item bound exactly", {100'000, 4}, 1, 4, nullptr, 4},
      {"the page bound exactly", {3, 1'000'000}, 1, 3, nullptr, 3},
  };
  for (const Case& c : cases) {
    std::size_t fetches = 0;
    PageStream<int> stream(
        [&](const protocol::PageRequest&) -> support::Result<Page<int>, Status> {
          ++fetches;
          // Until fetch number last, the token is the fetch count as text, so every token is new;
          // that fetch returns an empty token, which ends the listing.
          const std::string token = fetches < c.last ? std::to_string(fetches) : "";
          return Page<int>{std::vector<int>(c.items_per_page, 7),
                           protocol::Bytes(token.begin(), token.end())};
        },
        std::nullopt, RetryConfig::defaults(), {}, c.limits);
    std::size_t items = 0;
    std::optional<Status> error;
    while (auto item = stream.next()) {
      if (item->ok()) {
        ++items;
      } else {
        error = item->error().status;
      }
    }
    // Items are counted even when an error is expected, because the items of the page that crossed
    // a limit are still yielded before the error item.
    EXPECT_EQ(fetches, c.pages) << c.what;
    EXPECT_EQ(items, c.pages * c.items_per_page) << c.what;
    if (c.message == nullptr) {
      EXPECT_FALSE(error) << c.what;
      continue;
    }
    ASSERT_TRUE(error) << c.what;
    EXPECT_EQ(error->code, StatusCode::Internal) << c.what;
    EXPECT_EQ(error->message, c.message) << c.what;
  }
}

}  // namespace
}  // namespace kivo::client
