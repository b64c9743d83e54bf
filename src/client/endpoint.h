#pragma once
// The version-control endpoint text taken apart: is it a URI, which scheme, which host to dial.

#include <string>
#include <string_view>

#include "support/result.h"

namespace kivo::client {

// Why an endpoint text is not a URI.
enum class UriErrorKind {
  InvalidUriChar,
  InvalidScheme,
  InvalidAuthority,
  InvalidPort,
  InvalidFormat,
  TooLong,
  Empty,
};

std::string_view uri_error_text(UriErrorKind kind);

struct Endpoint {
  std::string scheme;  // empty for "host:port" and for a bare path
  // What the gRPC channel dials: host and port, the port defaulted from the scheme (443 for
  // https, 80 otherwise).
  std::string target;
  // TLS when the scheme is "https" in any letter case.
  bool tls = false;
};

support::Result<Endpoint, UriErrorKind> parse_endpoint(std::string_view text);

}  // namespace kivo::client
