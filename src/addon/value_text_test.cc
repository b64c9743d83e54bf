/*
 * Tests the engine-free value checks and texts, each by feeding literal inputs to one function and
 * comparing either the converted value or the full error text, so every message is pinned word for
 * word. The cases sit on the edges: truncation and saturation at 2^64, -0, NaN and the infinities,
 * duplicates, escaping inside quoted values, port ranges, and the rounding of epoch milliseconds
 * to nanoseconds. The tests share only kName and hold no state between them.
 */
#include "addon/value_text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kivo::addon {
namespace {

// The setting name is only echoed into error texts, so the rejection test builds its expected
// message from this constant.
constexpr std::string_view kName = "disk_cache.max_size_bytes";

TEST(NonNegativeFinite, TruncatesAndSaturates) {
  EXPECT_EQ(*non_negative_finite(kName, 1.9), 1U);
  EXPECT_EQ(*non_negative_finite(kName, -0.0), 0U);
  EXPECT_EQ(*non_negative_finite(kName, 1e300), UINT64_MAX);
  // 2^64 itself is at the limit, so it saturates to 2^64 - 1 rather than overflowing the
  // conversion.
  EXPECT_EQ(*non_negative_finite(kName, 18446744073709551616.0), UINT64_MAX);
  // 2^53 + 1 has no double; the literal already rounds to 2^53 (ties to even), so the expected
  // count is 9007199254740992 and no rounding happens inside the function.
  EXPECT_EQ(*non_negative_finite(kName, 9007199254740993.0), 9007199254740992U);
}

TEST(NonNegativeFinite, RejectsWithTheValueWritten) {
  // `shown` is the exact text the message must end with: NaN and inf written that way, and -1e20
  // as plain digits rather than in exponent form.
  const struct {
    double x;
    const char* shown;
  } cases[] = {
      {-1, "-1"},
      {-0.5, "-0.5"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {-1e20, "-100000000000000000000"},
  };
  for (const auto& c : cases) {
    // The loop makes failures look alike; the trace tags each with its case.
    SCOPED_TRACE(c.shown);
    auto out = non_negative_finite(kName, c.x);
    ASSERT_FALSE(out.ok()) << c.shown;
    EXPECT_EQ(out.error(),
              std::string(kName) + " must be a non-negative finite number, got " + c.shown);
  }
}

TEST(MountedRepos, AllEmptyAndAbsentMountEverything) {
  using Value = std::variant<std::vector<std::string>, std::string>;
  // Absent, "all" and an empty array each give an ok result holding no set, which means every
  // repository.
  EXPECT_FALSE(mounted_repos_from(std::nullopt)->has_value());
  EXPECT_FALSE(mounted_repos_from(Value(std::string("all")))->has_value());
  EXPECT_FALSE(mounted_repos_from(Value(std::vector<std::string>{}))->has_value());
  // Duplicates collapse in the set: {"a", "b", "a"} gives two names.
  auto twice = mounted_repos_from(Value(std::vector<std::string>{"a", "b", "a"}));
  ASSERT_TRUE(twice.ok() && twice->has_value());
  EXPECT_EQ(twice->value().size(), 2U);

  // "all" is compared with its letter case, so "All" is refused.
  auto bad = mounted_repos_from(Value(std::string("All")));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(),
            "mountedRepos must be an array of repo names or the string \"all\", got \"All\"");
  auto quoted = mounted_repos_from(Value(std::string("a\"b\\\n")));
  ASSERT_FALSE(quoted.ok());
  EXPECT_EQ(quoted.error(),
            "mountedRepos must be an array of repo names or the string \"all\", got "
            "\"a\\\"b\\\\\\n\"");
}

TEST(StripV1, RemovesTrailingSlashesAndOneTrailingV1) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://h:1/v1", "http://h:1"},   {"http://h:1", "http://h:1"},
      {"http://h:1/", "http://h:1"},     {"http://h:1/v1/", "http://h:1"},
      {"http://h:1//", "http://h:1"},    {"http://h/v1/v1", "http://h/v1"},
      {"http://h/api/", "http://h/api"}, {"http://", "http://"},
  };
  for (const auto& [given, base] : cases) EXPECT_EQ(strip_v1(std::string(given)), base) << given;
}

TEST(OnePathComponent, RefusesWhatIsNotOneDirectoryName) {
  // Dots other than "." and "..", a dash, a space and bytes beyond ASCII all pass: only the listed
  // rules refuse a name.
  for (std::string_view name : {"acme", "a.b", "...", "-", "a b", "\xc3\xa9"}) {
    EXPECT_TRUE(one_path_component("org", name).ok()) << name;
  }
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"", "org must be one path component, got \"\""},
      {".", "org must be one path component, got \".\""},
      {"..", "org must be one path component, got \"..\""},
      {"/", "org must be one path component, got \"/\""},
      {"a/b", "org must be one path component, got \"a/b\""},
      {std::string_view("a\0b", 3), "org must be one path component, got \"a\\0b\""},
  };
  for (const auto& [name, message] : refused) {
    auto r = one_path_component("org", name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), message);
  }
}

TEST(NoUserInfo, RefusesCredentialsInTheAuthorityOnly) {
  // An "@" after the authority, in a path, query or fragment, is no user information and passes.
  for (std::string_view url : {"http://127.0.0.1:5", "https://h/a@b", "h:443", "https://h?x=@",
                               "/run/socket", "https://h#@"}) {
    EXPECT_TRUE(no_user_info("vcsUrl", url).ok()) << url;
  }
  for (std::string_view url :
       {"http://10.1.2.3@127.0.0.1:5", "https://u:secret@h", "u@h:443", "http://@127.0.0.1"}) {
    auto r = no_user_info("vcsUrl", url);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error(), "vcsUrl must not carry user information (user@host)");
    // The refusal must not echo the URL, so the secret in "u:secret@h" never shows.
    EXPECT_EQ(r.error().find("secret"), std::string::npos);
  }
}

TEST(UsableEndpoint, TakesAnHttpUrlWithAHostAndAPortInRange) {
  // Passes: a scheme in capitals, a bracketed IPv6 host with a port, a query and fragment, and a
  // port with leading zeros ("0080" is 80).
  for (std::string_view url :
       {"http://127.0.0.1:1", "https://h", "HTTPS://h:65535/v1", "http://[::1]:50051",
        "http://localhost/api?x#y", "https://h.example.com:443/", "http://h:0080"}) {
    EXPECT_TRUE(usable_endpoint("vcsUrl", url).ok()) << url;
  }
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"localhost", "vcsUrl must start with http:// or https://, got \"localhost\""},
      {"localhost:50051", "vcsUrl must start with http:// or https://, got \"localhost:50051\""},
      {"ftp://127.0.0.1", "vcsUrl must start with http:// or https://, got \"ftp://127.0.0.1\""},
      {"/run/socket", "vcsUrl must start with http:// or https://, got \"/run/socket\""},
      {"http:/h", "vcsUrl must start with http:// or https://, got \"http:/h\""},
      {"", "vcsUrl must start with http:// or https://, got \"\""},
      {"http://", "vcsUrl must name a host, got \"http://\""},
      {"https:///v1", "vcsUrl must name a host, got \"https:///v1\""},
      {"http://:80", "vcsUrl must name a host, got \"http://:80\""},
      {"http://[]:80", "vcsUrl must name a host, got \"http://[]:80\""},
      {"http://[::1", "vcsUrl must name a host, got \"http://[::1\""},
      {"http://[::1]x", "vcsUrl must name a host, got \"http://[::1]x\""},
  };
  for (const auto& [url, message] : refused) {
    auto r = usable_endpoint("vcsUrl", url);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error(), message);
  }
  // Ports out of range, empty, signed, non-numeric or doubled; 4294967297 is 2^32 + 1, which taken
  // modulo 2^32 would be 1, a valid port, and must still fail.
  for (std::string_view url :
       {"http://127.0.0.1:99999", "http://127.0.0.1:65536", "http://127.0.0.1:0", "http://h:-5",
        "http://h:abc", "http://h:", "http://h:1:2", "http://[::1]:", "http://[::1]:123456",
        "https://h:4294967297"}) {
    // A second setting name shows that the message names whichever setting it is given.
    auto r = usable_endpoint("apiBaseUrl", url);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error(), fmt::format("apiBaseUrl has a port that is not a number from 1 to "
                                     "65535, got \"{}\"",
                                     url));
  }
  // Hosts no resolver takes: whitespace, control characters, letters beyond ASCII, brackets
  // around something else than an address.
  for (std::string_view url : {"https://127.0.0.1 :5", "https://h\xc3\xb3st", "http://a\tb:1",
                               "https://[::1\n]", "https://[::1;]", "http://h[1]:5"}) {
    auto r = usable_endpoint("vcsUrl", url);
    ASSERT_FALSE(r.ok()) << url;
    // Only the prefix is compared, leaving open how the control characters appear in the quoted
    // URL.
    EXPECT_TRUE(r.error().starts_with(
        "vcsUrl has a host with a character no host name or address holds, got "))
        << r.error();
  }
}

TEST(NoQueryOrFragment, RefusesWhatWouldSwallowAppendedPaths) {
  for (std::string_view url : {"https://h", "http://127.0.0.1:1/api/v1/", "https://h/a;b"}) {
    EXPECT_TRUE(no_query_or_fragment("apiBaseUrl", url).ok()) << url;
  }
  // A "?" with nothing after it is still a query and is refused.
  for (std::string_view url : {"https://h/?x=1", "https://h#f", "http://h:1/api?"}) {
    auto r = no_query_or_fragment("apiBaseUrl", url);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error(), fmt::format("apiBaseUrl must not carry a query or fragment (? or #), got "
                                     "\"{}\"",
                                     url));
  }
}

}  // namespace
}  // namespace kivo::addon

namespace kivo::addon {
namespace {

// The split works on the double quotient ms / 1000, so a count of whole milliseconds can land
// below its apparent nanoseconds, as in the 1700000000123 case.
TEST(EpochMillis, SplitsExactlyAndRoundsToTheNearestNanosecond) {
  const struct {
    double ms;
    EpochTime want;
  } cases[] = {
      {0, {0, 0}},
      {-0.0, {0, 0}},
      {1500, {1, 500'000'000}},
      {1.5, {0, 1'500'000}},
      {0.0000004, {0, 0}},                           // below half a nanosecond
      {0.0000006, {0, 1}},                           // above half a nanosecond
      {1700000000123.0, {1700000000, 122'999'907}},  // q is 1700000000.12299990653991...
      {999.9999999999999, {1, 0}},                   // rounds up into the next second
      {1e18, {1'000'000'000'000'000, 0}},
  };
  for (const auto& c : cases) {
    auto t = epoch_millis_to_system_time(c.ms);
    ASSERT_TRUE(t.ok()) << c.ms;
    EXPECT_EQ(*t, c.want) << c.ms;
  }
}

// The argument is echoed in its shortest round-trip form written as plain digits: 2^64 * 1000
// shows as 18446744073709552000000.
TEST(EpochMillis, RejectsWithTheArgumentAsGiven) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::string neg = "cannot convert float seconds to Duration: value is negative";
  const std::string big =
      "cannot convert float seconds to Duration: value is either too big or NaN";
  const struct {
    double ms;
    std::string text;
  } cases[] = {
      {-1, "invalid epoch_millis -1: " + neg},
      {-0.25, "invalid epoch_millis -0.25: " + neg},
      {-kInf, "invalid epoch_millis -inf: " + neg},
      {kInf, "invalid epoch_millis inf: " + big},
      {std::numeric_limits<double>::quiet_NaN(), "invalid epoch_millis NaN: " + big},
      {18446744073709551616000.0, "invalid epoch_millis 18446744073709552000000: " + big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    auto t = epoch_millis_to_system_time(c.ms);
    ASSERT_FALSE(t.ok()) << c.ms;
    EXPECT_EQ(t.error(), c.text);
  }
  // Seconds in [2^63, 2^64) fit no system time.
  auto t = epoch_millis_to_system_time(9223372036854775808000.0);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(),
            "invalid epoch_millis 9223372036854776000000: seconds beyond the range of a system "
            "time");
}

TEST(EpochMillis, ModificationTimeKeepsItsFraction) {
  // 1 s plus 500,000,250 ns is 1500.00025 ms; the double arithmetic is not exact, so the
  // comparison allows a few units in the last place.
  EXPECT_DOUBLE_EQ(epoch_millis_of(1, 500'000'250), 1500.00025);
  // -1 s plus 999,999,999 ns is 1 ns before the epoch, which gives exactly 0.
  EXPECT_EQ(epoch_millis_of(-1, 999'999'999), 0);
  EXPECT_EQ(epoch_millis_of(0, 0), 0);
}

}  // namespace
}  // namespace kivo::addon
