// KivoData: construction and organisations.

#include "data/kivo_data.h"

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

// Both names are hashed with the same keyed hasher; multiplying b by a constant and adding shifts
// of a before the XOR makes swapping the two names give a different hash in general, rather than
// the plain a ^ b.
std::size_t RepoKeyHash::operator()(const RepoKey& key) const {
  const std::size_t a = hash_(key.first);
  const std::size_t b = hash_(key.second);
  return a ^ (b * 0x9E3779B97F4A7C15ULL + (a << 6) + (a >> 2));
}

namespace kivo_data_detail {

// Wraps the client's error with the operation's name and the resource it was about, so the
// DataError carries both the context and the source.
DataError sdk_error(std::string_view op, std::string resource, client::SdkError source) {
  return DataError(ErrorWithContext{SdkContext{op, std::move(resource)}, std::move(source)});
}

// Builds the resource text for errors, for example in_repo("tree t1", "org1", "repo1") gives "tree
// t1 in org1/repo1".
std::string in_repo(std::string_view what, std::string_view org, std::string_view repo) {
  return fmt::format("{} in {}/{}", what, org, repo);
}

}  // namespace kivo_data_detail

using kivo_data_detail::kTarget;

// The caches are built first, so a failed build returns through KIVO_TRY before the ignore file is
// read; only after both steps does the instance exist.
Result<std::shared_ptr<KivoData>, DataError> KivoData::create(const CacheConfig& cache,
                                                              AccessMode access_mode,
                                                              KivoDataEnv env) {
  trace::Span span = KIVO_SPAN(trace::Level::Debug, kTarget, "KivoData::new",
                               trace::field("access_mode", debug_string(access_mode)));
  trace::EnterGuard entered = span.enter();

  // One metrics store backs both in-memory registries and is also handed to the instance, so
  // cache_metrics() reports the numbers of both caches.
  auto metrics = std::make_shared<cache::CacheMetricsStore>();
  // Registration, both caches and the resize callback; a failed build unregisters the bundle.
  std::unique_ptr<cache::CacheBundle> caches = KIVO_TRY(cache::CacheBundle::create(
      cache.memory, cache.disk, std::make_unique<cache::InMemoryRegistry>(metrics),
      std::make_unique<cache::InMemoryRegistry>(metrics),
      env.registry != nullptr ? *env.registry : cache::CacheRegistry::global()));

  // A path function from the environment wins over global_ignore_file_path(); either one may
  // answer none.
  const std::optional<std::filesystem::path> ignore_path =
      env.global_ignore_path ? env.global_ignore_path() : global_ignore_file_path();
  const GlobalIgnoreText text = read_global_ignore_text(ignore_path);
  // The matcher may be null when the rules do not compile; the rule count is then 0 and the
  // instance keeps the null matcher.
  std::shared_ptr<const GitignoreMatcher> global_matcher = build_global_matcher(text.text);
  // Ignore and whitelist rules are summed, for example 3 ignores and 1 whitelist give 4.
  const std::uint64_t rule_count =
      global_matcher ? global_matcher->num_ignores() + global_matcher->num_whitelists() : 0;
  KIVO_INFO(kTarget, "compiled global kivoignore matcher", trace::field("rule_count", rule_count),
            trace::field("from_disk", text.from_disk));

  // Passkey is private, so only create can produce the key the public constructor asks for, and
  // make_shared can still call that constructor.
  return std::make_shared<KivoData>(Passkey{}, std::move(caches), std::move(metrics),
                                    std::move(global_matcher), access_mode, std::move(env.clock));
}

// The capacity fields read through caches_ and are declared after it in the class, so caches_ is
// already moved in when they are initialised; reordering the declarations would break this.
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
  // The lambda runs only when the name is new, so a repeated name drops the client passed later,
  // while insert below overwrites the mounted set each time.
  org_clients_.insert_if_absent(name, [&] { return std::move(client); });
  org_mounts_.insert(std::move(name), std::move(mounted_repos));
}

// The key has to be a std::string for the map; the outer none means the organisation was never
// added.
std::optional<std::optional<MountedRepos>> KivoData::org_mounts(std::string_view org) const {
  return org_mounts_.get_cloned(std::string(org));
}

}  // namespace kivo::data
