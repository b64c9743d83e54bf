#pragma once
// The error of the REST calls before it becomes the client's RestError: what the retry policy
// classifies and what its warning records.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "client/errors.h"
#include "client/rest/models.h"
#include "client/retry.h"

namespace kivo::client {

// The payload of an error reply (status 400 to 599).
struct ResponseContent {
  std::uint16_t status = 0;
  std::string content;                   // the body as text, whole and unchanged
  std::optional<RepoErrorModel> entity;  // none when the body is not JSON
};

// Its first four variants carry what the client error's variants of the same names carry.
struct RestApiError {
  // The request could not be built, or the reply's body could not be read.
  using Transport = RestError::Transport;
  // Sending through the middleware chain failed.
  using Middleware = RestError::Middleware;
  // A success body that is not the model, or whose content type is refused.
  using Decode = RestError::Decode;
  using Io = RestError::Io;
  struct ResponseError {
    ResponseContent content;
  };
  using Variant = std::variant<Transport, Middleware, Decode, Io, ResponseError>;

  Variant v;

  template <class T, std::enable_if_t<std::is_constructible_v<Variant, T&&>, int> = 0>
  RestApiError(T&& t) : v(std::forward<T>(t)) {}
};

// The client error a REST call ends with; the error model of an error reply is dropped here.
RestError to_rest_error(RestApiError e);

// Time-outs and connection failures of the HTTP client, every middleware and I/O failure, and the
// statuses 429, 502, 503 and 504 are worth another attempt; nothing else is.
bool is_transient_rest(const RestApiError& e);

// WARN "retrying REST call after transient error" in the current span, with the error's debug
// form and the delay.
void warn_rest_retry(const RestApiError& e, Nanos delay);

// A retried REST call; `attempt()` builds its request afresh and yields a Result whose error is a
// RestApiError.
template <class Attempt>
auto retry_rest(const RetryConfig& config, Attempt&& attempt,
                const RetryEnv& env = RetryEnv::system()) -> std::invoke_result_t<Attempt&> {
  return run_retried(config, attempt, is_transient_rest, warn_rest_retry, env);
}

std::string debug_string(const ResponseContent& c, bool pretty = false);
std::string debug_string(const RestApiError& e, bool pretty = false);

}  // namespace kivo::client
