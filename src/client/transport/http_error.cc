/*
 * Renders the transport's errors in two ways: debug_string as a structured form with the kind and
 * the quoted message, nesting a client error under Http, and the fmt formatters as the bare
 * message text alone.
 */
#include "client/transport/http_error.h"

#include "support/overload.h"
#include "support/text.h"

namespace kivo::client {

namespace {

// Other breaks out of the switch, so a value outside the listed kinds also ends at the final
// return and is named Other.
std::string_view kind_name(HttpClientError::Kind kind) {
  switch (kind) {
    case HttpClientError::Kind::Timeout:
      return "Timeout";
    case HttpClientError::Kind::Connect:
      return "Connect";
    case HttpClientError::Kind::Other:
      break;
  }
  return "Other";
}

}  // namespace

std::string debug_string(const HttpClientError& e, bool pretty) {
  return support::DebugStruct("HttpClientError", pretty)
      .field("kind", kind_name(e.kind))
      .field("message", support::debug_quoted(e.message))
      .finish();
}

std::string debug_string(const MiddlewareError& e, bool pretty) {
  return std::visit(
      support::Overload{
          [&](const std::string& text) {
            return support::DebugTuple("Middleware", pretty)
                .field(support::debug_quoted(text))
                .finish();
          },
          [&](const HttpClientError& http) {
            return support::DebugTuple("Http", pretty).field(debug_string(http, pretty)).finish();
          },
      },
      e.error);
}

}  // namespace kivo::client

using kivo::client::HttpClientError;
using kivo::client::MiddlewareError;

// Only the message is printed; the kind and reading_body are left out of formatted text.
auto fmt::formatter<HttpClientError>::format(const HttpClientError& e, format_context& ctx) const
    -> decltype(ctx.out()) {
  return fmt::format_to(ctx.out(), "{}", e.message);
}

// A middleware's text prints as it is, and a client error goes through the formatter above.
auto fmt::formatter<MiddlewareError>::format(const MiddlewareError& e, format_context& ctx) const
    -> decltype(ctx.out()) {
  return std::visit([&](const auto& inner) { return fmt::format_to(ctx.out(), "{}", inner); },
                    e.error);
}
