#pragma once
// The version-control endpoint text taken apart: is it a URI, which scheme, which host to dial.

#include <optional>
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

// Whether an address may carry the API key: it may over https, and over plain text only to this
// machine (a loopback host: "localhost", 127.0.0.0/8 in dotted decimal, "[::1]", or a name the
// hosts file maps to one of those), for tests and local services; a bare path names no host.
// Otherwise the refusal "insecure endpoint: {url} (use https)": any other scheme, or none, would
// send the key in clear.
std::optional<std::string> insecure_endpoint(std::string_view url);

}  // namespace kivo::client
