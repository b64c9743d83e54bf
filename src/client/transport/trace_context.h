#pragma once
// Trace context on outgoing REST requests: the process-wide propagator that writes a span's
// trace context into request headers, and the middleware that applies it to every request.
//
// Nothing in the system installs a propagator or records trace contexts on spans, so by default
// no header is added. A subscriber layer that records trace contexts attaches a TraceContext to
// each span as its extension; a propagator installed with set_text_map_propagator writes it.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "client/transport/http.h"

namespace kivo::client {

// The W3C trace context of one span.
struct TraceContext {
  std::array<std::uint8_t, 16> trace_id{};
  std::array<std::uint8_t, 8> span_id{};
  std::uint8_t trace_flags = 0;
};

// Writes propagation headers into one request, one value per header name (a later value
// replaces an earlier one). Names or values that are not valid in HTTP are skipped.
class HeaderInjector {
 public:
  explicit HeaderInjector(HttpRequest& request) : request_(request) {}
  void set(std::string_view name, std::string_view value);

 private:
  HttpRequest& request_;
};

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  // `context` is none when the current span has no recorded trace context.
  virtual void inject(const std::optional<TraceContext>& context,
                      HeaderInjector& injector) const = 0;
};

// The process-wide propagator (a no-op one until something installs another).
std::shared_ptr<const TextMapPropagator> text_map_propagator();
// Installs `propagator` process-wide (null restores the no-op one); returns the previous one.
std::shared_ptr<const TextMapPropagator> set_text_map_propagator(
    std::shared_ptr<const TextMapPropagator> propagator);

// The one middleware of every ServiceClient's REST chain: injects the current span's trace
// context, logs DEBUG "outgoing request" (target "kivo_core::kivo_ll", fields `traceparent` when
// the request carries a visible-ASCII one, and `url`), and hands the request on; the chain's
// result comes back unchanged.
class TraceContextMiddleware final : public Middleware {
 public:
  support::Result<HttpResponse, MiddlewareError> handle(HttpRequest request,
                                                        const Next& next) override;
};

}  // namespace kivo::client
