/*
 * Turns StatusCode values into names and descriptions and renders Status values in two forms. One
 * table, indexed by the code's number, backs both the name and description lookups. The debug form
 * always shows the code's name and the source, and shows message, details and metadata only when
 * non-empty. The fmt form shows the description, then the message when non-empty and the source
 * when present.
 */
#include "client/status.h"

#include <array>

#include "support/text.h"

namespace kivo::client {

namespace {

struct CodeText {
  std::string_view name;
  std::string_view description;
};

// The order must follow the StatusCode numbering 0..16, since lookup indexes by the numeric value;
// 17 entries cover every enumerator.
constexpr std::array<CodeText, 17> kCodeTexts{{
    {"Ok", "The operation completed successfully"},
    {"Cancelled", "The operation was cancelled"},
    {"Unknown", "Unknown error"},
    {"InvalidArgument", "Client specified an invalid argument"},
    {"DeadlineExceeded", "Deadline expired before operation could complete"},
    {"NotFound", "Some requested entity was not found"},
    {"AlreadyExists", "Some entity that we attempted to create already exists"},
    {"PermissionDenied", "The caller does not have permission to execute the specified operation"},
    {"ResourceExhausted", "Some resource has been exhausted"},
    {"FailedPrecondition", "The system is not in a state required for the operation's execution"},
    {"Aborted", "The operation was aborted"},
    {"OutOfRange", "Operation was attempted past the valid range"},
    {"Unimplemented", "Operation is not implemented or not supported"},
    {"Internal", "Internal error"},
    {"Unavailable", "The service is currently unavailable"},
    {"DataLoss", "Unrecoverable data loss or corruption"},
    {"Unauthenticated", "The request does not have valid authentication credentials"},
}};

// Indexes directly by the enumerator's value, so it relies on codes within 0..16, which
// status_code_from_int yields for any int.
const CodeText& texts(StatusCode code) { return kCodeTexts[static_cast<std::size_t>(code)]; }

// Renders as a "MetadataMap" struct whose "headers" field is a map of quoted keys to quoted
// values, in the vector's order.
std::string debug_metadata(const std::vector<std::pair<std::string, std::string>>& metadata,
                           bool pretty) {
  support::DebugMap map(pretty);
  for (const auto& [key, value] : metadata) {
    map.entry(support::debug_quoted(key), support::debug_quoted(value));
  }
  return support::DebugStruct("MetadataMap", pretty).field("headers", map.finish()).finish();
}

}  // namespace

// For example, 14 becomes Unavailable, while -1 or 17 become Unknown.
StatusCode status_code_from_int(int code) {
  if (code < 0 || code > 16) return StatusCode::Unknown;
  return static_cast<StatusCode>(code);
}

std::string_view status_code_name(StatusCode code) { return texts(code).name; }

std::string_view status_code_description(StatusCode code) { return texts(code).description; }

// details are raw bytes, so they are reinterpreted as uint8_t for the byte form. source is written
// even when absent, as the none form.
std::string debug_string(const Status& status, bool pretty) {
  support::DebugStruct record("Status", pretty);
  record.field("code", status_code_name(status.code));
  if (!status.message.empty()) record.field("message", support::debug_quoted(status.message));
  if (!status.details.empty())
    record.field(
        "details",
        support::debug_bytes(std::span(reinterpret_cast<const std::uint8_t*>(status.details.data()),
                                       status.details.size()),
                             pretty));
  if (!status.metadata.empty()) record.field("metadata", debug_metadata(status.metadata, pretty));
  record.field("source", status.source ? support::debug_some(*status.source, pretty)
                                       : std::string(support::kDebugNone));
  return record.finish();
}

}  // namespace kivo::client

// For example, a NotFound status with a message renders as "code: 'Some requested entity was not
// found', message: " followed by the quoted message.
auto fmt::formatter<kivo::client::Status>::format(const kivo::client::Status& s,
                                                  format_context& ctx) const
    -> decltype(ctx.out()) {
  auto out = fmt::format_to(ctx.out(), "code: '{}'", kivo::client::status_code_description(s.code));
  if (!s.message.empty())
    out = fmt::format_to(out, ", message: {}", kivo::support::debug_quoted(s.message));
  if (s.source) out = fmt::format_to(out, ", source: {}", *s.source);
  return out;
}
