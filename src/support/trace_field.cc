/*
 * Renders and copies field values. Borrowed FieldValue views become text for display, or
 * OwnedValue copies that no longer borrow anything, and OwnedValue::view turns a copy back into a
 * view over its own storage.
 */
#include "support/trace_field.h"

namespace kivo::support::trace {

namespace {

std::string int128_text(Int128 v) {
  // Negating in unsigned arithmetic keeps the most negative value's magnitude, 2^127, from
  // overflowing.
  unsigned __int128 mag = v < 0 ? -static_cast<unsigned __int128>(v) : v;
  char buf[48];
  char* end = buf + sizeof(buf);
  char* p = end;
  // Digits fill the buffer backwards from its end, and the do-while writes "0" for zero. For
  // example, -120 gives mag 120, then '0','2','1', then '-', so "-120". 48 bytes fit 39 digits and
  // a sign.
  do {
    *--p = static_cast<char>('0' + static_cast<int>(mag % 10));
    mag /= 10;
  } while (mag != 0);
  if (v < 0) *--p = '-';
  return std::string(p, end);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached only for a Level outside its enumerators.
  return "UNKNOWN";
}

void FieldValue::append_text(std::string& out) const {
  if (const auto* text = std::get_if<std::string_view>(&v_)) {
    out.append(*text);
  } else {
    // A non-view value is a LazyText, rendered now by appending from the borrowed object, which
    // must still be alive.
    const LazyText& lazy = std::get<LazyText>(v_);
    lazy.render(lazy.object, out);
  }
}

std::string FieldValue::text() const {
  std::string out;
  append_text(out);
  return out;
}

std::string FieldValue::to_text() const {
  switch (kind_) {
    case FieldKind::Text:
    case FieldKind::Error:
    case FieldKind::Formatted:
      return text();
    case FieldKind::I64:
      return fmt::format("{}", as_i64());
    case FieldKind::U64:
      return fmt::format("{}", as_u64());
    case FieldKind::Bool:
      return as_bool() ? "true" : "false";
    case FieldKind::F64:
      return fmt::format("{}", as_f64());
    case FieldKind::I128:
      return int128_text(as_i128());
    case FieldKind::Bytes: {
      std::string out = "[";
      for (std::uint8_t b : as_bytes()) {
        // Bytes after the first get a leading space, giving "[0a ff]"; an empty range gives "[]".
        if (out.size() > 1) out += ' ';
        fmt::format_to(std::back_inserter(out), "{:02x}", b);
      }
      out += ']';
      return out;
    }
  }
  return {};
}

OwnedValue FieldValue::to_owned() const {
  switch (kind_) {
    case FieldKind::Text:
    case FieldKind::Error:
    case FieldKind::Formatted:
      // Lazy texts are rendered here, so the copy keeps text, not a pointer to the object.
      return OwnedValue(kind_, text());
    case FieldKind::I64:
      return OwnedValue(kind_, as_i64());
    case FieldKind::U64:
      return OwnedValue(kind_, as_u64());
    case FieldKind::Bool:
      return OwnedValue(kind_, as_bool());
    case FieldKind::F64:
      return OwnedValue(kind_, as_f64());
    case FieldKind::I128:
      return OwnedValue(kind_, as_i128());
    case FieldKind::Bytes: {
      ByteView b = as_bytes();
      return OwnedValue(kind_, std::vector<std::uint8_t>(b.begin(), b.end()));
    }
  }
  return OwnedValue(FieldKind::Text, std::string());
}

FieldValue OwnedValue::view() const {
  switch (kind_) {
    case FieldKind::Text:
    case FieldKind::Error:
    case FieldKind::Formatted:
      // The view borrows this value's string or vector and is valid only while it lives unchanged.
      return FieldValue(kind_, std::string_view(std::get<std::string>(v_)));
    case FieldKind::I64:
      return FieldValue(std::get<std::int64_t>(v_));
    case FieldKind::U64:
      return FieldValue(std::get<std::uint64_t>(v_));
    case FieldKind::Bool:
      return FieldValue(std::get<bool>(v_));
    case FieldKind::F64:
      return FieldValue(std::get<double>(v_));
    case FieldKind::I128:
      return FieldValue(std::get<Int128>(v_));
    case FieldKind::Bytes:
      return FieldValue(ByteView(std::get<std::vector<std::uint8_t>>(v_)));
  }
  return FieldValue(FieldKind::Text, std::string_view());
}

std::vector<OwnedField> to_owned(std::span<const Field> fields) {
  std::vector<OwnedField> out;
  out.reserve(fields.size());
  for (const Field& f : fields) out.push_back(OwnedField{std::string(f.name), f.value.to_owned()});
  return out;
}

}  // namespace kivo::support::trace
