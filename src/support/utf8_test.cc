#include "support/utf8.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/text.h"

namespace kivo::support {
namespace {

struct Case {
  std::string bytes;
  bool valid;
};

// Each sequence alone, then at every offset across several vector widths, after ASCII and after
// a two-byte character, with ASCII after it or at the very end: every way of checking must give
// the same answer wherever a vector step cuts the text.
TEST(Utf8Valid, EveryWayJudgesEachSequenceWhereverItFalls) {
  using namespace std::string_literals;
  const Case cases[] = {
      {"a"s, true},
      {"\0"s, true},
      {"\xc3\xa9"s, true},
      {"\xe2\x82\xac"s, true},
      {"\xef\xbb\xbf"s, true},      // byte order mark
      {"\xf0\x9f\x98\x80"s, true},  // needs a surrogate pair in UTF-16
      {"\xc2\x80"s, true},          // U+0080
      {"\xe0\xa0\x80"s, true},      // U+0800
      {"\xed\x9f\xbf"s, true},      // U+D7FF
      {"\xee\x80\x80"s, true},      // U+E000
      {"\xf0\x90\x80\x80"s, true},  // U+10000
      {"\xf4\x8f\xbf\xbf"s, true},  // U+10FFFF
      {"\x80"s, false},             // stray continuation
      {"\xc3\xa9\xa9"s, false},     // one continuation too many
      {"\xc0\x80"s, false},         // overlong two bytes
      {"\xc1\xbf"s, false},
      {"\xe0\x80\x80"s, false},  // overlong three bytes
      {"\xe0\x9f\xbf"s, false},
      {"\xf0\x80\x80\x80"s, false},  // overlong four bytes
      {"\xf0\x8f\xbf\xbf"s, false},
      {"\xed\xa0\x80"s, false},      // U+D800
      {"\xed\xbf\xbf"s, false},      // U+DFFF
      {"\xf4\x90\x80\x80"s, false},  // U+110000
      {"\xf5\x80\x80\x80"s, false},
      {"\xf8\x88\x80\x80\x80"s, false},
      {"\xff"s, false},
      {"\xc3"s, false},  // cut short
      {"\xe2\x82"s, false},
      {"\xf0\x9f\x98"s, false},
      {"\xe2\x82z"s, false},  // cut short before ASCII
      {"\xf0\x9f\x98z"s, false},
      {"\xc3\xc3\xa9"s, false},  // a lead where a continuation belongs
  };
  for (const Case& c : cases) {
    for (std::size_t at = 0; at < 70; ++at) {
      for (bool wide_first : {false, true}) {
        if (wide_first && at < 2) continue;
        std::string prefix(at, 'a');
        if (wide_first) prefix.replace(0, 2, "\xc3\xa9");
        for (bool at_end : {false, true}) {
          const std::string text = prefix + c.bytes + (at_end ? "" : std::string(40, 'z'));
          for (int way = 0; way < kUtf8CheckWays; ++way) {
            ASSERT_EQ(utf8_valid_by(way, text), c.valid)
                << debug_quoted(c.bytes) << " way " << way << " at " << at
                << (wide_first ? " after a wide character" : "") << (at_end ? " at the end" : "");
          }
        }
      }
    }
  }
  EXPECT_TRUE(utf8_valid(""));
  EXPECT_FALSE(utf8_valid("\xc3"));
}

// Random texts of whole characters and faults, long enough for many vector steps: the vector ways
// agree with the byte-at-a-time one, which the table above pins down.
TEST(Utf8Valid, VectorWaysAgreeWithTheByteAtATimeOneOnRandomText) {
  const std::string pieces[] = {
      "a",    "\n",           "\xc3\xa9", "\xe2\x82\xac",     "\xf0\x9f\x98\x80",
      "\x80", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80", "\xc0\xaf",
      "\xff", "\xf0\x9f\x98"};
  std::mt19937 rng(7);
  int invalid = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const std::size_t length = rng() % 300;
    while (text.size() < length) {
      // Mostly valid characters, so that a fault is often alone among many good steps.
      const std::size_t pick = rng() % 200 == 0 ? rng() % std::size(pieces) : rng() % 5;
      text += pieces[pick];
    }
    const bool want = utf8_valid_by(0, text);
    invalid += want ? 0 : 1;
    for (int way = 1; way < kUtf8CheckWays; ++way) {
      ASSERT_EQ(utf8_valid_by(way, text), want) << debug_quoted(text) << " way " << way;
    }
  }
  EXPECT_GT(invalid, 100);  // both answers were exercised
  EXPECT_LT(invalid, 3900);
}

}  // namespace
}  // namespace kivo::support
