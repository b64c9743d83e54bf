#pragma once
// The HTTP client behind the REST configuration, and the middleware chain around it. Requests go
// through every middleware in order, then to the client; each middleware may change the request
// and must hand it on with `next`.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "client/transport/http_error.h"
#include "support/result.h"

namespace kivo::client {

// How long one attempt of a service call, gRPC or REST, may go without progress (no reply, no
// item of a stream, no byte of a body) before it fails as a time-out, which is retried like any
// other. Far above what a working service takes to start answering.
inline constexpr std::chrono::milliseconds kDefaultStallLimit{20'000};

struct HttpHeader {
  std::string name;
  std::string value;
  // Sensitive values (the authorization header) are never logged or shown.
  bool sensitive = false;
};

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request and reads the whole reply. May block; callable from any thread.
  virtual support::Result<HttpResponse, HttpClientError> execute(const HttpRequest& request) = 0;
};

class Middleware;

// The rest of the chain after one middleware.
class Next {
 public:
  Next(std::span<const std::shared_ptr<Middleware>> rest, HttpClient& client)
      : rest_(rest), client_(&client) {}
  support::Result<HttpResponse, MiddlewareError> run(HttpRequest request) const;

 private:
  std::span<const std::shared_ptr<Middleware>> rest_;
  HttpClient* client_;
};

class Middleware {
 public:
  virtual ~Middleware() = default;
  virtual support::Result<HttpResponse, MiddlewareError> handle(HttpRequest request,
                                                                const Next& next) = 0;
};

// An HTTP client with its middleware chain. Copies share the client and the middlewares.
class ClientWithMiddleware {
 public:
  ClientWithMiddleware(std::shared_ptr<HttpClient> client,
                       std::vector<std::shared_ptr<Middleware>> middlewares)
      : client_(std::move(client)), middlewares_(std::move(middlewares)) {}

  support::Result<HttpResponse, MiddlewareError> execute(HttpRequest request) const {
    return Next(middlewares_, *client_).run(std::move(request));
  }

  std::size_t middleware_count() const { return middlewares_.size(); }

 private:
  std::shared_ptr<HttpClient> client_;
  std::vector<std::shared_ptr<Middleware>> middlewares_;
};

// An HTTP client with the HTTP library's default settings.
std::shared_ptr<HttpClient> default_http_client();

}  // namespace kivo::client
