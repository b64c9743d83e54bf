/*
 * Builds the record a log callback receives for one trace event. Each field's value is rendered as
 * text, a number or a boolean, the level name is lowered, and the target is copied. The timestamp
 * is taken when the record is built. A text-like field named "message" replaces the event's own
 * message instead of staying among the fields. Later fields with the same name overwrite earlier
 * ones.
 */
#include "addon/log_record.h"

#include <fmt/format.h>

#include <iterator>
#include <utility>

#include "support/text.h"

namespace kivo::addon {

namespace trace = support::trace;

double timestamp_ms(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  // A time before the epoch has a negative count and reads as 0 rather than a negative number of
  // milliseconds.
  if (since.count() < 0) return 0.0;
  // The time is split into whole seconds and leftover nanoseconds so the fraction keeps its
  // precision: 1500.25 ms is 1 s plus 500250000 ns, and (1 + 0.50025) * 1000 gives 1500.25.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

namespace {

// Each byte becomes two lower-case hex digits, separated by spaces and wrapped in brackets: {0x0a,
// 0xff} gives "[0a ff]", and no bytes gives "[]".
std::string render_bytes(trace::ByteView bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    fmt::format_to(std::back_inserter(out), "{:02x}", bytes[i]);
  }
  out += ']';
  return out;
}

std::string render_i128(trace::Int128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  // The magnitude is negated in unsigned arithmetic, so the most negative value has no signed
  // overflow. Digits are gathered lowest first and the sign last, then the string is reversed: -12
  // builds "21-" and returns "-12".
  unsigned __int128 u = negative ? -static_cast<unsigned __int128>(v) : v;
  std::string digits;
  while (u > 0) {
    digits += static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  }
  if (negative) digits += '-';
  return {digits.rbegin(), digits.rend()};
}

// The field's value as the callback sees it; `as_message` tells whether a field named "message"
// of this kind becomes the record's message.
LogValue render(const trace::FieldValue& v, bool& as_message) {
  // Only the integer and boolean kinds clear this, so every text-like rendering can take over the
  // message.
  as_message = true;
  switch (v.kind()) {
    case trace::FieldKind::I64:
      as_message = false;
      return static_cast<double>(v.as_i64());
    case trace::FieldKind::U64:
      as_message = false;
      // Values below 2^63 stay numbers. 2^63 and above become decimal text, so 9223372036854775808
      // comes out as that string.
      if (v.as_u64() < (1ULL << 63)) return static_cast<double>(v.as_u64());
      return std::to_string(v.as_u64());
    case trace::FieldKind::Bool:
      as_message = false;
      return v.as_bool();
    case trace::FieldKind::F64:
      return support::debug_float(v.as_f64());
    case trace::FieldKind::I128:
      return render_i128(v.as_i128());
    case trace::FieldKind::Bytes:
      return render_bytes(v.as_bytes());
    case trace::FieldKind::Text:
    case trace::FieldKind::Error:
    case trace::FieldKind::Formatted:
      return v.text();
  }
  // Reached only for a kind outside the listed cases, which renders as empty text.
  return std::string();
}

}  // namespace

LogRecord make_log_record(const trace::Event& event) {
  LogRecord r;
  r.message = std::string(event.message());
  for (const trace::Field& f : event.fields()) {
    bool as_message = false;
    LogValue v = render(f.value, as_message);
    // A numeric or boolean "message" is kept as an ordinary field. A text one becomes the message
    // and removes any "message" field stored by an earlier entry.
    if (f.name == "message" && as_message) {
      r.message = std::move(std::get<std::string>(v));
      r.fields.erase("message");
    } else {
      // insert_or_assign lets the last field of a repeated name win.
      r.fields.insert_or_assign(std::string(f.name), std::move(v));
    }
  }
  std::string level(trace::level_name(event.level()));
  // Only ASCII capitals are lowered, so a WARN-level event gets "warn".
  for (char& c : level) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  r.level = std::move(level);
  r.target = std::string(event.target());
  // The current time at building, not the time stored in the event.
  r.timestamp = timestamp_ms(std::chrono::system_clock::now());
  return r;
}

}  // namespace kivo::addon
