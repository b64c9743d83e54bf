/*
 * Converts the REST calls' own error into the client's RestError, decides which of those errors
 * merit another attempt, and renders both for logs. Only reply errors need converting; the other
 * variants pass through unchanged. Because of that, the debug form of a non-reply error is the
 * debug form of the client error it converts to.
 */
#include "client/rest/rest_api_error.h"

#include <type_traits>

#include "support/text.h"
#include "support/trace.h"

namespace kivo::client {

RestError to_rest_error(RestApiError e) {
  return std::visit(
      [](auto&& payload) -> RestError {
        if constexpr (std::is_same_v<std::decay_t<decltype(payload)>,
                                     RestApiError::ResponseError>) {
          ResponseContent& c = payload.content;
          // Statuses 500 to 599 become ServerError and any other reply status becomes ClientError,
          // so 499 is a client error while 500 and 599 are server errors. The content is moved
          // out, and the decoded error model is not kept.
          if (c.status >= 500 && c.status <= 599) {
            return RestError::ServerError{c.status, std::move(c.content)};
          }
          return RestError::ClientError{c.status, std::move(c.content)};
        } else {
          // The other variants carry the client error's own payloads.
          return RestError(std::move(payload));
        }
      },
      std::move(e.v));
}

bool is_transient_rest(const RestApiError& e) {
  // Of transport failures, only Timeout and Connect count; Other, for one, does not.
  if (const auto* t = std::get_if<RestApiError::Transport>(&e.v)) {
    return t->error.kind == HttpClientError::Kind::Timeout ||
           t->error.kind == HttpClientError::Kind::Connect;
  }
  if (const auto* r = std::get_if<RestApiError::ResponseError>(&e.v)) {
    const std::uint16_t s = r->content.status;
    // 500 and 501 are not retried, unlike 502 to 504.
    return s == 429 || s == 502 || s == 503 || s == 504;
  }
  // Decode is the one variant left, and it falls to false here.
  return std::holds_alternative<RestApiError::Middleware>(e.v) ||
         std::holds_alternative<RestApiError::Io>(e.v);
}

void warn_rest_retry(const RestApiError& e, Nanos delay) {
  using namespace support::trace;
  KIVO_WARN("kivo_dev::client::retry", "retrying REST call after transient error",
            field_debug("error", e),
            field_formatted("retry_after", support::debug_duration(delay)));
}

std::string debug_string(const ResponseContent& c, bool pretty) {
  return support::DebugStruct("ResponseContent", pretty)
      .field("status", std::to_string(c.status))
      .field("content", support::debug_quoted(c.content))
      .field("entity", c.entity ? support::debug_some(debug_string(*c.entity, pretty), pretty)
                                : std::string(support::kDebugNone))
      .finish();
}

std::string debug_string(const RestApiError& e, bool pretty) {
  // Only the reply error has a debug form of its own, which wraps the content's struct form in a
  // tuple named after the variant.
  if (const auto* reply = std::get_if<RestApiError::ResponseError>(&e.v)) {
    return support::DebugTuple("ResponseError", pretty)
        .field(debug_string(reply->content, pretty))
        .finish();
  }
  // The other variants render as the client error's variants of the same names.
  return debug_string(to_rest_error(e), pretty);
}

}  // namespace kivo::client
