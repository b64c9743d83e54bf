// Feeds arbitrary bytes to the text encodings of readText/writeText/appendText. Input: one byte
// choosing the encoding (its value mod 5), then the data. The data is read both ways:
// - as a file's bytes decoded to text: UTF-8 and ASCII accept exactly the bytes their check
//   accepts and give them back unchanged; Latin-1, base64 and hex accept everything, give valid
//   UTF-8, and encode back to the same bytes;
// - as text encoded to bytes (only when it is valid UTF-8, as every JavaScript string is): what
//   an encoding accepts decodes back to the same text (hex in lower case), and Latin-1 accepts
//   exactly the texts whose characters all lie below U+0100.
// The UTF-8 checks, which skip runs of ASCII a word at a time or test 16 or 32 bytes a step with
// vector instructions, give exactly the answer of a check that reads one byte at a time, and the
// kind of text reported (ASCII or not) is right.
// A failed check aborts, so the fuzzer keeps the input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addon/encoding.h"
#include "support/utf8.h"

namespace {

using kivo::addon::ascii_prefix;
using kivo::addon::bytes_to_text;
using kivo::addon::check_text_bytes;
using kivo::addon::Encoding;
using kivo::addon::text_to_bytes;
using kivo::addon::TextBytes;
using kivo::addon::utf8_error;

constexpr Encoding kEncodings[] = {Encoding::Utf8, Encoding::Ascii, Encoding::Latin1,
                                   Encoding::Base64, Encoding::Hex};
// Each encoding by one of its names: the named overloads must agree with the enum ones.
constexpr const char* kNames[] = {"utf8", "ascii", "binary", "base64", "hex"};

void require(bool ok) {
  if (!ok) std::abort();
}

std::string_view chars(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool all_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Whether every character of valid UTF-8 `s` lies below U+0100: its lead bytes are ASCII, 0xC2
// or 0xC3.
bool all_latin1(std::string_view s) {
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0xC4 || (b >= 0xC0 && b < 0xC2)) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The UTF-8 check one byte at a time, as the Unicode standard's table of well-formed sequences
// reads.
std::optional<std::string> utf8_error_bytewise(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    }
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      const unsigned char c = s[i + k];
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) {
        return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " +
               std::to_string(i);
      }
    }
    i += width;
  }
  return std::nullopt;
}

void check_fast_paths(std::string_view bytes) {
  const auto want = utf8_error_bytewise(bytes);
  require(utf8_error(bytes) == want);
  for (int way = 0; way < kivo::support::kUtf8CheckWays; ++way) {
    require(kivo::support::utf8_valid_by(way, bytes) == !want);
  }
  std::size_t ascii = 0;
  while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) ++ascii;
  require(ascii_prefix(bytes) == ascii);
  auto kind = check_text_bytes(bytes, Encoding::Utf8);
  require(kind.ok() == !utf8_error_bytewise(bytes));
  if (kind.ok()) require((*kind == TextBytes::Ascii) == (ascii == bytes.size()));
}

// The error's index names where the valid prefix ends: what comes before it checks clean.
void check_utf8_error(std::string_view bytes) {
  const auto e = utf8_error(bytes);
  if (!e) return;
  const std::size_t from = e->rfind(' ');
  require(from != std::string::npos);
  const std::size_t index = std::strtoull(e->c_str() + from + 1, nullptr, 10);
  require(index < bytes.size());
  require(!utf8_error(bytes.substr(0, index)));
}

void check_decode(const std::vector<std::uint8_t>& bytes, std::size_t which) {
  const Encoding encoding = kEncodings[which];
  auto text = bytes_to_text(bytes, encoding);
  auto named = bytes_to_text(bytes, std::optional<std::string>(kNames[which]));
  require(text.ok() == named.ok());
  if (text.ok()) require(*text == *named);

  switch (encoding) {
    case Encoding::Utf8:
      require(text.ok() == !utf8_error(chars(bytes)));
      break;
    case Encoding::Ascii:
      require(text.ok() == all_ascii(chars(bytes)));
      break;
    case Encoding::Latin1:
    case Encoding::Base64:
    case Encoding::Hex:
      require(text.ok());
      break;
  }
  if (!text.ok()) {
    require(!text.error().empty());
    return;
  }
  require(!utf8_error(*text));
  if (encoding == Encoding::Utf8 || encoding == Encoding::Ascii) require(*text == chars(bytes));
  auto back = text_to_bytes(*text, encoding);
  require(back.ok() && *back == bytes);
}

void check_encode(std::string_view text, std::size_t which) {
  if (utf8_error(text)) return;
  const Encoding encoding = kEncodings[which];
  auto bytes = text_to_bytes(text, encoding);
  auto named = text_to_bytes(text, std::optional<std::string>(kNames[which]));
  require(bytes.ok() == named.ok());
  if (bytes.ok()) require(*bytes == *named);

  switch (encoding) {
    case Encoding::Utf8:
      require(bytes.ok());
      break;
    case Encoding::Ascii:
      require(bytes.ok() == all_ascii(text));
      break;
    case Encoding::Latin1:
      require(bytes.ok() == all_latin1(text));
      break;
    case Encoding::Base64:
    case Encoding::Hex:
      break;
  }
  if (!bytes.ok()) {
    require(!bytes.error().empty());
    return;
  }
  auto back = bytes_to_text(*bytes, encoding);
  require(back.ok());
  require(*back == (encoding == Encoding::Hex ? lower(text) : std::string(text)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t which = data[0] % std::size(kEncodings);
  const std::vector<std::uint8_t> bytes(data + 1, data + size);
  check_fast_paths(chars(bytes));
  check_utf8_error(chars(bytes));
  check_decode(bytes, which);
  check_encode(chars(bytes), which);
  return 0;
}
