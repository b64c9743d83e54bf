#include "client/rest/rest_api_error.h"

#include "support/text.h"
#include "support/trace.h"

namespace kivo::client {

namespace {

template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

}  // namespace

RestError to_rest_error(RestApiError e) {
  return std::visit(
      Overload{
          [](RestApiError::Transport&& t) {
            return RestError(RestError::Transport{std::move(t.error)});
          },
          [](RestApiError::Middleware&& m) {
            return RestError(RestError::Middleware{std::move(m.error)});
          },
          [](RestApiError::Decode&& d) { return RestError(RestError::Decode{std::move(d.error)}); },
          [](RestApiError::Io&& io) { return RestError(RestError::Io{std::move(io.error)}); },
          [](RestApiError::ResponseError&& r) {
            ResponseContent& c = r.content;
            if (c.status >= 500 && c.status <= 599) {
              return RestError(RestError::ServerError{c.status, std::move(c.content)});
            }
            return RestError(RestError::ClientError{c.status, std::move(c.content)});
          },
      },
      std::move(e.v));
}

bool is_transient_rest(const RestApiError& e) {
  return std::visit(Overload{
                        [](const RestApiError::Transport& t) {
                          return t.error.kind == HttpClientError::Kind::Timeout ||
                                 t.error.kind == HttpClientError::Kind::Connect;
                        },
                        [](const RestApiError::Middleware&) { return true; },
                        [](const RestApiError::Decode&) { return false; },
                        [](const RestApiError::Io&) { return true; },
                        [](const RestApiError::ResponseError& r) {
                          const std::uint16_t s = r.content.status;
                          return s == 429 || s == 502 || s == 503 || s == 504;
                        },
                    },
                    e.v);
}

void warn_rest_retry(const RestApiError& e, Nanos delay) {
  using namespace support::trace;
  KIVO_WARN("kivo_dev::client::retry", "retrying REST call after transient error",
            field_debug("error", e),
            field_formatted("retry_after", support::debug_duration(delay)));
}

std::string debug_string(const ResponseContent& c, bool pretty) {
  return support::DebugStruct("ResponseContent", pretty)
      .field("status", std::to_string(c.status))
      .field("content", support::debug_quoted(c.content))
      .field("entity", c.entity ? support::debug_some(debug_string(*c.entity, pretty), pretty)
                                : std::string(support::kDebugNone))
      .finish();
}

std::string debug_string(const RestApiError& e, bool pretty) {
  auto tuple = [pretty](std::string_view name, const std::string& payload) {
    return support::DebugTuple(name, pretty).field(payload).finish();
  };
  return std::visit(
      Overload{
          [&](const RestApiError::Transport& t) {
            return tuple("Transport", debug_string(t.error, pretty));
          },
          [&](const RestApiError::Middleware& m) {
            return tuple("Middleware", debug_string(m.error, pretty));
          },
          [&](const RestApiError::Decode& d) {
            return tuple("Decode", debug_string(d.error, pretty));
          },
          [&](const RestApiError::Io& io) { return tuple("Io", debug_string(io.error, pretty)); },
          [&](const RestApiError::ResponseError& r) {
            return tuple("ResponseError", debug_string(r.content, pretty));
          },
      },
      e.v);
}

}  // namespace kivo::client
