// KivoData: construction, organisations and repository state.

#include "data/kivo_data.h"

#include "client/rest/repo_api.h"
#include "data/ignore/global_ignore.h"
#include "data/ignore/ignore_rules.h"
#include "data/kivo_data_internal.h"
#include "support/trace.h"

namespace kivo::data {

namespace trace = support::trace;
using support::err;
using support::Result;

std::string_view debug_string(AccessMode mode) {
  return mode == AccessMode::ReadOnly ? "ReadOnly" : "ReadWrite";
}

std::size_t RepoKeyHash::operator()(const RepoKey& key) const {
  const std::size_t a = hash_(key.first);
  const std::size_t b = hash_(key.second);
  return a ^ (b * 0x9E3779B97F4A7C15ULL + (a << 6) + (a >> 2));
}

namespace kivo_data_detail {

DataError sdk_error(std::string_view op, std::string resource, client::SdkError source) {
  return DataError(ErrorWithContext{SdkContext{op, std::move(resource)}, std::move(source)});
}

std::string in_repo(std::string_view what, std::string_view org, std::string_view repo) {
  return fmt::format("{} in {}/{}", what, org, repo);
}

}  // namespace kivo_data_detail

using kivo_data_detail::in_repo;
using kivo_data_detail::kTarget;
using kivo_data_detail::sdk_error;

Result<std::shared_ptr<KivoData>, DataError> KivoData::create(const CacheConfig& cache,
                                                              AccessMode access_mode,
                                                              KivoDataEnv env) {
  trace::Span span = KIVO_SPAN(trace::Level::Debug, kTarget, "KivoData::new",
                               trace::field("access_mode", debug_string(access_mode)));
  trace::EnterGuard entered = span.enter();

  auto metrics = std::make_shared<cache::CacheMetricsStore>();
  // Registration, both caches and the resize callback; a failed build unregisters the bundle.
  std::unique_ptr<cache::CacheBundle> caches = KIVO_TRY(cache::CacheBundle::create(
      cache.memory, cache.disk, std::make_unique<cache::InMemoryRegistry>(metrics),
      std::make_unique<cache::InMemoryRegistry>(metrics),
      env.registry != nullptr ? *env.registry : cache::CacheRegistry::global()));

  const std::optional<std::filesystem::path> ignore_path =
      env.global_ignore_path ? env.global_ignore_path() : global_ignore_file_path();
  const GlobalIgnoreText text = read_global_ignore_text(ignore_path);
  std::shared_ptr<const GitignoreMatcher> global_matcher = build_global_matcher(text.text);
  const std::uint64_t rule_count =
      global_matcher ? global_matcher->num_ignores() + global_matcher->num_whitelists() : 0;
  KIVO_INFO(kTarget, "compiled global kivoignore matcher", trace::field("rule_count", rule_count),
            trace::field("from_disk", text.from_disk));

  return std::make_shared<KivoData>(Passkey{}, std::move(caches), std::move(metrics),
                                    std::move(global_matcher), access_mode, std::move(env.clock));
}

KivoData::KivoData(Passkey, std::unique_ptr<cache::CacheBundle> caches,
                   std::shared_ptr<cache::CacheMetricsStore> metrics,
                   std::shared_ptr<const GitignoreMatcher> global_matcher, AccessMode access_mode,
                   KvCache<RepoList>::Clock clock)
    : global_matcher_(std::move(global_matcher)),
      caches_(std::move(caches)),
      blob_disk_capacity_(caches_->blobs->disk_capacity()),
      disk_capacity_(caches_->trees->disk_capacity() + caches_->blobs->disk_capacity()),
      cache_metrics_(std::move(metrics)),
      repo_lists_(kRepoListLifetime, std::move(clock)),
      access_mode_(access_mode) {}

void KivoData::add_org_sync(std::string name, client::ServiceClient client,
                            std::optional<MountedRepos> mounted_repos) {
  trace::Span span =
      KIVO_SPAN(trace::Level::Debug, kTarget, "KivoData::add_org_sync", trace::field("name", name));
  trace::EnterGuard entered = span.enter();
  org_clients_.insert_if_absent(name, [&] { return std::move(client); });
  org_mounts_.insert(std::move(name), std::move(mounted_repos));
}

std::optional<std::optional<MountedRepos>> KivoData::org_mounts(std::string_view org) const {
  return org_mounts_.get_cloned(std::string(org));
}

Result<RepoState, DataError> KivoData::repo_state(std::string_view org,
                                                  std::string_view repo) const {
  std::optional<RepoState> state = repo_states_.get_cloned(RepoKey(org, repo));
  if (!state) return err(DataError(Fault::internal("repo state not initialized")));
  return std::move(*state);
}

bool KivoData::has_repo_state(std::string_view org, std::string_view repo) const {
  return repo_states_.contains(RepoKey(org, repo));
}

Result<void, DataError> KivoData::ensure_repo_state(
    std::string_view org, std::string_view repo,
    const std::optional<protocol::RepoTarget>& from_revision) {
  // Every walk through the repository comes here: its field is made only when the span is on.
  const std::string revision_text = !trace::enabled(trace::Level::Debug) ? std::string()
                                    : from_revision ? protocol::debug_string(*from_revision)
                                                    : std::string("None");
  trace::Span span = KIVO_SPAN(trace::Level::Debug, kTarget, "KivoData::ensure_repo_state",
                               trace::field("org", org), trace::field("repo", repo),
                               trace::field("from_revision", revision_text));
  trace::EnterGuard entered = span.enter();

  RepoKey key(org, repo);
  if (repo_states_.contains(key)) return {};

  // A copy of the client, so that no map entry is held while the service is asked.
  std::optional<client::ServiceClient> service = org_clients_.get_cloned(key.first);
  if (!service) return err(DataError(DataError::OrgNotFound{key.first}));

  auto record = client::repo::get(*service, org, repo);
  if (!record.ok()) {
    client::RestError& e = record.error();
    if (const auto* c = std::get_if<client::RestError::ClientError>(&e.v); c && c->status == 404) {
      return err(DataError(DataError::RepoNotFound{key.first, key.second}));
    }
    return err(sdk_error("vcs_channel", fmt::format("{}/{}", org, repo), std::move(e)));
  }

  auto vcs = std::make_shared<client::VcsClient>(service->vcs(std::move(record->id)));
  const protocol::RepoTarget target =
      from_revision ? *from_revision
                    : protocol::RepoTarget::bookmark(std::move(record->default_bookmark));
  auto resolved = vcs->resolve_rev(target);
  if (!resolved.ok()) {
    return err(sdk_error("resolve_rev", in_repo(protocol::debug_string(target), org, repo),
                         std::move(resolved).error()));
  }

  auto write_state = std::make_shared<WriteStateLock>(
      WriteState{false, resolved->change_id, resolved->commit_oid, 0});
  // A concurrent open that inserted first wins; this state is dropped.
  repo_states_.insert_if_absent(std::move(key), [&] {
    return RepoState{std::move(vcs), std::move(write_state)};
  });
  return {};
}

Result<protocol::TreeId, DataError> KivoData::resolve_root_tree(std::string_view org,
                                                                std::string_view repo) {
  trace::Span span = KIVO_SPAN(trace::Level::Debug, kTarget, "KivoData::resolve_root_tree",
                               trace::field("org", org), trace::field("repo", repo));
  trace::EnterGuard entered = span.enter();

  RepoState state = KIVO_TRY(repo_state(org, repo));
  const protocol::CommitId commit = state.write_state->snapshot().commit;
  if (std::optional<protocol::TreeId> known = root_trees_.get_cloned(commit)) return *known;
  auto fetched = state.client->get_commit(commit);
  if (!fetched.ok()) {
    return err(sdk_error("get_commit", in_repo(protocol::fmt_oid_hex(commit.bytes()), org, repo),
                         std::move(fetched).error()));
  }
  if (!fetched->tree_oid) return err(DataError(Fault::internal("commit has no tree OID")));
  protocol::TreeId tree(fetched->tree_oid->value);
  root_trees_.insert_if_absent(commit, [&] { return tree; });
  return tree;
}

Result<WriteAccess, DataError> KivoData::writeable(std::string_view org, std::string_view repo) {
  trace::Span span = KIVO_SPAN(trace::Level::Debug, kTarget, "KivoData::writeable",
                               trace::field("org", org), trace::field("repo", repo));
  trace::EnterGuard entered = span.enter();

  if (access_mode_ == AccessMode::ReadOnly) return err(DataError(DataError::ReadOnly{}));
  RepoState state = KIVO_TRY(repo_state(org, repo));
  WriteStateUpgradableGuard guard = state.write_state->upgradable();
  return WriteAccess{std::move(state.client), std::move(guard)};
}

}  // namespace kivo::data
