/*
 * Builds the default HTTP client on libcurl, with options read from the environment.
 */
#include "client/transport/curl_client.h"
#include "client/transport/http.h"

namespace kivo::client {

std::shared_ptr<HttpClient> default_http_client() {
  return new_curl_client(CurlClientOptions::from_environment());
}

}  // namespace kivo::client
