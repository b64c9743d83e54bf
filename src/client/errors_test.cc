/*
 * Pins the exact text of the client's errors: display and debug forms of `Status`, and of
 * `SdkError` built from a `Status`, a `VcsError` or each `RestError` alternative. Most tests are
 * tables of cases compared with exact strings, so any change of wording, quoting, escaping or
 * nesting in the formatters shows up here.
 */
#include "client/errors.h"

#include <gtest/gtest.h>

namespace kivo::client {
namespace {

// The display form of a `Status` is the code's description in single quotes, then the message in
// escaped double quotes only when it is not empty, then the source unquoted when one is set.
TEST(StatusText, DisplayForms) {
  struct Case {
    Status status;
    std::string text;
  };
  const Case cases[] = {
      {Status::make(StatusCode::Unavailable, ""), "code: 'The service is currently unavailable'"},
      {Status::make(StatusCode::Internal, "server returned empty change"),
       "code: 'Internal error', message: \"server returned empty change\""},
      {Status::make(StatusCode::NotFound, "say \"hi\"\nnow\\"),
       "code: 'Some requested entity was not found', message: \"say \\\"hi\\\"\\nnow\\\\\""},
      {Status::make(StatusCode::Unknown, std::string("nul") + '\0' + "tab\tcr\resc\x1b'ok'é"),
       "code: 'Unknown error', message: \"nul\\0tab\\tcr\\resc\\u{1b}'ok'é\""},
      {Status{StatusCode::Unavailable, "down", "", {}, "Os { code: 111 }"},
       "code: 'The service is currently unavailable', message: \"down\", source: Os { code: 111 "
       "}"},
  };
  for (const Case& c : cases) EXPECT_EQ(fmt::format("{}", c.status), c.text);
}

// The integer code indexes `expected`, so the table's order must follow the codes 0 through 16.
TEST(StatusText, EveryCodeHasItsNameAndDescription) {
  const std::pair<const char*, const char*> expected[] = {
      {"Ok", "The operation completed successfully"},
      {"Cancelled", "The operation was cancelled"},
      {"Unknown", "Unknown error"},
      {"InvalidArgument", "Client specified an invalid argument"},
      {"DeadlineExceeded", "Deadline expired before operation could complete"},
      {"NotFound", "Some requested entity was not found"},
      {"AlreadyExists", "Some entity that we attempted to create already exists"},
      {"PermissionDenied",
       "The caller does not have permission to execute the specified operation"},
      {"ResourceExhausted", "Some resource has been exhausted"},
      {"FailedPrecondition", "The system is not in a state required for the operation's execution"},
      {"Aborted", "The operation was aborted"},
      {"OutOfRange", "Operation was attempted past the valid range"},
      {"Unimplemented", "Operation is not implemented or not supported"},
      {"Internal", "Internal error"},
      {"Unavailable", "The service is currently unavailable"},
      {"DataLoss", "Unrecoverable data loss or corruption"},
      {"Unauthenticated", "The request does not have valid authentication credentials"},
  };
  for (int code = 0; code <= 16; ++code) {
    const StatusCode c = status_code_from_int(code);
    EXPECT_EQ(status_code_name(c), expected[code].first);
    EXPECT_EQ(status_code_description(c), expected[code].second);
  }
  // Integers outside 0..16, above or below, both map to `Unknown` rather than failing.
  EXPECT_EQ(status_code_from_int(17), StatusCode::Unknown);
  EXPECT_EQ(status_code_from_int(-1), StatusCode::Unknown);
}

// In debug form an empty message is left out but `source` always appears, as `None` or
// `Some(...)`.
TEST(StatusText, DebugFormsListOnlyPresentFields) {
  EXPECT_EQ(debug_string(Status::make(StatusCode::NotFound, "no such change")),
            "Status { code: NotFound, message: \"no such change\", source: None }");
  EXPECT_EQ(debug_string(Status::make(StatusCode::Unavailable, "")),
            "Status { code: Unavailable, source: None }");
  // The explicit length keeps both bytes of the details; details print as decimal byte values, and
  // metadata prints as a `MetadataMap` of headers.
  Status full{StatusCode::Aborted, "m", std::string("\x01z", 2), {{"k", "v"}}, "boom"};
  EXPECT_EQ(debug_string(full),
            "Status { code: Aborted, message: \"m\", details: [1, 122], metadata: MetadataMap "
            "{ headers: {\"k\": \"v\"} }, source: Some(boom) }");
}

// `SdkError` converts implicitly from `Status`, `VcsError` and `RestError`, so each row
// initialises it from whichever one it holds.
TEST(ErrorText, DisplayForms) {
  struct Case {
    SdkError error;
    std::string text;
  };
  const Case cases[] = {
      {Status::make(StatusCode::Unavailable, ""), "code: 'The service is currently unavailable'"},
      {VcsError(Status::make(StatusCode::Internal, "x")), "code: 'Internal error', message: \"x\""},
      {RestError(RestError::ClientError{404, "not found"}), "http 404: not found"},
      {RestError(RestError::ServerError{503, ""}), "http 503: "},
      {RestError(RestError::ServerError{500, "line1\nline2"}), "http 500: line1\nline2"},
      {RestError(RestError::Transport{{HttpClientError::Kind::Timeout, "timed out"}}), "timed out"},
      {RestError(RestError::Middleware{{std::string("middleware broke")}}), "middleware broke"},
      {RestError(
           RestError::Middleware{{HttpClientError{HttpClientError::Kind::Connect, "refused"}}}),
       "refused"},
      {RestError(RestError::Decode{{"expected value", 0, 0}}), "expected value"},
      {RestError(RestError::Decode{{"missing field `id`", 1, 5}}),
       "missing field `id` at line 1 column 5"},
      {RestError(RestError::Io{{"broken pipe"}}), "broken pipe"},
  };
  for (const Case& c : cases) EXPECT_EQ(fmt::format("{}", c.error), c.text);
}

// Debug forms nest one tuple per layer, e.g. `Vcs(Grpc(Status {...}))`. A `Middleware` built from
// a string reads `Middleware(Middleware("x"))`: once for the `RestError` alternative and once for
// the middleware error's own form.
TEST(ErrorText, DebugForms) {
  struct Case {
    SdkError error;
    std::string debug;
  };
  const Case cases[] = {
      {Status::make(StatusCode::NotFound, "gone"),
       "Vcs(Grpc(Status { code: NotFound, message: \"gone\", source: None }))"},
      {RestError(RestError::ClientError{404, "a \"b\""}),
       "Rest(ClientError { status: 404, body: \"a \\\"b\\\"\" })"},
      {RestError(RestError::ServerError{502, ""}), "Rest(ServerError { status: 502, body: \"\" })"},
      {RestError(RestError::Transport{{HttpClientError::Kind::Connect, "refused"}}),
       "Rest(Transport(HttpClientError { kind: Connect, message: \"refused\" }))"},
      {RestError(RestError::Middleware{{std::string("x")}}), "Rest(Middleware(Middleware(\"x\")))"},
      {RestError(RestError::Decode{{"eof", 1, 0}}),
       "Rest(Decode(DecodeError { message: \"eof\", line: 1, column: 0 }))"},
      {RestError(RestError::Io{{"reset"}}), "Rest(Io(IoError { message: \"reset\" }))"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_string(c.error), c.debug);
}

// Pretty form indents four spaces per level and puts each field on its own line with a trailing
// comma. Closing delimiters go back to their opener's indent.
TEST(ErrorText, PrettyDebugFormIndentsNestedPayloads) {
  SdkError e = Status::make(StatusCode::NotFound, "gone");
  EXPECT_EQ(debug_string(e, true),
            "Vcs(\n"
            "    Grpc(\n"
            "        Status {\n"
            "            code: NotFound,\n"
            "            message: \"gone\",\n"
            "            source: None,\n"
            "        },\n"
            "    ),\n"
            ")");
}

}  // namespace
}  // namespace kivo::client
