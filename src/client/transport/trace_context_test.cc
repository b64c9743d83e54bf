// The trace-context middleware on requests to a local HTTP peer.

#include "client/transport/trace_context.h"

#include <gtest/gtest.h>

#include "client/transport/http_peer_test_util.h"
#include "support/capture_layer.h"

namespace kivo::client {
namespace {

namespace trace = support::trace;

class TraceContextTest : public ::testing::Test {
 protected:
  // A GET through a chain holding only the middleware.
  support::Result<HttpResponse, MiddlewareError> send(std::vector<HttpHeader> headers) {
    ClientWithMiddleware chain(default_http_client(), {std::make_shared<TraceContextMiddleware>()});
    return chain.execute(HttpRequest{"GET", peer_.url("/v1/acme/demo"), std::move(headers), ""});
  }

  testing::HttpPeer peer_;
};

TEST_F(TraceContextTest, ByDefaultNoHeaderIsAddedAndTheRequestIsLogged) {
  trace::ScopedCapture capture;
  // A header that is not a trace context is neither logged nor touched.
  ASSERT_TRUE(send({HttpHeader{"authorization", "Bearer key", true}}).ok());

  const auto seen = peer_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("traceparent"), std::nullopt);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer key");
  const auto logged = capture->events_with_message("outgoing request");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, trace::Level::Debug);
  EXPECT_EQ(logged[0].target, "kivo_core::kivo_ll");
  EXPECT_EQ(logged[0].field_text("url"), peer_.url("/v1/acme/demo"));
  EXPECT_EQ(logged[0].field("traceparent"), nullptr);
  // Headers never reach the log: only the two fields are recorded.
  EXPECT_EQ(logged[0].fields.size(), 1u);
}

TEST_F(TraceContextTest, ATraceparentTheRequestCarriesIsLoggedWhenVisibleAscii) {
  const std::string w3c = "00-0af7651916cd43dd8448eb211c00f319-b7ad6b7169203331-01";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {w3c, w3c},
      {"with\ttab", "with\ttab"},
      {"caf\xC3\xA9", std::nullopt},
  };
  for (const auto& [value, logged] : cases) {
    SCOPED_TRACE(::testing::PrintToString(value));
    trace::ScopedCapture capture;
    peer_.clear();
    auto reply = send({HttpHeader{"traceparent", value}});
    ASSERT_TRUE(reply.ok()) << value;
    const auto event = capture->find_event("outgoing request");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->field_text("traceparent"), logged) << value;
    // The request goes on unchanged.
    EXPECT_EQ(peer_.requests().at(0).header("traceparent"), value);
  }
}

// Records a trace context on every span: one trace, the span's own id as its span id.
class ContextLayer : public trace::Layer {
 public:
  void on_new_span(const trace::SpanData& span) override {
    TraceContext context;
    context.trace_id.fill(0xAB);
    for (int i = 0; i < 8; ++i) context.span_id[7 - i] = (span.id() >> (8 * i)) & 0xFF;
    context.trace_flags = 1;
    span.set_extension(context);
  }
};

class W3cPropagator : public TextMapPropagator {
 public:
  void inject(const std::optional<TraceContext>& context, HeaderInjector& out) const override {
    if (!context) return;
    std::string value = "00-";
    for (auto b : context->trace_id) value += fmt::format("{:02x}", b);
    value += '-';
    for (auto b : context->span_id) value += fmt::format("{:02x}", b);
    value += fmt::format("-{:02x}", context->trace_flags);
    out.set("traceparent", value);
    out.set("bad\nname", "x");  // never reaches the request
  }
};

TEST_F(TraceContextTest, AnInstalledPropagatorWritesTheCurrentSpansContext) {
  trace::ScopedCapture capture;
  const auto layer = trace::add_layer(std::make_shared<ContextLayer>());
  auto previous = set_text_map_propagator(std::make_shared<W3cPropagator>());
  auto in_span = [&] {
    const trace::Span span = KIVO_SPAN(trace::Level::Info, "test", "caller");
    const auto entered = span.enter();
    // An earlier value of the header is replaced, not repeated.
    return send({HttpHeader{"TraceParent", "stale"}});
  }();
  // Outside any span there is no context, and nothing to write.
  auto outside = send({});
  set_text_map_propagator(std::move(previous));
  ASSERT_TRUE(in_span.ok());
  ASSERT_TRUE(outside.ok());

  const auto caller = capture->find_span("caller");
  ASSERT_TRUE(caller);
  std::string trace_id;
  for (int i = 0; i < 16; ++i) trace_id += "ab";
  const std::string expected = fmt::format("00-{}-{:016x}-01", trace_id, caller->id);
  const auto seen = peer_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("traceparent"), expected);
  EXPECT_EQ(seen[0].header("bad\nname"), std::nullopt);
  EXPECT_EQ(capture->find_event("outgoing request")->field_text("traceparent"), expected);
  EXPECT_EQ(seen[1].header("traceparent"), std::nullopt);
}

// Writes its header once, then puts the no-op propagator back in its own place.
class OneShotPropagator : public TextMapPropagator {
 public:
  void inject(const std::optional<TraceContext>&, HeaderInjector& out) const override {
    out.set("x-once", "1");
    set_text_map_propagator(nullptr);
  }
};

TEST_F(TraceContextTest, APropagatorMayReplaceItselfWhileInjecting) {
  auto previous = set_text_map_propagator(std::make_shared<OneShotPropagator>());
  auto first = send({});
  auto second = send({});
  set_text_map_propagator(std::move(previous));
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  const auto seen = peer_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("x-once"), "1");
  EXPECT_EQ(seen[1].header("x-once"), std::nullopt);
}

TEST_F(TraceContextTest, AFailureOfTheRestOfTheChainComesBackUnchanged) {
  ClientWithMiddleware chain(default_http_client(), {std::make_shared<TraceContextMiddleware>()});
  auto reply = chain.execute(HttpRequest{"GET", "http://127.0.0.1:1/v1/acme/demo", {}, ""});
  ASSERT_FALSE(reply.ok());
  const auto* http = std::get_if<HttpClientError>(&reply.error().error);
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->kind, HttpClientError::Kind::Connect);
}

}  // namespace
}  // namespace kivo::client
