#include "client/transport/trace_context.h"

#include <shared_mutex>
#include <utility>

#include "client/transport/curl_client.h"
#include "support/mutex.h"
#include "support/trace.h"

namespace kivo::client {

namespace {

namespace trace = support::trace;

class NoopPropagator final : public TextMapPropagator {
 public:
  void inject(const std::optional<TraceContext>&, HeaderInjector&) const override {}
};

// The process-wide propagator setting; written only by set_text_map_propagator.
struct PropagatorSetting {
  support::SharedMutex mu;
  std::shared_ptr<const TextMapPropagator> propagator GUARDED_BY(mu) =
      std::make_shared<NoopPropagator>();
};

// Never destroyed: a REST call still running on a worker while the process exits reads it
// after static destructors have run.
PropagatorSetting& propagator_setting() {
  static PropagatorSetting& setting = *new PropagatorSetting;
  return setting;
}

// The request's "traceparent" value when it is visible ASCII; null otherwise.
const std::string* loggable_traceparent(const HttpRequest& request) {
  for (const HttpHeader& h : request.headers) {
    if (same_header_name(h.name, "traceparent"))
      return is_visible_ascii(h.value) ? &h.value : nullptr;
  }
  return nullptr;
}

}  // namespace

void HeaderInjector::set(std::string_view name, std::string_view value) {
  if (!is_valid_header_name(name) || !is_valid_header_value(value)) return;
  std::erase_if(request_.headers,
                [&](const HttpHeader& h) { return same_header_name(h.name, name); });
  request_.headers.push_back(HttpHeader{std::string(name), std::string(value)});
}

std::shared_ptr<const TextMapPropagator> text_map_propagator() {
  PropagatorSetting& setting = propagator_setting();
  support::ReaderLock lock(setting.mu);
  return setting.propagator;
}

std::shared_ptr<const TextMapPropagator> set_text_map_propagator(
    std::shared_ptr<const TextMapPropagator> propagator) {
  if (!propagator) propagator = std::make_shared<NoopPropagator>();
  PropagatorSetting& setting = propagator_setting();
  support::WriterLock lock(setting.mu);
  return std::exchange(setting.propagator, std::move(propagator));
}

support::Result<HttpResponse, MiddlewareError> TraceContextMiddleware::handle(HttpRequest request,
                                                                              const Next& next) {
  std::optional<TraceContext> context;
  if (const trace::Span span = trace::Span::current()) {
    if (auto recorded = span.data()->extension<TraceContext>()) context = *recorded;
  }
  // The propagator runs on its own reference, outside the setting's lock, so one that installs
  // another propagator (or reads the setting) cannot deadlock.
  HeaderInjector injector(request);
  text_map_propagator()->inject(context, injector);
  if (const std::string* traceparent = loggable_traceparent(request)) {
    KIVO_DEBUG("kivo_core::kivo_ll", "outgoing request", trace::field("traceparent", *traceparent),
               trace::field("url", request.url));
  } else {
    KIVO_DEBUG("kivo_core::kivo_ll", "outgoing request", trace::field("url", request.url));
  }
  return next.run(std::move(request));
}

}  // namespace kivo::client
