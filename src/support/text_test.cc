/*
 * Table-driven tests of the text forms. Each TEST lists inputs with expected text and compares one
 * function's output against it, streaming the expected text (or the quoted input) so a failing
 * case names itself. They cover quoting and escaping, byte lists, compact and pretty builders
 * including nested forms, the debug and display float forms, durations across units, and UTF-8
 * checking with lossy repair.
 */
#include "support/text.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

namespace kivo::support {
namespace {

using namespace std::chrono_literals;
using std::string_view_literals::operator""sv;

TEST(TextTest, DebugQuoted) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The "a\0b"sv case needs the sv literal: a string_view built from a plain literal stops at the
  // first NUL and would test only "a". "a\xff" "b" is split because a hex escape takes every
  // following hex digit, and b is one. The U+FFFD counts follow decode_utf8. E2 82 is the prefix
  // of a three-byte sequence, so it becomes one U+FFFD. After ED the second byte must be at most
  // 9F, so A0 fails and each of the three surrogate bytes becomes its own U+FFFD.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\b)", R"("a\\b")"},
      {"it's", R"("it's")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"a\0b"sv, R"("a\0b")"},
      {"\x01", R"("\u{1}")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x1f\x20", R"("\u{1f} ")"},
      {"\x7f", R"("\u{7f}")"},
      {"\u0085\u009f", R"("\u{85}\u{9f}")"},
      {"\u00a0caf\u00e9 \u65e5\u672c \U0001f389", "\"\u00a0caf\u00e9 \u65e5\u672c \U0001f389\""},
      // Ill-formed UTF-8: each maximal ill-formed subpart becomes one U+FFFD.
      {"a\xff"
       "b",
       "\"a\ufffdb\""},
      {"\xe2\x82x", "\"\ufffdx\""},                          // truncated three-byte sequence
      {"\xc0\xaf", "\"\ufffd\ufffd\""},                      // overlong
      {"\xed\xa0\x80", "\"\ufffd\ufffd\ufffd\""},            // surrogate
      {"\xf4\x90\x80\x80", "\"\ufffd\ufffd\ufffd\ufffd\""},  // past U+10FFFF
      {"ab\xf0\x9f\x8e", "\"ab\ufffd\""},                    // cut off at the end
      {"\x80", "\"\ufffd\""},                                // stray continuation byte
  };
  for (const Case& c : cases) EXPECT_EQ(debug_quoted(c.in), c.want) << c.want;
}

TEST(TextTest, DebugBytes) {
  struct Case {
    std::vector<std::uint8_t> in;
    bool pretty;
    std::string_view want;
  };
  // The empty pretty case is still "[]" on one line, because finish adds the brackets only when
  // nothing was added and the head is empty.
  const Case cases[] = {
      {{}, false, "[]"},
      {{}, true, "[]"},
      {{0}, false, "[0]"},
      {{1, 2, 255}, false, "[1, 2, 255]"},
      {{1, 2, 255}, true, "[\n    1,\n    2,\n    255,\n]"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_bytes(c.in, c.pretty), c.want) << c.want;
}

TEST(TextTest, StructuredForms) {
  const std::vector<std::uint8_t> id = {0, 1, 2};
  struct Case {
    std::string got;
    std::string_view want;
  };
  // In the pretty cases each item's later lines gain four spaces through append_indented. That is
  // why Inner's "a: 1" sits two levels deep inside Outer. A named form with no fields, like "Noop"
  // or "Empty", prints just its name.
  const Case cases[] = {
      {DebugTuple("ChangeId", false).field(debug_bytes(id, false)).finish(), "ChangeId([0, 1, 2])"},
      {DebugTuple("ChangeId", true).field(debug_bytes(id, true)).finish(),
       "ChangeId(\n    [\n        0,\n        1,\n        2,\n    ],\n)"},
      {DebugTuple("Bookmark", false).field(debug_quoted("x")).finish(), R"(Bookmark("x"))"},
      {DebugTuple("Bookmark", true).field(debug_quoted("x")).finish(), "Bookmark(\n    \"x\",\n)"},
      {DebugTuple("Pair", false).field("1").field("2").finish(), "Pair(1, 2)"},
      {DebugTuple("Noop", true).finish(), "Noop"},
      {DebugStruct("Status", false)
           .field("code", "NotFound")
           .field("message", debug_quoted("gone"))
           .field("source", kDebugNone)
           .finish(),
       R"(Status { code: NotFound, message: "gone", source: None })"},
      {DebugStruct("Status", true).field("code", "NotFound").field("source", kDebugNone).finish(),
       "Status {\n    code: NotFound,\n    source: None,\n}"},
      {DebugStruct("Empty", false).finish(), "Empty"},
      {DebugStruct("Empty", true).finish(), "Empty"},
      {DebugStruct("Outer", true)
           .field("inner", DebugStruct("Inner", true).field("a", "1").finish())
           .field("list", DebugList(true).entry("1").finish())
           .field("opt", debug_some(debug_quoted("x"), true))
           .finish(),
       "Outer {\n"
       "    inner: Inner {\n"
       "        a: 1,\n"
       "    },\n"
       "    list: [\n"
       "        1,\n"
       "    ],\n"
       "    opt: Some(\n"
       "        \"x\",\n"
       "    ),\n"
       "}"},
      {DebugList(false).entry("a").entry("b").finish(), "[a, b]"},
      {DebugList(false).finish(), "[]"},
      {DebugMap(false).finish(), "{}"},
      {DebugMap(true).finish(), "{}"},
      {DebugMap(false).entry(debug_quoted("k"), "1").entry(debug_quoted("j"), "2").finish(),
       R"({"k": 1, "j": 2})"},
      {DebugMap(true).entry(debug_quoted("k"), "1").finish(), "{\n    \"k\": 1,\n}"},
      {debug_some("7", false), "Some(7)"},
      {debug_some(DebugStruct("A", false).field("b", "1").finish(), false), "Some(A { b: 1 })"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(TextTest, DebugFloat) {
  struct Case {
    double in;
    std::string_view want;
  };
  // The cases bracket the plain range. 0.0001 stays plain because only magnitudes below 1e-4
  // switch, while 0.00001 becomes "1e-5". 9999999999999998.0 is still below 1e16 and plain, and
  // 1e16 itself is in exponent form. -NaN gives "NaN" because special_float tests isnan before any
  // sign is read.
  const Case cases[] = {
      {2.0, "2.0"},
      {100.0, "100.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.25, "0.25"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456.789, "123456.789"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {0.00001, "1e-5"},
      {1.5e-5, "1.5e-5"},
      {-1.5e-5, "-1.5e-5"},
      {1e-7, "1e-7"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {-1e16, "-1e16"},
      {1.2345e20, "1.2345e20"},
      {5e-324, "5e-324"},
      {DBL_MAX, "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {INFINITY, "inf"},
      {-INFINITY, "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_float(c.in), c.want) << c.want;
}

TEST(TextTest, DisplayFloat) {
  struct Case {
    double in;
    std::string_view want;
  };
  const Case cases[] = {
      {-1.0, "-1"},
      {2.0, "2"},
      {1.5, "1.5"},
      {1.9, "1.9"},
      {-0.25, "-0.25"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1.5e-5, "0.000015"},
      {1e16, "10000000000000000"},
      {1.2345e20, "123450000000000000000"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {INFINITY, "inf"},
      {-INFINITY, "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(display_float(c.in), c.want) << c.want;
  // 1e300 has shortest digits "1" with exponent 300, so plain_decimal appends 300 zeros after the
  // 1.
  EXPECT_EQ(display_float(1e300), "1" + std::string(300, '0'));
}

TEST(TextTest, DebugDuration) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string_view want;
  };
  // For nanoseconds::min() the count -9223372036854775808 is cast to unsigned and negated to
  // 9223372036854775808. That splits into 9223372036 seconds and 854775808 fraction, and
  // append_decimal writes it digit by digit from divisor 100000000.
  const Case cases[] = {
      {0ns, "0ns"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1000ns, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {999'999ns, "999.999\u00b5s"},
      {1ms, "1ms"},
      {100ms, "100ms"},
      {103'520'000ns, "103.52ms"},
      {123'456'789ns, "123.456789ms"},
      {1s, "1s"},
      {1600ms, "1.6s"},
      {10s, "10s"},
      {3600s, "3600s"},
      {1'000'000'001ns, "1.000000001s"},
      {-1500ns, "-1.5\u00b5s"},
      {std::chrono::nanoseconds::min(), "-9223372036.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_duration(c.in), c.want) << c.want;
}

TEST(Text, Utf8CheckAndLossyRepair) {
  struct Case {
    std::string_view in;
    bool valid;
    std::string_view repaired;
  };
  // "eight ok \xc3" ends in a lead byte that needs one more byte, so decode_utf8 runs out of input
  // and yields one U+FFFD. FF and FE fall outside every lead range, so each becomes one U+FFFD.
  const Case cases[] = {
      {"", true, ""},
      {"ok \xc3\xa9", true, "ok \xc3\xa9"},
      {"\xf0\x9f\x98\x80", true, "\xf0\x9f\x98\x80"},
      {"eight ok \xc3\xa9", true, "eight ok \xc3\xa9"},
      {"eight ok \xc3", false, "eight ok \xEF\xBF\xBD"},  // bad byte after an ASCII run
      {"\xe2\x82x", false, "\xEF\xBF\xBDx"},              // cut-short sequence: one
      {"\xff\xfe", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},    // two bad bytes: two
      {"\xed\xa0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xc0\xaf", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"a\xf4\x90\x80\x80", false,
       "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
  };
  for (const Case& c : cases) {
    // The input goes through debug_quoted so control and ill-formed bytes print readably on
    // failure.
    EXPECT_EQ(is_utf8(c.in), c.valid) << debug_quoted(c.in);
    EXPECT_EQ(utf8_lossy(c.in), c.repaired) << debug_quoted(c.in);
  }
}

}  // namespace
}  // namespace kivo::support
