/*
 * Checks which REST errors are retried, which client error each one becomes, and how reply errors
 * render for debugging. Each test walks a table of an error and its expected result, and a failing
 * row prints the error's debug form or the expected text.
 */
#include "client/rest/rest_api_error.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kivo::client {
namespace {

// A reply error with no decoded error model, as when the body is not JSON.
RestApiError reply(std::uint16_t status, std::string body = "b") {
  return RestApiError::ResponseError{ResponseContent{status, std::move(body), std::nullopt}};
}

RestApiError transport(HttpClientError::Kind kind) {
  return RestApiError::Transport{HttpClientError{kind, "t"}};
}

TEST(RestApiError, TransientOnesAreRetried) {
  // 408, 500 and 501 are classified as final; among statuses, only 429 and 502 to 504 are retried.
  const std::pair<RestApiError, bool> cases[] = {
      {transport(HttpClientError::Kind::Timeout), true},
      {transport(HttpClientError::Kind::Connect), true},
      {transport(HttpClientError::Kind::Other), false},
      {RestApiError::Middleware{MiddlewareError{std::string("m")}}, true},
      {RestApiError::Io{IoError{"io"}}, true},
      {RestApiError::Decode{DecodeError{"d"}}, false},
      {reply(429), true},
      {reply(502), true},
      {reply(503), true},
      {reply(504), true},
      {reply(500), false},
      {reply(501), false},
      {reply(404), false},
      {reply(408), false},
  };
  for (const auto& [error, transient] : cases) {
    EXPECT_EQ(is_transient_rest(error), transient) << debug_string(error);
  }
}

TEST(RestApiError, BecomesTheClientErrorItStandsFor) {
  // The rows at 499/500 and at 599 pin the edges of the server-error range.
  const std::pair<RestApiError, std::string> cases[] = {
      {reply(400, "bad"), "ClientError { status: 400, body: \"bad\" }"},
      {reply(499), "ClientError { status: 499, body: \"b\" }"},
      {reply(500, ""), "ServerError { status: 500, body: \"\" }"},
      {reply(599), "ServerError { status: 599, body: \"b\" }"},
      {transport(HttpClientError::Kind::Timeout),
       "Transport(HttpClientError { kind: Timeout, message: \"t\" })"},
      {RestApiError::Middleware{MiddlewareError{std::string("m")}},
       "Middleware(Middleware(\"m\"))"},
      {RestApiError::Decode{DecodeError{"d", 1, 5}},
       "Decode(DecodeError { message: \"d\", line: 1, column: 5 })"},
      {RestApiError::Io{IoError{"io"}}, "Io(IoError { message: \"io\" })"},
  };
  for (const auto& [error, converted] : cases) {
    SCOPED_TRACE(converted);
    EXPECT_EQ(debug_string(to_rest_error(error)), converted);
  }
  // The formatted form of a Decode error is its message followed by the line and column.
  EXPECT_EQ(fmt::format("{}", to_rest_error(RestApiError::Decode{DecodeError{"d", 1, 5}})),
            "d at line 1 column 5");
}

TEST(RestApiError, DebugFormNamesTheVariantAndItsPayload) {
  EXPECT_EQ(debug_string(reply(404, "x")),
            "ResponseError(ResponseContent { status: 404, content: \"x\", entity: None })");
  // A JSON string body decodes to an error model of unknown shape, which the debug form shows as
  // UnknownValue wrapping the string.
  auto model = decode_error_model(R"("text")");
  ASSERT_TRUE(model);
  // The content's quotes are escaped once by debug_quoted and once more by the C++ literal.
  EXPECT_EQ(debug_string(RestApiError::ResponseError{ResponseContent{418, "\"text\"", model}}),
            "ResponseError(ResponseContent { status: 418, content: \"\\\"text\\\"\", entity: "
            "Some(UnknownValue(String(\"text\"))) })");
}

}  // namespace
}  // namespace kivo::client
