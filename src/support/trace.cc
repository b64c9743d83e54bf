#include "support/trace.h"

#include <algorithm>
#include <new>

namespace kivo::support::trace {

namespace {

// Process-wide state that must outlive static destruction: runtime workers are leaked at exit
// and may still emit events or drop spans while the process winds down.
template <class T>
class NoDestructor {
 public:
  NoDestructor() { ::new (storage_) T(); }
  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

struct LayerEntry {
  std::uint64_t id;
  Level interest;
  std::shared_ptr<Layer> layer;
};
using LayerList = std::vector<LayerEntry>;

struct Subscriber {
  std::mutex mu;  // serialises add and remove
  std::uint64_t next_id = 1;
  // Readers take a snapshot, so a hook call keeps its layer alive even across a removal.
  std::atomic<std::shared_ptr<const LayerList>> layers{std::make_shared<const LayerList>()};
};

Subscriber& subscriber() {
  static NoDestructor<Subscriber> instance;
  return instance.get();
}

std::shared_ptr<const LayerList> layer_snapshot() {
  return subscriber().layers.load(std::memory_order_acquire);
}

bool wants(const LayerEntry& entry, Level level) {
  return static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(entry.interest);
}

// Called with Subscriber::mu held.
void publish_locked(Subscriber& sub, std::shared_ptr<const LayerList> list) {
  std::uint8_t min_level = detail::kNoInterest;
  for (const LayerEntry& e : *list) {
    min_level = std::min(min_level, static_cast<std::uint8_t>(e.interest));
  }
  sub.layers.store(std::move(list), std::memory_order_release);
  detail::g_min_level.store(min_level, std::memory_order_relaxed);
}

void remove_layer(std::uint64_t id) {
  Subscriber& sub = subscriber();
  std::shared_ptr<const LayerList> old;
  {
    std::lock_guard lock(sub.mu);
    old = sub.layers.load(std::memory_order_acquire);
    auto next = std::make_shared<LayerList>(*old);
    std::erase_if(*next, [id](const LayerEntry& e) { return e.id == id; });
    publish_locked(sub, std::move(next));
  }
  // `old` may hold the last reference to the layer: release it outside the lock, since a
  // layer's destructor may drop spans, whose close dispatch reads the list again.
}

std::atomic<std::uint64_t> g_next_span_id{1};

// The current-span stack of this thread; the back is the innermost entered span.
thread_local std::vector<std::shared_ptr<SpanData>> t_stack;

const SpanData* current_data() { return t_stack.empty() ? nullptr : t_stack.back().get(); }

std::string int128_text(Int128 v) {
  unsigned __int128 mag = v < 0 ? -static_cast<unsigned __int128>(v) : v;
  char buf[48];
  char* end = buf + sizeof(buf);
  char* p = end;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(mag % 10));
    mag /= 10;
  } while (mag != 0);
  if (v < 0) *--p = '-';
  return std::string(p, end);
}

}  // namespace

namespace detail {
constinit std::atomic<std::uint8_t> g_min_level{kNoInterest};
}  // namespace detail

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "UNKNOWN";
}

// ---------------------------------------------------------------------------------------------
// Field values

void FieldValue::append_text(std::string& out) const {
  if (const auto* text = std::get_if<std::string_view>(&v_)) {
    out.append(*text);
  } else {
    const LazyText& lazy = std::get<LazyText>(v_);
    lazy.render(lazy.object, out);
  }
}

std::string FieldValue::text() const {
  std::string out;
  append_text(out);
  return out;
}

std::string FieldValue::to_text() const {
  switch (kind_) {
    case FieldKind::Text:
    case FieldKind::Error:
    case FieldKind::Formatted:
      return text();
    case FieldKind::I64:
      return fmt::format("{}", as_i64());
    case FieldKind::U64:
      return fmt::format("{}", as_u64());
    case FieldKind::Bool:
      return as_bool() ? "true" : "false";
    case FieldKind::F64:
      return fmt::format("{}", as_f64());
    case FieldKind::I128:
      return int128_text(as_i128());
    case FieldKind::Bytes: {
      std::string out = "[";
      for (std::uint8_t b : as_bytes()) {
        if (out.size() > 1) out += ' ';
        fmt::format_to(std::back_inserter(out), "{:02x}", b);
      }
      out += ']';
      return out;
    }
  }
  return {};
}

OwnedValue FieldValue::to_owned() const {
  switch (kind_) {
    case FieldKind::Text:
    case FieldKind::Error:
    case FieldKind::Formatted:
      return OwnedValue(kind_, text());
    case FieldKind::I64:
      return OwnedValue(kind_, as_i64());
    case FieldKind::U64:
      return OwnedValue(kind_, as_u64());
    case FieldKind::Bool:
      return OwnedValue(kind_, as_bool());
    case FieldKind::F64:
      return OwnedValue(kind_, as_f64());
    case FieldKind::I128:
      return OwnedValue(kind_, as_i128());
    case FieldKind::Bytes: {
      ByteView b = as_bytes();
      return OwnedValue(kind_, std::vector<std::uint8_t>(b.begin(), b.end()));
    }
  }
  return OwnedValue(FieldKind::Text, std::string());
}

FieldValue OwnedValue::view() const {
  switch (kind_) {
    case FieldKind::Text:
    case FieldKind::Error:
    case FieldKind::Formatted:
      return FieldValue(kind_, std::string_view(std::get<std::string>(v_)));
    case FieldKind::I64:
      return FieldValue(std::get<std::int64_t>(v_));
    case FieldKind::U64:
      return FieldValue(std::get<std::uint64_t>(v_));
    case FieldKind::Bool:
      return FieldValue(std::get<bool>(v_));
    case FieldKind::F64:
      return FieldValue(std::get<double>(v_));
    case FieldKind::I128:
      return FieldValue(std::get<Int128>(v_));
    case FieldKind::Bytes:
      return FieldValue(ByteView(std::get<std::vector<std::uint8_t>>(v_)));
  }
  return FieldValue(FieldKind::Text, std::string_view());
}

std::vector<OwnedField> to_owned(std::span<const Field> fields) {
  std::vector<OwnedField> out;
  out.reserve(fields.size());
  for (const Field& f : fields) out.push_back(OwnedField{std::string(f.name), f.value.to_owned()});
  return out;
}

// ---------------------------------------------------------------------------------------------
// Spans

SpanData::SpanData(Level level, std::string target, std::string name,
                   std::vector<OwnedField> fields, std::shared_ptr<SpanData> parent)
    : id_(g_next_span_id.fetch_add(1, std::memory_order_relaxed)),
      level_(level),
      target_(std::move(target)),
      name_(std::move(name)),
      parent_(std::move(parent)),
      fields_(std::move(fields)) {}

SpanData::~SpanData() {
  auto layers = layer_snapshot();
  for (const LayerEntry& e : *layers) {
    if (wants(e, level_)) e.layer->on_close(*this);
  }
}

std::optional<OwnedValue> SpanData::field(std::string_view name) const {
  std::lock_guard lock(fields_mu_);
  for (const OwnedField& f : fields_) {
    if (f.name == name) return f.value;
  }
  return std::nullopt;
}

std::vector<OwnedField> SpanData::fields() const {
  std::lock_guard lock(fields_mu_);
  return fields_;
}

const SpanData* SpanData::find_ancestor(std::string_view name) const {
  for (const SpanData* s = this; s != nullptr; s = s->parent()) {
    if (s->name() == name) return s;
  }
  return nullptr;
}

void SpanData::record(std::span<const Field> values) {
  std::lock_guard lock(fields_mu_);
  for (const Field& v : values) {
    auto it = std::find_if(fields_.begin(), fields_.end(),
                           [&](const OwnedField& f) { return f.name == v.name; });
    if (it != fields_.end()) {
      it->value = v.value.to_owned();
    } else {
      fields_.push_back(OwnedField{std::string(v.name), v.value.to_owned()});
    }
  }
}

std::shared_ptr<const void> SpanData::lookup_extension(std::type_index type) const {
  std::lock_guard lock(ext_mu_);
  for (const auto& [t, value] : extensions_) {
    if (t == type) return value;
  }
  return nullptr;
}

void SpanData::store_extension(std::type_index type, std::shared_ptr<const void> value) const {
  std::shared_ptr<const void> replaced;  // destroyed outside the lock
  std::lock_guard lock(ext_mu_);
  for (auto& [t, v] : extensions_) {
    if (t == type) {
      replaced = std::exchange(v, std::move(value));
      return;
    }
  }
  extensions_.emplace_back(type, std::move(value));
}

Parent Parent::of(const Span& span) {
  if (span.is_none()) return none();
  return Parent(Mode::Explicit, span.shared());
}

EnterGuard& EnterGuard::operator=(EnterGuard&& other) noexcept {
  if (this != &other) {
    exit();
    span_ = std::exchange(other.span_, nullptr);
  }
  return *this;
}

void EnterGuard::exit() {
  if (span_ == nullptr) return;
  std::shared_ptr<SpanData> held;  // released after the stack is consistent again
  for (std::size_t i = t_stack.size(); i-- > 0;) {
    if (t_stack[i].get() == span_) {
      held = std::move(t_stack[i]);
      t_stack.erase(t_stack.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  span_ = nullptr;
}

Span Span::create(Level level, std::string_view target, std::string_view name,
                  std::initializer_list<Field> fields, Parent parent) {
  if (!enabled(level)) return Span();
  return detail::create_span(level, target, name, fields, parent);
}

Span Span::current() { return t_stack.empty() ? Span() : Span(t_stack.back()); }

EnterGuard Span::enter() const {
  if (!data_) return EnterGuard();
  t_stack.push_back(data_);
  return EnterGuard(data_.get());
}

void Span::record(std::initializer_list<Field> values) const {
  if (!data_) return;
  data_->record(values);
  auto layers = layer_snapshot();
  for (const LayerEntry& e : *layers) {
    if (wants(e, data_->level())) {
      e.layer->on_record(*data_, std::span<const Field>(values.begin(), values.size()));
    }
  }
}

Span Span::find_ancestor(std::string_view name) const {
  for (std::shared_ptr<SpanData> s = data_; s != nullptr; s = s->parent_) {
    if (s->name() == name) return Span(std::move(s));
  }
  return Span();
}

Span Span::parent() const { return data_ ? Span(data_->parent_) : Span(); }

DetachedContext::DetachedContext() : saved_(std::move(t_stack)) { t_stack.clear(); }

DetachedContext::~DetachedContext() {
  // Spans left entered by the scope (a leaked guard) are dropped with the scope's stack.
  std::vector<std::shared_ptr<SpanData>> inner = std::exchange(t_stack, std::move(saved_));
}

// ---------------------------------------------------------------------------------------------
// Subscriber

LayerHandle& LayerHandle::operator=(LayerHandle&& other) noexcept {
  if (this != &other) {
    reset();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void LayerHandle::reset() {
  if (id_ != 0) remove_layer(std::exchange(id_, 0));
}

LayerHandle add_layer(std::shared_ptr<Layer> layer, Level interest) {
  Subscriber& sub = subscriber();
  std::lock_guard lock(sub.mu);
  std::uint64_t id = sub.next_id++;
  auto next = std::make_shared<LayerList>(*sub.layers.load(std::memory_order_acquire));
  next->push_back(LayerEntry{id, interest, std::move(layer)});
  publish_locked(sub, std::move(next));
  return LayerHandle(id);
}

namespace detail {

void dispatch_event(Level level, std::string_view target, std::string_view message,
                    std::initializer_list<Field> fields, const Parent& parent) {
  const SpanData* parent_data = nullptr;
  bool is_root = false;
  if (parent.is_current()) {
    parent_data = current_data();
  } else if (parent.is_none()) {
    is_root = true;
  } else {
    parent_data = parent.explicit_span().get();
  }
  Event event(level, target, message, std::span<const Field>(fields.begin(), fields.size()),
              parent_data, is_root, std::chrono::system_clock::now());
  auto layers = layer_snapshot();
  for (const LayerEntry& e : *layers) {
    if (wants(e, level)) e.layer->on_event(event);
  }
}

Span create_span(Level level, std::string_view target, std::string_view name,
                 std::initializer_list<Field> fields, const Parent& parent) {
  std::shared_ptr<SpanData> parent_data;
  if (parent.is_current()) {
    if (!t_stack.empty()) parent_data = t_stack.back();
  } else if (!parent.is_none()) {
    parent_data = parent.explicit_span();
  }
  auto data = std::make_shared<SpanData>(
      level, std::string(target), std::string(name),
      to_owned(std::span<const Field>(fields.begin(), fields.size())), std::move(parent_data));
  auto layers = layer_snapshot();
  for (const LayerEntry& e : *layers) {
    if (wants(e, level)) e.layer->on_new_span(*data);
  }
  return Span(std::move(data));
}

}  // namespace detail

}  // namespace kivo::support::trace
