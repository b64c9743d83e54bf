#pragma once
// The errors of the HTTP transport: the HTTP client's own failures and what the middleware chain
// reports. The REST calls wrap them in RestError (client/errors.h).

#include <fmt/format.h>

#include <string>
#include <variant>

namespace kivo::client {

// A failure of the HTTP client itself. The kind is what the retry policy looks at: time-outs and
// connection failures are transient, everything else is not.
struct HttpClientError {
  enum class Kind { Timeout, Connect, Other };
  Kind kind = Kind::Other;
  std::string message;
  // The reply's headers had arrived: the failure was in reading its body.
  bool reading_body = false;
};

// What the middleware chain reports: an error a middleware raised, or the HTTP client's error
// passed through the chain.
struct MiddlewareError {
  std::variant<std::string, HttpClientError> error;
};

std::string debug_string(const HttpClientError& e, bool pretty = false);
std::string debug_string(const MiddlewareError& e, bool pretty = false);

}  // namespace kivo::client

template <>
struct fmt::formatter<kivo::client::HttpClientError> : fmt::formatter<std::string_view> {
  auto format(const kivo::client::HttpClientError& e, format_context& ctx) const
      -> decltype(ctx.out());
};
template <>
struct fmt::formatter<kivo::client::MiddlewareError> : fmt::formatter<std::string_view> {
  auto format(const kivo::client::MiddlewareError& e, format_context& ctx) const
      -> decltype(ctx.out());
};
