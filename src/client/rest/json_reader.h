#pragma once
// A JSON reader that decodes REST replies straight into typed models. It fails with the reader's
// standard messages ("missing field `id`", "invalid type: integer `5`, expected a string",
// "EOF while parsing a value", ...) and the line and column at which it noticed the failure: a
// model error (missing or duplicate field, wrong length) is placed after the object or array that
// holds it, a wrong scalar after that scalar, a wrong container at its opening bracket. Columns
// count bytes; a value nested deeper than 128 containers is refused.
//
// Container callbacks run with the reader positioned at the element's (or the value's) first
// byte and must read exactly one value.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "client/errors.h"
#include "support/result.h"

namespace kivo::client::json {

template <class T>
using Res = support::Result<T, DecodeError>;

class Reader;

// One field of a struct model, in declared order.
struct FieldSpec {
  std::string_view name;
  // An optional field may be absent (it then stays empty); a required one fails as missing.
  bool optional = false;
  std::function<Res<void>(Reader&)> read;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Res<std::string> read_string();
  Res<bool> read_bool();
  // Any JSON value; numbers keep their kind (unsigned, signed or floating point).
  Res<nlohmann::json> read_value();
  // null gives nullopt; anything else is read by `some`.
  template <class T>
  Res<std::optional<T>> read_option(const std::function<Res<T>(Reader&)>& some);
  // An array; `element` reads each element.
  Res<void> read_seq(std::string_view expected, const std::function<Res<void>(Reader&)>& element);
  // An object; `entry` reads the value of each key.
  Res<void> read_map(std::string_view expected,
                     const std::function<Res<void>(Reader&, std::string key)>& entry);
  // A struct model named `name`, given as an object (unknown keys are skipped) or as an array of
  // its field values in declared order.
  Res<void> read_struct(std::string_view name, std::span<const FieldSpec> fields);
  // Only whitespace may follow the value.
  Res<void> end();

 private:
  using Number = std::variant<std::uint64_t, std::int64_t, double>;

  std::optional<unsigned char> peek() const;
  std::optional<unsigned char> skip_whitespace();
  DecodeError error_at(std::size_t index, std::string message) const;
  DecodeError error(std::string message) const { return error_at(index_, std::move(message)); }
  DecodeError peek_error(std::string message) const;
  DecodeError fix_position(DecodeError e) const;

  Res<void> parse_ident(std::string_view rest);
  Res<Number> parse_number(bool positive);
  Res<std::string> parse_string();
  Res<void> parse_escape(std::string& out);
  Res<std::uint16_t> parse_hex4();
  Res<void> parse_unicode_escape(std::string& out);
  DecodeError invalid_type(std::string_view expected);

  Res<void> enter();
  void leave() { ++remaining_depth_; }
  Res<bool> next_element(bool& first);
  Res<std::optional<std::string>> next_key(bool& first);
  Res<void> parse_colon();
  Res<void> end_seq();
  Res<void> end_map();
  Res<void> close_container(Res<void> contents, Res<void> end) const;
  Res<void> struct_from_map(std::string_view name, std::span<const FieldSpec> fields);
  Res<void> struct_from_seq(std::string_view name, std::span<const FieldSpec> fields);

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = 128;
};

template <class T>
Res<std::optional<T>> Reader::read_option(const std::function<Res<T>(Reader&)>& some) {
  if (skip_whitespace() == 'n') {
    ++index_;
    KIVO_TRY(parse_ident("ull"));
    return std::optional<T>();
  }
  return std::optional<T>(KIVO_TRY(some(*this)));
}

// Decodes `text`, which must hold exactly one value, with `read`.
template <class T>
Res<T> decode(std::string_view text, const std::function<Res<void>(Reader&, T&)>& read) {
  Reader reader(text);
  T out{};
  KIVO_TRY(read(reader, out));
  KIVO_TRY(reader.end());
  return out;
}

// The body text of a reply: UTF-8 with each ill-formed sequence replaced by U+FFFD, a leading
// byte-order mark dropped.
std::string body_text(std::string_view bytes);

}  // namespace kivo::client::json
