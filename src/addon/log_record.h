#pragma once
// The record a log callback receives for one event, built on the emitting thread.

#include <chrono>
#include <map>
#include <string>
#include <variant>

#include "support/trace.h"

namespace kivo::addon {

// A rendered field value: text, number or boolean.
using LogValue = std::variant<std::string, double, bool>;

struct LogRecord {
  std::string level;
  std::string target;
  std::string message;
  double timestamp = 0;
  std::map<std::string, LogValue> fields;  // ascending byte order of the names
};

// The record for `event` (only its own fields; "message" rules as the callback expects).
LogRecord make_log_record(const support::trace::Event& event);

// Milliseconds since the Unix epoch, fractions kept; 0 before the epoch.
double timestamp_ms(std::chrono::system_clock::time_point now);

}  // namespace kivo::addon
