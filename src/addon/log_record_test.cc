/*
 * Checks make_log_record and timestamp_ms. It covers how each field kind renders, the rules for a
 * field named "message", repeated names and field order, and the clamp of times before the epoch.
 */
#include "addon/log_record.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace kivo::addon {
namespace {

namespace trace = support::trace;
using trace::field;

// Wraps the fields in an Event with a fixed target and the current time, then returns its record.
LogRecord record_of(trace::Level level, std::string_view message,
                    std::initializer_list<trace::Field> fields) {
  std::vector<trace::Field> v(fields);
  trace::Event event(level, "kivo_core::kivo_ll", message, v, nullptr, false,
                     std::chrono::system_clock::now());
  return make_log_record(event);
}

TEST(LogRecord, RendersEachFieldKind) {
  const std::vector<std::uint8_t> bytes = {0x0a, 0xff};
  const std::vector<std::uint8_t> none;
  // The two u64 fields sit on each side of 2^63: the one below stays a number and the one at 2^63
  // becomes text. The i128 value needs more than 64 bits.
  LogRecord r = record_of(
      trace::Level::Warn, "m",
      {field("text", "t"), field("i64", std::int64_t{-3}),
       field("u64max", std::uint64_t{(1ULL << 63) - 1}), field("u64big", std::uint64_t{1ULL << 63}),
       field("flag", true), field("two", 2.0), field("small", 0.00001), field("big", 1e16),
       field("quarter", 0.25), field("nan", std::numeric_limits<double>::quiet_NaN()),
       field("i128", static_cast<trace::Int128>(-170141183460469231LL) * 1000),
       field("bytes", bytes), field("empty", none), trace::field_error("err", "boom"),
       trace::field_formatted("fmt", "Bookmark(\"x\")")});
  EXPECT_EQ(r.level, "warn");
  EXPECT_EQ(r.target, "kivo_core::kivo_ll");
  EXPECT_EQ(r.message, "m");
  // Floats of every size come back as text, such as "2.0", "1e16", "1e-5" and "NaN". The signed
  // integer comes back as the double -3.0.
  const std::map<std::string, LogValue> want = {
      {"big", std::string("1e16")},
      {"bytes", std::string("[0a ff]")},
      {"empty", std::string("[]")},
      {"err", std::string("boom")},
      {"flag", true},
      {"fmt", std::string("Bookmark(\"x\")")},
      {"i128", std::string("-170141183460469231000")},
      {"i64", -3.0},
      {"nan", std::string("NaN")},
      {"quarter", std::string("0.25")},
      {"small", std::string("1e-5")},
      {"text", std::string("t")},
      {"two", std::string("2.0")},
      {"u64big", std::string("9223372036854775808")},
      {"u64max", static_cast<double>((1ULL << 63) - 1)},
  };
  EXPECT_EQ(r.fields, want);
}

TEST(LogRecord, MessageFieldRules) {
  LogRecord text =
      record_of(trace::Level::Error, "", {field("message", "from field"), field("a", 1)});
  EXPECT_EQ(text.level, "error");
  EXPECT_EQ(text.message, "from field");
  EXPECT_EQ(text.fields.count("message"), 0U);

  // A numeric "message" field leaves the record's message empty and stays a field, as the number
  // 7.0.
  LogRecord number = record_of(trace::Level::Info, "", {field("message", 7)});
  EXPECT_EQ(number.message, "");
  EXPECT_EQ(number.fields.at("message"), LogValue(7.0));

  // The second "b" overwrites the first.
  LogRecord twice = record_of(trace::Level::Debug, "", {field("b", 1), field("b", 2)});
  EXPECT_EQ(twice.fields.at("b"), LogValue(2.0));

  // The map iterates in ascending name order, so "a" comes first even though it was given second.
  LogRecord none = record_of(trace::Level::Debug, "", {field("z", 1), field("a", 2)});
  EXPECT_EQ(none.message, "");
  EXPECT_EQ(none.fields.begin()->first, "a");
}

TEST(LogRecord, TimestampIsMillisecondsAndZeroBeforeTheEpoch) {
  using namespace std::chrono;
  // Five seconds before the epoch clamps to 0.
  EXPECT_EQ(timestamp_ms(system_clock::time_point(seconds(-5))), 0.0);
  // 1500 ms plus 250 µs gives 1500.25 ms.
  EXPECT_DOUBLE_EQ(timestamp_ms(system_clock::time_point(milliseconds(1500) + microseconds(250))),
                   1500.25);
}

}  // namespace
}  // namespace kivo::addon
