#pragma once
// REST clients on the fake service's HTTP side, and what the service saw of their requests.

#include <optional>
#include <string>
#include <vector>

#include "client/fake_fixture_test_util.h"
#include "client/service_client.h"
#include "client/transport/curl_client.h"
#include "client/transport/trace_context.h"

namespace kivo::client::testing {

class RestTest : public FakeServiceTest {
 protected:
  // A client built like ServiceClient::create builds one, with `key` (none: no bearer token) and
  // a fast retry policy.
  ServiceClient rest_client(std::optional<std::string> key = std::string(kApiKey),
                            RetryConfig retry = fast_retry(), CurlClientOptions curl = {}) const {
    return rest_client_at(fake_->rest_base_url() + "/v1", std::move(key), retry, std::move(curl));
  }

  static ServiceClient rest_client_at(std::string base_path, std::optional<std::string> key,
                                      RetryConfig retry, CurlClientOptions curl = {}) {
    ServiceClientConfig config;
    config.base_path = std::move(base_path);
    config.api_key = std::move(key);
    config.vcs_endpoint = "http://127.0.0.1:1";
    config.retry = retry;
    config.http_client = ClientWithMiddleware(new_curl_client(std::move(curl)),
                                              {std::make_shared<TraceContextMiddleware>()});
    auto client = ServiceClient::from_config(std::move(config));
    EXPECT_TRUE(client.ok());
    return std::move(client).value();
  }

  // The REST calls the service saw: "GetRepo" or "ListRepos".
  std::vector<fake::JournalEntry> requests(const std::string& method) {
    return control().journal(method);
  }

  // The request target of each call, as received.
  std::vector<std::string> targets(const std::string& method) {
    std::vector<std::string> out;
    for (const auto& entry : requests(method)) out.push_back(entry.object);
    return out;
  }

  static std::optional<std::string> header(const fake::JournalEntry& entry,
                                           const std::string& name) {
    for (const auto& [key, value] : entry.metadata) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
};

}  // namespace kivo::client::testing
