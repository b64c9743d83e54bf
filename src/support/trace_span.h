#pragma once
// Spans: shared handles on span records, the thread's current-span stack, and the parent rules
// of new spans and events.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "support/mutex.h"
#include "support/trace_field.h"
#include "support/trace_subscriber.h"

namespace kivo::support::trace {

class Span;

// The record of one enabled span. Layers receive it by reference; it stays valid for the
// duration of the hook call (and for as long as any Span handle or child span holds it).
class SpanData {
 public:
  SpanData(Level level, std::string target, std::string name, std::vector<OwnedField> fields,
           std::shared_ptr<SpanData> parent);
  ~SpanData();  // the span closes: layers get on_close
  SpanData(const SpanData&) = delete;
  SpanData& operator=(const SpanData&) = delete;

  // Unique within the process, never 0.
  std::uint64_t id() const { return id_; }
  Level level() const { return level_; }
  const std::string& target() const { return target_; }
  const std::string& name() const { return name_; }
  const SpanData* parent() const { return parent_.get(); }

  // Calls fn(const Field&) for each field in recording order (a later record of a name replaces
  // the value in place). Holds the span's field lock: fn must not record on this span.
  template <class F>
  void for_each_field(F&& fn) const {
    MutexLock lock(fields_mu_);
    for (const OwnedField& f : fields_) fn(f.view());
  }
  // A copy of one field's current value.
  std::optional<OwnedValue> field(std::string_view name) const;
  std::vector<OwnedField> fields() const;

  // This span or the nearest ancestor named `name`; nullptr when there is none.
  const SpanData* find_ancestor(std::string_view name) const;

  // Per-span extension data, one value per type, attached by layers. Thread-safe; the data is
  // not part of the span's identity, hence settable through a const record.
  template <class T>
  void set_extension(T value) const;
  template <class T>
  std::shared_ptr<const T> extension() const;

 private:
  friend class Span;
  void record(std::span<const Field> values);
  std::shared_ptr<const void> lookup_extension(std::type_index type) const;
  void store_extension(std::type_index type, std::shared_ptr<const void> value) const;

  const std::uint64_t id_;
  const Level level_;
  const std::string target_;
  const std::string name_;
  const std::shared_ptr<SpanData> parent_;

  mutable Mutex fields_mu_;
  std::vector<OwnedField> fields_ GUARDED_BY(fields_mu_);

  mutable Mutex ext_mu_;
  mutable std::vector<std::pair<std::type_index, std::shared_ptr<const void>>> extensions_
      GUARDED_BY(ext_mu_);
};

// The nearest span from `start` outwards (start included) that carries extension T, and that
// extension; {nullptr, nullptr} when none does.
template <class T>
std::pair<const SpanData*, std::shared_ptr<const T>> find_extension(const SpanData* start);

// Which span a new span or an event hangs below.
class Parent {
 public:
  // The current span of this thread (the default).
  static Parent current() { return Parent(Mode::Current, nullptr); }
  // No parent at all: a root span or event.
  static Parent none() { return Parent(Mode::None, nullptr); }
  // An explicit span; a disabled (empty) span means no parent.
  static Parent of(const Span& span);

  bool is_current() const { return mode_ == Mode::Current; }
  bool is_none() const { return mode_ == Mode::None; }
  const std::shared_ptr<SpanData>& explicit_span() const { return span_; }

 private:
  enum class Mode { Current, None, Explicit };
  Parent(Mode mode, std::shared_ptr<SpanData> span) : mode_(mode), span_(std::move(span)) {}
  Mode mode_;
  std::shared_ptr<SpanData> span_;
};

// Keeps a span current on this thread until destroyed. Guards nest; moving one moves the hold.
// A guard belongs to the thread that made it: destroy it there.
class [[nodiscard]] EnterGuard {
 public:
  EnterGuard() = default;
  EnterGuard(EnterGuard&& other) noexcept : span_(std::exchange(other.span_, nullptr)) {}
  EnterGuard& operator=(EnterGuard&& other) noexcept;
  EnterGuard(const EnterGuard&) = delete;
  EnterGuard& operator=(const EnterGuard&) = delete;
  ~EnterGuard() { exit(); }

 private:
  friend class Span;
  explicit EnterGuard(const SpanData* span) : span_(span) {}
  void exit();
  const SpanData* span_ = nullptr;
};

// A shared handle on a span, cheap to copy. An empty handle is a disabled span (or none).
class Span {
 public:
  Span() = default;
  explicit Span(std::shared_ptr<SpanData> data) : data_(std::move(data)) {}

  // Creates the span when some layer wants `level`, else returns an empty handle. Prefer
  // KIVO_SPAN, which builds the fields only when the span is enabled.
  static Span create(Level level, std::string_view target, std::string_view name,
                     std::initializer_list<Field> fields = {}, Parent parent = Parent::current());

  // The innermost entered span of this thread; empty when there is none.
  static Span current();

  bool is_none() const { return data_ == nullptr; }
  explicit operator bool() const { return data_ != nullptr; }
  const SpanData* data() const { return data_.get(); }
  const std::shared_ptr<SpanData>& shared() const { return data_; }
  // 0 for an empty handle.
  std::uint64_t id() const { return data_ ? data_->id() : 0; }

  // Makes this span current until the guard goes (a no-op guard for an empty handle). A span
  // may be entered any number of times, on any thread.
  EnterGuard enter() const;

  // Records fields after creation (a name recorded again replaces its value); layers get
  // on_record. No-op on an empty handle.
  void record(std::initializer_list<Field> values) const;

  // This span or its nearest ancestor named `name`; empty when none.
  Span find_ancestor(std::string_view name) const;
  // The parent span; empty when none.
  Span parent() const;

  friend bool operator==(const Span& a, const Span& b) { return a.data_ == b.data_; }

 private:
  std::shared_ptr<SpanData> data_;
};

// Runs the enclosing scope with an empty current-span stack and restores the thread's stack on
// exit. A task starts in one of these, so it never inherits the span of whoever runs it.
class [[nodiscard]] DetachedContext {
 public:
  DetachedContext();
  ~DetachedContext();
  DetachedContext(const DetachedContext&) = delete;
  DetachedContext& operator=(const DetachedContext&) = delete;

 private:
  std::vector<std::shared_ptr<SpanData>> saved_;
};

namespace detail {
Span create_span(Level level, std::string_view target, std::string_view name,
                 std::initializer_list<Field> fields, const Parent& parent);
// The innermost entered span of this thread; nullptr when none.
const SpanData* current_span_data();
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Template definitions

template <class T>
void SpanData::set_extension(T value) const {
  store_extension(std::type_index(typeid(T)), std::make_shared<const T>(std::move(value)));
}

template <class T>
std::shared_ptr<const T> SpanData::extension() const {
  return std::static_pointer_cast<const T>(lookup_extension(std::type_index(typeid(T))));
}

template <class T>
std::pair<const SpanData*, std::shared_ptr<const T>> find_extension(const SpanData* start) {
  for (const SpanData* s = start; s != nullptr; s = s->parent()) {
    if (auto ext = s->extension<T>()) return {s, std::move(ext)};
  }
  return {nullptr, nullptr};
}

}  // namespace kivo::support::trace
