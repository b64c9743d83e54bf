#include "support/text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <optional>

#include "support/utf8.h"

namespace kivo::support {
namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kIndent = "    ";

// One step of UTF-8 decoding at the start of `s`. For a well-formed sequence: its code point and
// length. Otherwise `ok` is false and `len` spans the maximal ill-formed subpart (the longest
// prefix of a well-formed sequence, at least one byte), which becomes one U+FFFD.
struct Utf8Step {
  char32_t cp;
  std::size_t len;
  bool ok;
};

Utf8Step decode_utf8(std::string_view s) {
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t trailing;
  char32_t cp;
  // Bounds of the second byte; they exclude overlong forms, surrogates and values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    trailing = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    trailing = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    trailing = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  std::size_t len = 1;
  for (std::size_t k = 0; k < trailing; ++k, ++len) {
    if (len >= s.size()) return {0, len, false};
    auto b = static_cast<unsigned char>(s[len]);
    if (b < lo || b > hi) return {0, len, false};
    cp = (cp << 6) | (b & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return {cp, len, true};
}

// Appends `text`, indenting every line after the first by one level.
void append_indented(std::string& out, std::string_view text) {
  for (char c : text) {
    out += c;
    if (c == '\n') out += kIndent;
  }
}

// A finite, non-negative double as its shortest round-trip digits d0 d1 d2 ... and the decimal
// exponent of d0: the value is d0.d1d2... times ten to `exp`. Zero is digits "0", exponent 0.
struct Shortest {
  std::string digits;
  int exp;
};

Shortest shortest_digits(double magnitude) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));  // e.g. "1.5e-05"
  std::size_t e = text.find('e');
  Shortest s;
  s.digits += text[0];
  if (e > 1) s.digits += text.substr(2, e - 2);
  std::string_view exp_text = text.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), s.exp);
  return s;
}

std::string plain_decimal(bool negative, const Shortest& s, bool keep_point_zero) {
  std::string out = negative ? "-" : "";
  const auto n = static_cast<int>(s.digits.size());
  std::string_view fraction;
  std::string leading_zeros;
  if (s.exp >= 0) {
    if (n <= s.exp + 1) {
      out += s.digits;
      out.append(static_cast<std::size_t>(s.exp + 1 - n), '0');
    } else {
      out.append(s.digits, 0, static_cast<std::size_t>(s.exp + 1));
      fraction = std::string_view(s.digits).substr(static_cast<std::size_t>(s.exp + 1));
    }
  } else {
    out += '0';
    leading_zeros.assign(static_cast<std::size_t>(-s.exp - 1), '0');
    fraction = s.digits;
  }
  if (!fraction.empty()) {
    out += '.';
    out += leading_zeros;
    out += fraction;
  } else if (keep_point_zero) {
    out += ".0";
  }
  return out;
}

// NaN and the infinities, or nothing for a finite value.
std::optional<std::string> special_float(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  return std::nullopt;
}

// Appends `integer`, then the digits of fraction/(10*divisor) without trailing zeros, then
// `unit`. `divisor` is the place value of the fraction's first digit.
void append_decimal(std::string& out, std::uint64_t integer, std::uint64_t fraction,
                    std::uint64_t divisor, std::string_view unit) {
  out += std::to_string(integer);
  if (fraction > 0) {
    out += '.';
    while (fraction > 0 && divisor > 0) {
      out += static_cast<char>('0' + fraction / divisor);
      fraction %= divisor;
      divisor /= 10;
    }
  }
  out += unit;
}

}  // namespace

bool is_utf8(std::string_view text) { return utf8_valid(text); }

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Utf8Step step = decode_utf8(text);
    if (step.ok) {
      out.append(text.substr(0, step.len));
    } else {
      out += kReplacementChar;
    }
    text.remove_prefix(step.len);
  }
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    Utf8Step step = decode_utf8(text);
    if (!step.ok) {
      out += kReplacementChar;
    } else {
      switch (step.cp) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\0':
          out += "\\0";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\n':
          out += "\\n";
          break;
        default:
          if (step.cp < 0x20 || (step.cp >= 0x7F && step.cp <= 0x9F)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(step.cp));
          } else {
            out += text.substr(0, step.len);
          }
      }
    }
    text.remove_prefix(step.len);
  }
  out += '"';
  return out;
}

std::string debug_bytes(std::span<const std::uint8_t> bytes, bool pretty) {
  DebugList list(pretty);
  for (std::uint8_t b : bytes) list.entry(std::to_string(b));
  return list.finish();
}

std::string debug_float(double x) {
  if (auto special = special_float(x)) return *special;
  double magnitude = std::fabs(x);
  Shortest s = shortest_digits(magnitude);
  if (magnitude != 0 && (magnitude < 1e-4 || magnitude >= 1e16)) {
    std::string out = std::signbit(x) ? "-" : "";
    out += s.digits[0];
    if (s.digits.size() > 1) {
      out += '.';
      out.append(s.digits, 1);
    }
    out += 'e';
    out += std::to_string(s.exp);
    return out;
  }
  return plain_decimal(std::signbit(x), s, true);
}

std::string display_float(double x) {
  if (auto special = special_float(x)) return *special;
  return plain_decimal(std::signbit(x), shortest_digits(std::fabs(x)), false);
}

std::string debug_duration(std::chrono::nanoseconds d) {
  std::string out;
  auto count = d.count();
  // Unsigned, so that the most negative count has a magnitude too.
  std::uint64_t ns = static_cast<std::uint64_t>(count);
  if (count < 0) {
    out += '-';
    ns = 0 - ns;
  }
  constexpr std::uint64_t kMicro = 1'000, kMilli = 1'000'000, kSecond = 1'000'000'000;
  if (ns >= kSecond) {
    append_decimal(out, ns / kSecond, ns % kSecond, kSecond / 10, "s");
  } else if (ns >= kMilli) {
    append_decimal(out, ns / kMilli, ns % kMilli, kMilli / 10, "ms");
  } else if (ns >= kMicro) {
    append_decimal(out, ns / kMicro, ns % kMicro, kMicro / 10, "\u00b5s");
  } else {
    append_decimal(out, ns, 0, 0, "ns");
  }
  return out;
}

namespace text_detail {

DebugSeq::DebugSeq(std::string_view head, char open, char close, bool spaced, bool pretty)
    : out_(head), open_(open), close_(close), spaced_(spaced), pretty_(pretty) {}

void DebugSeq::item(std::string_view text) {
  if (!has_items_) {
    if (spaced_) out_ += ' ';
    out_ += open_;
    if (pretty_) {
      out_ += '\n';
    } else if (spaced_) {
      out_ += ' ';
    }
    has_items_ = true;
  } else if (!pretty_) {
    out_ += ", ";
  }
  if (pretty_) {
    out_ += kIndent;
    append_indented(out_, text);
    out_ += ",\n";
  } else {
    out_ += text;
  }
}

void DebugSeq::keyed_item(std::string_view key, std::string_view value) {
  std::string text(key);
  text += ": ";
  text += value;
  item(text);
}

std::string DebugSeq::finish() {
  if (has_items_) {
    if (spaced_ && !pretty_) out_ += ' ';
    out_ += close_;
  } else if (out_.empty()) {
    // A bare list or map shows its empty brackets; a named record or tuple just its name.
    out_ += open_;
    out_ += close_;
  }
  return std::move(out_);
}

}  // namespace text_detail

std::string debug_some(std::string_view value, bool pretty) {
  return DebugTuple("Some", pretty).field(value).finish();
}

}  // namespace kivo::support
