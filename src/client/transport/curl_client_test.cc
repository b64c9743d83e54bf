// The HTTP client on libcurl against a local HTTP peer.

#include "client/transport/curl_client.h"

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

}  // namespace
}  // namespace kivo::client
