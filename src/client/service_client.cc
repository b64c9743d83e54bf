#include "client/service_client.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "client/grpc_log.h"
#include "client/transport/log_redaction.h"
#include "client/transport/trace_context.h"
#include "support/text.h"

namespace kivo::client {

namespace {

constexpr std::int64_t kMaxReconnectBackoffMs = 1000;

std::string toolchain_tag() {
#if defined(__clang__)
  return fmt::format("clang/{}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("gcc/{}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "unknown/0";
#endif
}

std::optional<std::string> read_pem_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  std::string pem = std::move(text).str();
  if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) return std::nullopt;
  return pem;
}

// The system's root certificates as PEM: SSL_CERT_FILE when set, else the usual bundle paths.
support::Result<std::string, ClientInitError> system_root_certificates() {
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    if (auto pem = read_pem_file(file)) return std::move(*pem);
    return support::err(ClientInitError{ClientInitError::Transport{
        fmt::format("cannot load root certificates from SSL_CERT_FILE ({})", file)}});
  }
  for (const char* path : {"/usr/lib/ssl/cert.pem", "/etc/ssl/certs/ca-certificates.crt",
                           "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/cert.pem"}) {
    if (auto pem = read_pem_file(path)) return std::move(*pem);
  }
  return support::err(
      ClientInitError{ClientInitError::Transport{"cannot load the system root certificates"}});
}

}  // namespace

std::string default_user_agent() { return "kivo-dev/0.0.0 (" + toolchain_tag() + ")"; }

Configuration Configuration::defaults() {
  return Configuration{std::string(kDefaultApiBaseUrl) + "/v1", "kivo-rest/0.1.0",
                       ClientWithMiddleware(default_http_client(), {}), std::nullopt};
}

ServiceClientConfig ServiceClientConfig::with_http_client(ClientWithMiddleware client) && {
  http_client = std::move(client);
  return std::move(*this);
}

support::Result<ServiceClient, ClientInitError> ServiceClient::create(std::string_view api_key,
                                                                      std::string_view api_base_url,
                                                                      std::string_view vcs_url) {
  ServiceClientConfig config;
  config.base_path = std::string(api_base_url) + "/v1";
  config.api_key = std::string(api_key);
  config.vcs_endpoint = std::string(vcs_url);
  config.retry = RetryConfig::from_environment();
  config.http_client =
      ClientWithMiddleware(default_http_client(), {std::make_shared<TraceContextMiddleware>()});
  return from_config(std::move(config));
}

support::Result<ServiceClient, ClientInitError> ServiceClient::from_config(
    ServiceClientConfig config) {
  Configuration rest = Configuration::defaults();
  if (config.base_path) rest.base_path = std::move(*config.base_path);
  rest.user_agent = config.user_agent ? std::move(*config.user_agent) : default_user_agent();
  if (config.http_client) rest.http_client = std::move(*config.http_client);
  if (config.api_key) {
    // The bridges of the libraries' logs scrub every key the process holds.
    register_secret(*config.api_key);
    rest.bearer_token = std::move(*config.api_key);
  }

  auto endpoint = parse_endpoint(config.vcs_endpoint ? *config.vcs_endpoint : kDefaultVcsUrl);
  if (!endpoint.ok()) {
    return support::err(ClientInitError{ClientInitError::InvalidEndpoint{endpoint.error()}});
  }

  install_grpc_log_bridge();
  grpc::ChannelArguments args;
  // Adaptive flow-control windows, sized from measured bandwidth and delay.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 1);
  // The channel's reconnect backoff starts at the first retry delay and stays short: left at
  // gRPC's default (growing towards 120 s) a channel that lost its service kept failing for tens
  // of seconds after the service was back, and a retry waiting out its delay starts as soon as
  // the channel connects again (StubClient::wait_to_retry), which is no later than this cap after
  // the service returns.
  const RetryConfig retry = config.retry ? *config.retry : RetryConfig::defaults();
  const int initial_backoff_ms = std::clamp<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(retry.initial_interval).count(), 1,
      kMaxReconnectBackoffMs);
  const int max_backoff_ms = std::clamp<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(retry.max_interval).count(),
      initial_backoff_ms, kMaxReconnectBackoffMs);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, initial_backoff_ms);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, max_backoff_ms);
  // The channel's connections are its own: by default channels to one address share them across
  // the process, so a client made after an outage inherited the failing state (and the pending
  // connection attempt) of a client that lived through it.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetMaxReceiveMessageSize(static_cast<int>(kLargestReplyBytes));
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (endpoint->tls) {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = KIVO_TRY(system_root_certificates());
    credentials = grpc::SslCredentials(options);
    if (!credentials) {
      return support::err(ClientInitError{ClientInitError::Transport{"TLS settings refused"}});
    }
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  // Creating a channel opens no connection: the first call connects.
  return ServiceClient{grpc::CreateCustomChannel(endpoint->target, credentials, args),
                       std::move(rest), retry};
}

VcsClient ServiceClient::vcs(std::string repo_id) const {
  const std::string* token = rest.bearer_token ? &*rest.bearer_token : nullptr;
  return VcsClient(StubClient{channel, AuthInterceptor::for_bearer_token(token), max_request_bytes,
                              retry.stall_limit, std::make_shared<ServiceProgress>()},
                   std::move(repo_id), retry);
}

std::string debug_string(const ClientInitError& e, bool pretty) {
  if (const auto* invalid = std::get_if<ClientInitError::InvalidEndpoint>(&e.v)) {
    return support::DebugTuple("InvalidEndpoint", pretty)
        .field(uri_error_text(invalid->kind))
        .finish();
  }
  return support::DebugTuple("Transport", pretty)
      .field(support::debug_quoted(std::get<ClientInitError::Transport>(e.v).message))
      .finish();
}

}  // namespace kivo::client

auto fmt::formatter<kivo::client::ClientInitError>::format(const kivo::client::ClientInitError& e,
                                                           format_context& ctx) const
    -> decltype(ctx.out()) {
  using kivo::client::ClientInitError;
  if (const auto* invalid = std::get_if<ClientInitError::InvalidEndpoint>(&e.v)) {
    return fmt::format_to(ctx.out(), "invalid vcs endpoint: {}",
                          kivo::client::uri_error_text(invalid->kind));
  }
  return fmt::format_to(ctx.out(), "transport error: {}",
                        std::get<ClientInitError::Transport>(e.v).message);
}
