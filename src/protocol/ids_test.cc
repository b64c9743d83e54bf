/*
 * Tests for the identifiers: the letter text of a ChangeId, how parsing that text fails, the
 * forty-digit hex of object ids, and the debug strings of each id type. ChangeIds are built from
 * byte arrays, formatted with fmt, and parsed back with ChangeId::from_reverse_hex. The round-trip
 * and failure tests depend on formatting and parsing agreeing. Parse errors are checked both as
 * formatted text and through the variant they hold.
 */
#include "protocol/ids.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo::protocol {
namespace {

// Builds a ChangeId whose sixteen bytes all hold `fill`, giving fixed inputs with known letters.
ChangeId filled_change(std::uint8_t fill) {
  ChangeId::Bytes b;
  b.fill(fill);
  return ChangeId(b);
}

// Parses text that is expected to fail and returns the formatted error. If the text parses, it
// records a failure and returns "", so the caller's comparison fails too and shows the input.
std::string parse_error_text(std::string_view text) {
  auto r = ChangeId::from_reverse_hex(text);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? "" : fmt::format("{}", r.error());
}

TEST(ChangeIdText, FixedBytesGiveFixedLetters) {
  EXPECT_EQ(fmt::format("{}", filled_change(0x00)), std::string(32, 'z'));
  EXPECT_EQ(fmt::format("{}", filled_change(0xFF)), std::string(32, 'k'));
  // Sixteen bytes give 32 letters, two per byte; only the first byte's pair is compared here.
  EXPECT_EQ(fmt::format("{}", filled_change(0x1F)).substr(0, 2), "yk");
}

TEST(ChangeIdText, EveryByteRoundTrips) {
  ChangeId::Bytes b;
  // `start` steps 0, 16, …, 240 and each id holds start..start+15, so across the sixteen ids every
  // byte value from 0 to 255 appears once.
  for (int start = 0; start < 256; start += 16) {
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(start + i);
    ChangeId id(b);
    auto parsed = ChangeId::from_reverse_hex(fmt::format("{}", id));
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(*parsed, id);
  }
}

TEST(ChangeIdParse, Failures) {
  // Both inputs are 32 bytes long, so they pass the length check and fail on a character:
  // `bad_at_5` at index 5, `utf8` at its last two bytes.
  std::string bad_at_5 = std::string(5, 'z') + "A" + std::string(26, 'a');
  std::string utf8 = std::string(30, 'z') + "\xC3\xA9";
  struct Case {
    std::string input;
    std::string text;
  } cases[] = {
      {"", "expected 16 bytes, got 0"},
      {std::string(31, 'z'), "expected 16 bytes, got 15"},
      {std::string(64, 'z'), "expected 16 bytes, got 32"},
      // The length is checked before any character.
      {std::string(30, 'z') + "!", "expected 16 bytes, got 15"},
      {bad_at_5, "invalid character: A"},
      {std::string(31, 'z') + "j", "invalid character: j"},
      // The byte after 'z' in ASCII, just past the alphabet's end.
      {std::string(31, 'z') + "{", "invalid character: {"},
      // A multi-byte character reports its first byte as the character of that code.
      {utf8, "invalid character: \xC3\x83"},
  };
  // Each failing case prints its input, so the failing row can be found.
  for (const auto& c : cases) EXPECT_EQ(parse_error_text(c.input), c.text) << c.input;
}

TEST(ChangeIdParse, ErrorVariants) {
  // Thirty-two characters is the right length, so the error must be InvalidCharacter. It is
  // checked through the variant, and the character is compared as a char32_t.
  auto r = ChangeId::from_reverse_hex(std::string(32, 'Z'));
  ASSERT_FALSE(r.ok());
  auto* ch = std::get_if<ChangeIdParseError::InvalidCharacter>(&r.error().kind);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(ch->character, U'Z');
  // The InvalidHex variant is built directly; only its formatted text is checked.
  EXPECT_EQ(fmt::format("{}", ChangeIdParseError{ChangeIdParseError::InvalidHex{"odd length"}}),
            "invalid hex: odd length");
}

TEST(OidHex, FortyLowerCaseDigits) {
  ObjectIdBytes b;
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
  // Each of the twenty bytes gives two zero-padded lower-case digits, forty characters in all.
  EXPECT_EQ(fmt_oid_hex(b), "000102030405060708090a0b0c0d0e0f10111213");
  b.fill(0xAB);
  std::string all_ab;
  for (int i = 0; i < 20; ++i) all_ab += "ab";
  EXPECT_EQ(fmt_oid_hex(b), all_ab);
}

TEST(IdDebug, CompactAndPretty) {
  // The compact form lists the sixteen bytes as decimals, separated by ", ".
  EXPECT_EQ(debug_string(filled_change(0)),
            "ChangeId([0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0])");
  ObjectIdBytes b{};
  b[0] = 255;
  // CommitId and TreeId wrap the same ObjectIdBytes; only the start of each string is compared.
  EXPECT_EQ(debug_string(CommitId(b)).substr(0, 19), "CommitId([255, 0, 0");
  EXPECT_EQ(debug_string(TreeId(b)).substr(0, 10), "TreeId([25");

  // With `true`, the pretty form puts each byte on its own line, indented eight spaces and
  // followed by a comma, and closes with "    ],\n)".
  std::string pretty = debug_string(filled_change(7), true);
  std::string expected = "ChangeId(\n    [\n";
  for (int i = 0; i < 16; ++i) expected += "        7,\n";
  expected += "    ],\n)";
  EXPECT_EQ(pretty, expected);
}

}  // namespace
}  // namespace kivo::protocol
