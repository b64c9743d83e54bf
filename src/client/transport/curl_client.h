#pragma once
// The HTTP client of the REST calls, on libcurl. Pulls in no curl header.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/transport/http.h"
#include "support/result.h"

namespace kivo::client {

struct CurlClientOptions {
  // PEM file of the roots that server certificates are verified against; none: libcurl's
  // default bundle.
  std::optional<std::string> ca_file;
  // Handles kept for reuse once their request is over, with their connections; a handle given
  // back beyond this number is closed at once. After a burst of concurrent requests the pool thus
  // keeps at most this many connections (and libcurl's per-handle wake-up socket pair).
  std::size_t max_idle_handles = 4;
  // An idle handle unused for this long is closed, connections included, also when no request
  // follows (a connection the server closed would otherwise wait in CLOSE_WAIT).
  std::chrono::milliseconds idle_timeout{10'000};
  // The most a reply's body may hold, far above any real reply: a reply that announces more, or
  // goes on past it, fails as a body that could not be read instead of filling memory.
  std::uint64_t max_body_bytes = std::uint64_t{64} << 20;
  // A transfer that connects to nothing for this long, or then goes this long without progress
  // (no line of the reply's headers, no byte of its body, none of the request's body going out),
  // fails as a time-out, within about a second after (at least a millisecond). Absent: no limit.
  std::optional<std::chrono::milliseconds> stall_limit = kDefaultStallLimit;

  // SSL_CERT_FILE when it is set and not empty.
  static CurlClientOptions from_environment();
};

// Connections are kept alive and reused across requests within the bounds of the options; any
// number of threads may send at once.
// URLs go out exactly as given (dot segments are never resolved), only http and https are spoken,
// redirects are not followed, and a request that check_request refuses is never sent.
std::shared_ptr<HttpClient> new_curl_client(CurlClientOptions options);

// What building a request checks: an absolute http or https URL that parses, header names that
// are tokens, and header values without the bytes HTTP forbids (control bytes other than tab, and
// DEL). The error names the header, never its value.
support::Result<void, HttpClientError> check_request(const HttpRequest& request);

// A header name is a non-empty token; a value holds tab, the visible bytes and the bytes 0x80 to
// 0xFF only.
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);
// Tab and visible ASCII only: a header value that may be shown or logged as it is.
bool is_visible_ascii(std::string_view value);
// Header names compare without regard to ASCII letter case.
bool same_header_name(std::string_view a, std::string_view b);

}  // namespace kivo::client
