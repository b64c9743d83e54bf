/*
 * Fetches one repository record. RepoApi::get_repo makes one GET and decodes the body. repo::get
 * runs it under the client's retry settings inside a DEBUG span, converts a final failure to
 * RestError, and logs it there.
 */
#include "client/rest/repo_api.h"

#include "client/rest/rest_call.h"
#include "support/trace.h"

namespace kivo::client {

namespace trace = support::trace;

support::Result<CreateRepo201Response, RestApiError> RepoApi::get_repo(const Configuration& config,
                                                                       std::string_view org,
                                                                       std::string_view repo) {
  // Each name is encoded on its own, so org "acme" and repo "a/b" give base/acme/a%2Fb.
  std::string url = config.base_path + "/" + form_encode(org) + "/" + form_encode(repo);
  const std::string body =
      KIVO_TRY(rest_get(config, std::move(url), "models::CreateRepo201Response"));
  return decode_create_repo_response(body).map_err(
      [](DecodeError e) { return RestApiError(RestApiError::Decode{std::move(e)}); });
}

namespace repo {

support::Result<CreateRepo201Response, RestError> get(const ServiceClient& client,
                                                      std::string_view org, std::string_view repo) {
  constexpr std::string_view kTarget = "kivo_dev::client::repo";
  const trace::Span span = KIVO_SPAN(trace::Level::Debug, kTarget, "get", trace::field("org", org),
                                     trace::field("repo", repo));
  const auto entered = span.enter();
  auto reply = retry_rest(client.retry, [&] { return RepoApi::get_repo(client.rest, org, repo); });
  if (reply.ok()) return std::move(reply).value();
  // Converting before logging means the span records the RestError form, e.g. ClientError {
  // status: 400, ... }, not the raw API error.
  RestError error = to_rest_error(std::move(reply).error());
  KIVO_DEBUG(kTarget, "", trace::field_debug("error", error));
  return support::err(std::move(error));
}

}  // namespace repo

}  // namespace kivo::client
