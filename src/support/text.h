#pragma once
// Text forms shared by the debug texts of every layer: quoted strings, byte lists, floats,
// durations, and builders for the structured debug forms of records, tuples, lists and maps.
//
// Structured forms come in two layouts. Compact: `Name { a: 1, b: "x" }`, `Name(x)`, `[1, 2]`,
// `{k: v}`. Pretty (alternate): one item per line, indented by four spaces, each followed by a
// comma:
//
//   Name {
//       a: 1,
//       b: "x",
//   }
//
// A builder takes each item as already-rendered debug text, rendered by the caller with the same
// `pretty` flag; in the pretty layout every line of a multi-line item is indented one more level,
// so nested forms nest. Empty forms stay on one line: `Name`, `[]`, `{}`.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kivo::support {

// "<a>/<b>", sized once: keys such as "<org>/<repo>" are built on every lookup, where a formatting
// pass cost more than the copy.
inline std::string slash_joined(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + 1 + b.size());
  out.append(a).append(1, '/').append(b);
  return out;
}

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_utf8(std::string_view text);
// `text` with each maximal ill-formed UTF-8 byte sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// `text` in double quotes, escaped: `"` and `\` get a backslash; NUL, tab, carriage return and
// line feed become \0, \t, \r, \n; the other control characters (U+0000 to U+001F, U+007F to
// U+009F) become \u{hex} (lower case, no leading zeros, e.g. \u{1b}). The apostrophe and every
// other character stay as they are. `text` should be UTF-8; each maximal ill-formed byte sequence
// is shown as U+FFFD, the replacement character.
std::string debug_quoted(std::string_view text);

// Bytes as a bracketed list of decimal numbers: [1, 2, 255]; [] when empty.
std::string debug_bytes(std::span<const std::uint8_t> bytes, bool pretty = false);

// The shortest decimal that reads back as the same double. Debug form: whole numbers keep ".0"
// ("2.0", "-0.0"); magnitudes from 1e-4 up to but excluding 1e16 in plain decimal ("0.25",
// "0.0001"); other non-zero values in exponent form with no "+" and no leading zeros ("1e16",
// "1.5e-5"); "NaN", "inf", "-inf".
std::string debug_float(double x);
// Display form: as above but never in exponent form and without ".0" for whole numbers ("-1",
// "1.5", "-0.25", "1e300" written out in full).
std::string display_float(double x);

// A duration in the largest of the units s, ms, µs and ns in which it is at least 1 (ns for
// zero), with only the fraction digits needed: "103.52ms", "1.6s", "10s", "1.5µs", "0ns". A
// negative duration shows its magnitude after a "-".
std::string debug_duration(std::chrono::nanoseconds d);

namespace text_detail {

// The layout shared by the four builders below.
class DebugSeq {
 public:
  // `head` precedes the opening bracket (a type name or nothing). `spaced` puts a blank before
  // the opening bracket and, in the compact layout, blanks inside the brackets, as records have.
  DebugSeq(std::string_view head, char open, char close, bool spaced, bool pretty);
  void item(std::string_view text);
  // "key: value", as record fields and map entries show.
  void keyed_item(std::string_view key, std::string_view value);
  std::string finish();

 private:
  std::string out_;
  char open_;
  char close_;
  bool spaced_;
  bool pretty_;
  bool has_items_ = false;
};

}  // namespace text_detail

// `Name { a: 1, b: 2 }`; `Name` without fields.
class DebugStruct {
 public:
  DebugStruct(std::string_view name, bool pretty) : seq_(name, '{', '}', true, pretty) {}
  DebugStruct& field(std::string_view name, std::string_view value) {
    seq_.keyed_item(name, value);
    return *this;
  }
  std::string finish() { return seq_.finish(); }

 private:
  text_detail::DebugSeq seq_;
};

// `Name(a, b)`; `Name` without fields.
class DebugTuple {
 public:
  DebugTuple(std::string_view name, bool pretty) : seq_(name, '(', ')', false, pretty) {}
  DebugTuple& field(std::string_view value) {
    seq_.item(value);
    return *this;
  }
  std::string finish() { return seq_.finish(); }

 private:
  text_detail::DebugSeq seq_;
};

// `[a, b]`; `[]` when empty.
class DebugList {
 public:
  explicit DebugList(bool pretty) : seq_("", '[', ']', false, pretty) {}
  DebugList& entry(std::string_view value) {
    seq_.item(value);
    return *this;
  }
  std::string finish() { return seq_.finish(); }

 private:
  text_detail::DebugSeq seq_;
};

// `{k: v, k2: v2}`; `{}` when empty.
class DebugMap {
 public:
  explicit DebugMap(bool pretty) : seq_("", '{', '}', false, pretty) {}
  DebugMap& entry(std::string_view key, std::string_view value) {
    seq_.keyed_item(key, value);
    return *this;
  }
  std::string finish() { return seq_.finish(); }

 private:
  text_detail::DebugSeq seq_;
};

// Optional values: `Some(x)` and `None`.
std::string debug_some(std::string_view value, bool pretty);
inline constexpr std::string_view kDebugNone = "None";

}  // namespace kivo::support
