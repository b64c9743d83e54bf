#pragma once
// Get one repository of an organisation over the REST API.

#include <string_view>

#include "client/errors.h"
#include "client/rest/models.h"
#include "client/rest/rest_api_error.h"
#include "client/service_client.h"
#include "support/result.h"

namespace kivo::client {

struct RepoApi {
  // One attempt: GET base/{org}/{repo}, both names form-encoded as one path segment each.
  static support::Result<CreateRepo201Response, RestApiError> get_repo(const Configuration& config,
                                                                       std::string_view org,
                                                                       std::string_view repo);
};

namespace repo {

// The repository's record, retried under the client's retry settings, in the DEBUG span `get`
// (target "kivo_dev::client::repo"). A 404 is a ClientError with status 404.
support::Result<CreateRepo201Response, RestError> get(const ServiceClient& client,
                                                      std::string_view org, std::string_view repo);

}  // namespace repo

}  // namespace kivo::client
