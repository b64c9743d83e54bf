#include "client/http.h"
#include "client/rest/curl_client.h"

namespace kivo::client {

std::shared_ptr<HttpClient> default_http_client() {
  return new_curl_client(CurlClientOptions::from_environment());
}

}  // namespace kivo::client
