/*
 * Exercises spans, events, fields and layers through capture layers. One test checks what a layer
 * sees for spans with their parents, records and close notices, and another checks field kinds and
 * their text. Further tests check level filtering, per-layer interest and removal, and how parents
 * are chosen for spans and events. Others cover how enter guards nest and move, and how extensions
 * and ancestor search walk the parent chain. The last test races emitting threads against repeated
 * add and remove, to check that removal waits for hooks already running.
 */
#include "support/trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/capture_layer.h"

namespace kivo::support::trace {
namespace {

constexpr const char* kTarget = "kivo_core::kivo_ll";

struct Oops {
  int code;
};
// The text expected for field_debug comes from this function, while field_display and field_error
// use the fmt formatter below; the two outputs differ in case and layout.
std::string debug_string(const Oops& o, bool = false) {
  return fmt::format("Oops {{ code: {} }}", o.code);
}

}  // namespace
}  // namespace kivo::support::trace

// Gives Oops a display form distinct from debug_string, so the test can tell which one each field
// helper used.
template <>
struct fmt::formatter<kivo::support::trace::Oops> : fmt::formatter<std::string_view> {
  auto format(const kivo::support::trace::Oops& o, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "oops {}", o.code);
  }
};

namespace kivo::support::trace {
namespace {

TEST(Trace, CaptureSeesSpansWithFieldsParentRecordAndClose) {
  ScopedCapture capture;
  std::uint64_t outer_id = 0;
  std::uint64_t inner_id = 0;
  {
    // Entering outer below makes it the current span, so inner, created with the default parent,
    // hangs below it.
    Span outer = KIVO_SPAN(Level::Info, kTarget, "kivo_fs", field("kivo_instance_id", 7u));
    auto entered = outer.enter();
    Span inner = KIVO_SPAN(Level::Debug, kTarget, "lookup", field("parent_ino", 1u),
                           field("name", std::string("src")));
    // "name" already exists and is replaced in place, while "found" is new and is appended, which
    // leaves three fields.
    inner.record({field("name", "lib"), field("found", true)});
    outer_id = outer.id();
    inner_id = inner.id();
    ASSERT_NE(outer_id, 0u);
    ASSERT_NE(outer_id, inner_id);

    auto captured = capture->find_span("lookup");
    ASSERT_TRUE(captured);
    EXPECT_EQ(captured->id, inner_id);
    EXPECT_EQ(captured->parent_id, outer_id);
    EXPECT_EQ(captured->parent_name, "kivo_fs");
    EXPECT_EQ(captured->target, kTarget);
    EXPECT_EQ(captured->level, Level::Debug);
    // A recorded name replaces its value in place; a new one is appended.
    ASSERT_EQ(captured->fields.size(), 3u);
    EXPECT_EQ(captured->fields[0].name, "parent_ino");
    EXPECT_EQ(captured->field_text("name"), "lib");
    EXPECT_EQ(captured->field_text("found"), "true");
    EXPECT_EQ(inner.data()->field("name")->to_text(), "lib");
    EXPECT_FALSE(captured->closed);
  }
  // Both spans closed once their last handles went.
  for (const CapturedSpan& s : capture->spans()) {
    if (s.id == outer_id || s.id == inner_id) {
      EXPECT_TRUE(s.closed) << s.name;
    }
  }
}

TEST(Trace, FieldsKeepTheirKindAndValue) {
  ScopedCapture capture;
  const std::vector<std::uint8_t> bytes = {0x0a, 0xff};
  // INT64_MIN times 10 is -92233720368547758080, which cannot be held in 64 bits and so checks the
  // 128-bit kind.
  const Int128 big = static_cast<Int128>(std::numeric_limits<std::int64_t>::min()) * 10;
  // 18446744073709551615 is UINT64_MAX, which checks that the largest unsigned value survives
  // unchanged.
  KIVO_WARN(kTarget, "kinds", field("text", "a b"), field("i64", -5),
            field("u64", 18446744073709551615u), field("bool", false), field("f64", 0.25),
            field("i128", big), field("bytes", bytes), field_error("error", Oops{3}),
            field_debug("debug", Oops{4}), field_display("display", Oops{5}),
            field_formatted("formatted", "pre"));

  struct Case {
    const char* name;
    FieldKind kind;
    const char* text;
  };
  const Case cases[] = {
      {"text", FieldKind::Text, "a b"},
      {"i64", FieldKind::I64, "-5"},
      {"u64", FieldKind::U64, "18446744073709551615"},
      {"bool", FieldKind::Bool, "false"},
      {"f64", FieldKind::F64, "0.25"},
      {"i128", FieldKind::I128, "-92233720368547758080"},
      {"bytes", FieldKind::Bytes, "[0a ff]"},
      {"error", FieldKind::Error, "oops 3"},
      {"debug", FieldKind::Formatted, "Oops { code: 4 }"},
      {"display", FieldKind::Formatted, "oops 5"},
      {"formatted", FieldKind::Formatted, "pre"},
  };
  auto event = capture->find_event("kinds");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->level, Level::Warn);
  ASSERT_EQ(event->fields.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(event->fields[i].name, c.name);
    const OwnedValue* v = event->field(c.name);
    ASSERT_NE(v, nullptr) << c.name;
    EXPECT_EQ(v->kind(), c.kind) << c.name;
    EXPECT_EQ(v->to_text(), c.text) << c.name;
  }
  // Compares the stored variant directly, not only its text, so no precision is lost in the
  // 128-bit value.
  EXPECT_EQ(std::get<Int128>(event->field("i128")->storage()), big);
}

TEST(Trace, LevelFilteringSkipsDisabledEventsAndSpansWithoutBuildingFields) {
  ScopedCapture capture(Level::Info);
  int built = 0;
  auto counted = [&] {
    ++built;
    return 1;
  };
  Span outer = KIVO_SPAN(Level::Info, kTarget, "outer");
  auto entered_outer = outer.enter();
  // Debug is below this capture's Info interest, so the span is empty and counted() is never
  // called.
  Span debug_span = KIVO_SPAN(Level::Debug, kTarget, "too_low", field("n", counted()));
  EXPECT_TRUE(debug_span.is_none());
  // Entering an empty span pushes nothing, so outer stays the current span for the events that
  // follow.
  auto entered_debug = debug_span.enter();
  KIVO_DEBUG(kTarget, "debug event", field("n", counted()));
  KIVO_TRACE(kTarget, "trace event", field("n", counted()));
  KIVO_INFO(kTarget, "info event", field("n", counted()));
  KIVO_ERROR(kTarget, "error event");

  // Only the Info event's field is evaluated, because the Debug span, the Debug event and the
  // Trace event are all filtered out before their fields are built.
  EXPECT_EQ(built, 1);  // only the INFO event's field
  EXPECT_EQ(capture->count_events("debug event"), 0u);
  EXPECT_EQ(capture->count_events("trace event"), 0u);
  EXPECT_FALSE(capture->find_span("too_low"));
  auto info = capture->find_event("info event");
  ASSERT_TRUE(info);
  // The disabled span is skipped: the event hangs below the nearest enabled one.
  EXPECT_EQ(info->parent_name, "outer");
  EXPECT_EQ(capture->count_events("error event"), 1u);
}

TEST(Trace, RemovedLayerSeesNothingMore) {
  auto layer = std::make_shared<CaptureLayer>();
  LayerHandle handle = add_layer(layer, Level::Trace);
  // This layer is the only one registered here, so after reset the minimum level goes back to the
  // no-interest value and even Error is disabled.
  EXPECT_TRUE(enabled(Level::Trace));
  KIVO_INFO(kTarget, "before");
  handle.reset();
  EXPECT_FALSE(enabled(Level::Error));
  KIVO_INFO(kTarget, "after");
  // Calls the function directly instead of the macro, checking that the filter holds without the
  // macro's level check.
  trace::event(Level::Error, kTarget, "after");
  EXPECT_TRUE(Span::create(Level::Error, kTarget, "after").is_none());
  EXPECT_EQ(layer->count_events("before"), 1u);
  EXPECT_EQ(layer->count_events("after"), 0u);
  EXPECT_TRUE(layer->spans().empty());
}

TEST(Trace, LayersOnlySeeLevelsTheyWant) {
  ScopedCapture all;
  ScopedCapture warnings(Level::Warn);
  KIVO_INFO(kTarget, "info");
  KIVO_WARN(kTarget, "warn");
  Span span = KIVO_SPAN(Level::Info, kTarget, "info_span");
  EXPECT_EQ(all->count_events("info"), 1u);
  EXPECT_EQ(warnings->count_events("info"), 0u);
  EXPECT_EQ(warnings->count_events("warn"), 1u);
  EXPECT_TRUE(all->find_span("info_span"));
  EXPECT_FALSE(warnings->find_span("info_span"));
}

TEST(Trace, EventParentIsCurrentExplicitOrNone) {
  ScopedCapture capture;
  Span a = KIVO_SPAN(Level::Info, kTarget, "a");
  // An explicit none gives a root span even though a exists; a is not entered yet anyway.
  Span b = KIVO_SPAN_IN(Parent::none(), Level::Info, kTarget, "b");
  EXPECT_TRUE(b.parent().is_none());
  {
    auto in_a = a.enter();
    // The explicit parent b wins over the entered span a.
    Span child = KIVO_SPAN_IN(Parent::of(b), Level::Info, kTarget, "child_of_b");
    EXPECT_EQ(child.parent(), b);
    KIVO_INFO(kTarget, "current");
    KIVO_EVENT_IN(Parent::of(b), Level::Info, kTarget, "explicit");
    KIVO_EVENT_IN(Parent::none(), Level::Info, kTarget, "root");
  }
  KIVO_INFO(kTarget, "outside");

  struct Case {
    const char* message;
    std::uint64_t parent_id;
    bool is_root;
  };
  for (const Case& c : {Case{"current", a.id(), false}, Case{"explicit", b.id(), false},
                        Case{"root", 0, true}, Case{"outside", 0, false}}) {
    auto e = capture->find_event(c.message);
    ASSERT_TRUE(e) << c.message;
    EXPECT_EQ(e->parent_id, c.parent_id) << c.message;
    EXPECT_EQ(e->is_root, c.is_root) << c.message;
  }
}

TEST(Trace, EnterGuardsNestAndDetachedContextIsolates) {
  ScopedCapture capture;
  Span a = KIVO_SPAN(Level::Info, kTarget, "a");
  Span b = KIVO_SPAN(Level::Info, kTarget, "b");
  EXPECT_TRUE(Span::current().is_none());
  {
    auto in_a = a.enter();
    // A default guard holds nothing, so assigning to it exits nothing.
    EnterGuard in_b;
    {
      auto moved = b.enter();
      // Move assignment hands b's hold to in_b. When moved is destroyed at the end of the block it
      // no longer holds anything, so b stays entered.
      in_b = std::move(moved);
    }
    EXPECT_EQ(Span::current(), b);  // the moved guard still holds b
    {
      // Saves the a/b stack aside. Entries pushed in this scope are gone once it ends, and the
      // saved stack returns.
      DetachedContext detached;
      EXPECT_TRUE(Span::current().is_none());
      auto in_a_again = a.enter();
      EXPECT_EQ(Span::current(), a);
    }
    EXPECT_EQ(Span::current(), b);
    // Assigning an empty guard exits b, which leaves a current again.
    in_b = EnterGuard();
    EXPECT_EQ(Span::current(), a);
  }
  EXPECT_TRUE(Span::current().is_none());
}

struct InstanceId {
  std::uint64_t value;
};

TEST(Trace, ExtensionsAndAncestorSearch) {
  ScopedCapture capture;
  Span instance = KIVO_SPAN(Level::Info, kTarget, "kivo_fs", field("kivo_instance_id", 2u));
  // Extensions can be set through the const record that data() returns.
  instance.data()->set_extension(InstanceId{2});
  auto in_instance = instance.enter();
  Span op = KIVO_SPAN(Level::Debug, kTarget, "read");
  auto in_op = op.enter();
  Span leaf = KIVO_SPAN(Level::Trace, kTarget, "leaf");

  // leaf and op carry no InstanceId, so the search climbs two parents to the kivo_fs span.
  auto [holder, id] = find_extension<InstanceId>(leaf.data());
  EXPECT_EQ(holder, instance.data());
  ASSERT_TRUE(id);
  EXPECT_EQ(id->value, 2u);
  instance.data()->set_extension(InstanceId{3});  // replaces
  EXPECT_EQ(instance.data()->extension<InstanceId>()->value, 3u);
  EXPECT_FALSE(op.data()->extension<InstanceId>());
  EXPECT_EQ(find_extension<int>(leaf.data()).first, nullptr);

  EXPECT_EQ(leaf.find_ancestor("kivo_fs"), instance);
  // The search includes the span it starts from.
  EXPECT_EQ(leaf.find_ancestor("leaf"), leaf);
  EXPECT_TRUE(leaf.find_ancestor("nothing").is_none());
  EXPECT_EQ(leaf.data()->find_ancestor("read"), op.data());

  std::vector<std::string> names;
  // The callback runs under the span's field lock, so it only reads.
  instance.data()->for_each_field([&](const Field& f) {
    names.emplace_back(f.name);
    EXPECT_EQ(f.value.kind(), FieldKind::U64);
    EXPECT_EQ(f.value.as_u64(), 2u);
  });
  EXPECT_EQ(names, std::vector<std::string>{"kivo_instance_id"});
}

// Writes into a sink that its owner frees right after removing the layer; counts any hook call
// that starts after the removal returned.
class SinkLayer : public Layer {
 public:
  explicit SinkLayer(std::atomic<int>* sink) : sink_(sink) {}
  void on_new_span(const SpanData&) override { touch(); }
  void on_event(const Event&) override { touch(); }
  void on_close(const SpanData&) override { touch(); }

  std::atomic<bool> removed{false};
  static inline std::atomic<int> late_calls{0};

 private:
  void touch() {
    // removed is set only after reset returns. A call that finds it true therefore started after
    // removal was already complete.
    if (removed.load()) ++late_calls;
    sink_->fetch_add(1);
  }
  std::atomic<int>* sink_;
};

TEST(Trace, RemovedLayerIsNeverCalledAfterRemovalReturns) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> emitters;
  for (int t = 0; t < 2; ++t) {
    emitters.emplace_back([&] {
      while (!stop) {
        KIVO_INFO(kTarget, "tick");
        // Creating and dropping the span within one iteration fires both on_new_span and on_close.
        Span span = KIVO_SPAN(Level::Info, kTarget, "tick_span");
      }
    });
  }
  // Many short add/remove cycles give the emitters many chances to be inside a hook while a
  // removal runs.
  for (int i = 0; i < 300; ++i) {
    auto sink = std::make_unique<std::atomic<int>>(0);
    auto layer = std::make_shared<SinkLayer>(sink.get());
    LayerHandle handle = add_layer(layer, Level::Info);
    std::this_thread::yield();
    // Returns only after no other thread is still running a hook of this layer.
    handle.reset();
    layer->removed = true;
    // Frees the sink at once. A hook that ran late would write to freed memory and count a late
    // call.
    sink.reset();
  }
  stop = true;
  for (auto& e : emitters) e.join();
  EXPECT_EQ(SinkLayer::late_calls.load(), 0);
}

}  // namespace
}  // namespace kivo::support::trace
