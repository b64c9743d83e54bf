#pragma once
// Trace levels and field values: what events and spans carry. Fields are views that borrow their
// names and values (see support/trace.h for the rules).

#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kivo::support::trace {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

enum class FieldKind : std::uint8_t { Text, I64, U64, Bool, F64, I128, Bytes, Error, Formatted };

using Int128 = __int128;
using ByteView = std::span<const std::uint8_t>;

// A value rendered to text only when a layer asks for it: an error's display text or a
// preformatted debug/display text of an object borrowed for the duration of the call.
struct LazyText {
  const void* object = nullptr;
  void (*render)(const void* object, std::string& out) = nullptr;
};

class OwnedValue;

// A borrowed field value. Text-like kinds (Text, Error, Formatted) hold a view or a LazyText.
class FieldValue {
 public:
  FieldValue(FieldKind kind, std::string_view text) : kind_(kind), v_(text) {}
  FieldValue(FieldKind kind, LazyText lazy) : kind_(kind), v_(lazy) {}
  explicit FieldValue(std::int64_t v) : kind_(FieldKind::I64), v_(v) {}
  explicit FieldValue(std::uint64_t v) : kind_(FieldKind::U64), v_(v) {}
  explicit FieldValue(bool v) : kind_(FieldKind::Bool), v_(v) {}
  explicit FieldValue(double v) : kind_(FieldKind::F64), v_(v) {}
  explicit FieldValue(Int128 v) : kind_(FieldKind::I128), v_(v) {}
  explicit FieldValue(ByteView v) : kind_(FieldKind::Bytes), v_(v) {}

  FieldKind kind() const { return kind_; }

  // Accessors of the kind's own value; calling one of another kind is a bug (asserted).
  std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  bool as_bool() const { return std::get<bool>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  Int128 as_i128() const { return std::get<Int128>(v_); }
  ByteView as_bytes() const { return std::get<ByteView>(v_); }
  // The text of a Text, Error or Formatted value (an Error's display text, a Formatted value's
  // preformatted text), rendered now if it was lazy.
  std::string text() const;
  void append_text(std::string& out) const;

  // A plain text form of any kind, for tests and diagnostics: texts as they are, integers in
  // decimal, "true"/"false", floats in their shortest form, bytes as "[0a ff]".
  std::string to_text() const;

  OwnedValue to_owned() const;

 private:
  FieldKind kind_;
  std::variant<std::string_view, LazyText, std::int64_t, std::uint64_t, bool, double, Int128,
               ByteView>
      v_;
};

// A field: a name and a borrowed value.
struct Field {
  std::string_view name;
  FieldValue value;
};

// An owned copy of a field value (spans keep these; the capture layer too).
class OwnedValue {
 public:
  using Storage = std::variant<std::string, std::int64_t, std::uint64_t, bool, double, Int128,
                               std::vector<std::uint8_t>>;
  OwnedValue(FieldKind kind, Storage v) : kind_(kind), v_(std::move(v)) {}

  FieldKind kind() const { return kind_; }
  const Storage& storage() const { return v_; }
  FieldValue view() const;
  std::string to_text() const { return view().to_text(); }

 private:
  FieldKind kind_;
  Storage v_;
};

struct OwnedField {
  std::string name;
  OwnedValue value;
  Field view() const { return Field{name, value.view()}; }
};

std::vector<OwnedField> to_owned(std::span<const Field> fields);

// Field builders. `field` picks the kind from the type: texts (std::string, std::string_view,
// const char*) are Text, bool is Bool, signed integers I64, unsigned integers U64, floating
// point F64, Int128 I128, contiguous byte ranges (std::vector<uint8_t>, std::span) Bytes.
// Everything else goes through field_error, field_debug or field_display.
template <class T>
Field field(std::string_view name, const T& value);

// An error value, carried as its display text (fmt::formatter<E>).
template <class E>
Field field_error(std::string_view name, const E& error);
// An object's debug form, debug_string(value) found by argument-dependent lookup.
template <class T>
Field field_debug(std::string_view name, const T& value);
// An object's display form (fmt::formatter<T>), recorded as a formatted value.
template <class T>
Field field_display(std::string_view name, const T& value);
// A text already formatted by the caller, recorded as a formatted value.
inline Field field_formatted(std::string_view name, std::string_view text) {
  return Field{name, FieldValue(FieldKind::Formatted, text)};
}

// ---------------------------------------------------------------------------------------------
// Template definitions

namespace detail {

template <class T>
void render_display(const void* object, std::string& out) {
  fmt::format_to(std::back_inserter(out), "{}", *static_cast<const T*>(object));
}

template <class T>
void render_debug(const void* object, std::string& out) {
  out += debug_string(*static_cast<const T*>(object));
}

template <class T>
inline constexpr bool kAlwaysFalse = false;

}  // namespace detail

template <class T>
Field field(std::string_view name, const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return Field{name, FieldValue(value)};
  } else if constexpr (std::is_same_v<U, Int128>) {
    return Field{name, FieldValue(value)};
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Field{name, FieldValue(FieldKind::Text, std::string_view(value))};
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return Field{name, FieldValue(static_cast<std::int64_t>(value))};
  } else if constexpr (std::is_integral_v<U>) {
    return Field{name, FieldValue(static_cast<std::uint64_t>(value))};
  } else if constexpr (std::is_floating_point_v<U>) {
    return Field{name, FieldValue(static_cast<double>(value))};
  } else if constexpr (std::is_convertible_v<const T&, ByteView>) {
    return Field{name, FieldValue(ByteView(value))};
  } else {
    static_assert(detail::kAlwaysFalse<T>,
                  "no field kind for this type: use field_error, field_debug or field_display");
  }
}

template <class E>
Field field_error(std::string_view name, const E& error) {
  if constexpr (std::is_convertible_v<const E&, std::string_view>) {
    return Field{name, FieldValue(FieldKind::Error, std::string_view(error))};
  } else {
    return Field{name, FieldValue(FieldKind::Error, LazyText{&error, &detail::render_display<E>})};
  }
}

template <class T>
Field field_debug(std::string_view name, const T& value) {
  return Field{name, FieldValue(FieldKind::Formatted, LazyText{&value, &detail::render_debug<T>})};
}

template <class T>
Field field_display(std::string_view name, const T& value) {
  return Field{name,
               FieldValue(FieldKind::Formatted, LazyText{&value, &detail::render_display<T>})};
}

}  // namespace kivo::support::trace

template <>
struct fmt::formatter<kivo::support::trace::Level> : fmt::formatter<std::string_view> {
  auto format(kivo::support::trace::Level level, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kivo::support::trace::level_name(level), ctx);
  }
};
