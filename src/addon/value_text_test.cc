#include "addon/value_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kivo::addon {
namespace {

constexpr std::string_view kName = "disk_cache.max_size_bytes";

TEST(NonNegativeFinite, TruncatesAndSaturates) {
  EXPECT_EQ(*non_negative_finite(kName, 1.9), 1U);
  EXPECT_EQ(*non_negative_finite(kName, -0.0), 0U);
  EXPECT_EQ(*non_negative_finite(kName, 1e300), UINT64_MAX);
  EXPECT_EQ(*non_negative_finite(kName, 18446744073709551616.0), UINT64_MAX);
  EXPECT_EQ(*non_negative_finite(kName, 9007199254740993.0), 9007199254740992U);
}

TEST(NonNegativeFinite, RejectsWithTheValueWritten) {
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
    auto out = non_negative_finite(kName, c.x);
    ASSERT_FALSE(out.ok()) << c.shown;
    EXPECT_EQ(out.error(),
              std::string(kName) + " must be a non-negative finite number, got " + c.shown);
  }
}

TEST(MountedRepos, AllEmptyAndAbsentMountEverything) {
  using Value = std::variant<std::vector<std::string>, std::string>;
  EXPECT_FALSE(mounted_repos_from(std::nullopt)->has_value());
  EXPECT_FALSE(mounted_repos_from(Value(std::string("all")))->has_value());
  EXPECT_FALSE(mounted_repos_from(Value(std::vector<std::string>{}))->has_value());
  auto twice = mounted_repos_from(Value(std::vector<std::string>{"a", "b", "a"}));
  ASSERT_TRUE(twice.ok() && twice->has_value());
  EXPECT_EQ(twice->value().size(), 2U);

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

TEST(StripV1, RemovesOneTrailingV1Only) {
  EXPECT_EQ(strip_v1("http://h:1/v1"), "http://h:1");
  EXPECT_EQ(strip_v1("http://h:1"), "http://h:1");
  EXPECT_EQ(strip_v1("http://h:1/v1/"), "http://h:1/v1/");
  EXPECT_EQ(strip_v1("http://h/v1/v1"), "http://h/v1");
}

}  // namespace
}  // namespace kivo::addon
