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

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

namespace kivo::support::trace {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// ---------------------------------------------------------------------------------------------
// Field values

enum class FieldKind : std::uint8_t { Text, I64, U64, Bool, F64, I128, Bytes, Error, Formatted };

using Int128 = __int128;
using ByteView = std::span<const std::uint8_t>;

// A value rendered to text only when a layer asks for it: an error's display text or a
// preformatted debug/display text of an object borrowed for the duration of the call.
struct LazyText {
  const void* object = nullptr;
  void (*render)(const void* object, std::string& out) = nullptr;
};

class OwnedValue;

// A borrowed field value. Text-like kinds (Text, Error, Formatted) hold a view or a LazyText.
class FieldValue {
 public:
  FieldValue(FieldKind kind, std::string_view text) : kind_(kind), v_(text) {}
  FieldValue(FieldKind kind, LazyText lazy) : kind_(kind), v_(lazy) {}
  explicit FieldValue(std::int64_t v) : kind_(FieldKind::I64), v_(v) {}
  explicit FieldValue(std::uint64_t v) : kind_(FieldKind::U64), v_(v) {}
  explicit FieldValue(bool v) : kind_(FieldKind::Bool), v_(v) {}
  explicit FieldValue(double v) : kind_(FieldKind::F64), v_(v) {}
  explicit FieldValue(Int128 v) : kind_(FieldKind::I128), v_(v) {}
  explicit FieldValue(ByteView v) : kind_(FieldKind::Bytes), v_(v) {}

  FieldKind kind() const { return kind_; }

  // Accessors of the kind's own value; calling one of another kind is a bug (asserted).
  std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  bool as_bool() const { return std::get<bool>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  Int128 as_i128() const { return std::get<Int128>(v_); }
  ByteView as_bytes() const { return std::get<ByteView>(v_); }
  // The text of a Text, Error or Formatted value (an Error's display text, a Formatted value's
  // preformatted text), rendered now if it was lazy.
  std::string text() const;
  void append_text(std::string& out) const;

  // A plain text form of any kind, for tests and diagnostics: texts as they are, integers in
  // decimal, "true"/"false", floats in their shortest form, bytes as "[0a ff]".
  std::string to_text() const;

  OwnedValue to_owned() const;

 private:
  FieldKind kind_;
  std::variant<std::string_view, LazyText, std::int64_t, std::uint64_t, bool, double, Int128,
               ByteView>
      v_;
};

// A field: a name and a borrowed value.
struct Field {
  std::string_view name;
  FieldValue value;
};

// An owned copy of a field value (spans keep these; the capture layer too).
class OwnedValue {
 public:
  using Storage = std::variant<std::string, std::int64_t, std::uint64_t, bool, double, Int128,
                               std::vector<std::uint8_t>>;
  OwnedValue(FieldKind kind, Storage v) : kind_(kind), v_(std::move(v)) {}

  FieldKind kind() const { return kind_; }
  const Storage& storage() const { return v_; }
  FieldValue view() const;
  std::string to_text() const { return view().to_text(); }

 private:
  FieldKind kind_;
  Storage v_;
};

struct OwnedField {
  std::string name;
  OwnedValue value;
  Field view() const { return Field{name, value.view()}; }
};

std::vector<OwnedField> to_owned(std::span<const Field> fields);

// Field builders. `field` picks the kind from the type: texts (std::string, std::string_view,
// const char*) are Text, bool is Bool, signed integers I64, unsigned integers U64, floating
// point F64, Int128 I128, contiguous byte ranges (std::vector<uint8_t>, std::span) Bytes.
// Everything else goes through field_error, field_debug or field_display.
template <class T>
Field field(std::string_view name, const T& value);

// An error value, carried as its display text (fmt::formatter<E>).
template <class E>
Field field_error(std::string_view name, const E& error);
// An object's debug form, debug_string(value) found by argument-dependent lookup.
template <class T>
Field field_debug(std::string_view name, const T& value);
// An object's display form (fmt::formatter<T>), recorded as a formatted value.
template <class T>
Field field_display(std::string_view name, const T& value);
// A text already formatted by the caller, recorded as a formatted value.
inline Field field_formatted(std::string_view name, std::string_view text) {
  return Field{name, FieldValue(FieldKind::Formatted, text)};
}

// ---------------------------------------------------------------------------------------------
// Spans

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
    std::lock_guard lock(fields_mu_);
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

  mutable std::mutex fields_mu_;
  std::vector<OwnedField> fields_;  // guarded by fields_mu_

  mutable std::mutex ext_mu_;
  mutable std::vector<std::pair<std::type_index, std::shared_ptr<const void>>>
      extensions_;  // guarded by ext_mu_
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

// ---------------------------------------------------------------------------------------------
// Events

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

// ---------------------------------------------------------------------------------------------
// Subscriber and layers

// A layer of the process-wide subscriber. Hooks run on the thread that creates the span, records
// on it, emits the event or drops the span's last handle; they must be thread-safe and must not
// block for long. A layer added while spans are open may see on_record/on_close of spans it never
// saw created. on_close runs while the span is being destroyed: read the record, take no handle.
class Layer {
 public:
  virtual ~Layer() = default;
  virtual void on_new_span(const SpanData& span) { (void)span; }
  virtual void on_record(const SpanData& span, std::span<const Field> values) {
    (void)span;
    (void)values;
  }
  virtual void on_event(const Event& event) { (void)event; }
  virtual void on_close(const SpanData& span) { (void)span; }
};

class LayerHandle;
// Adds a layer that receives spans and events at `interest` or above. The first layer installs
// the process-wide subscriber.
LayerHandle add_layer(std::shared_ptr<Layer> layer, Level interest = Level::Trace);

// Keeps a layer registered; removing happens when the handle goes. Removal returns only once no
// hook of the layer runs on another thread or will run on any: it waits for the calls in progress,
// so whatever the layer uses may be freed right after. Hence never remove a layer from inside a
// hook, nor while holding a lock that a hook of any layer may take. The subscriber drops its
// reference to the layer before removal returns.
class [[nodiscard]] LayerHandle {
 public:
  LayerHandle() = default;
  LayerHandle(LayerHandle&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  LayerHandle& operator=(LayerHandle&& other) noexcept;
  LayerHandle(const LayerHandle&) = delete;
  LayerHandle& operator=(const LayerHandle&) = delete;
  ~LayerHandle() { reset(); }

  // Removes the layer now.
  void reset();

 private:
  friend LayerHandle add_layer(std::shared_ptr<Layer>, Level);
  explicit LayerHandle(std::uint64_t id) : id_(id) {}
  std::uint64_t id_ = 0;
};

namespace detail {
// The lowest level any layer wants; 5 when no layer is registered.
inline constexpr std::uint8_t kNoInterest = 5;
extern std::atomic<std::uint8_t> g_min_level;

void dispatch_event(Level level, std::string_view target, std::string_view message,
                    std::initializer_list<Field> fields, const Parent& parent = Parent::current());
Span create_span(Level level, std::string_view target, std::string_view name,
                 std::initializer_list<Field> fields, const Parent& parent);
}  // namespace detail

// Whether any layer wants events or spans at `level`.
inline bool enabled(Level level) {
  return static_cast<std::uint8_t>(level) >= detail::g_min_level.load(std::memory_order_relaxed);
}

// Emits an event; prefer the macros, which build the fields only when the level is enabled.
inline void event(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {},
                  const Parent& parent = Parent::current()) {
  if (enabled(level)) detail::dispatch_event(level, target, message, fields, parent);
}

// ---------------------------------------------------------------------------------------------
// Template definitions

namespace detail {

template <class T>
void render_display(const void* object, std::string& out) {
  fmt::format_to(std::back_inserter(out), "{}", *static_cast<const T*>(object));
}

template <class T>
void render_debug(const void* object, std::string& out) {
  out += debug_string(*static_cast<const T*>(object));
}

template <class T>
inline constexpr bool kAlwaysFalse = false;

}  // namespace detail

template <class T>
Field field(std::string_view name, const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return Field{name, FieldValue(value)};
  } else if constexpr (std::is_same_v<U, Int128>) {
    return Field{name, FieldValue(value)};
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Field{name, FieldValue(FieldKind::Text, std::string_view(value))};
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return Field{name, FieldValue(static_cast<std::int64_t>(value))};
  } else if constexpr (std::is_integral_v<U>) {
    return Field{name, FieldValue(static_cast<std::uint64_t>(value))};
  } else if constexpr (std::is_floating_point_v<U>) {
    return Field{name, FieldValue(static_cast<double>(value))};
  } else if constexpr (std::is_convertible_v<const T&, ByteView>) {
    return Field{name, FieldValue(ByteView(value))};
  } else {
    static_assert(detail::kAlwaysFalse<T>,
                  "no field kind for this type: use field_error, field_debug or field_display");
  }
}

template <class E>
Field field_error(std::string_view name, const E& error) {
  if constexpr (std::is_convertible_v<const E&, std::string_view>) {
    return Field{name, FieldValue(FieldKind::Error, std::string_view(error))};
  } else {
    return Field{name, FieldValue(FieldKind::Error, LazyText{&error, &detail::render_display<E>})};
  }
}

template <class T>
Field field_debug(std::string_view name, const T& value) {
  return Field{name, FieldValue(FieldKind::Formatted, LazyText{&value, &detail::render_debug<T>})};
}

template <class T>
Field field_display(std::string_view name, const T& value) {
  return Field{name,
               FieldValue(FieldKind::Formatted, LazyText{&value, &detail::render_display<T>})};
}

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

template <>
struct fmt::formatter<kivo::support::trace::Level> : fmt::formatter<std::string_view> {
  auto format(kivo::support::trace::Level level, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kivo::support::trace::level_name(level), ctx);
  }
};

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
