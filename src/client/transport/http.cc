/*
 * Advances the middleware chain one step, ending at the HTTP client itself.
 */
#include "client/transport/http.h"

namespace kivo::client {

support::Result<HttpResponse, MiddlewareError> Next::run(HttpRequest request) const {
  if (!rest_.empty())
    return rest_.front()->handle(std::move(request), Next(rest_.subspan(1), *client_));
  // Reached once no middleware is left; a client failure becomes a MiddlewareError.
  auto reply = client_->execute(request);
  if (!reply.ok()) return support::err(MiddlewareError{std::move(reply).error()});
  return std::move(reply).value();
}

}  // namespace kivo::client
