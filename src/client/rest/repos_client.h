#pragma once
// The repository listing of one organisation over the REST API, page by page.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/rest/models.h"
#include "client/rest/pagination.h"
#include "client/rest/rest_api_error.h"
#include "client/service_client.h"
#include "support/result.h"

namespace kivo::client {

class ReposClient {
 public:
  // A listing past `limits`, or one whose cursor repeats, ends with a Decode error.
  ReposClient(ServiceClient client, std::string org, ListingLimits limits = {})
      : client_(std::move(client)), org_(std::move(org)), limits_(limits) {}

  // One attempt at one page: GET base/{org}/repos, with the query pairs "cursor" and "limit"
  // (in that order) for those given; the first page of a listing without a limit has no query.
  static support::Result<ListRepos200Response, RestApiError> list_page(
      const Configuration& config, std::string_view org, const std::optional<std::string>& cursor,
      std::optional<std::int32_t> limit);

  // The organisation's repositories in the server's order. Logs DEBUG "listing repos" and sends
  // nothing until first polled; each page is one retried call with a fresh retry budget.
  pagination::Stream<Repo, RestApiError> list(std::optional<std::int32_t> limit) const;

 private:
  ServiceClient client_;
  std::string org_;
  ListingLimits limits_;
};

}  // namespace kivo::client
