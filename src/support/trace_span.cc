/*
 * Implements span records and handles on top of a per-thread stack of entered spans. A record
 * takes an id from a thread-local block and fixes its parent when created. Layers are notified on
 * creation, on each record call, and when the last shared owner of the record goes. Entering
 * pushes the record onto the thread's stack and the guard erases it again. DetachedContext swaps
 * the whole stack out for a scope.
 */
#include "support/trace_span.h"

#include <algorithm>
#include <atomic>

namespace kivo::support::trace {

namespace {

// Span ids are handed out in blocks, so threads creating spans share no counter.
constexpr std::uint64_t kSpanIdBlock = 1024;
std::atomic<std::uint64_t> g_next_span_id_block{1};
thread_local std::uint64_t t_next_span_id = 0;
thread_local std::uint64_t t_span_id_end = 0;

// Takes a new block from the shared counter only when the thread's block is used up. The first
// call on a thread sees 0 == 0, takes say 1 and sets the end to 1025, so the thread hands out 1 to
// 1024. The next block taken by any thread then starts at 1025.
std::uint64_t next_span_id() {
  if (t_next_span_id == t_span_id_end) {
    t_next_span_id = g_next_span_id_block.fetch_add(kSpanIdBlock, std::memory_order_relaxed);
    t_span_id_end = t_next_span_id + kSpanIdBlock;
  }
  return t_next_span_id++;
}

// The current-span stack of this thread; the back is the innermost entered span.
thread_local std::vector<std::shared_ptr<SpanData>> t_stack;

}  // namespace

SpanData::SpanData(Level level, std::string target, std::string name,
                   std::vector<OwnedField> fields, std::shared_ptr<SpanData> parent)
    : id_(next_span_id()),
      level_(level),
      target_(std::move(target)),
      name_(std::move(name)),
      parent_(std::move(parent)),
      fields_(std::move(fields)) {}

// Runs when the last shared owner goes, and each child owns its parent, so a parent closes only
// after all its children have.
SpanData::~SpanData() { detail::notify_close(*this); }

std::optional<OwnedValue> SpanData::field(std::string_view name) const {
  MutexLock lock(fields_mu_);
  for (const OwnedField& f : fields_) {
    // A record call replaces a value under an existing name, so the first match is the only one.
    if (f.name == name) return f.value;
  }
  return std::nullopt;
}

std::vector<OwnedField> SpanData::fields() const {
  MutexLock lock(fields_mu_);
  return fields_;
}

const SpanData* SpanData::find_ancestor(std::string_view name) const {
  for (const SpanData* s = this; s != nullptr; s = s->parent()) {
    if (s->name() == name) return s;
  }
  return nullptr;
}

void SpanData::record(std::span<const Field> values) {
  MutexLock lock(fields_mu_);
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
  MutexLock lock(ext_mu_);
  for (const auto& [t, value] : extensions_) {
    if (t == type) return value;
  }
  return nullptr;
}

void SpanData::store_extension(std::type_index type, std::shared_ptr<const void> value) const {
  std::shared_ptr<const void> replaced;  // destroyed outside the lock
  MutexLock lock(ext_mu_);
  for (auto& [t, v] : extensions_) {
    if (t == type) {
      // A type that is already attached keeps its place in the list; only its value is swapped.
      replaced = std::exchange(v, std::move(value));
      return;
    }
  }
  extensions_.emplace_back(type, std::move(value));
}

Parent Parent::of(const Span& span) {
  // An empty handle maps to Mode::None, so a child of a disabled span becomes a root, not a child
  // of the current span.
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
  // Searches from the innermost entry and erases only the last match. A span entered several times
  // has one entry per guard, and a moved guard may sit below later entries.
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
  // The stack holds a shared owner, so an entered span stays open after every Span handle to it is
  // gone.
  t_stack.push_back(data_);
  return EnterGuard(data_.get());
}

void Span::record(std::initializer_list<Field> values) const {
  if (!data_) return;
  data_->record(values);
  detail::notify_record(*data_, std::span<const Field>(values.begin(), values.size()));
}

Span Span::find_ancestor(std::string_view name) const {
  for (std::shared_ptr<SpanData> s = data_; s != nullptr; s = s->parent_) {
    if (s->name() == name) return Span(std::move(s));
  }
  return Span();
}

Span Span::parent() const { return data_ ? Span(data_->parent_) : Span(); }

// The contents of a moved-from vector are not guaranteed, hence the clear.
DetachedContext::DetachedContext() : saved_(std::move(t_stack)) { t_stack.clear(); }

DetachedContext::~DetachedContext() {
  // Spans left entered by the scope (a leaked guard) are dropped with the scope's stack.
  std::vector<std::shared_ptr<SpanData>> inner = std::exchange(t_stack, std::move(saved_));
}

namespace detail {

Span create_span(Level level, std::string_view target, std::string_view name,
                 std::initializer_list<Field> fields, const Parent& parent) {
  std::shared_ptr<SpanData> parent_data;
  // Entering an empty handle pushes nothing, so the current parent is the innermost enabled span.
  // With an empty stack the span has no parent.
  if (parent.is_current()) {
    if (!t_stack.empty()) parent_data = t_stack.back();
  } else if (!parent.is_none()) {
    parent_data = parent.explicit_span();
  }
  auto data = std::make_shared<SpanData>(
      level, std::string(target), std::string(name),
      to_owned(std::span<const Field>(fields.begin(), fields.size())), std::move(parent_data));
  detail::notify_new_span(*data);
  return Span(std::move(data));
}

// The pointer stays valid only while that entry remains on the thread's stack.
const SpanData* current_span_data() { return t_stack.empty() ? nullptr : t_stack.back().get(); }

}  // namespace detail

}  // namespace kivo::support::trace
