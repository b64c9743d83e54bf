#pragma once
// The emitting macros: fields are built only when some layer wants the level.

#include "support/trace_event.h"
#include "support/trace_span.h"
#include "support/trace_subscriber.h"

// Emits an event when some layer wants `level`; the trailing arguments are fields:
//   KIVO_EVENT(Level::Info, "kivo_core::kivo_data", "compiled global kivoignore matcher",
//              field("rule_count", n), field("from_disk", true));
#define KIVO_EVENT(level, target, message, ...)                                              \
  do {                                                                                       \
    const ::kivo::support::trace::Level kivo_event_level_ = (level);                         \
    if (::kivo::support::trace::enabled(kivo_event_level_))                                  \
      ::kivo::support::trace::detail::dispatch_event(kivo_event_level_, (target), (message), \
                                                     {__VA_ARGS__});                         \
  } while (0)

// The same with an explicit parent (a trace::Parent), e.g. Parent::none() for a root event.
#define KIVO_EVENT_IN(parent, level, target, message, ...)                                   \
  do {                                                                                       \
    const ::kivo::support::trace::Level kivo_event_level_ = (level);                         \
    if (::kivo::support::trace::enabled(kivo_event_level_))                                  \
      ::kivo::support::trace::detail::dispatch_event(kivo_event_level_, (target), (message), \
                                                     {__VA_ARGS__}, (parent));               \
  } while (0)

#define KIVO_TRACE(...) KIVO_EVENT(::kivo::support::trace::Level::Trace, __VA_ARGS__)
#define KIVO_DEBUG(...) KIVO_EVENT(::kivo::support::trace::Level::Debug, __VA_ARGS__)
#define KIVO_INFO(...) KIVO_EVENT(::kivo::support::trace::Level::Info, __VA_ARGS__)
#define KIVO_WARN(...) KIVO_EVENT(::kivo::support::trace::Level::Warn, __VA_ARGS__)
#define KIVO_ERROR(...) KIVO_EVENT(::kivo::support::trace::Level::Error, __VA_ARGS__)

// A span (trace::Span) below the current span, created only when some layer wants `level`; the
// trailing arguments are fields, built only then.
#define KIVO_SPAN(level, target, name, ...)                                                     \
  (::kivo::support::trace::enabled(level)                                                       \
       ? ::kivo::support::trace::detail::create_span((level), (target), (name), {__VA_ARGS__},  \
                                                     ::kivo::support::trace::Parent::current()) \
       : ::kivo::support::trace::Span())

// The same with an explicit parent (a trace::Parent).
#define KIVO_SPAN_IN(parent, level, target, name, ...)                                         \
  (::kivo::support::trace::enabled(level)                                                      \
       ? ::kivo::support::trace::detail::create_span((level), (target), (name), {__VA_ARGS__}, \
                                                     (parent))                                 \
       : ::kivo::support::trace::Span())
