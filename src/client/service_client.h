#pragma once
// The per-organisation client (gRPC channel to the version-control endpoint, REST configuration,
// retry settings) and how per-repository VcsClients are made from it.

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client/endpoint.h"
#include "client/retry.h"
#include "client/transport/http.h"
#include "client/vcs_client.h"
#include "support/result.h"

namespace grpc {
class Channel;
}

namespace kivo::client {

inline constexpr std::string_view kDefaultApiBaseUrl = "https://api.kivo.dev";
inline constexpr std::string_view kDefaultVcsUrl = "https://vcs.kivo.dev";

// "kivo-dev/0.0.0 (<toolchain>/<version>)": the user agent of REST requests.
std::string default_user_agent();

// The REST configuration read by every REST call. Copies share the HTTP client.
struct Configuration {
  std::string base_path;
  std::optional<std::string> user_agent;
  ClientWithMiddleware http_client;
  std::optional<std::string> bearer_token;

  // The defaults: the default REST endpoint with "/v1", the REST layer's own user agent, a
  // default HTTP client without middleware, no bearer token.
  static Configuration defaults();
};

// Every field optional; see ServiceClient::from_config for what an absent one means.
struct ServiceClientConfig {
  std::optional<std::string> base_path;
  std::optional<std::string> user_agent;
  std::optional<std::string> api_key;
  std::optional<std::string> vcs_endpoint;
  std::optional<RetryConfig> retry;
  std::optional<ClientWithMiddleware> http_client;

  ServiceClientConfig with_http_client(ClientWithMiddleware client) &&;
};

struct ClientInitError {
  struct InvalidEndpoint {
    UriErrorKind kind;
  };
  // The gRPC transport could not use the TLS settings (no root certificates could be loaded).
  struct Transport {
    std::string message;
  };
  std::variant<InvalidEndpoint, Transport> v;
};

class ServiceClient {
 public:
  // `api_base_url` gets "/v1" appended unconditionally.
  static support::Result<ServiceClient, ClientInitError> create(std::string_view api_key,
                                                                std::string_view api_base_url,
                                                                std::string_view vcs_url);
  static support::Result<ServiceClient, ClientInitError> from_config(ServiceClientConfig config);

  // The client of one repository; `repo_id` is the service's id of it. Cannot fail: an API key
  // that is not a valid header value sends an empty authorization entry instead.
  VcsClient vcs(std::string repo_id) const;

  // Shared by every copy; connects on the first call.
  std::shared_ptr<grpc::Channel> channel;
  Configuration rest;
  RetryConfig retry;
  // The largest request each repository's client sends; smaller only in tests.
  std::size_t max_request_bytes = StubClient::kMaxRequestBytes;
};

std::string debug_string(const ClientInitError& e, bool pretty = false);

}  // namespace kivo::client

template <>
struct fmt::formatter<kivo::client::ClientInitError> : fmt::formatter<std::string_view> {
  auto format(const kivo::client::ClientInitError& e, format_context& ctx) const
      -> decltype(ctx.out());
};
