// The HTTP client on libcurl against a local HTTP peer.

#include "client/transport/curl_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "client/transport/http_peer_test_util.h"

namespace kivo::client {
namespace {

TEST(CurlClient, ABodyOfExactlyTheLimitIsRead) {
  const std::string body = R"({"id":"r-1","org":"acme","name":"demo"})";
  testing::HttpPeer peer(body);
  for (const std::size_t limit : {body.size(), body.size() - 1}) {
    CurlClientOptions options;
    options.max_body_bytes = limit;
    auto reply = new_curl_client(options)->execute(HttpRequest{"GET", peer.url("/"), {}, ""});
    if (limit == body.size()) {
      ASSERT_TRUE(reply.ok()) << debug_string(reply.error());
      EXPECT_EQ(reply->body, body);
    } else {
      ASSERT_FALSE(reply.ok()) << limit;
      EXPECT_TRUE(reply.error().reading_body);
    }
  }
}

// A reply announcing more than the limit is refused before its body is read, also when the number
// has more digits than 64 bits hold: the short body that follows would otherwise be taken whole.
TEST(CurlClient, AnAnnouncedLengthOverTheLimitIsRefusedBeforeTheBody) {
  const std::string body = "{}";
  for (const std::string announced :
       {"1001", "18446744073709551616", "123456789012345678901234567890"}) {
    testing::HttpPeer peer(body, announced);
    CurlClientOptions options;
    options.max_body_bytes = 1000;
    auto reply = new_curl_client(options)->execute(HttpRequest{"GET", peer.url("/"), {}, ""});
    ASSERT_FALSE(reply.ok()) << announced;
    EXPECT_TRUE(reply.error().reading_body) << announced;
    EXPECT_THAT(reply.error().message,
                ::testing::HasSubstr(fmt::format("announces {} bytes, more than 1000", announced)));
  }
}

// A reply is cut short once nothing of it has come for a stall, not while it keeps coming: one
// whose headers come a byte at a time, each line well within a stall and all of them together
// far longer, lands (libcurl's speed limit counts only a body's bytes, so it failed); one that
// stops partway, in its headers or in its body, fails as a time-out.
TEST(CurlClient, AReplyThatKeepsComingLandsAndOneThatStopsTimesOut) {
  const std::string body = R"({"id":"r-1","org":"acme","name":"demo"})";
  constexpr auto kEvery = std::chrono::milliseconds(10);
  constexpr int kPadding = 12;  // about 2.5 s of headers at a byte every 10 ms
  std::size_t head = 0;
  {
    testing::HttpPeer peer(body);
    peer.drip(kEvery, kPadding);
    head = peer.reply().find("\r\n\r\n") + 4;
  }
  struct Case {
    const char* what;
    std::optional<std::size_t> stop_after;
  };
  const Case cases[] = {
      {"keeps coming", std::nullopt},
      {"stops in the headers", head / 2},
      {"stops in the body", head + 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::HttpPeer peer(body);
    peer.drip(kEvery, kPadding, c.stop_after);
    CurlClientOptions options;
    options.stall_limit = std::chrono::seconds(1);
    auto reply = new_curl_client(options)->execute(HttpRequest{"GET", peer.url("/"), {}, ""});
    if (!c.stop_after) {
      ASSERT_TRUE(reply.ok()) << debug_string(reply.error());
      EXPECT_EQ(reply->body, body);
      continue;
    }
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().kind, HttpClientError::Kind::Timeout) << debug_string(reply.error());
    EXPECT_EQ(reply.error().reading_body, *c.stop_after > head);
    EXPECT_THAT(reply.error().message,
                ::testing::HasSubstr("Operation too slow: nothing moved for 1s"));
  }
}

}  // namespace
}  // namespace kivo::client
