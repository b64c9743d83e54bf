/*
 * Lists an organisation's repositories. list_page builds one GET with optional cursor and limit
 * query pairs and decodes the page. list wraps it, retried per page, in a pagination stream that
 * fetches nothing until first polled.
 */
#include "client/rest/repos_client.h"

#include "client/rest/rest_call.h"
#include "support/trace.h"

namespace kivo::client {

namespace trace = support::trace;

support::Result<ListRepos200Response, RestApiError> ReposClient::list_page(
    const Configuration& config, std::string_view org, const std::optional<std::string>& cursor,
    std::optional<std::int32_t> limit) {
  std::string url = config.base_path + "/" + form_encode(org) + "/repos";
  auto append_pair = [&url](std::string_view name, std::string_view value) {
    // The first pair opens the query with '?' and later ones join with '&', so cursor "c1" and
    // limit 50 give base/acme/repos?cursor=c1&limit=50.
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += name;
    url += '=';
    url += form_encode(value);
  };
  if (cursor) append_pair("cursor", *cursor);
  if (limit) append_pair("limit", std::to_string(*limit));
  const std::string body =
      KIVO_TRY(rest_get(config, std::move(url), "models::ListRepos200Response"));
  return decode_list_repos_response(body).map_err(
      [](DecodeError e) { return RestApiError(RestApiError::Decode{std::move(e)}); });
}

pagination::Stream<Repo, RestApiError> ReposClient::list(std::optional<std::int32_t> limit) const {
  constexpr std::string_view kTarget = "kivo_dev::client::repos";
  if (limit) {
    KIVO_DEBUG(kTarget, "listing repos", trace::field("org", org_), trace::field("limit", *limit));
  } else {
    KIVO_DEBUG(kTarget, "listing repos", trace::field("org", org_));
  }
  return pagination::paginate<Repo, RestApiError>(
      [config = client_.rest, retry = client_.retry, org = org_,
       limit](std::optional<std::string> cursor)
          -> support::Result<pagination::Page<Repo>, RestApiError> {
        ListRepos200Response page =
            KIVO_TRY(retry_rest(retry, [&] { return list_page(config, org, cursor, limit); }));
        return pagination::Page<Repo>{std::move(page.repos), std::move(page.next_cursor),
                                      page.has_more};
      },
      [](std::string message) {
        // The stream's refusals, such as a repeated cursor or exceeded limits, become Decode
        // errors carrying the guard's message.
        return RestApiError(RestApiError::Decode{DecodeError{std::move(message)}});
      },
      limits_);
}

}  // namespace kivo::client
