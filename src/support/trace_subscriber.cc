#include "support/trace_subscriber.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "support/mutex.h"
#include "support/trace_event.h"
#include "support/trace_span.h"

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
  Mutex mu;  // serialises add and remove, and guards the published list
  std::uint64_t next_id GUARDED_BY(mu) = 1;
  std::vector<LayerEntry> layers GUARDED_BY(mu);
  std::shared_ptr<const RawList> published GUARDED_BY(mu) = std::make_shared<const RawList>();
  // Bumped (under mu) whenever `published` changes; emitters compare it with their snapshot's.
  std::atomic<std::uint64_t> version{1};

  // Held by a removal while it waits for dispatches to end, and by threads taking or returning
  // a slot; never taken inside a dispatch.
  Mutex threads_mu;
  std::vector<std::unique_ptr<ThreadSlot>> slots GUARDED_BY(threads_mu);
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
  MutexLock lock(sub.threads_mu);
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
  MutexLock lock(sub.threads_mu);
  slot->in_use = false;
}

thread_local ThreadSlot* t_slot = nullptr;
thread_local bool t_slot_returned = false;  // the thread is ending and gave its slot back
// The slot borrowed by the outermost dispatch of an ending thread, for the dispatches nested in
// it: taking another slot would wait for threads_mu, which a removal holds while it waits for
// this very dispatch.
thread_local ThreadSlot* t_borrowed_slot = nullptr;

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
  if (slot == nullptr) slot = t_borrowed_slot;
  if (slot == nullptr) {
    slot = take_slot();
    if (t_slot_returned) {
      borrowed = true;  // spans dropped while the thread ends
      t_borrowed_slot = slot;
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
      if (borrowed) {
        t_borrowed_slot = nullptr;
        return_slot(slot);
      }
    }
  } scope{slot, borrowed};
  if (slot->depth++ == 0) {
    slot->active.store(slot->version == 0 ? 1 : slot->version, std::memory_order_seq_cst);
    if (subscriber().version.load(std::memory_order_seq_cst) != slot->version) {
      Subscriber& sub = subscriber();
      std::shared_ptr<const RawList> old;  // released outside the lock
      {
        MutexLock lock(sub.mu);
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

void publish_locked(Subscriber& sub) REQUIRES(sub.mu) {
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
    MutexLock lock(sub.mu);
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
    MutexLock lock(sub.threads_mu);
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

}  // namespace

namespace detail {
constinit std::atomic<std::uint8_t> g_min_level{kNoInterest};
}  // namespace detail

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
  MutexLock lock(sub.mu);
  std::uint64_t id = sub.next_id++;
  sub.layers.push_back(LayerEntry{id, interest, std::move(layer)});
  publish_locked(sub);
  return LayerHandle(id);
}

namespace detail {

void notify_new_span(const SpanData& span) {
  for_each_layer(span.level(), [&](Layer& layer) { layer.on_new_span(span); });
}

void notify_record(const SpanData& span, std::span<const Field> values) {
  for_each_layer(span.level(), [&](Layer& layer) { layer.on_record(span, values); });
}

void notify_close(const SpanData& span) {
  for_each_layer(span.level(), [&](Layer& layer) { layer.on_close(span); });
}

void notify_event(const Event& event) {
  for_each_layer(event.level(), [&](Layer& layer) { layer.on_event(event); });
}

}  // namespace detail

}  // namespace kivo::support::trace
