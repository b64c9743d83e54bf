#pragma once
// The client's errors: VcsError (a gRPC status) from the version-control calls, RestError from the
// REST calls, and SdkError joining both. Display texts reach the user as the message of the
// JavaScript error; debug forms go into the client's log events.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <variant>

#include "client/status.h"
#include "client/transport/http_error.h"

namespace kivo::client {

struct VcsError {
  // The one variant, Grpc.
  Status status;

  VcsError(Status s) : status(std::move(s)) {}
};

// A body that is not the expected JSON model; line 0 means the position is unknown.
struct DecodeError {
  std::string message;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
};

struct IoError {
  std::string message;
};

struct RestError {
  struct ClientError {
    std::uint16_t status;
    std::string body;
  };
  struct ServerError {
    std::uint16_t status;
    std::string body;
  };
  struct Transport {
    HttpClientError error;
  };
  struct Middleware {
    MiddlewareError error;
  };
  struct Decode {
    DecodeError error;
  };
  struct Io {
    IoError error;
  };
  using Variant = std::variant<ClientError, ServerError, Transport, Middleware, Decode, Io>;

  Variant v;

  template <class T, std::enable_if_t<std::is_constructible_v<Variant, T&&>, int> = 0>
  RestError(T&& t) : v(std::forward<T>(t)) {}
};

struct SdkError {
  std::variant<VcsError, RestError> v;

  SdkError(VcsError e) : v(std::move(e)) {}
  SdkError(RestError e) : v(std::move(e)) {}
  SdkError(Status s) : v(VcsError(std::move(s))) {}
};

std::string debug_string(const VcsError& e, bool pretty = false);
std::string debug_string(const DecodeError& e, bool pretty = false);
std::string debug_string(const IoError& e, bool pretty = false);
std::string debug_string(const RestError& e, bool pretty = false);
std::string debug_string(const SdkError& e, bool pretty = false);

}  // namespace kivo::client

#define KIVO_CLIENT_FORMATTER(T)                                               \
  template <>                                                                  \
  struct fmt::formatter<T> : fmt::formatter<std::string_view> {                \
    auto format(const T& e, format_context& ctx) const -> decltype(ctx.out()); \
  };
KIVO_CLIENT_FORMATTER(kivo::client::VcsError)
KIVO_CLIENT_FORMATTER(kivo::client::DecodeError)
KIVO_CLIENT_FORMATTER(kivo::client::IoError)
KIVO_CLIENT_FORMATTER(kivo::client::RestError)
KIVO_CLIENT_FORMATTER(kivo::client::SdkError)
#undef KIVO_CLIENT_FORMATTER
