#include "client/rest/json_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "support/text.h"

namespace kivo::client::json {

namespace {

// Fixed message texts that the error paths below return, so one kind of failure always reads the
// same way.
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedSomeIdent = "expected ident";
constexpr std::string_view kExpectedSomeValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeAString = "key must be a string";
constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Takes an optional so that peek() at the end of the text can be passed straight in; nullopt
// counts as no digit.
bool is_digit(std::optional<unsigned char> c) { return c && *c >= '0' && *c <= '9'; }

// Gives the value of one hex digit in either letter case, or -1 for any other byte, which
// parse_hex4 turns into an invalid escape.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes a code point as 1 to 4 UTF-8 bytes, chosen by range; e.g. 0xE9 is below 0x800, so it
// becomes 0xC3 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Whether a decimal literal that does not fit a double is too large (rather than too small):
// the decimal exponent of its leading significant digit is positive.
bool overflows(std::string_view literal) {
  // The sign does not change which way the magnitude falls out of range, so it is dropped.
  if (!literal.empty() && literal[0] == '-') literal.remove_prefix(1);
  const std::size_t e = literal.find_first_of("eE");
  const std::string_view mantissa = literal.substr(0, e);
  // With no point, the point counts as sitting after the last digit, so point is the mantissa
  // length.
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  std::int64_t lead = 0;
  // lead is the power of ten of the first nonzero digit. For 123.4, point is 3 and the 1 is at
  // index 0, so lead is 2. For 0.005, the 5 is at index 4, so lead is -(4-1) = -3.
  for (std::size_t i = 0; i < mantissa.size(); ++i) {
    if (mantissa[i] == '.' || mantissa[i] == '0') continue;
    lead = i < point ? static_cast<std::int64_t>(point - i - 1)
                     : -static_cast<std::int64_t>(i - point);
    break;
  }
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = literal.substr(e + 1);
    const bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    for (char c : digits)
      exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  // E.g. 1e400 has lead 0 and exponent 400, so it is too large; 1e-400 sums to -400, so it is too
  // small.
  return lead + exponent > 0;
}

// Text of a float for type-error messages. A finite value whose display_float text has no point
// gains ".0", so 3.0 reads as floating point and not as an integer.
std::string float_text(double x) {
  std::string text = support::display_float(x);
  if (std::isfinite(x) && text.find('.') == std::string::npos) text += ".0";
  return text;
}

DecodeError message_only(std::string message) { return DecodeError{std::move(message), 0, 0}; }

}  // namespace

// Returns the byte under the cursor without consuming it, or nullopt past the end. It is unsigned
// so that bytes above 0x7F compare as positive.
std::optional<unsigned char> Reader::peek() const {
  if (index_ >= text_.size()) return std::nullopt;
  return static_cast<unsigned char>(text_[index_]);
}

// Skips only the four JSON whitespace bytes, then returns the byte it stopped on, so callers can
// branch on it without a second peek.
std::optional<unsigned char> Reader::skip_whitespace() {
  while (index_ < text_.size()) {
    const char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
    ++index_;
  }
  return peek();
}

DecodeError Reader::error_at(std::size_t index, std::string message) const {
  DecodeError e{std::move(message), 1, 0};
  for (std::size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++e.line;
      e.column = 0;
    } else {
      ++e.column;
    }
  }
  return e;
}

// Places the error one past the cursor, capped at the text's end, so that with error_at's counting
// the column is the 1-based column of the byte under the cursor.
DecodeError Reader::peek_error(std::string message) const {
  return error_at(std::min(index_ + 1, text_.size()), std::move(message));
}

DecodeError Reader::fix_position(DecodeError e) const {
  if (e.line != 0) return e;
  return error(std::move(e.message));
}

// Checks the remaining letters of null, true or false one by one. A mismatch leaves the cursor
// just after the wrong byte, and running out of text first reports EOF.
Res<void> Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size()) return support::err(error(std::string(kEofValue)));
    if (text_[index_++] != expected) return support::err(error(std::string(kExpectedSomeIdent)));
  }
  return {};
}

// At the first digit; a minus sign, when there was one, is just behind.
Res<Reader::Number> Reader::parse_number(bool positive) {
  // start reaches back over a minus sign so that the literal later handed to from_chars keeps it.
  const std::size_t start = positive ? index_ : index_ - 1;
  if (index_ >= text_.size()) return support::err(error(std::string(kEofValue)));
  const unsigned char first = text_[index_++];
  std::uint64_t significand = 0;
  bool is_float = false;
  // A zero may not be followed by another digit: 01 is rejected at the second digit.
  if (first == '0') {
    if (is_digit(peek())) return support::err(peek_error(std::string(kInvalidNumber)));
  } else if (first >= '1' && first <= '9') {
    significand = first - '0';
    while (is_digit(peek())) {
      const unsigned digit = text_[index_++] - '0';
      // Checks before multiplying. Once significand*10+digit would pass 2^64-1, the number
      // switches to floating point. Its remaining digits are only skipped, because from_chars
      // reparses the whole literal.
      if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        is_float = true;  // too large for an integer: read as floating point
      } else if (!is_float) {
        significand = significand * 10 + digit;
      }
    }
  } else {
    return support::err(error(std::string(kInvalidNumber)));
  }
  // A point must be followed by at least one digit. "1." fails with EOF at the end of the text,
  // and with invalid number when another byte follows.
  if (peek() == '.') {
    ++index_;
    if (!is_digit(peek())) {
      return support::err(peek_error(std::string(peek() ? kInvalidNumber : kEofValue)));
    }
    while (is_digit(peek())) ++index_;
    is_float = true;
  }
  // The exponent sign is optional, but a digit must follow. Any fraction or exponent makes the
  // number floating point even when its value is whole, so 1e2 comes out as a double.
  if (peek() == 'e' || peek() == 'E') {
    ++index_;
    if (peek() == '+' || peek() == '-') ++index_;
    if (index_ >= text_.size()) return support::err(error(std::string(kEofValue)));
    if (!is_digit(static_cast<unsigned char>(text_[index_++]))) {
      return support::err(error(std::string(kInvalidNumber)));
    }
    while (is_digit(peek())) ++index_;
    is_float = true;
  }
  // Integers stay exact: positive ones as unsigned, negative ones as signed.
  if (!is_float) {
    if (positive) return Number(significand);
    // Negating in unsigned arithmetic wraps, and the sign of the result tells the cases apart.
    // Significand 5 gives -5. Exactly 2^63 wraps to the lowest int64 and stays an integer.
    const auto negated = static_cast<std::int64_t>(std::uint64_t{0} - significand);
    // -0 and magnitudes past the signed range become floating point.
    if (negated >= 0) return Number(-static_cast<double>(significand));
    return Number(negated);
  }
  // The whole literal, sign included, is reparsed by from_chars, which rounds to the nearest
  // double.
  const std::string_view literal = text_.substr(start, index_ - start);
  double value = 0;
  const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  (void)end;
  // from_chars reports out of range both for values too large and for values too small, so
  // overflows() decides. Too large fails; too small becomes a zero of the literal's sign, e.g.
  // -1e-400 reads as -0.0.
  if (ec == std::errc::result_out_of_range) {
    if (overflows(literal)) return support::err(error(std::string(kNumberOutOfRange)));
    value = positive ? 0.0 : -0.0;
  }
  // A final guard, so that an infinite value is never returned as a number.
  if (std::isinf(value)) return support::err(error(std::string(kNumberOutOfRange)));
  return Number(value);
}

// Just past the opening quote.
Res<std::string> Reader::parse_string() {
  // Bytes from 0x20 up, other than the quote and backslash, are copied as they are, UTF-8
  // sequences included.
  std::string out;
  while (true) {
    if (index_ >= text_.size()) return support::err(error(std::string(kEofString)));
    const auto c = static_cast<unsigned char>(text_[index_++]);
    // The first unescaped quote ends the string; an escaped quote is consumed by parse_escape and
    // never reaches this test.
    if (c == '"') return out;
    if (c == '\\') {
      KIVO_TRY(parse_escape(out));
    } else if (c < 0x20) {
      return support::err(error(std::string(kControlCharacter)));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

// Decodes the byte after a backslash. The eight one-letter escapes each append one byte, u goes on
// to parse_unicode_escape, and any other byte is an invalid escape.
Res<void> Reader::parse_escape(std::string& out) {
  if (index_ >= text_.size()) return support::err(error(std::string(kEofString)));
  switch (text_[index_++]) {
    case '"':
      out.push_back('"');
      break;
    case '\\':
      out.push_back('\\');
      break;
    case '/':
      out.push_back('/');
      break;
    case 'b':
      out.push_back('\b');
      break;
    case 'f':
      out.push_back('\f');
      break;
    case 'n':
      out.push_back('\n');
      break;
    case 'r':
      out.push_back('\r');
      break;
    case 't':
      out.push_back('\t');
      break;
    case 'u':
      return parse_unicode_escape(out);
    default:
      return support::err(error(std::string(kInvalidEscape)));
  }
  return {};
}

// Reads four hex digits as one 16-bit unit. With fewer than four bytes left, the cursor jumps to
// the end so that the EOF error is placed there.
Res<std::uint16_t> Reader::parse_hex4() {
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return support::err(error(std::string(kEofString)));
  }
  int value = 0;
  bool ok = true;
  // All four digits are consumed before a bad one is reported, so the invalid escape error is
  // placed after the whole group.
  for (int k = 0; k < 4; ++k) {
    const int digit = hex_value(static_cast<unsigned char>(text_[index_++]));
    ok = ok && digit >= 0;
    value = value * 16 + std::max(digit, 0);
  }
  if (!ok) return support::err(error(std::string(kInvalidEscape)));
  return static_cast<std::uint16_t>(value);
}

// Just past "\u". A leading surrogate must be followed by an escaped trailing one.
Res<void> Reader::parse_unicode_escape(std::string& out) {
  // A trailing surrogate (DC00 to DFFF) cannot start a pair and is rejected.
  const std::uint32_t first = KIVO_TRY(parse_hex4());
  if (first >= 0xDC00 && first <= 0xDFFF) {
    return support::err(error(std::string(kLoneLeadingSurrogate)));
  }
  // A unit outside both surrogate ranges is a whole code point on its own.
  if (first < 0xD800 || first > 0xDBFF) {
    append_utf8(out, first);
    return {};
  }
  for (char expected : {'\\', 'u'}) {
    if (index_ >= text_.size()) return support::err(error(std::string(kEofString)));
    if (text_[index_++] != expected) {
      return support::err(error(std::string(kUnexpectedEndOfHexEscape)));
    }
  }
  const std::uint32_t second = KIVO_TRY(parse_hex4());
  // The second unit must be a trailing surrogate.
  if (second < 0xDC00 || second > 0xDFFF) {
    return support::err(error(std::string(kLoneLeadingSurrogate)));
  }
  // Combines the pair: D83D and DE00 give ((0x3D << 10) | 0x200) + 0x10000 = 0x1F600, written as
  // four UTF-8 bytes.
  append_utf8(out, (((first - 0xD800) << 10) | (second - 0xDC00)) + 0x10000);
  return {};
}

// Reads the scalar under the cursor to name it in the message; a container is named unread.
DecodeError Reader::invalid_type(std::string_view expected) {
  // The scalar is consumed so that its text can go in the message. If the scalar is itself
  // malformed, that syntax error is returned in place of the type error.
  std::string unexpected;
  // value_or(0) sends the end of the text to the default branch, which reports expected value.
  switch (peek().value_or(0)) {
    case 'n':
      ++index_;
      if (auto r = parse_ident("ull"); !r.ok()) return r.error();
      unexpected = "null";
      break;
    case 't':
      ++index_;
      if (auto r = parse_ident("rue"); !r.ok()) return r.error();
      unexpected = "boolean `true`";
      break;
    case 'f':
      ++index_;
      if (auto r = parse_ident("alse"); !r.ok()) return r.error();
      unexpected = "boolean `false`";
      break;
    // Strings are shown through debug_quoted, so a string x where a boolean was expected reads:
    // invalid type: string "x", expected a boolean.
    case '"': {
      ++index_;
      auto s = parse_string();
      if (!s.ok()) return s.error();
      unexpected = "string " + support::debug_quoted(*s);
      break;
    }
    // Containers are named without being read, so the cursor stays on the bracket.
    case '[':
      unexpected = "sequence";
      break;
    case '{':
      unexpected = "map";
      break;
    default: {
      const bool negative = peek() == '-';
      if (!negative && !is_digit(peek())) return peek_error(std::string(kExpectedSomeValue));
      if (negative) ++index_;
      auto n = parse_number(!negative);
      if (!n.ok()) return n.error();
      // Doubles and integers are worded apart: 1.0 shows as floating point `1.0` through
      // float_text, and 7 shows as integer `7`.
      if (const auto* d = std::get_if<double>(&*n)) {
        unexpected = fmt::format("floating point `{}`", float_text(*d));
      } else {
        unexpected = std::visit([](auto v) { return fmt::format("integer `{}`", v); }, *n);
      }
    }
  }
  // Placed only now, after the scalar has been read, so the position falls past it.
  return fix_position(
      message_only(fmt::format("invalid type: {}, expected {}", unexpected, expected)));
}

// Counts one nesting level before stepping past the bracket. When the budget reaches zero,
// recursion limit exceeded is reported at the bracket. read_seq, read_map and read_struct each
// call leave() once their contents are read.
Res<void> Reader::enter() {
  if (--remaining_depth_ == 0) return support::err(peek_error(std::string(kRecursionLimit)));
  ++index_;
  return {};
}

// Whether an element follows (the cursor is then on its first byte) or the array ends.
Res<bool> Reader::next_element(bool& first) {
  // first is state the caller keeps across calls. It is cleared at the first element, so every
  // later element needs a leading comma. A closing ] is only seen, not consumed, and is left for
  // end_seq.
  auto c = skip_whitespace();
  if (c == ']') return false;
  // E.g. in [1 2] the second call finds 2 with first cleared and fails with expected `,` or `]`.
  // In [1,] the comma is followed by ] and fails with trailing comma.
  if (c == ',' && !first) {
    ++index_;
    c = skip_whitespace();
  } else if (c) {
    if (!first) return support::err(peek_error(std::string(kExpectedListCommaOrEnd)));
    first = false;
  } else {
    // The text ended where an element or ] should be.
    return support::err(peek_error(std::string(kEofList)));
  }
  if (c == ']') return support::err(peek_error(std::string(kTrailingComma)));
  if (!c) return support::err(peek_error(std::string(kEofValue)));
  return true;
}

// Follows the same comma rules as next_element. It returns the decoded key with the cursor after
// its closing quote, or empty when } comes, which is left for end_map.
Res<std::optional<std::string>> Reader::next_key(bool& first) {
  auto c = skip_whitespace();
  if (c == '}') return std::optional<std::string>();
  if (c == ',' && !first) {
    ++index_;
    c = skip_whitespace();
  } else if (c) {
    if (!first) return support::err(peek_error(std::string(kExpectedObjectCommaOrEnd)));
    first = false;
  } else {
    return support::err(peek_error(std::string(kEofObject)));
  }
  if (c == '"') {
    ++index_;
    return std::optional<std::string>(KIVO_TRY(parse_string()));
  }
  if (c == '}') return support::err(peek_error(std::string(kTrailingComma)));
  // A key that is not a string, e.g. {1: 2}, fails here.
  if (c) return support::err(peek_error(std::string(kKeyMustBeAString)));
  return support::err(peek_error(std::string(kEofValue)));
}

// Whitespace may come before the colon; the end of the text here is reported as EOF in an object.
Res<void> Reader::parse_colon() {
  const auto c = skip_whitespace();
  if (c == ':') {
    ++index_;
    return {};
  }
  return support::err(peek_error(std::string(c ? kExpectedColon : kEofObject)));
}

// Normally finds the ] that next_element stopped on. A comma followed by ] reports trailing comma;
// any other byte reports trailing characters.
Res<void> Reader::end_seq() {
  const auto c = skip_whitespace();
  if (c == ']') {
    ++index_;
    return {};
  }
  if (c == ',') {
    ++index_;
    const bool closes = skip_whitespace() == ']';
    return support::err(peek_error(std::string(closes ? kTrailingComma : kTrailingCharacters)));
  }
  return support::err(peek_error(std::string(c ? kTrailingCharacters : kEofList)));
}

// A comma before } is reported as trailing comma whatever follows it.
Res<void> Reader::end_map() {
  const auto c = skip_whitespace();
  if (c == '}') {
    ++index_;
    return {};
  }
  // A comma here reports trailing comma whatever comes after it.
  if (c == ',') return support::err(peek_error(std::string(kTrailingComma)));
  return support::err(peek_error(std::string(c ? kTrailingCharacters : kEofObject)));
}

// The closing bracket is read even when the contents failed, so that an error without a place
// of its own (a missing field, a wrong length) is placed after the container.
Res<void> Reader::close_container(Res<void> contents, Res<void> end) const {
  // If the contents failed, their error is returned and end's result is dropped; otherwise end's
  // own result stands.
  if (!contents.ok()) return support::err(fix_position(std::move(contents).error()));
  return end;
}

// Anything but a string is a type error naming what was found, e.g. invalid type: integer `5`,
// expected a string.
Res<std::string> Reader::read_string() {
  const auto c = skip_whitespace();
  if (!c) return support::err(peek_error(std::string(kEofValue)));
  if (*c != '"') return support::err(invalid_type("a string"));
  ++index_;
  return parse_string();
}

// The first letter picks which word must follow. Only the word's letters are checked, so whatever
// comes next is left for the caller's next read.
Res<bool> Reader::read_bool() {
  const auto c = skip_whitespace();
  if (!c) return support::err(peek_error(std::string(kEofValue)));
  if (*c == 't' || *c == 'f') {
    ++index_;
    KIVO_TRY(parse_ident(*c == 't' ? "rue" : "alse"));
    return *c == 't';
  }
  return support::err(invalid_type("a boolean"));
}

// Builds an nlohmann::json tree from any value, recursing through read_seq and read_map, so nested
// values count against the same depth budget.
Res<nlohmann::json> Reader::read_value() {
  const auto c = skip_whitespace();
  if (!c) return support::err(peek_error(std::string(kEofValue)));
  switch (*c) {
    case 'n':
      ++index_;
      KIVO_TRY(parse_ident("ull"));
      return nlohmann::json(nullptr);
    case 't':
    case 'f':
      return nlohmann::json(KIVO_TRY(read_bool()));
    case '"':
      ++index_;
      return nlohmann::json(KIVO_TRY(parse_string()));
    case '[': {
      nlohmann::json array = nlohmann::json::array();
      KIVO_TRY(read_seq("a sequence", [&](Reader& r) -> Res<void> {
        array.push_back(KIVO_TRY(r.read_value()));
        return {};
      }));
      return array;
    }
    case '{': {
      nlohmann::json object = nlohmann::json::object();
      KIVO_TRY(read_map("a map", [&](Reader& r, std::string key) -> Res<void> {
        // A repeated key keeps its last value.
        object[std::move(key)] = KIVO_TRY(r.read_value());
        return {};
      }));
      return object;
    }
    default:
      break;
  }
  // Numbers keep their kind: unsigned, signed and double each become the matching json number
  // type.
  const bool negative = *c == '-';
  if (!negative && !is_digit(c)) return support::err(peek_error(std::string(kExpectedSomeValue)));
  if (negative) ++index_;
  const Number n = KIVO_TRY(parse_number(!negative));
  return std::visit([](auto v) { return nlohmann::json(v); }, n);
}

// expected names the wanted type in the type error when the value is not an array.
Res<void> Reader::read_seq(std::string_view expected,
                           const std::function<Res<void>(Reader&)>& element) {
  const auto c = skip_whitespace();
  if (!c) return support::err(peek_error(std::string(kEofValue)));
  if (*c != '[') return support::err(invalid_type(expected));
  KIVO_TRY(enter());
  // The contents run in a lambda, so a failure inside returns only from the lambda and still
  // reaches leave() and the closing read.
  auto contents = [&]() -> Res<void> {
    bool first = true;
    while (KIVO_TRY(next_element(first))) KIVO_TRY(element(*this));
    return {};
  }();
  leave();
  return close_container(std::move(contents), end_seq());
}

// The entry callback gets each decoded key with the cursor past its colon and has to read exactly
// one value.
Res<void> Reader::read_map(std::string_view expected,
                           const std::function<Res<void>(Reader&, std::string)>& entry) {
  const auto c = skip_whitespace();
  if (!c) return support::err(peek_error(std::string(kEofValue)));
  if (*c != '{') return support::err(invalid_type(expected));
  KIVO_TRY(enter());
  auto contents = [&]() -> Res<void> {
    bool first = true;
    // The loop ends when next_key sees }, which stays in place for end_map.
    while (auto key = KIVO_TRY(next_key(first))) {
      KIVO_TRY(parse_colon());
      KIVO_TRY(entry(*this, std::move(*key)));
    }
    return {};
  }();
  leave();
  return close_container(std::move(contents), end_map());
}

// Matches each key against fields by name, with a linear search per key. The values of unknown
// keys are read and dropped.
Res<void> Reader::struct_from_map(std::string_view name, std::span<const FieldSpec> fields) {
  (void)name;
  std::vector<bool> seen(fields.size(), false);
  bool first = true;
  while (auto key = KIVO_TRY(next_key(first))) {
    const auto field = std::find_if(fields.begin(), fields.end(),
                                    [&](const FieldSpec& f) { return f.name == *key; });
    if (field == fields.end()) {
      KIVO_TRY(parse_colon());
      KIVO_TRY(read_value());
      continue;
    }
    const auto i = static_cast<std::size_t>(field - fields.begin());
    // A field named twice fails here, unlike plain maps in read_value, which keep the last value.
    if (seen[i]) return support::err(message_only(fmt::format("duplicate field `{}`", *key)));
    seen[i] = true;
    KIVO_TRY(parse_colon());
    KIVO_TRY(field->read(*this));
  }
  // Once the object ends, each field neither seen nor marked optional fails. The first such field
  // in fields order is the one named.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && !fields[i].optional) {
      return support::err(message_only(fmt::format("missing field `{}`", fields[i].name)));
    }
  }
  return {};
}

// Fields are read in order by position. Too few elements fail at once with the count found. Extra
// elements are still read in order to count them, so [1,2,3] for a two-field struct S fails with
// invalid length 3, expected struct S with 2 elements.
Res<void> Reader::struct_from_seq(std::string_view name, std::span<const FieldSpec> fields) {
  auto invalid_length = [&](std::size_t length) {
    return message_only(fmt::format("invalid length {}, expected struct {} with {} element{}",
                                    length, name, fields.size(), fields.size() == 1 ? "" : "s"));
  };
  bool first = true;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!KIVO_TRY(next_element(first))) return support::err(invalid_length(i));
    KIVO_TRY(fields[i].read(*this));
  }
  std::size_t length = fields.size();
  // Elements past the last field are parsed as plain values only to be counted.
  while (KIVO_TRY(next_element(first))) {
    KIVO_TRY(read_value());
    ++length;
  }
  if (length != fields.size()) return support::err(invalid_length(length));
  return {};
}

// A struct may come as an object keyed by field names or as an array in field order. The opening
// bracket picks which, and the matching closer must end it.
Res<void> Reader::read_struct(std::string_view name, std::span<const FieldSpec> fields) {
  const auto c = skip_whitespace();
  if (!c) return support::err(peek_error(std::string(kEofValue)));
  if (*c != '[' && *c != '{') return support::err(invalid_type(fmt::format("struct {}", name)));
  const bool as_array = *c == '[';
  KIVO_TRY(enter());
  auto contents = as_array ? struct_from_seq(name, fields) : struct_from_map(name, fields);
  leave();
  return close_container(std::move(contents), as_array ? end_seq() : end_map());
}

// Called after the top-level value: anything left over other than whitespace fails.
Res<void> Reader::end() {
  if (skip_whitespace()) return support::err(peek_error(std::string(kTrailingCharacters)));
  return {};
}

// Drops a leading UTF-8 byte order mark before the rest goes to support::utf8_lossy.
std::string body_text(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return support::utf8_lossy(bytes);
}

}  // namespace kivo::client::json
