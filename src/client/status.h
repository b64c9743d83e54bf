#pragma once
// The gRPC status as the client reports it. Kept free of gRPC headers so that every layer that
// carries a client error can include it cheaply; grpc_status.h converts from grpc::Status.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::client {

enum class StatusCode : int {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// Maps any number outside 0..16 to Unknown.
StatusCode status_code_from_int(int code);
std::string_view status_code_name(StatusCode code);
// The text a status's display form shows for its code.
std::string_view status_code_description(StatusCode code);

struct Status {
  StatusCode code = StatusCode::Unknown;
  std::string message;
  // Raw bytes of the reply's error details.
  std::string details;
  // The reply's metadata, in arrival order. Never the request's.
  std::vector<std::pair<std::string, std::string>> metadata;
  // Debug form of the transport failure the library made this status from, when there was one.
  std::optional<std::string> source;
  // The client's own verdict on an attempt, which no later attempt can change: a received reply
  // its codec cannot decode, or a request over the channel's send limit. Never retried, whatever
  // the code; a status the service or the library sent is never conclusive.
  bool conclusive = false;

  // A status the client raises itself: a code and a message only.
  static Status make(StatusCode code, std::string message) {
    return Status{code, std::move(message), {}, {}, std::nullopt, false};
  }

  // The same, conclusive.
  static Status conclude(StatusCode code, std::string message) {
    Status status = make(code, std::move(message));
    status.conclusive = true;
    return status;
  }
};

std::string debug_string(const Status& status, bool pretty = false);

}  // namespace kivo::client

template <>
struct fmt::formatter<kivo::client::Status> : fmt::formatter<std::string_view> {
  auto format(const kivo::client::Status& s, format_context& ctx) const -> decltype(ctx.out());
};
