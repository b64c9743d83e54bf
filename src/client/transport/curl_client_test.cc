// The HTTP client on libcurl against a local HTTP peer.

#include "client/transport/curl_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kivo::client
