/*
 * Checks and converts values taken from JavaScript options. It turns numbers into unsigned
 * integers or epoch times (and back), and a repo list into an optional name set. It trims `/v1`
 * from URLs and validates names and endpoint URLs for scheme, host, port, user information and
 * query. Each checker returns either an empty success or an error string that names the setting
 * and quotes the offending value. None of them keeps state.
 */
#include "addon/value_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "support/text.h"

namespace kivo::addon {

using support::err;

// -0.0 passes because it compares equal to 0 and yields 0. Fractions truncate, so 2.9 gives 2.
// Values at or above 2^64 saturate to UINT64_MAX, because the cast alone would be out of range.
support::Result<std::uint64_t, std::string> non_negative_finite(std::string_view name, double x) {
  if (std::isnan(x) || std::isinf(x) || (std::signbit(x) && x != 0.0)) {
    return err(fmt::format("{} must be a non-negative finite number, got {}", name,
                           support::display_float(x)));
  }
  // 2^64 as a double; every double below it truncates into range.
  constexpr double kTwo64 = 18446744073709551616.0;
  if (x >= kTwo64) return UINT64_MAX;
  return static_cast<std::uint64_t>(x);
}

// An absent value, the string "all" and an empty array all return nullopt, so callers cannot tell
// them apart. Duplicate names collapse into one entry of the set.
support::Result<std::optional<std::set<std::string, std::less<>>>, std::string> mounted_repos_from(
    const std::optional<std::variant<std::vector<std::string>, std::string>>& value) {
  using Set = std::set<std::string, std::less<>>;
  if (!value) return std::optional<Set>();
  if (const auto* text = std::get_if<std::string>(&*value)) {
    if (*text == "all") return std::optional<Set>();
    return err(
        fmt::format("mountedRepos must be an array of repo names or the string \"all\", got {}",
                    support::debug_quoted(*text)));
  }
  const auto& names = std::get<std::vector<std::string>>(*value);
  if (names.empty()) return std::optional<Set>();
  return std::optional<Set>(Set(names.begin(), names.end()));
}

// NaN compares false with 0, so it passes the negative check and fails the next one. -0.0 gives q
// == 0 and the epoch. Example: ms 1500 gives q 1.5, frexp gives 0.75·2^1, mant 3·2^51 and k 52.
// That yields secs 1, below 2^51 and nanos 500000000.
support::Result<EpochTime, std::string> epoch_millis_to_system_time(double ms) {
  const double q = ms / 1000;
  auto fail = [ms](std::string_view reason) {
    return err(fmt::format("invalid epoch_millis {}: {}", support::display_float(ms), reason));
  };
  if (q < 0) return fail("cannot convert float seconds to Duration: value is negative");
  constexpr double kTwo64 = 18446744073709551616.0;
  if (std::isnan(q) || q >= kTwo64) {
    return fail("cannot convert float seconds to Duration: value is either too big or NaN");
  }
  if (q == 0) return EpochTime{};
  // q = mant * 2^exp exactly, mant a 53-bit integer.
  int exp = 0;
  const double frac = std::frexp(q, &exp);
  const auto mant = static_cast<std::uint64_t>(std::ldexp(frac, 53));
  exp -= 53;
  std::uint64_t secs = 0;
  std::uint64_t nanos = 0;
  if (exp >= 0) {
    secs = mant << exp;  // q < 2^64, so this fits
  } else {
    const int k = -exp;
    // Shifting a uint64 by 64 or more is undefined, so when k ≥ 64 the whole mantissa is fraction
    // and secs is 0.
    const std::uint64_t below = k >= 64 ? mant : (mant & ((std::uint64_t{1} << k) - 1));
    secs = k >= 64 ? 0 : mant >> k;
    // The fraction is below / 2^k; nanos = round(below * 1e9 / 2^k), ties to even. below < 2^53,
    // so the product fits in 128 bits, and for k >= 84 it is below half a unit.
    if (k < 84) {
      const unsigned __int128 num = static_cast<unsigned __int128>(below) * 1'000'000'000U;
      const unsigned __int128 half = static_cast<unsigned __int128>(1) << (k - 1);
      const unsigned __int128 rem = num & ((half << 1) - 1);
      nanos = static_cast<std::uint64_t>(num >> k);
      if (rem > half || (rem == half && (nanos & 1) != 0)) ++nanos;
      // Rounding up can reach a full second when q lies just below a whole second, so the extra
      // second carries into secs.
      if (nanos == 1'000'000'000U) {
        nanos = 0;
        ++secs;
      }
    }
  }
  // secs must fit the signed seconds field of EpochTime.
  if (secs >= (std::uint64_t{1} << 63)) {
    return fail("seconds beyond the range of a system time");
  }
  return EpochTime{static_cast<std::int64_t>(secs), static_cast<std::uint32_t>(nanos)};
}

// Negative seconds clamp to 0. Example: secs 1 and nanos 500000000 give 1500.
double epoch_millis_of(std::int64_t secs, std::uint32_t nanos) {
  if (secs < 0) return 0;
  return (static_cast<double>(secs) + static_cast<double>(nanos) / 1'000'000'000) * 1000;
}

namespace {

// Trailing slashes go, but never those of the scheme's "://".
void drop_trailing_slashes(std::string& url) {
  while (!url.empty() && url.back() == '/' && !url.ends_with("://")) url.pop_back();
}

}  // namespace

std::string strip_v1(std::string url) {
  drop_trailing_slashes(url);
  if (url.ends_with("/v1")) url.resize(url.size() - 3);
  drop_trailing_slashes(url);
  return url;
}

support::Result<void, std::string> one_path_component(std::string_view what,
                                                      std::string_view name) {
  // The two-byte view puts the NUL in the set; a plain literal would end at it and leave only '/'.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return support::err(
        fmt::format("{} must be one path component, got {}", what, support::debug_quoted(name)));
  }
  return {};
}

support::Result<void, std::string> no_user_info(std::string_view setting, std::string_view url) {
  std::string_view rest = url;
  if (const std::size_t sep = url.find("://"); sep != std::string_view::npos) {
    rest = url.substr(sep + 3);
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) {
    return support::err(fmt::format("{} must not carry user information (user@host)", setting));
  }
  return {};
}

namespace {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char p, char t) {
           return p == std::tolower(static_cast<unsigned char>(t));
         });
}

// Five digits at most means stoul can neither overflow nor throw here. "0" and "65536" fail, and
// leading zeros pass ("080" is 80).
bool is_port(std::string_view digits) {
  if (digits.empty() || digits.size() > 5 ||
      !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return false;
  }
  const unsigned long port = std::stoul(std::string(digits));
  return port >= 1 && port <= 65535;
}

// A host as a URL writes it: a name or IPv4 address of ASCII letters, digits and the few marks a
// registered name may hold, or an IP literal in brackets. A space, a control character or a
// letter beyond ASCII would construct and then fail every call with an unrelated message.
bool is_host_text(std::string_view host) {
  // For a bracketed host, usable_endpoint has already made the last character ']', so both
  // brackets are stripped and ':' becomes allowed inside.
  const bool literal = host.starts_with('[');
  const std::string_view marks = literal ? ":.%-_~" : "-._~%!$&'()*+,;=";
  const std::string_view inner = literal ? host.substr(1, host.size() - 2) : host;
  return std::all_of(inner.begin(), inner.end(), [&](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x80 && (std::isalnum(u) || marks.find(c) != std::string_view::npos);
  });
}

}  // namespace

support::Result<void, std::string> usable_endpoint(std::string_view setting, std::string_view url) {
  std::optional<std::string_view> rest;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (starts_with_ignoring_case(url, scheme)) rest = url.substr(scheme.size());
  }
  if (!rest) {
    return err(fmt::format("{} must start with http:// or https://, got {}", setting,
                           support::debug_quoted(url)));
  }
  const std::string_view authority = rest->substr(0, rest->find_first_of("/?#"));
  std::string_view host = authority;
  std::optional<std::string_view> port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    host = authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1);
    const std::string_view after = authority.substr(host.size());
    if (close == std::string_view::npos || host.size() == 2 ||
        (!after.empty() && !after.starts_with(':'))) {
      return err(fmt::format("{} must name a host, got {}", setting, support::debug_quoted(url)));
    }
    if (!after.empty()) port = after.substr(1);
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) {
    return err(fmt::format("{} must name a host, got {}", setting, support::debug_quoted(url)));
  }
  if (!is_host_text(host)) {
    return err(fmt::format("{} has a host with a character no host name or address holds, got {}",
                           setting, support::debug_quoted(url)));
  }
  if (port && !is_port(*port)) {
    return err(fmt::format("{} has a port that is not a number from 1 to 65535, got {}", setting,
                           support::debug_quoted(url)));
  }
  return {};
}

support::Result<void, std::string> no_query_or_fragment(std::string_view setting,
                                                        std::string_view url) {
  // The check covers the whole URL, so a '?' or '#' anywhere fails, including in the path.
  if (url.find_first_of("?#") != std::string_view::npos) {
    return err(fmt::format("{} must not carry a query or fragment (? or #), got {}", setting,
                           support::debug_quoted(url)));
  }
  return {};
}

}  // namespace kivo::addon
