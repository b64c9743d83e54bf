/*
 * Tests the endpoint parser and the insecure-endpoint check from endpoint.h, then how
 * ServiceClient is built through create and from_config. Construction never contacts the service:
 * it fills the REST configuration and retry settings, makes a channel, and fails only on an
 * endpoint that does not parse or on TLS roots that cannot be loaded. Per-repository clients made
 * with vcs() share that channel and carry an authorization value derived from the key. Every
 * ServiceClient test here uses kServiceClientTestKey.
 */
#include "client/service_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/endpoint.h"

namespace kivo::client {
namespace {

// Every key a client is made with stays a secret the log bridges scrub for the rest of the
// process, so the keys here are ones no other test's log line can contain.
constexpr const char* kServiceClientTestKey = "service-client-test-key";

// Each text maps to a TLS flag and a host:port target. The scheme is matched case-insensitively,
// and a missing port comes from the scheme (443 for https, 80 for http). Path, query, fragment and
// user info are dropped, and a bare host:port counts as plaintext.
TEST(Endpoint, ParsesSchemesAndTargets) {
  struct Case {
    std::string text;
    bool tls;
    std::string target;
  };
  const Case cases[] = {
      {"https://vcs.example.test", true, "vcs.example.test:443"},
      {"HTTPS://vcs.example.test:8443", true, "vcs.example.test:8443"},
      {"hTtPs://127.0.0.1:1/", true, "127.0.0.1:1"},
      {"http://localhost:50051", false, "localhost:50051"},
      {"http://localhost", false, "localhost:80"},
      {"grpc://[::1]:7000/x?y#z", false, "[::1]:7000"},
      {"http://user@host:5", false, "host:5"},
      {"localhost:50051", false, "localhost:50051"},
  };
  for (const Case& c : cases) {
    auto endpoint = parse_endpoint(c.text);
    ASSERT_TRUE(endpoint.ok()) << c.text;
    EXPECT_EQ(endpoint->tls, c.tls) << c.text;
    EXPECT_EQ(endpoint->target, c.target) << c.text;
  }
}

// Each malformed text maps to exactly one UriErrorKind, and uri_error_text gives the display text
// that ClientInitError's formatter later shows. The 70000-byte text checks that length alone is
// refused as TooLong.
TEST(Endpoint, RefusesTextsThatAreNotUris) {
  struct Case {
    std::string text;
    UriErrorKind kind;
    std::string_view message;
  };
  const Case cases[] = {
      {"", UriErrorKind::Empty, "empty string"},
      {"not a uri", UriErrorKind::InvalidUriChar, "invalid uri character"},
      {"http://host\n", UriErrorKind::InvalidUriChar, "invalid uri character"},
      {"1http://host", UriErrorKind::InvalidScheme, "invalid scheme"},
      {"http://", UriErrorKind::InvalidFormat, "invalid format"},
      {"host:1/path", UriErrorKind::InvalidFormat, "invalid format"},
      {"http://host:99999", UriErrorKind::InvalidPort, "invalid port"},
      {"http://host:", UriErrorKind::InvalidPort, "invalid port"},
      {"http://host:12a", UriErrorKind::InvalidPort, "invalid port"},
      {"http://[::1", UriErrorKind::InvalidAuthority, "invalid authority"},
      {"http://a:1:2", UriErrorKind::InvalidAuthority, "invalid authority"},
      {std::string(70000, 'a'), UriErrorKind::TooLong, "uri too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto endpoint = parse_endpoint(c.text);
    ASSERT_FALSE(endpoint.ok()) << c.text;
    EXPECT_EQ(endpoint.error(), c.kind) << c.text;
    EXPECT_EQ(uri_error_text(c.kind), c.message);
  }
}

TEST(Endpoint, OnlyHttpsOrLoopbackMayCarryTheKey) {
  const struct {
    const char* url;
    bool secure;
  } cases[] = {
      {"https://api.example.com", true},
      {"HTTPS://api.example.com:8443/v1", true},
      {"http://localhost:50051", true},
      {"http://LocalHost", true},
      {"http://127.0.0.1:1/v1", true},
      {"http://127.200.3.4", true},
      {"http://[::1]:8080", true},
      {"localhost:50051", true},
      {"/a/bare/path", true},
      {"http://api.example.com", false},
      {"http://10.0.0.1:50051", false},
      {"api.example.com:443", false},
      {"grpc://api.example.com", false},
      {"http://127.0.0.1.example.com", false},
      {"http://localhost@api.example.com", false},
      {"http://localhost:80@api.example.com/v1", false},
      {"http://api.example.com#@localhost", false},
      {"http://0x7f.0.0.1", false},
      {"http://127.0.0.256", false},
      {"http://127.1", false},
      {"http://[::2]", false},
      {"http://", false},
  };
  for (const auto& c : cases) {
    auto refusal = insecure_endpoint(c.url);
    if (c.secure) {
      EXPECT_EQ(refusal, std::nullopt) << c.url;
    } else {
      EXPECT_EQ(refusal, fmt::format("insecure endpoint: {} (use https)", c.url)) << c.url;
    }
  }
}

TEST(ServiceClient, AppendsV1ToTheApiBaseUnconditionally) {
  auto a = ServiceClient::create(kServiceClientTestKey, "http://api.test", "http://localhost:1");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->rest.base_path, "http://api.test/v1");
  auto b = ServiceClient::create(kServiceClientTestKey, "http://api.test/v1", "http://localhost:1");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->rest.base_path, "http://api.test/v1/v1");
  EXPECT_EQ(b->rest.bearer_token, std::optional<std::string>(kServiceClientTestKey));
  EXPECT_EQ(b->rest.user_agent, std::optional<std::string>(default_user_agent()));
  EXPECT_EQ(b->retry.max_elapsed_time, RetryConfig::defaults().max_elapsed_time);
  // The trace-context middleware is the chain's only one.
  EXPECT_EQ(b->rest.http_client.middleware_count(), 1u);
}

// rfind(prefix, 0) == 0 tests for a prefix. The 16 is the length of "kivo-dev/0.0.0 (", so the
// find checks for a slash after the parenthesis, between toolchain and version.
TEST(ServiceClient, DefaultUserAgentNamesTheToolchain) {
  const std::string agent = default_user_agent();
  EXPECT_EQ(agent.rfind("kivo-dev/0.0.0 (", 0), 0u) << agent;
  EXPECT_EQ(agent.back(), ')');
  EXPECT_NE(agent.find('/', 16), std::string::npos) << agent;
}

// Unlike create, from_config keeps base_path verbatim without appending "/v1", and with no api_key
// it leaves the bearer token absent.
TEST(ServiceClient, FromConfigKeepsGivenSettings) {
  ServiceClientConfig config;
  config.base_path = "http://base";
  config.user_agent = "agent/1";
  config.vcs_endpoint = "http://127.0.0.1:9";
  RetryConfig retry;
  retry.initial_interval = std::chrono::milliseconds(1);
  config.retry = retry;
  auto client = ServiceClient::from_config(std::move(config));
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(client->rest.base_path, "http://base");
  EXPECT_EQ(client->rest.user_agent, std::optional<std::string>("agent/1"));
  EXPECT_EQ(client->rest.bearer_token, std::nullopt);
  EXPECT_EQ(client->retry.initial_interval, std::chrono::milliseconds(1));
}

// An empty config yields the default REST base with "/v1", and an HTTP client without middleware,
// unlike create's, which has one.
TEST(ServiceClient, DefaultsWhenNothingIsConfigured) {
  auto client = ServiceClient::from_config(ServiceClientConfig{});
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(client->rest.base_path, std::string(kDefaultApiBaseUrl) + "/v1");
  EXPECT_EQ(client->rest.user_agent, std::optional<std::string>(default_user_agent()));
  EXPECT_EQ(client->rest.http_client.middleware_count(), 0u);
}

// The .invalid host can never resolve, so success shows that construction neither resolves nor
// connects.
TEST(ServiceClient, UnreachableHostDoesNotFailConstruction) {
  EXPECT_TRUE(
      ServiceClient::create(kServiceClientTestKey, "http://a", "http://no-such-host.invalid:1")
          .ok());
}

// Covers both ClientInitError alternatives: the fmt form prefixes the kind's text, and
// debug_string names the variant.
TEST(ServiceClient, InvalidEndpointFailsConstructionWithItsText) {
  auto client = ServiceClient::create(kServiceClientTestKey, "http://a", "not a uri");
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(fmt::format("{}", client.error()), "invalid vcs endpoint: invalid uri character");
  EXPECT_EQ(debug_string(client.error()), "InvalidEndpoint(invalid uri character)");
  const ClientInitError transport{ClientInitError::Transport{"no roots"}};
  EXPECT_EQ(fmt::format("{}", transport), "transport error: no roots");
}

// A key that is a valid header value gives "Bearer " plus the key, even when empty. Tab, CR, LF,
// NUL, DEL, bytes from 0x80 up, or no key at all give an empty value. The NUL case needs the
// explicit length 4, since a literal alone would stop at the NUL. Each VcsClient keeps the repo
// id, starts at op id 0 and shares the ServiceClient's channel.
TEST(ServiceClient, AuthorizationValuePerKey) {
  struct Case {
    std::optional<std::string> key;
    std::string value;
  };
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEF";
  const Case cases[] = {
      {letters, "Bearer " + letters},
      {"", "Bearer "},
      {"~!@#$%^&*()_+{}|:<>?", "Bearer ~!@#$%^&*()_+{}|:<>?"},
      // The gRPC transport aborts on these, so they count as invalid too.
      {"with\ttab", ""},
      {"high\x80\xff", ""},
      {"line\nfeed", ""},
      {"cr\r", ""},
      {std::string("nul\0", 4), ""},
      {"del\x7f", ""},
      {std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.key));
    ServiceClientConfig config;
    config.api_key = c.key;
    config.vcs_endpoint = "http://localhost:1";
    auto client = ServiceClient::from_config(std::move(config));
    ASSERT_TRUE(client.ok());
    VcsClient vcs = client->vcs("repo-1");
    EXPECT_EQ(vcs.grpc.auth.value(), c.value);
    EXPECT_EQ(vcs.repo_id, "repo-1");
    EXPECT_EQ(vcs.last_op_id(), 0u);
    EXPECT_EQ(vcs.grpc.channel, client->channel);
  }
}

// A nonexistent SSL_CERT_FILE makes a TLS endpoint fail as a Transport error while a plaintext one
// ignores it. The variable is unset before any ASSERT, so a failing check cannot leave it set for
// later tests.
TEST(ServiceClient, TlsWithUnreadableRootsIsATransportError) {
  ::setenv("SSL_CERT_FILE", "/nonexistent/roots.pem", 1);
  auto tls = ServiceClient::create(kServiceClientTestKey, "http://a", "https://localhost:1");
  auto plain = ServiceClient::create(kServiceClientTestKey, "http://a", "http://localhost:1");
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_FALSE(tls.ok());
  EXPECT_TRUE(std::holds_alternative<ClientInitError::Transport>(tls.error().v));
  EXPECT_TRUE(plain.ok());
}

}  // namespace
}  // namespace kivo::client
