/*
 * Builds the single authorization metadata value and attaches it to gRPC calls. for_bearer_token
 * checks the finished "Bearer " string with is_valid_metadata_value and falls back to an empty
 * interceptor on any failure.
 */
#include "client/auth.h"

#include <grpcpp/client_context.h>

#include <algorithm>

namespace kivo::client {

bool is_valid_metadata_value(std::string_view value) {
  // Accepts only bytes 0x20 to 0x7E, the space included. An empty string passes.
  return std::all_of(value.begin(), value.end(),
                     [](unsigned char c) { return c >= 0x20 && c <= 0x7E; });
}

AuthInterceptor AuthInterceptor::for_bearer_token(const std::string* token) {
  if (token == nullptr) return AuthInterceptor();
  std::string value = "Bearer " + *token;
  if (!is_valid_metadata_value(value)) return AuthInterceptor();
  return AuthInterceptor(std::move(value));
}

void AuthInterceptor::apply(grpc::ClientContext& context) const {
  context.AddMetadata("authorization", value_);
}

}  // namespace kivo::client
