/*
 * Builds an Event from the emitted level, target, message and fields, resolves which span it
 * belongs to, and passes it to notify_event.
 */
#include "support/trace_event.h"

namespace kivo::support::trace::detail {

void dispatch_event(Level level, std::string_view target, std::string_view message,
                    std::initializer_list<Field> fields, const Parent& parent) {
  const SpanData* parent_data = nullptr;
  bool is_root = false;
  if (parent.is_current()) {
    parent_data = current_span_data();
  } else if (parent.is_none()) {
    is_root = true;
  } else {
    parent_data = parent.explicit_span().get();
  }
  Event event(level, target, message, std::span<const Field>(fields.begin(), fields.size()),
              parent_data, is_root, std::chrono::system_clock::now());
  notify_event(event);
}

}  // namespace kivo::support::trace::detail
