#pragma once
// CaptureLayer: a layer for tests that keeps every span and event it sees, with simple queries.
//
//   trace::ScopedCapture capture;             // registered until it goes
//   ... code under test ...
//   auto ev = capture->find_event("compiled global kivoignore matcher");
//   ASSERT_TRUE(ev);
//   EXPECT_EQ(ev->field_text("rule_count"), "38");
//
// The layer is process-wide: it also sees what other threads emit meanwhile, so queries that
// matter should name a message, a target or a span.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/mutex.h"
#include "support/trace.h"

namespace kivo::support::trace {

struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<OwnedField> fields;
  // The event's parent span; 0 and "" when it had none.
  std::uint64_t parent_id = 0;
  std::string parent_name;
  bool is_root = false;
  std::chrono::system_clock::time_point timestamp;

  // The last value recorded under `name`; nullptr when absent.
  const OwnedValue* field(std::string_view name) const;
  // Its plain text form (FieldValue::to_text); nullopt when absent.
  std::optional<std::string> field_text(std::string_view name) const;
};

struct CapturedSpan {
  std::uint64_t id = 0;
  Level level;
  std::string target;
  std::string name;
  // The fields given at creation, then updated by later records.
  std::vector<OwnedField> fields;
  std::uint64_t parent_id = 0;
  std::string parent_name;
  bool closed = false;

  const OwnedValue* field(std::string_view name) const;
  std::optional<std::string> field_text(std::string_view name) const;
};

class CaptureLayer : public Layer {
 public:
  void on_new_span(const SpanData& span) override;
  void on_record(const SpanData& span, std::span<const Field> values) override;
  void on_event(const Event& event) override;
  void on_close(const SpanData& span) override;

  // Copies, in the order seen.
  std::vector<CapturedEvent> events() const;
  std::vector<CapturedSpan> spans() const;

  // The first event with this message; nullopt when none.
  std::optional<CapturedEvent> find_event(std::string_view message) const;
  std::vector<CapturedEvent> events_with_message(std::string_view message) const;
  std::size_t count_events(std::string_view message) const;
  // The first span with this name; nullopt when none.
  std::optional<CapturedSpan> find_span(std::string_view name) const;

  void clear();

 private:
  CapturedSpan* span_locked(std::uint64_t id) REQUIRES(mu_);

  mutable Mutex mu_;
  std::vector<CapturedEvent> events_ GUARDED_BY(mu_);
  std::vector<CapturedSpan> spans_ GUARDED_BY(mu_);
};

// A CaptureLayer registered for the lifetime of this object.
class ScopedCapture {
 public:
  explicit ScopedCapture(Level interest = Level::Trace)
      : layer_(std::make_shared<CaptureLayer>()), handle_(add_layer(layer_, interest)) {}

  CaptureLayer& layer() { return *layer_; }
  CaptureLayer* operator->() { return layer_.get(); }
  const CaptureLayer* operator->() const { return layer_.get(); }

 private:
  std::shared_ptr<CaptureLayer> layer_;
  LayerHandle handle_;
};

}  // namespace kivo::support::trace
