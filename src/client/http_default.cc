#include "client/http.h"

namespace kivo::client {

namespace {

// Stands in until the libcurl client is linked in: every request fails as a transport error.
class UnavailableHttpClient final : public HttpClient {
 public:
  support::Result<HttpResponse, HttpClientError> execute(const HttpRequest&) override {
    return support::err(
        HttpClientError{HttpClientError::Kind::Other, "no HTTP client is available"});
  }
};

}  // namespace

std::shared_ptr<HttpClient> default_http_client() {
  return std::make_shared<UnavailableHttpClient>();
}

}  // namespace kivo::client
