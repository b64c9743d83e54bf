#pragma once
// The process-wide subscriber: layers that receive spans and events, added and removed at run
// time, and the level check that keeps disabled events cheap.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "support/trace_field.h"

namespace kivo::support::trace {

class SpanData;
class Event;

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

// Hand a span or an event to every layer that wants its level, on this thread.
void notify_new_span(const SpanData& span);
void notify_record(const SpanData& span, std::span<const Field> values);
void notify_close(const SpanData& span);
void notify_event(const Event& event);
}  // namespace detail

// Whether any layer wants events or spans at `level`.
inline bool enabled(Level level) {
  return static_cast<std::uint8_t>(level) >= detail::g_min_level.load(std::memory_order_relaxed);
}

}  // namespace kivo::support::trace
