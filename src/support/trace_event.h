#pragma once
// Events: a level, a target, a message and fields, handed to the layers as views.

#include <chrono>
#include <initializer_list>
#include <span>
#include <string_view>

#include "support/trace_field.h"
#include "support/trace_span.h"
#include "support/trace_subscriber.h"

namespace kivo::support::trace {

class Event {
 public:
  Event(Level level, std::string_view target, std::string_view message,
        std::span<const Field> fields, const SpanData* parent, bool is_root,
        std::chrono::system_clock::time_point timestamp)
      : level_(level),
        target_(target),
        message_(message),
        fields_(fields),
        parent_(parent),
        is_root_(is_root),
        timestamp_(timestamp) {}

  Level level() const { return level_; }
  std::string_view target() const { return target_; }
  // Empty when the event has no message.
  std::string_view message() const { return message_; }
  // The event's own fields, without the message.
  std::span<const Field> fields() const { return fields_; }
  // The span the event belongs to (the current one at emission unless given explicitly);
  // nullptr when none.
  const SpanData* parent() const { return parent_; }
  // True when the event was emitted with an explicit "no parent".
  bool is_root() const { return is_root_; }
  std::chrono::system_clock::time_point timestamp() const { return timestamp_; }

 private:
  Level level_;
  std::string_view target_;
  std::string_view message_;
  std::span<const Field> fields_;
  const SpanData* parent_;
  bool is_root_;
  std::chrono::system_clock::time_point timestamp_;
};

namespace detail {
void dispatch_event(Level level, std::string_view target, std::string_view message,
                    std::initializer_list<Field> fields, const Parent& parent = Parent::current());
}  // namespace detail

// Emits an event; prefer the macros, which build the fields only when the level is enabled.
inline void event(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {},
                  const Parent& parent = Parent::current()) {
  if (enabled(level)) detail::dispatch_event(level, target, message, fields, parent);
}

}  // namespace kivo::support::trace
