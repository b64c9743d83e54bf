/*
 * Checks the colour and verbosity rules on direct inputs, then checks the environment readers by
 * setting real variables. The environment tests clear what they set at the end, so later tests see
 * unset variables.
 */
#include "backtrace/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string_view>

namespace kivo::backtrace {
namespace {

using Var = std::optional<std::string_view>;

TEST(ColourRule, NoColorBeatsForceColorWhichBeatsTheTerminal) {
  struct Case {
    Var no_color;
    Var force_color;
    bool terminal;
    bool colour;
  };
  // The cases with "" show that an empty value counts as set for both NO_COLOR and FORCE_COLOR.
  const Case cases[] = {
      {std::nullopt, std::nullopt, true, true},
      {std::nullopt, std::nullopt, false, false},
      {"1", std::nullopt, true, false},
      {"", std::nullopt, true, false},
      {std::nullopt, "1", false, true},
      {std::nullopt, "", false, true},
      {"1", "1", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(colour_wanted(c.no_color, c.force_color, c.terminal), c.colour)
        << "NO_COLOR=" << c.no_color.value_or("<unset>")
        << " FORCE_COLOR=" << c.force_color.value_or("<unset>") << " terminal=" << c.terminal;
  }
}

TEST(Verbosity, UnsetIsMinimalFullIsFullAnythingElseMedium) {
  EXPECT_EQ(verbosity_of(std::nullopt), Verbosity::Minimal);
  EXPECT_EQ(verbosity_of("full"), Verbosity::Full);
  // The match is exact and case-sensitive: "FULL", the empty value and "0" all give Medium.
  for (std::string_view other : {"1", "0", "", "FULL", "short"}) {
    EXPECT_EQ(verbosity_of(other), Verbosity::Medium) << other;
  }
}

// Sets or clears environment variables for one test and restores nothing: each test sets every
// variable it reads.
void set_env(const char* name, const char* value) {
  // A null value unsets the variable. Otherwise setenv's last argument, 1, overwrites any existing
  // value.
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
}

TEST(Environment, AValueThatIsNotUtf8CountsAsUnset) {
  // These bytes are not valid UTF-8, so NO_COLOR counts as unset and FORCE_COLOR turns colour on
  // even without a terminal.
  set_env("NO_COLOR", "\xff\xfe");
  set_env("FORCE_COLOR", "1");
  EXPECT_TRUE(colour_from_env());
  set_env("NO_COLOR", "1");
  EXPECT_FALSE(colour_from_env());
  set_env("NO_COLOR", nullptr);
  set_env("FORCE_COLOR", nullptr);
}

TEST(Environment, TheLibraryVariableTakesPrecedenceWhenSet) {
  struct Case {
    const char* backtrace;
    const char* lib_backtrace;
    Verbosity expected;
  };
  // The pair {"full", "1"} giving Medium shows that the library variable wins by being set, not by
  // asking for more detail.
  const Case cases[] = {
      {nullptr, nullptr, Verbosity::Minimal}, {"full", nullptr, Verbosity::Full},
      {nullptr, "1", Verbosity::Medium},      {"full", "1", Verbosity::Medium},
      {"1", "full", Verbosity::Full},
  };
  for (const Case& c : cases) {
    set_env(kBacktraceVar, c.backtrace);
    set_env(kLibBacktraceVar, c.lib_backtrace);
    EXPECT_EQ(verbosity_from_env(), c.expected) << (c.backtrace ? c.backtrace : "<unset>") << " / "
                                                << (c.lib_backtrace ? c.lib_backtrace : "<unset>");
  }
  // Both variables are cleared so that no other test inherits them.
  set_env(kBacktraceVar, nullptr);
  set_env(kLibBacktraceVar, nullptr);
}

}  // namespace
}  // namespace kivo::backtrace
