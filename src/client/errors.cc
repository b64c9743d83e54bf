/*
 * Renders the client's errors in two forms: `debug_string` builds nested debug text with support's
 * `DebugStruct` and `DebugTuple` builders, and the fmt formatters give the display text.
 * `RestError` and `SdkError` hold variants, so both forms dispatch with `std::visit` over an
 * `Overload` of one lambda per alternative. Each layer hands off to the one it wraps and passes
 * `pretty` down, so nested payloads indent alike. Debug forms name every wrapper level (`Vcs`,
 * `Grpc`, `Rest`, …), while display forms drop the wrappers and show only the innermost text.
 */
#include "client/errors.h"

#include "support/overload.h"
#include "support/text.h"

namespace kivo::client {

namespace {

using support::Overload;

// Shared by `ClientError` and `ServerError`, which carry the same two fields. The body is quoted
// with escapes, so a body of a "b" shows as `body: "a \"b\""`.
std::string reply_debug(std::string_view name, std::uint16_t status, const std::string& body,
                        bool pretty) {
  return support::DebugStruct(name, pretty)
      .field("status", std::to_string(status))
      .field("body", support::debug_quoted(body))
      .finish();
}

}  // namespace

std::string debug_string(const VcsError& e, bool pretty) {
  // `VcsError`'s one variant is shown as a `Grpc(...)` tuple around the `Status`'s own debug form.
  return support::DebugTuple("Grpc", pretty).field(debug_string(e.status, pretty)).finish();
}

std::string debug_string(const DecodeError& e, bool pretty) {
  // `line` and `column` are always listed, even when `line` is 0 (an unknown position); only the
  // display form drops them.
  return support::DebugStruct("DecodeError", pretty)
      .field("message", support::debug_quoted(e.message))
      .field("line", std::to_string(e.line))
      .field("column", std::to_string(e.column))
      .finish();
}

std::string debug_string(const IoError& e, bool pretty) {
  return support::DebugStruct("IoError", pretty)
      .field("message", support::debug_quoted(e.message))
      .finish();
}

std::string debug_string(const RestError& e, bool pretty) {
  // Each alternative's debug name is its own type name. `std::visit` needs a lambda for every one
  // of the six alternatives, so a new alternative must be added here too.
  return std::visit(
      Overload{
          [&](const RestError::ClientError& r) {
            return reply_debug("ClientError", r.status, r.body, pretty);
          },
          [&](const RestError::ServerError& r) {
            return reply_debug("ServerError", r.status, r.body, pretty);
          },
          [&](const RestError::Transport& t) {
            return support::DebugTuple("Transport", pretty)
                .field(debug_string(t.error, pretty))
                .finish();
          },
          [&](const RestError::Middleware& m) {
            return support::DebugTuple("Middleware", pretty)
                .field(debug_string(m.error, pretty))
                .finish();
          },
          [&](const RestError::Decode& d) {
            return support::DebugTuple("Decode", pretty)
                .field(debug_string(d.error, pretty))
                .finish();
          },
          [&](const RestError::Io& io) {
            return support::DebugTuple("Io", pretty).field(debug_string(io.error, pretty)).finish();
          },
      },
      e.v);
}

std::string debug_string(const SdkError& e, bool pretty) {
  return std::visit(
      Overload{
          [&](const VcsError& vcs) {
            return support::DebugTuple("Vcs", pretty).field(debug_string(vcs, pretty)).finish();
          },
          [&](const RestError& rest) {
            return support::DebugTuple("Rest", pretty).field(debug_string(rest, pretty)).finish();
          },
      },
      e.v);
}

}  // namespace kivo::client

using namespace kivo::client;

auto fmt::formatter<VcsError>::format(const VcsError& e, format_context& ctx) const
    -> decltype(ctx.out()) {
  // The `Status` formatter supplies the text, so a `VcsError` displays exactly as its `Status`.
  return fmt::format_to(ctx.out(), "{}", e.status);
}

auto fmt::formatter<DecodeError>::format(const DecodeError& e, format_context& ctx) const
    -> decltype(ctx.out()) {
  auto out = fmt::format_to(ctx.out(), "{}", e.message);
  if (e.line != 0) out = fmt::format_to(out, " at line {} column {}", e.line, e.column);
  return out;
}

auto fmt::formatter<IoError>::format(const IoError& e, format_context& ctx) const
    -> decltype(ctx.out()) {
  return fmt::format_to(ctx.out(), "{}", e.message);
}

auto fmt::formatter<RestError>::format(const RestError& e, format_context& ctx) const
    -> decltype(ctx.out()) {
  return std::visit(
      Overload{
          [&](const RestError::ClientError& r) {
            // Both reply kinds read "http {status}: {body}". The body is not escaped, so newlines
            // pass through, and an empty body leaves "http 503: ".
            return fmt::format_to(ctx.out(), "http {}: {}", r.status, r.body);
          },
          [&](const RestError::ServerError& r) {
            return fmt::format_to(ctx.out(), "http {}: {}", r.status, r.body);
          },
          [&](const RestError::Transport& t) { return fmt::format_to(ctx.out(), "{}", t.error); },
          [&](const RestError::Middleware& m) { return fmt::format_to(ctx.out(), "{}", m.error); },
          [&](const RestError::Decode& d) { return fmt::format_to(ctx.out(), "{}", d.error); },
          [&](const RestError::Io& io) { return fmt::format_to(ctx.out(), "{}", io.error); },
      },
      e.v);
}

auto fmt::formatter<SdkError>::format(const SdkError& e, format_context& ctx) const
    -> decltype(ctx.out()) {
  // The generic lambda forwards to whichever formatter the held `VcsError` or `RestError` has.
  return std::visit([&](const auto& inner) { return fmt::format_to(ctx.out(), "{}", inner); }, e.v);
}
