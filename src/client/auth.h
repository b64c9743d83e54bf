#pragma once
// Bearer authentication of the gRPC calls: one "authorization" metadata value, fixed when a
// repository's client is built and put on every call. The value is a secret: it never goes into
// a log event, a debug form or an error.

#include <string>
#include <string_view>

namespace grpc {
class ClientContext;
}

namespace kivo::client {

class AuthInterceptor {
 public:
  AuthInterceptor() = default;
  explicit AuthInterceptor(std::string value) : value_(std::move(value)) {}

  // "Bearer " + the key, or the empty value when there is no key or when the result is not a
  // value the gRPC transport can carry: printable ASCII only. (A tab or a byte above 0x7E would
  // otherwise abort the process inside the gRPC library when the call starts.)
  static AuthInterceptor for_bearer_token(const std::string* token);

  // Puts the entry on a call that has not started; the entry is sent even when empty.
  void apply(grpc::ClientContext& context) const;

  const std::string& value() const { return value_; }

 private:
  std::string value_;
};

bool is_valid_metadata_value(std::string_view value);

}  // namespace kivo::client
