#pragma once
// Structured logging: spans, events with typed fields, and a process-wide subscriber made of
// layers.
//
// Emitting:
//
//   KIVO_WARN("kivo_core::kivo_data", "failed to read ignore blob",
//             field_error("err", e), field("name", name));
//   trace::Span span = KIVO_SPAN(Level::Debug, "kivo_core::kivo_data", "KivoData::read_blob",
//                                field("org", org), field("offset", offset));
//   auto entered = span.enter();
//
// The macros build their fields only when some layer wants the level: a disabled event costs one
// relaxed atomic load. Fields are views: they borrow the names, texts, bytes and objects given to
// them, which must outlive the event or span call they are built in (build them inside the macro
// call, never keep a Field). Spans copy their fields; events hand the views to the layers as they
// are, so nothing is allocated for an event before a layer decides to keep something of it.
//
// Spans are shared handles; a span closes (layers get on_close) when its last handle goes. The
// current span is the top of a thread-local stack that `Span::enter()` pushes for the guard's
// lifetime. A span created while no layer wants its level is disabled: an empty handle that
// enters nothing, so events inside it have the nearest enclosing enabled span as parent.
//
// Nothing in this facility logs by itself; what reaches a log is what callers put into fields.
//
// One header per component: trace_field.h (levels, field values), trace_span.h, trace_event.h,
// trace_subscriber.h (layers) and trace_macros.h; this header includes them all.

#include "support/trace_event.h"
#include "support/trace_field.h"
#include "support/trace_macros.h"
#include "support/trace_span.h"
#include "support/trace_subscriber.h"
