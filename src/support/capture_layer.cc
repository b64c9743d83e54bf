/*
 * Keeps copies of the spans and events a tracing layer sees and answers test queries on them, all
 * under one mutex. on_new_span and on_event append captures. on_record and on_close find a
 * captured span by id and update its fields or mark it closed. Every query returns copies, so a
 * caller never holds a reference into the guarded vectors.
 */
#include "support/capture_layer.h"

#include <algorithm>

namespace kivo::support::trace {

namespace {

// The last value under `name`: an event may record a name twice, and the later one counts.
const OwnedValue* last_field(const std::vector<OwnedField>& fields, std::string_view name) {
  // Searching from the back lets the later of two same-named fields win.
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    if (it->name == name) return &it->value;
  }
  return nullptr;
}

std::optional<std::string> last_field_text(const std::vector<OwnedField>& fields,
                                           std::string_view name) {
  const OwnedValue* v = last_field(fields, name);
  if (v == nullptr) return std::nullopt;
  return v->to_text();
}

}  // namespace

const OwnedValue* CapturedEvent::field(std::string_view name) const {
  return last_field(fields, name);
}
std::optional<std::string> CapturedEvent::field_text(std::string_view name) const {
  return last_field_text(fields, name);
}
const OwnedValue* CapturedSpan::field(std::string_view name) const {
  return last_field(fields, name);
}
std::optional<std::string> CapturedSpan::field_text(std::string_view name) const {
  return last_field_text(fields, name);
}

void CaptureLayer::on_new_span(const SpanData& span) {
  CapturedSpan captured;
  captured.id = span.id();
  captured.level = span.level();
  captured.target = span.target();
  captured.name = span.name();
  // The creation fields are copied as given, duplicates included; field() then reads the last of
  // them.
  captured.fields = span.fields();
  if (const SpanData* parent = span.parent()) {
    captured.parent_id = parent->id();
    captured.parent_name = parent->name();
  }
  MutexLock lock(mu_);
  spans_.push_back(std::move(captured));
}

void CaptureLayer::on_record(const SpanData& span, std::span<const Field> values) {
  // The conversion runs before the lock is taken, so the critical section covers only the lookup
  // and update.
  std::vector<OwnedField> owned = to_owned(values);
  MutexLock lock(mu_);
  CapturedSpan* captured = span_locked(span.id());
  // A record for a span this layer never captured, or one dropped by clear, is ignored.
  if (captured == nullptr) return;
  for (OwnedField& v : owned) {
    // Replaces the value of the first field with that name and keeps its position; a name not yet
    // present is appended.
    auto it = std::find_if(captured->fields.begin(), captured->fields.end(),
                           [&](const OwnedField& f) { return f.name == v.name; });
    if (it != captured->fields.end()) {
      it->value = std::move(v.value);
    } else {
      captured->fields.push_back(std::move(v));
    }
  }
}

void CaptureLayer::on_event(const Event& event) {
  CapturedEvent captured;
  captured.level = event.level();
  captured.target = std::string(event.target());
  captured.message = std::string(event.message());
  captured.fields = to_owned(event.fields());
  // Without a parent, parent_id and parent_name keep their defaults of 0 and "".
  if (const SpanData* parent = event.parent()) {
    captured.parent_id = parent->id();
    captured.parent_name = parent->name();
  }
  captured.is_root = event.is_root();
  captured.timestamp = event.timestamp();
  MutexLock lock(mu_);
  events_.push_back(std::move(captured));
}

void CaptureLayer::on_close(const SpanData& span) {
  MutexLock lock(mu_);
  if (CapturedSpan* captured = span_locked(span.id())) captured->closed = true;
}

CapturedSpan* CaptureLayer::span_locked(std::uint64_t id) {
  // Searches newest first, so if two captures share an id, the latest one is the one updated.
  for (auto it = spans_.rbegin(); it != spans_.rend(); ++it) {
    if (it->id == id) return &*it;
  }
  return nullptr;
}

std::vector<CapturedEvent> CaptureLayer::events() const {
  MutexLock lock(mu_);
  return events_;
}

std::vector<CapturedSpan> CaptureLayer::spans() const {
  MutexLock lock(mu_);
  return spans_;
}

// Returns a copy of the earliest matching event in the order seen.
std::optional<CapturedEvent> CaptureLayer::find_event(std::string_view message) const {
  MutexLock lock(mu_);
  for (const CapturedEvent& e : events_) {
    if (e.message == message) return e;
  }
  return std::nullopt;
}

std::vector<CapturedEvent> CaptureLayer::events_with_message(std::string_view message) const {
  std::vector<CapturedEvent> out;
  MutexLock lock(mu_);
  for (const CapturedEvent& e : events_) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

std::size_t CaptureLayer::count_events(std::string_view message) const {
  MutexLock lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(events_.begin(), events_.end(),
                    [&](const CapturedEvent& e) { return e.message == message; }));
}

std::optional<CapturedSpan> CaptureLayer::find_span(std::string_view name) const {
  MutexLock lock(mu_);
  for (const CapturedSpan& s : spans_) {
    if (s.name == name) return s;
  }
  return std::nullopt;
}

// After this, records and closes for spans captured earlier find nothing and are ignored.
void CaptureLayer::clear() {
  MutexLock lock(mu_);
  events_.clear();
  spans_.clear();
}

}  // namespace kivo::support::trace
