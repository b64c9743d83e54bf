/*
 * Tests the text encodings through tables of inputs and expected outputs. It covers text_to_bytes
 * and bytes_to_text for every accepted name, their exact failure messages, where a UTF-8 fault is
 * reported when ASCII runs are scanned a word at a time, and round trips of every byte value. Each
 * table loop puts the case's encoding and input into the assertion message, so a failure names its
 * row. ASSERT stops a case before its result is dereferenced.
 */
#include "addon/encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::addon {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Name = std::optional<std::string>;

// Copies each char into one byte, so embedded NULs and high bytes stay as written, and expected
// bytes can be stated in the same notation as the text.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One row of the success table: the encoding name, the text passed to text_to_bytes and the exact
// bytes it must return.
struct WriteCase {
  const char* encoding;
  std::string text;
  Bytes bytes;
};

// The rows show that "utf-8" and "binary" are accepted names and that hex digits may be upper or
// lower case. The base64 rows cover two, one and no padding characters, and the empty text gives
// no bytes.
TEST(TextToBytes, DecodesEachEncoding) {
  const WriteCase cases[] = {
      {"utf8", "h\xc3\xa9", bytes_of("h\xc3\xa9")},
      {"utf-8", "", {}},
      {"ascii", "abc", bytes_of("abc")},
      {"latin1",
       "\xc3\xa9"
       "a",
       {0xE9, 'a'}},
      {"binary", "\xc3\xbf", {0xFF}},
      {"base64", "QQ==", {0x41}},
      {"base64", "QUI=", {0x41, 0x42}},
      {"base64", "QUJD", {0x41, 0x42, 0x43}},
      {"base64", "", {}},
      {"hex", "0A0b", {0x0A, 0x0B}},
      {"hex", "", {}},
  };
  for (const auto& c : cases) {
    auto out = text_to_bytes(c.text, Name(c.encoding));
    ASSERT_TRUE(out.ok()) << c.encoding << " " << c.text << ": " << out.error();
    EXPECT_EQ(*out, c.bytes) << c.encoding << " " << c.text;
  }
  // An absent name means UTF-8, so the text's own bytes are stored.
  EXPECT_EQ(*text_to_bytes("x", std::nullopt), bytes_of("x"));
}

// Messages are compared whole. Hex rejects an odd length, a "0x" prefix and non-hex digits. Base64
// rejects missing padding, nonzero spare bits, a trailing newline, extra padding, padding in the
// middle and a '-' symbol. Names are case sensitive, and the empty name is not the same as an
// absent one.
TEST(TextToBytes, RejectsBadInputWithItsText) {
  const struct {
    const char* encoding;
    std::string text;
    const char* message;
  } cases[] = {
      {"hex", "abc", "invalid hex: invalid hex string"},
      {"hex", "0x00", "invalid hex: invalid hex string"},
      {"hex", "zz", "invalid hex: invalid hex string"},
      {"base64", "QQ", "invalid base64: invalid base64 string"},
      {"base64", "QR==", "invalid base64: invalid base64 string"},
      // One "=": the low two bits of the third symbol carry no data and must be zero.
      {"base64", "QUK=", "invalid base64: invalid base64 string"},
      {"base64", "QUL=", "invalid base64: invalid base64 string"},
      {"base64", "QUJ=", "invalid base64: invalid base64 string"},
      {"base64", "QQ==\n", "invalid base64: invalid base64 string"},
      {"base64", "Q===", "invalid base64: invalid base64 string"},
      {"base64", "QQ==QQ==", "invalid base64: invalid base64 string"},
      {"base64", "QU-D", "invalid base64: invalid base64 string"},
      {"latin1", "\xe2\x82\xac",
       "invalid latin1: string contains characters outside Latin-1 range"},
      {"ascii", "\xc3\xa9", "invalid ascii: string contains non-ASCII characters"},
      {"UTF-8", "x", "unsupported encoding: 'UTF-8'"},
      {"", "x", "unsupported encoding: ''"},
      {"utf16le", "x", "unsupported encoding: 'utf16le'"},
  };
  for (const auto& c : cases) {
    auto out = text_to_bytes(c.text, Name(c.encoding));
    ASSERT_FALSE(out.ok()) << c.encoding << " " << c.text;
    EXPECT_EQ(out.error(), c.message) << c.encoding << " " << c.text;
  }
}

// Hex is written in lower case even though either case is read back. A leading byte order mark is
// kept under the default UTF-8. Every encoding turns no bytes into an empty string.
TEST(BytesToText, EncodesEachEncoding) {
  EXPECT_EQ(*bytes_to_text({0x0A, 0x0B}, Name("hex")), "0a0b");
  EXPECT_EQ(*bytes_to_text({0xE9}, Name("latin1")), "\xc3\xa9");
  EXPECT_EQ(*bytes_to_text({0xE9}, Name("binary")), "\xc3\xa9");
  EXPECT_EQ(*bytes_to_text({0x41}, Name("base64")), "QQ==");
  EXPECT_EQ(*bytes_to_text({0xEF, 0xBB, 0xBF, 'a'}, std::nullopt),
            "\xef\xbb\xbf"
            "a");
  for (const char* name : {"utf8", "utf-8", "ascii", "latin1", "binary", "base64", "hex"}) {
    EXPECT_EQ(*bytes_to_text({}, Name(name)), "") << name;
  }
}

// For an invalid sequence the count is the number of bytes that formed a valid start before the
// fault: a three-byte lead and one continuation followed by 'A' gives 2. Surrogates, overlong
// forms, values past the top and a stray continuation give 1. A sequence cut off by the end of
// input is "incomplete" instead. ASCII first reports UTF-8 errors with its own prefix, then
// rejects valid non-ASCII characters.
TEST(BytesToText, RejectsBadContentWithItsText) {
  const struct {
    Name encoding;
    Bytes bytes;
    const char* message;
  } cases[] = {
      {std::nullopt, {'a', 0xFF}, "invalid utf-8 sequence of 1 bytes from index 1"},
      {std::nullopt, {'a', 0xE2, 0x82}, "incomplete utf-8 byte sequence from index 1"},
      {Name("utf8"), {0xE2, 0x82, 'A'}, "invalid utf-8 sequence of 2 bytes from index 0"},
      {Name("utf8"), {0xED, 0xA0, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {Name("utf8"), {0xC0, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {Name("utf8"), {0xF0, 0x9F, 0x98, 'x'}, "invalid utf-8 sequence of 3 bytes from index 0"},
      {Name("utf8"), {'a', 0xF0, 0x9F, 0x98}, "incomplete utf-8 byte sequence from index 1"},
      {Name("utf8"), {0xC3, 'A'}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {Name("utf8"), {0xC1, 0xBF}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {Name("utf8"), {0xE0, 0x9F, 0xBF}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {Name("utf8"), {0xF0, 0x8F, 0xBF, 0xBF}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {Name("utf8"), {0xED, 0xBF, 0xBF}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {Name("utf8"), {0xF4, 0x90, 0x80, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {Name("utf8"), {0xF5, 0x80, 0x80, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {Name("utf8"), {0xC3, 0xA9, 0xA9}, "invalid utf-8 sequence of 1 bytes from index 2"},
      {Name("ascii"), {0xFF}, "invalid ascii: invalid utf-8 sequence of 1 bytes from index 0"},
      {Name("ascii"), {0xC3, 0xA9}, "invalid ascii: string contains non-ASCII characters"},
      {Name("Hex"), {}, "unsupported encoding: 'Hex'"},
  };
  for (const auto& c : cases) {
    // Labels every failure inside this iteration with the row's expected message.
    SCOPED_TRACE(c.message);
    auto out = bytes_to_text(c.bytes, c.encoding);
    ASSERT_FALSE(out.ok()) << c.message;
    EXPECT_EQ(out.error(), c.message);
  }
}

TEST(BytesToText, FindsTheFaultWhereverARunOfAsciiEnds) {
  // Runs of ASCII are checked a word at a time: a fault at every offset across several words,
  // after plain ASCII and after a two-byte character, must name the same index.
  const struct {
    Bytes fault;
    // True leaves the fault at the end of input, which the incomplete sequences need. Otherwise 40
    // 'z' bytes follow, so the fault sits before further full words.
    bool at_end;
    const char* message;
  } faults[] = {
      {{0xFF}, false, "invalid utf-8 sequence of 1 bytes from index "},
      {{0x80}, false, "invalid utf-8 sequence of 1 bytes from index "},
      {{0xE2, 0x82, 'A'}, false, "invalid utf-8 sequence of 2 bytes from index "},
      {{0xE2, 0x82}, true, "incomplete utf-8 byte sequence from index "},
      {{0xED, 0xA0, 0x80}, false, "invalid utf-8 sequence of 1 bytes from index "},
      {{0xF4, 0x90, 0x80, 0x80}, false, "invalid utf-8 sequence of 1 bytes from index "},
      {{0xF0, 0x9F, 0x98}, true, "incomplete utf-8 byte sequence from index "},
  };
  // Offsets 0 to 79 place the fault at every position in and across several eight-byte words, so a
  // slip at a word boundary would misreport the index.
  for (std::size_t at = 0; at < 80; ++at) {
    // A high byte at `at` followed by 40 more ASCII bytes: the ASCII prefix must stop exactly
    // there.
    std::string high(at + 40, 'a');
    high[at] = '\xC3';
    EXPECT_EQ(ascii_prefix(high), at);
    for (bool wide_first : {false, true}) {
      // The two-byte character needs two prefix bytes, so offsets 0 and 1 are skipped.
      if (wide_first && at < 2) continue;
      Bytes prefix(at, 'a');
      // The run before the fault then starts with a non-ASCII character, yet the index must still
      // count from the start of input.
      if (wide_first) prefix[0] = 0xC3, prefix[1] = 0xA9;
      for (const auto& f : faults) {
        Bytes bytes = prefix;
        bytes.insert(bytes.end(), f.fault.begin(), f.fault.end());
        if (!f.at_end) bytes.insert(bytes.end(), 40, 'z');
        auto out = bytes_to_text(bytes, std::nullopt);
        // The fault always starts at the prefix length; for example, at 9 the message ends "from
        // index 9".
        const std::string want = f.message + std::to_string(at);
        ASSERT_FALSE(out.ok()) << want;
        EXPECT_EQ(out.error(), want) << "wide first: " << wide_first;
      }
      // No fault: the same bytes read whole, and as ASCII exactly when they are.
      Bytes clean = prefix;
      clean.insert(clean.end(), 40, 'z');
      // Without a fault, check_text_bytes gives Ascii only when no byte is high. ascii_prefix then
      // covers the whole input, or is 0 when the two-byte character leads.
      auto checked = check_text_bytes({reinterpret_cast<const char*>(clean.data()), clean.size()},
                                      Encoding::Utf8);
      ASSERT_TRUE(checked.ok()) << at;
      EXPECT_EQ(*checked, wide_first ? TextBytes::Utf8 : TextBytes::Ascii) << at;
      EXPECT_EQ(ascii_prefix({reinterpret_cast<const char*>(clean.data()), clean.size()}),
                wide_first ? 0 : clean.size());
    }
  }
}

TEST(BytesToText, ValidTextOfEveryWidthReadsBackUnchanged) {
  // A byte order mark, NUL and characters of one to four bytes, over many vector steps: each
  // prefix that ends between characters is kept as it is.
  const std::string unit(
      "\xef\xbb\xbf"
      "a\0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
      14);
  std::string text;
  while (text.size() < 300) text += unit;
  // `end` moves by whole units, so each prefix ends between characters.
  for (std::size_t end = 0; end <= text.size(); end += unit.size()) {
    const Bytes bytes = bytes_of(std::string_view(text).substr(0, end));
    auto out = bytes_to_text(bytes, std::nullopt);
    ASSERT_TRUE(out.ok()) << end << ": " << out.error();
    EXPECT_EQ(*out, std::string_view(text).substr(0, end)) << end;
    // The empty prefix holds no non-ASCII character, so it is not expected to read as Utf8.
    if (end > 0) {
      EXPECT_EQ(*check_text_bytes(std::string_view(text).substr(0, end), Encoding::Utf8),
                TextBytes::Utf8);
    }
  }
}

// All 256 byte values, in prefixes of length 0 to 3 and the whole table, must come back unchanged
// through each byte-preserving encoding. Lengths 1 to 3 give base64's three padding cases.
TEST(Encodings, EveryByteValueRoundTrips) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  for (const char* name : {"latin1", "binary", "base64", "hex"}) {
    for (std::size_t len :
         {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, all.size()}) {
      Bytes in(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(len));
      auto text = bytes_to_text(in, Name(name));
      ASSERT_TRUE(text.ok());
      auto back = text_to_bytes(*text, Name(name));
      ASSERT_TRUE(back.ok()) << name << " " << *text;
      EXPECT_EQ(*back, in) << name;
    }
  }
  // UTF-8 can only carry valid text, so it is round-tripped on one string with a byte order mark
  // and characters of every width.
  const Bytes utf8 = bytes_of("\xef\xbb\xbfh\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(*text_to_bytes(*bytes_to_text(utf8, Name("utf8")), Name("utf8")), utf8);
}

}  // namespace
}  // namespace kivo::addon
