#include "support/trace.h"

#include <algorithm>
#include <new>
#include <thread>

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

// What an emitter iterates: the registered layers without ownership. The subscriber owns the
// layers; a list in a thread's snapshot is only read while that thread announces its dispatch,
// and removal waits for such dispatches, so a raw pointer read there is always alive.
struct RawEntry {
  Layer* layer;
  Level interest;
};
using RawList = std::vector<RawEntry>;

// A thread's dispatch state. Slots are never freed (a thread that ends returns its slot for reuse),
// so removal may read any slot's `active` at any time.
struct alignas(64) ThreadSlot {  // a cache line of its own: each thread writes its own slot
  // The subscriber version this thread's snapshot was taken at, announced for the whole of an
  // outermost dispatch; 0 while the thread calls no hook.
  std::atomic<std::uint64_t> active{0};
  bool in_use = false;  // guarded by Subscriber::threads_mu
  // Touched only by the thread that holds the slot.
  std::shared_ptr<const RawList> snapshot;
  std::uint64_t version = 0;
  int depth = 0;  // nested dispatches (a hook that emits)
};

struct Subscriber {
  std::mutex mu;  // serialises add and remove, and guards the published list
  std::uint64_t next_id = 1;                              // guarded by mu
  std::vector<LayerEntry> layers;                         // guarded by mu
  std::shared_ptr<const RawList> published = std::make_shared<const RawList>();  // guarded by mu
  // Bumped (under mu) whenever `published` changes; emitters compare it with their snapshot's.
  std::atomic<std::uint64_t> version{1};

  // Held by a removal while it waits for dispatches to end, and by threads taking or returning
  // a slot; never taken inside a dispatch.
  std::mutex threads_mu;
  std::vector<std::unique_ptr<ThreadSlot>> slots;  // guarded by threads_mu
};

Subscriber& subscriber() {
  static NoDestructor<Subscriber> instance;
  return instance.get();
}

bool wants(Level interest, Level level) {
  return static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(interest);
}

ThreadSlot* take_slot() {
  Subscriber& sub = subscriber();
  std::lock_guard lock(sub.threads_mu);
  for (auto& slot : sub.slots) {
    if (!slot->in_use) {
      slot->in_use = true;
      return slot.get();
    }
  }
  sub.slots.push_back(std::make_unique<ThreadSlot>());
  sub.slots.back()->in_use = true;
  return sub.slots.back().get();
}

void return_slot(ThreadSlot* slot) {
  slot->snapshot.reset();
  slot->version = 0;
  Subscriber& sub = subscriber();
  std::lock_guard lock(sub.threads_mu);
  slot->in_use = false;
}

thread_local ThreadSlot* t_slot = nullptr;
thread_local bool t_slot_returned = false;  // the thread is ending and gave its slot back

// Gives the thread's slot back when the thread ends.
struct SlotOwner {
  ~SlotOwner() {
    if (t_slot != nullptr) return_slot(std::exchange(t_slot, nullptr));
    t_slot_returned = true;
  }
  void arm() {}
};
thread_local SlotOwner t_slot_owner;

// Runs fn(Layer&) for each registered layer that wants `level`. The thread announces its snapshot
// version before reading the published version, and a removal publishes before it reads the
// announcements (both sequentially consistent): either this dispatch sees the removal and
// refreshes, or the removal sees this dispatch and waits for it.
template <class F>
void for_each_layer(Level level, F&& fn) {
  ThreadSlot* slot = t_slot;
  bool borrowed = false;
  if (slot == nullptr) {
    slot = take_slot();
    if (t_slot_returned) {
      borrowed = true;  // spans dropped while the thread ends
    } else {
      t_slot = slot;
      t_slot_owner.arm();
    }
  }
  struct Scope {
    ThreadSlot* slot;
    bool borrowed;
    ~Scope() {
      if (--slot->depth == 0) slot->active.store(0, std::memory_order_release);
      if (borrowed) return_slot(slot);
    }
  } scope{slot, borrowed};
  if (slot->depth++ == 0) {
    slot->active.store(slot->version == 0 ? 1 : slot->version, std::memory_order_seq_cst);
    if (subscriber().version.load(std::memory_order_seq_cst) != slot->version) {
      Subscriber& sub = subscriber();
      std::shared_ptr<const RawList> old;  // released outside the lock
      {
        std::lock_guard lock(sub.mu);
        old = std::exchange(slot->snapshot, sub.published);
        slot->version = sub.version.load(std::memory_order_relaxed);
      }
      slot->active.store(slot->version, std::memory_order_seq_cst);
    }
  }
  // A nested dispatch keeps the outer one's snapshot, which the outer one is iterating.
  for (const RawEntry& e : *slot->snapshot) {
    if (wants(e.interest, level)) fn(*e.layer);
  }
}

// Called with Subscriber::mu held.
void publish_locked(Subscriber& sub) {
  std::uint8_t min_level = detail::kNoInterest;
  auto list = std::make_shared<RawList>();
  list->reserve(sub.layers.size());
  for (const LayerEntry& e : sub.layers) {
    min_level = std::min(min_level, static_cast<std::uint8_t>(e.interest));
    list->push_back(RawEntry{e.layer.get(), e.interest});
  }
  sub.published = std::move(list);
  sub.version.fetch_add(1, std::memory_order_seq_cst);
  detail::g_min_level.store(min_level, std::memory_order_relaxed);
}

void remove_layer(std::uint64_t id) {
  Subscriber& sub = subscriber();
  std::shared_ptr<Layer> removed;
  std::uint64_t version = 0;
  {
    std::lock_guard lock(sub.mu);
    auto it = std::find_if(sub.layers.begin(), sub.layers.end(),
                           [id](const LayerEntry& e) { return e.id == id; });
    if (it == sub.layers.end()) return;
    removed = std::move(it->layer);
    sub.layers.erase(it);
    publish_locked(sub);
    version = sub.version.load(std::memory_order_relaxed);
  }
  // Wait for every dispatch that may still hold the old list. The calling thread's own dispatch
  // (a hook removing a layer) is not waited for.
  {
    std::lock_guard lock(sub.threads_mu);
    for (const auto& slot : sub.slots) {
      if (slot.get() == t_slot) continue;
      for (;;) {
        std::uint64_t active = slot->active.load(std::memory_order_seq_cst);
        if (active == 0 || active >= version) break;
        std::this_thread::yield();
      }
    }
  }
  // `removed` may hold the last reference to the layer: its destructor may drop spans, whose
  // close dispatch runs here, outside every lock.
}

// Span ids are handed out in blocks, so threads creating spans share no counter.
constexpr std::uint64_t kSpanIdBlock = 1024;
std::atomic<std::uint64_t> g_next_span_id_block{1};
thread_local std::uint64_t t_next_span_id = 0;
thread_local std::uint64_t t_span_id_end = 0;

std::uint64_t next_span_id() {
  if (t_next_span_id == t_span_id_end) {
    t_next_span_id = g_next_span_id_block.fetch_add(kSpanIdBlock, std::memory_order_relaxed);
    t_span_id_end = t_next_span_id + kSpanIdBlock;
  }
  return t_next_span_id++;
}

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
    : id_(next_span_id()),
      level_(level),
      target_(std::move(target)),
      name_(std::move(name)),
      parent_(std::move(parent)),
      fields_(std::move(fields)) {}

SpanData::~SpanData() {
  for_each_layer(level_, [this](Layer& layer) { layer.on_close(*this); });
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
  for_each_layer(data_->level(), [&](Layer& layer) {
    layer.on_record(*data_, std::span<const Field>(values.begin(), values.size()));
  });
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
  sub.layers.push_back(LayerEntry{id, interest, std::move(layer)});
  publish_locked(sub);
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
  for_each_layer(level, [&](Layer& layer) { layer.on_event(event); });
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
  for_each_layer(level, [&](Layer& layer) { layer.on_new_span(*data); });
  return Span(std::move(data));
}

}  // namespace detail

}  // namespace kivo::support::trace
