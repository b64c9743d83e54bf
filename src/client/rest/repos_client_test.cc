// Cursor paging: the stream's ending rules on scripted pages, and the repository listing against
// the fake service's REST server.

#include "client/rest/repos_client.h"

#include <gtest/gtest.h>

#include "client/rest/rest_fixture_test_util.h"
#include "support/capture_layer.h"

namespace kivo::client {
namespace {

using testing::kApiKey;
using testing::RestTest;
namespace trace = support::trace;

using IntPage = pagination::Page<int>;
using PageResult = support::Result<IntPage, std::string>;

// Drains a stream over `pages`, recording the cursor of each fetch. Items are their decimal
// text, the error item "error: " and its text.
struct Drained {
  std::vector<std::string> items;
  // The cursor handed to each fetch, one entry per fetch; in these cases the first fetch always
  // gets none.
  std::vector<std::optional<std::string>> cursors;
};

Drained drain_pages(std::vector<PageResult> pages) {
  Drained out;
  std::size_t next = 0;
  auto stream = pagination::paginate<int, std::string>([&](std::optional<std::string> cursor) {
    out.cursors.push_back(cursor);
    // at() throws std::out_of_range when the stream asks for more pages than were scripted, so a
    // stream that misses the end fails the test instead of reading past the vector.
    return pages.at(next++);
  });
  // Polls until next() returns an empty optional, which is the stream's only end signal.
  while (auto item = stream.next()) {
    out.items.push_back(item->ok() ? std::to_string(item->value()) : "error: " + item->error());
  }
  EXPECT_FALSE(stream.next().has_value()) << "a finished stream stays finished";
  return out;
}

TEST(Paginate, FollowsTheCursorUntilAPageEndsTheListing) {
  using C = std::optional<std::string>;
  struct Case {
    const char* what;
    std::vector<PageResult> pages;
    std::vector<std::string> items;
    std::vector<C> cursors;
  };
  // IntPage is built as {items, next cursor, has more}. The stream follows a cursor only when
  // has_more is true and a cursor is present. Both {1} with has_more but no cursor and {1} with
  // cursor "c1" but has_more false stop after one fetch, so the cursors seen stay {none}.
  const Case cases[] = {
      {"one empty last page", {IntPage{{}, C(), false}}, {}, {C()}},
      {"two pages",
       {IntPage{{1, 2}, "c1", true}, IntPage{{3}, C(), false}},
       {"1", "2", "3"},
       {C(), "c1"}},
      {"more without a cursor ends", {IntPage{{1}, C(), true}}, {"1"}, {C()}},
      {"a cursor without more is ignored", {IntPage{{1}, "c1", false}}, {"1"}, {C()}},
      {"an empty page with a cursor is followed",
       {IntPage{{}, "c1", true}, IntPage{{2}, "c2", false}},
       {"2"},
       {C(), "c1"}},
      {"an error ends the stream after one item",
       {IntPage{{1}, "c1", true}, PageResult(support::err(std::string("boom")))},
       {"1", "error: boom"},
       {C(), "c1"}},
      {"an error on the first page",
       {PageResult(support::err(std::string("down")))},
       {"error: down"},
       {C()}},
  };
  // Each case gets a fresh stream and a fresh fetch index through drain_pages, so no case can
  // consume another case's pages.
  for (const Case& c : cases) {
    const Drained drained = drain_pages(c.pages);
    EXPECT_EQ(drained.items, c.items) << c.what;
    EXPECT_EQ(drained.cursors, c.cursors) << c.what;
  }
}

TEST(Paginate, FetchesNothingBeforeItIsPolledAndTracesEachPage) {
  trace::ScopedCapture capture;
  int fetches = 0;
  std::vector<IntPage> pages{IntPage{{1}, "c1", true}, IntPage{{2}, std::nullopt, false}};
  auto stream = pagination::paginate<int, std::string>(
      [&](std::optional<std::string>) -> PageResult { return pages.at(fetches++); });
  // paginate only builds the stream; the first fetch waits for the first next().
  EXPECT_EQ(fetches, 0);
  while (stream.next()) {
  }
  // One fetch per page: the second page's has_more false ends the stream without a third call.
  EXPECT_EQ(fetches, 2);

  const auto fetching = capture->events_with_message("fetching page");
  ASSERT_EQ(fetching.size(), 2u);
  EXPECT_EQ(fetching[0].level, trace::Level::Trace);
  EXPECT_EQ(fetching[0].target, "kivo_dev::client::pagination");
  // The first fetch has no cursor, and its event omits the field entirely rather than recording an
  // empty value.
  EXPECT_EQ(fetching[0].field("cursor"), nullptr);
  EXPECT_EQ(fetching[1].field_text("cursor"), "c1");
  const auto received = capture->events_with_message("page received");
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].field_text("has_more"), "true");
  EXPECT_EQ(received[0].field_text("next_cursor"), "c1");
  EXPECT_EQ(received[1].field_text("has_more"), "false");
  // The last page's absent cursor is likewise omitted from its event.
  EXPECT_EQ(received[1].field("next_cursor"), nullptr);
}

// A service that never ends a listing: the same cursor again, a cursor from earlier, or new
// cursors past the limits; and a last page that takes a listing past the item bound. The fetch
// ends the listing by itself at page `last` (1,000 unless given), so that a stream without these
// checks fails here instead of running on.
TEST(Paginate, EndsAListingTheServiceWouldNotEnd) {
  struct Case {
    const char* what;
    ListingLimits limits;
    std::function<std::string(int)> cursor_after;  // the cursor that page n (from 0) hands out
    int items_per_page;
    int pages;
    const char* message;  // null: the listing ends well
    // The zero-based fetch index at which the fake returns a page with has_more false and no
    // cursor; the default of 1000 lies past every limit used here.
    int last = 1000;
  };
  // In "a cursor from two pages back", page 0 hands out "a", page 1 "b" and page 2 "a" again, so
  // the repeat is seen at the third page. In "past the item limit", two items per page give 2, 4
  // and then 6 items, so the third page trips the bound of 4.
  const Case cases[] = {
      {"the same cursor",
       {},
       [](int) { return std::string("same"); },
       1,
       2,
       "listing stopped after 2 pages: the service sent a cursor it had already sent"},
      {"a cursor from two pages back",
       {},
       [](int n) { return std::string(n % 2 ? "b" : "a"); },
       1,
       3,
       "listing stopped after 3 pages: the service sent a cursor it had already sent"},
      {"past the page limit",
       {3, 1'000'000},
       [](int n) { return std::to_string(n); },
       1,
       3,
       "listing stopped after 3 pages: the listing goes on past 3 pages"},
      {"past the item limit",
       {100'000, 4},
       [](int n) { return std::to_string(n); },
       2,
       3,
       "listing stopped after 3 pages: the listing goes on past 4 items"},
      {"past the item limit on the last page",
       {100'000, 4},
       [](int n) { return std::to_string(n); },
       1,
       5,
       "listing stopped after 5 pages: the listing goes on past 4 items",
       4},
      {"the item limit exactly",
       {100'000, 4},
       [](int n) { return std::to_string(n); },
       1,
       4,
       nullptr,
       3},
  };
  for (const Case& c : cases) {
    int fetches = 0;
    auto stream = pagination::paginate<int, std::string>(
        [&](std::optional<std::string>) -> PageResult {
          // n counts fetches from 0, matching the index cursor_after takes and the value stored in
          // every item of that page.
          const int n = fetches++;
          if (n == c.last) {
            return IntPage{std::vector<int>(c.items_per_page, n), std::nullopt, false};
          }
          return IntPage{std::vector<int>(c.items_per_page, n), c.cursor_after(n), true};
        },
        [](std::string message) { return "refused: " + message; }, c.limits);
    int items = 0;
    std::vector<std::string> errors;
    while (auto item = stream.next()) {
      if (item->ok()) {
        ++items;
      } else {
        errors.push_back(item->error());
      }
    }
    EXPECT_EQ(fetches, c.pages) << c.what;
    // Every item of every fetched page is yielded, including those of the page that tripped a
    // check: in "past the item limit", 3 pages of 2 give 6 items before the error.
    EXPECT_EQ(items, c.pages * c.items_per_page) << c.what;
    if (c.message == nullptr) {
      EXPECT_TRUE(errors.empty()) << c.what;
      continue;
    }
    // A stopped listing yields exactly one error item, after its items.
    EXPECT_EQ(errors, std::vector<std::string>{std::string("refused: ") + c.message}) << c.what;
  }
}

class ReposClientTest : public RestTest {
 protected:
  void SetUp() override {
    fake::FakeServiceOptions options;
    // A page size of 2 makes the five names the tests expect span three pages.
    options.store.default_repo_page_size = 2;
    start_service(std::move(options));
    // The expected listings also contain "demo", which this loop does not create.
    for (const char* name : {"alpha", "beta", "gamma", "zeta"}) {
      // A fatal failure in SetUp stops it at the first failed creation, and the test body is then
      // skipped.
      ASSERT_TRUE(fake_->store().create_repo("acme", name, "main").ok());
    }
  }

  // The names listed, or the listing's error as its client error text.
  std::vector<std::string> list(std::optional<std::int32_t> limit = std::nullopt) {
    std::vector<std::string> out;
    // A fresh ReposClient for org "acme" on each call, so each listing starts from the first page.
    auto stream = ReposClient(rest_client(), "acme").list(limit);
    while (auto item = stream.next()) {
      // Errors go through to_rest_error and its fmt formatter, giving the text a caller of the
      // client would see.
      out.push_back(item->ok() ? item->value().name
                               : "error: " + fmt::format("{}", to_rest_error(item->error())));
    }
    return out;
  }
};

TEST_F(ReposClientTest, ListsEveryPageInTheServersOrderWithoutALimit) {
  trace::ScopedCapture capture;
  // Five names at two per page come back as 2, 2 and 1 names, so three targets follow, the first
  // without a cursor.
  EXPECT_EQ(list(), (std::vector<std::string>{"alpha", "beta", "demo", "gamma", "zeta"}));
  // The cursor is the service's: "c_" and the hex of the last name of the page.
  EXPECT_EQ(targets("ListRepos"),
            (std::vector<std::string>{"/v1/acme/repos", "/v1/acme/repos?cursor=c_62657461",
                                      "/v1/acme/repos?cursor=c_67616d6d61"}));
  // Every page request carries the bearer key, not just the first.
  for (const auto& request : requests("ListRepos")) {
    EXPECT_EQ(header(request, "authorization"), "Bearer " + std::string(kApiKey));
  }
  const auto listing = capture->find_event("listing repos");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->level, trace::Level::Debug);
  EXPECT_EQ(listing->target, "kivo_dev::client::repos");
  EXPECT_EQ(listing->field_text("org"), "acme");
  // Without a limit, the event has no "limit" field at all.
  EXPECT_EQ(listing->field("limit"), nullptr);
}

TEST_F(ReposClientTest, ALimitGoesIntoEveryPageRequest) {
  trace::ScopedCapture capture;
  // With a limit of 3, the first page holds three names and the second the remaining two, instead
  // of the store's default of two per page.
  EXPECT_EQ(list(3), (std::vector<std::string>{"alpha", "beta", "demo", "gamma", "zeta"}));
  EXPECT_EQ(targets("ListRepos"),
            (std::vector<std::string>{"/v1/acme/repos?limit=3",
                                      "/v1/acme/repos?cursor=c_64656d6f&limit=3"}));
  EXPECT_EQ(capture->find_event("listing repos")->field_text("limit"), "3");
}

TEST_F(ReposClientTest, QueryValuesAndTheOrganisationAreFormEncoded) {
  // "my org" becomes "my+org", and the cursor's "&", blank and "=" become "%26", "+" and "%3D";
  // the negative limit is sent as it stands. Only the target is checked, and the page itself is
  // expected to fail.
  auto page = ReposClient::list_page(rest_client().rest, "my org", "a&b c=d", -5);
  EXPECT_FALSE(page.ok());
  EXPECT_EQ(targets("ListRepos"),
            std::vector<std::string>{"/v1/my+org/repos?cursor=a%26b+c%3Dd&limit=-5"});
}

TEST_F(ReposClientTest, AFailingPageEndsTheListingAfterTheEarlierItems) {
  // Two scripted replies: the first page carries one repo and a cursor holding "&" and a blank,
  // and the second is a 404.
  control().script("ListRepos", fake::FaultAction::http_reply(
                                    200, R"({"next_cursor":"a&b c","has_more":true,"repos":[)"
                                         R"(["1","acme","one","main","h","t",{}]]})"));
  control().script("ListRepos", fake::FaultAction::http_reply(
                                    404, R"({"error":{"code":"not_found","message":"gone"}})"));
  // The item already yielded stays. The 404 becomes a ClientError whose text is the status
  // followed by the unchanged body, and nothing follows it.
  EXPECT_EQ(list(),
            (std::vector<std::string>{
                "one", R"(error: http 404: {"error":{"code":"not_found","message":"gone"}})"}));
  // The reply's cursor comes back form-encoded in the next request.
  EXPECT_EQ(targets("ListRepos"),
            (std::vector<std::string>{"/v1/acme/repos", "/v1/acme/repos?cursor=a%26b+c"}));
}

TEST_F(ReposClientTest, ACursorTheServiceSentBeforeEndsTheListingWithADecodeError) {
  control().script(
      "ListRepos",
      fake::FaultAction::http_reply(200, R"({"next_cursor":"again","has_more":true,"repos":[]})"),
      50);
  auto stream = ReposClient(rest_client(), "acme").list(std::nullopt);
  // Both pages are empty, so the first item the stream yields is the refusal that comes after the
  // second fetch.
  auto item = stream.next();
  ASSERT_TRUE(item && !item->ok());
  // The stream's refusal reaches the REST client as a Decode error, not as a reply error.
  const auto* decode = std::get_if<RestApiError::Decode>(&item->error().v);
  ASSERT_NE(decode, nullptr) << debug_string(item->error());
  EXPECT_EQ(decode->error.message,
            "listing stopped after 2 pages: the service sent a cursor it had already sent");
  EXPECT_FALSE(stream.next().has_value());
  // No third request is made once the repeated cursor is seen.
  EXPECT_EQ(requests("ListRepos").size(), 2u);
}

TEST_F(ReposClientTest, EachPageIsRetriedOnItsOwn) {
  trace::ScopedCapture capture;
  control().script("ListRepos", fake::FaultAction::http_reply(503, "busy", "text/plain"));
  EXPECT_EQ(list(), (std::vector<std::string>{"alpha", "beta", "demo", "gamma", "zeta"}));
  // The single scripted 503 is transient, so that page is retried once: three pages plus one retry
  // make four requests, and the listing is unchanged.
  EXPECT_EQ(requests("ListRepos").size(), 4u);
  EXPECT_EQ(capture->count_events("retrying REST call after transient error"), 1u);
}

TEST_F(ReposClientTest, APageThatDoesNotDecodeFailsTheListing) {
  control().script("ListRepos",
                   fake::FaultAction::http_reply(200, R"({"has_more":false,"repos":[]})"));
  // The body {"has_more":false,"repos":[]} is 29 characters long, so column 29 is its closing
  // brace, where the missing field is noticed. A decode failure is not transient, so only one
  // request is made.
  EXPECT_EQ(list(),
            std::vector<std::string>{"error: missing field `next_cursor` at line 1 column 29"});
  EXPECT_EQ(requests("ListRepos").size(), 1u);
}

}  // namespace
}  // namespace kivo::client
