/*
 * Converts between JavaScript strings and raw bytes for the utf8, ascii, latin1, base64 and hex
 * encoding names. parse_encoding maps a name to Encoding, treating an absent name as UTF-8;
 * text_to_bytes and bytes_to_text then switch on it, each with an overload that parses the name
 * first. Strings are handled as UTF-8 bytes, so Latin-1 maps through two-byte sequences. Text
 * leaving as UTF-8 or ASCII is checked by check_text_bytes, which uses ascii_prefix for the fast
 * run and utf8_error only to locate a fault. Errors are plain strings.
 */
#include "addon/encoding.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "support/utf8.h"

namespace kivo::addon {

using support::err;

namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kHexDigits = "0123456789abcdef";

constexpr std::string_view kNonAscii = "invalid ascii: string contains non-ASCII characters";

// -1 for a character outside the alphabet.
constexpr std::array<std::int8_t, 256> make_base64_table() {
  // Built at compile time: all 256 entries start at -1, then the 64 alphabet characters get their
  // positions 0 to 63.
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i) {
    t[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}
constexpr std::array<std::int8_t, 256> kBase64Table = make_base64_table();

// Accepts both letter cases; the -1 result is turned into the hex error by text_to_bytes.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool has_high_byte(std::string_view bytes) { return ascii_prefix(bytes) != bytes.size(); }

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Only padded input is taken, since the length must be a multiple of 4: "TWE" fails while "TWE="
  // decodes.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    if (last) {
      // Padding is looked for only in the last group; an '=' anywhere else maps to -1 in the table
      // and fails.
      if (text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    }
    std::uint32_t group = 0;
    for (int k = 0; k < 4; ++k) {
      int v = 0;
      // Padded positions count as zero bits, so every group still shifts in 24 bits.
      if (k >= 4 - pad) {
        v = 0;
      } else {
        v = kBase64Table[static_cast<unsigned char>(text[i + k])];
        if (v < 0) return std::nullopt;
      }
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    // Bits of the last symbol that carry no data must be zero.
    if (pad == 1 && (group & 0xFF) != 0) return std::nullopt;
    if (pad == 2 && (group & 0xFFFF) != 0) return std::nullopt;
    // Example: "TWE=" gives T=19, W=22, E=4 with pad 1. The group's top two bytes are 77 and 97
    // ("Ma"), and its low byte is 0, so it passes the check above.
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

std::string base64_encode(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  // Each started group of 3 bytes gives 4 characters; 2 bytes give (2+2)/3*4 = 4.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t g = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kBase64Alphabet[(g >> 18) & 63];
    out += kBase64Alphabet[(g >> 12) & 63];
    out += kBase64Alphabet[(g >> 6) & 63];
    out += kBase64Alphabet[g & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte gives two characters and "==", two give three characters and "=", e.g. "Ma"
  // encodes to "TWE=".
  if (rest > 0) {
    std::uint32_t g = bytes[i] << 16;
    if (rest == 2) g |= bytes[i + 1] << 8;
    out += kBase64Alphabet[(g >> 18) & 63];
    out += kBase64Alphabet[(g >> 12) & 63];
    out += rest == 2 ? kBase64Alphabet[(g >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A view over the vector's storage, valid only while `bytes` lives unchanged.
std::string_view as_chars(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

support::Result<Encoding, std::string> parse_encoding(const std::optional<std::string>& name) {
  // Names match exactly and case-sensitively, so "UTF8" is unsupported.
  if (!name || *name == "utf8" || *name == "utf-8") return Encoding::Utf8;
  if (*name == "ascii") return Encoding::Ascii;
  if (*name == "latin1" || *name == "binary") return Encoding::Latin1;
  if (*name == "base64") return Encoding::Base64;
  if (*name == "hex") return Encoding::Hex;
  return err(fmt::format("unsupported encoding: '{}'", *name));
}

std::size_t ascii_prefix(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  // The word scan needs little-endian order, so that the lowest set bit lies in the earliest byte;
  // other platforms use only the byte loop below.
  if constexpr (std::endian::native == std::endian::little) {
    // The top bit of each of the 8 bytes; it is clear in every byte below 0x80.
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    auto word = [s](std::size_t at) {
      std::uint64_t w = 0;
      // memcpy reads the word without assuming any alignment of `bytes`.
      std::memcpy(&w, s + at, sizeof w);
      return w;
    };
    // Long runs 32 bytes a turn; the word that ends a run then names its first high byte.
    while (i + 32 <= n && ((word(i) | word(i + 8) | word(i + 16) | word(i + 24)) & kHigh) == 0) {
      i += 32;
    }
    for (; i + 8 <= n; i += 8) {
      const std::uint64_t high = word(i) & kHigh;
      // countr_zero finds the first high bit in memory order: a high byte at offset 3 sets bit 31,
      // and 31/8 = 3.
      if (high != 0) return i + static_cast<std::size_t>(std::countr_zero(high) / 8);
    }
  }
  while (i < n && s[i] < 0x80) ++i;
  return i;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (;;) {
    // Skips the ASCII run before each multi-byte sequence.
    i += ascii_prefix(bytes.substr(i));
    if (i == n) return std::nullopt;
    const unsigned char b = s[i];
    const auto [width, lo, hi] = support::utf8_lead(b);
    // A width of 0 means `b` cannot start a sequence; it is reported as a 1-byte sequence.
    if (width == 0) return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    // The valid prefix of the sequence: its length decides the error's n.
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const unsigned char c = s[i + k];
      // Only the second byte has a lead-specific range from utf8_lead; later bytes need only be
      // continuation bytes from 0x80 to 0xBF.
      const unsigned char min = k == 1 ? lo : 0x80;
      const unsigned char max = k == 1 ? hi : 0xBF;
      if (c < min || c > max) {
        // k counts the good bytes before the bad one: a 3-byte lead, one good continuation and
        // then an ASCII byte give "of 2 bytes".
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
      }
    }
    i += width;
  }
}

support::Result<TextBytes, std::string> check_text_bytes(std::string_view bytes,
                                                         Encoding encoding) {
  const std::size_t ascii = ascii_prefix(bytes);
  // Input that is all ASCII is accepted for every encoding without further checks.
  if (ascii == bytes.size()) return TextBytes::Ascii;
  // The vector check settles valid text; only a fault is looked for again, to name where it is.
  if (!support::utf8_valid(bytes.substr(ascii))) {
    if (auto e = utf8_error(bytes)) {
      // For ascii the UTF-8 fault is still named, with "invalid ascii: " in front.
      return err(encoding == Encoding::Ascii ? "invalid ascii: " + *e : std::move(*e));
    }
  }
  // Valid UTF-8 that is not all ASCII is refused for ascii.
  if (encoding == Encoding::Ascii) return err(std::string(kNonAscii));
  return TextBytes::Utf8;
}

support::Result<std::vector<std::uint8_t>, std::string> text_to_bytes(std::string_view text,
                                                                      Encoding encoding) {
  switch (encoding) {
    case Encoding::Utf8:
      // The string's bytes are already UTF-8 and are copied unchanged.
      return std::vector<std::uint8_t>(text.begin(), text.end());
    case Encoding::Ascii:
      if (has_high_byte(text)) return err(std::string(kNonAscii));
      return std::vector<std::uint8_t>(text.begin(), text.end());
    case Encoding::Latin1: {
      std::vector<std::uint8_t> out;
      out.reserve(text.size());
      for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
          out.push_back(b);
        } else if ((b == 0xC2 || b == 0xC3) && i + 1 < text.size()) {
          // U+0080 to U+00FF: two bytes, 110000xx 10xxxxxx.
          out.push_back(static_cast<std::uint8_t>(
              ((b & 0x03) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F)));
          // Skips the continuation byte just used: é arrives as C3 A9 and gives (3 << 6) | 0x29 =
          // 0xE9.
          ++i;
        } else {
          // Any other high byte, or C2/C3 as the final byte, means a character above U+00FF or a
          // cut sequence.
          return err(
              std::string("invalid latin1: string contains characters outside Latin-1 range"));
        }
      }
      return out;
    }
    case Encoding::Base64: {
      auto out = base64_decode(text);
      if (!out) return err(std::string("invalid base64: invalid base64 string"));
      return std::move(*out);
    }
    case Encoding::Hex: {
      // An odd length cannot pair into bytes; "4f" gives 0x4F, while "4" or "4g" fails.
      if (text.size() % 2 != 0) return err(std::string("invalid hex: invalid hex string"));
      std::vector<std::uint8_t> out;
      out.reserve(text.size() / 2);
      for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_value(text[i]);
        const int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return err(std::string("invalid hex: invalid hex string"));
        out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
      }
      return out;
    }
  }
  // Reached only if `encoding` holds a value outside the listed enumerators.
  return err(std::string("unsupported encoding"));
}

support::Result<std::vector<std::uint8_t>, std::string> text_to_bytes(
    std::string_view text, const std::optional<std::string>& encoding) {
  // The name is parsed first, so an unsupported name fails before the text is examined.
  return text_to_bytes(text, KIVO_TRY(parse_encoding(encoding)));
}

support::Result<std::string, std::string> bytes_to_text(std::vector<std::uint8_t> bytes,
                                                        Encoding encoding) {
  switch (encoding) {
    case Encoding::Utf8:
    case Encoding::Ascii: {
      // UTF-8 and ASCII output both require valid text, and ASCII also refuses any byte of 0x80 or
      // above.
      auto checked = check_text_bytes(as_chars(bytes), encoding);
      if (!checked.ok()) return err(std::move(checked).error());
      return std::string(as_chars(bytes));
    }
    case Encoding::Latin1: {
      std::string out;
      out.reserve(bytes.size() * 2);
      for (std::uint8_t b : bytes) {
        if (b < 0x80) {
          out += static_cast<char>(b);
        } else {
          // Each byte of 0x80 or above becomes two UTF-8 bytes: 0xE9 gives 0xC3 0xA9.
          out += static_cast<char>(0xC0 | (b >> 6));
          out += static_cast<char>(0x80 | (b & 0x3F));
        }
      }
      return out;
    }
    case Encoding::Base64:
      return base64_encode(bytes);
    case Encoding::Hex: {
      std::string out;
      out.reserve(bytes.size() * 2);
      for (std::uint8_t b : bytes) {
        // Lower-case digits, high nibble first: 0x4F gives "4f".
        out += kHexDigits[b >> 4];
        out += kHexDigits[b & 0x0F];
      }
      return out;
    }
  }
  return err(std::string("unsupported encoding"));
}

support::Result<std::string, std::string> bytes_to_text(
    std::vector<std::uint8_t> bytes, const std::optional<std::string>& encoding) {
  // As with text_to_bytes, an unsupported name fails before any byte is converted.
  return bytes_to_text(std::move(bytes), KIVO_TRY(parse_encoding(encoding)));
}

}  // namespace kivo::addon
