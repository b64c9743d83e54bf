#pragma once
// Value checks and texts of the add-on that need no JavaScript engine (tested in C++).

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/result.h"

namespace kivo::addon {

// A number that stands for a count of bytes or items: NaN, the infinities and negative values
// (-0 passes as 0) fail with "{name} must be a non-negative finite number, got {x}"; others are
// truncated toward zero, values at or above 2^64 giving 2^64 - 1.
support::Result<std::uint64_t, std::string> non_negative_finite(std::string_view name, double x);

// A time point as whole seconds and nanoseconds (0 to 999,999,999) after the Unix epoch.
struct EpochTime {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;
  bool operator==(const EpochTime&) const = default;
};

// Milliseconds since the Unix epoch as a time point: ms / 1000 split exactly into seconds and a
// fraction rounded to the nearest nanosecond (ties to even). Fails with
// "invalid epoch_millis {ms}: {reason}" for a negative quotient, NaN, an infinity, a quotient of
// 2^64 or more, and one of 2^63 or more (seconds the time point cannot hold).
support::Result<EpochTime, std::string> epoch_millis_to_system_time(double ms);

// A modification time in milliseconds since the epoch, fraction kept: (s + n / 1e9) * 1000 in
// double precision; 0 for a time before the epoch.
double epoch_millis_of(std::int64_t secs, std::uint32_t nanos);

// The mountedRepos setting: none means every repository. A text must be exactly "all".
support::Result<std::optional<std::set<std::string, std::less<>>>, std::string> mounted_repos_from(
    const std::optional<std::variant<std::vector<std::string>, std::string>>& value);

// A REST base without its trailing slashes and one trailing "/v1" (the client appends "/v1" and
// each call's "/path" itself): "http://h/", "http://h/v1" and "http://h/v1/" all give "http://h".
std::string strip_v1(std::string url);

// An organisation or repository name becomes one directory of the tree: it must be one path
// component (not empty, not "." or "..", no "/" and no NUL). Fails with
// "{what} must be one path component, got {name as a quoted literal}".
support::Result<void, std::string> one_path_component(std::string_view what, std::string_view name);

// An endpoint URL that carries user information ("user@host", "user:secret@host") is refused: a
// REST client would send it as credentials and the gRPC channel cannot dial it. The refusal names
// the setting, never the URL, which may hold a secret.
support::Result<void, std::string> no_user_info(std::string_view setting, std::string_view url);

// An endpoint URL the clients can dial: an "http://" or "https://" scheme (any letter case), a
// host of ASCII letters, digits and the marks a URL host holds, and a port, when one is given, of
// digits from 1 to 65535. Anything else would construct and then fail every call, or retry each one
// until its time runs out. The refusal names the setting and quotes the URL, so user information
// must have been refused before.
support::Result<void, std::string> usable_endpoint(std::string_view setting, std::string_view url);

// The REST endpoint is a base that paths are appended to: a query or fragment in it would swallow
// them, and every call would fail as if the organisation did not exist. The refusal quotes the URL.
support::Result<void, std::string> no_query_or_fragment(std::string_view setting,
                                                        std::string_view url);

}  // namespace kivo::addon
