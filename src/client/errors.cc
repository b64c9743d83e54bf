#include "client/errors.h"

#include "client/debug_form.h"
#include "client/quote.h"

namespace kivo::client {

namespace {

template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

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

std::string reply_debug(std::string_view name, std::uint16_t status, const std::string& body,
                        bool pretty) {
  return DebugRecord(name, pretty)
      .field("status", std::to_string(status))
      .field("body", quoted(body))
      .finish();
}

}  // namespace

std::string debug_string(const VcsError& e, bool pretty) {
  return debug_variant("Grpc", debug_string(e.status, pretty), pretty);
}

std::string debug_string(const HttpClientError& e, bool pretty) {
  return DebugRecord("HttpClientError", pretty)
      .field("kind", kind_name(e.kind))
      .field("message", quoted(e.message))
      .finish();
}

std::string debug_string(const MiddlewareError& e, bool pretty) {
  return std::visit(Overload{
                        [&](const std::string& text) {
                          return debug_variant("Middleware", quoted(text), pretty);
                        },
                        [&](const HttpClientError& http) {
                          return debug_variant("Http", debug_string(http, pretty), pretty);
                        },
                    },
                    e.error);
}

std::string debug_string(const DecodeError& e, bool pretty) {
  return DebugRecord("DecodeError", pretty)
      .field("message", quoted(e.message))
      .field("line", std::to_string(e.line))
      .field("column", std::to_string(e.column))
      .finish();
}

std::string debug_string(const IoError& e, bool pretty) {
  return DebugRecord("IoError", pretty).field("message", quoted(e.message)).finish();
}

std::string debug_string(const RestError& e, bool pretty) {
  return std::visit(Overload{
                        [&](const RestError::ClientError& r) {
                          return reply_debug("ClientError", r.status, r.body, pretty);
                        },
                        [&](const RestError::ServerError& r) {
                          return reply_debug("ServerError", r.status, r.body, pretty);
                        },
                        [&](const RestError::Transport& t) {
                          return debug_variant("Transport", debug_string(t.error, pretty), pretty);
                        },
                        [&](const RestError::Middleware& m) {
                          return debug_variant("Middleware", debug_string(m.error, pretty), pretty);
                        },
                        [&](const RestError::Decode& d) {
                          return debug_variant("Decode", debug_string(d.error, pretty), pretty);
                        },
                        [&](const RestError::Io& io) {
                          return debug_variant("Io", debug_string(io.error, pretty), pretty);
                        },
                    },
                    e.v);
}

std::string debug_string(const SdkError& e, bool pretty) {
  return std::visit(Overload{
                        [&](const VcsError& vcs) {
                          return debug_variant("Vcs", debug_string(vcs, pretty), pretty);
                        },
                        [&](const RestError& rest) {
                          return debug_variant("Rest", debug_string(rest, pretty), pretty);
                        },
                    },
                    e.v);
}

}  // namespace kivo::client

using namespace kivo::client;

auto fmt::formatter<VcsError>::format(const VcsError& e, format_context& ctx) const
    -> decltype(ctx.out()) {
  return fmt::format_to(ctx.out(), "{}", e.status);
}

auto fmt::formatter<HttpClientError>::format(const HttpClientError& e, format_context& ctx) const
    -> decltype(ctx.out()) {
  return fmt::format_to(ctx.out(), "{}", e.message);
}

auto fmt::formatter<MiddlewareError>::format(const MiddlewareError& e, format_context& ctx) const
    -> decltype(ctx.out()) {
  return std::visit([&](const auto& inner) { return fmt::format_to(ctx.out(), "{}", inner); },
                    e.error);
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
  return std::visit([&](const auto& inner) { return fmt::format_to(ctx.out(), "{}", inner); }, e.v);
}
