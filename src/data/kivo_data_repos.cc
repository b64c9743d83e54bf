// KivoData: an organisation's repository list, fetched over REST page by page and kept in the
// key-value cache for kRepoListLifetime. No lock is held across a fetch; two callers that miss
// together both fetch and both store, the later store winning. Failures are never stored.

#include "client/rest/repos_client.h"
#include "client/rest/rest_api_error.h"
#include "data/kivo_data.h"
#include "data/kivo_data_internal.h"
#include "support/trace.h"

namespace kivo::data {

namespace trace = support::trace;
using kivo_data_detail::kTarget;
using kivo_data_detail::sdk_error;
using support::err;
using support::Result;

Result<std::shared_ptr<const RepoList>, DataError> KivoData::fetch_org_repos(
    std::string_view org) const {
  const std::string name(org);
  // Copied out, so that no entry of the map is held while requests are in flight.
  std::optional<client::ServiceClient> service = org_clients_.get_cloned(name);
  if (!service) return err(DataError(DataError::OrgNotFound{name}));

  auto stream = client::ReposClient(std::move(*service), name).list(std::nullopt);
  auto repos = std::make_shared<RepoList>();
  while (auto item = stream.next()) {
    if (!item->ok()) {
      client::RestError e = client::to_rest_error(std::move(*item).error());
      if (const auto* c = std::get_if<client::RestError::ClientError>(&e.v);
          c && c->status == 404) {
        return err(DataError(DataError::OrgNotFound{name}));
      }
      return err(sdk_error("list_repos", name, std::move(e)));
    }
    client::Repo& repo = item->value();
    repos->push_back(RepoSummary{std::move(repo.name), std::move(repo.default_bookmark)});
  }
  return std::shared_ptr<const RepoList>(std::move(repos));
}

Result<std::shared_ptr<const RepoList>, DataError> KivoData::cached_repo_list(
    std::string_view org) {
  if (std::shared_ptr<const RepoList> cached = repo_lists_.get(org)) return cached;
  std::shared_ptr<const RepoList> fetched = KIVO_TRY(fetch_org_repos(org));
  repo_lists_.insert(std::string(org), fetched);
  return fetched;
}

Result<RepoList, DataError> KivoData::ls_repos(std::string_view org) {
  trace::Span span =
      KIVO_SPAN(trace::Level::Debug, kTarget, "KivoData::ls_repos", trace::field("org", org));
  trace::EnterGuard entered = span.enter();
  std::shared_ptr<const RepoList> list = KIVO_TRY(cached_repo_list(org));
  return RepoList(*list);
}

Result<RepoSummary, DataError> KivoData::get_repo(std::string_view org, std::string_view name) {
  trace::Span span = KIVO_SPAN(trace::Level::Debug, kTarget, "KivoData::get_repo",
                               trace::field("org", org), trace::field("name", name));
  trace::EnterGuard entered = span.enter();
  std::shared_ptr<const RepoList> list = KIVO_TRY(cached_repo_list(org));
  for (const RepoSummary& repo : *list) {
    if (repo.name == name) return repo;
  }
  return err(DataError(DataError::RepoNotFound{std::string(org), std::string(name)}));
}

}  // namespace kivo::data
