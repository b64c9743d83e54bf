// KivoData: the state of each opened repository: opening it at a revision, the root tree of its
// current commit, and the upgradable hold every write of the repository goes through.

#include <fmt/format.h>

#include "client/rest/repo_api.h"
#include "data/kivo_data.h"
#include "data/kivo_data_internal.h"
#include "support/trace.h"

namespace kivo::data {

namespace trace = support::trace;
using kivo_data_detail::in_repo;
using kivo_data_detail::kTarget;
using kivo_data_detail::sdk_error;
using support::err;
using support::Result;

// Keeps one RepoState per (org, repo) key. ensure_repo_state finds the repository over REST,
// resolves the requested revision or else the default bookmark, and stores a VCS client together
// with a shared write-state lock. repo_state returns a cloned entry, and it is an error to call it
// before ensure_repo_state has succeeded. resolve_root_tree reads the current commit from that
// lock's snapshot and caches the commit's root tree by commit id. writeable hands out an
// upgradable guard on the same lock.
Result<RepoState, DataError> KivoData::repo_state(std::string_view org,
                                                  std::string_view repo) const {
  std::optional<RepoState> state = repo_states_.get_cloned(RepoKey(org, repo));
  // Callers must open the repository first; the test shows this text as "internal kivo bug: repo
  // state not initialized".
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
  // An open repository returns at once, even for a different from_revision: no request is made and
  // the state is not refreshed.
  if (repo_states_.contains(key)) return {};

  // A copy of the client, so that no map entry is held while the service is asked.
  std::optional<client::ServiceClient> service = org_clients_.get_cloned(key.first);
  if (!service) return err(DataError(DataError::OrgNotFound{key.first}));

  auto record = client::repo::get(*service, org, repo);
  if (!record.ok()) {
    client::RestError& e = record.error();
    // Only a 404 client error becomes RepoNotFound; every other REST failure is wrapped with op
    // "vcs_channel" and resource "org/repo".
    if (const auto* c = std::get_if<client::RestError::ClientError>(&e.v); c && c->status == 404) {
      return err(DataError(DataError::RepoNotFound{key.first, key.second}));
    }
    return err(sdk_error("vcs_channel", fmt::format("{}/{}", org, repo), std::move(e)));
  }

  // Bound to the repository id from the REST record and shared, so the stored state and every
  // later WriteAccess use the same client.
  auto vcs = std::make_shared<client::VcsClient>(service->vcs(std::move(record->id)));
  const protocol::RepoTarget target =
      from_revision ? *from_revision
                    : protocol::RepoTarget::bookmark(std::move(record->default_bookmark));
  auto resolved = vcs->resolve_rev(target);
  if (!resolved.ok()) {
    return err(sdk_error("resolve_rev", in_repo(protocol::debug_string(target), org, repo),
                         std::move(resolved).error()));
  }

  // A new state starts not writable, at the change and commit just resolved.
  auto write_state = std::make_shared<WriteStateLock>(
      WriteState{false, resolved->change_id, resolved->commit_oid, 0, std::nullopt});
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
  // The commit comes from the lock's current snapshot, so after the commit moves the next call
  // asks about the new commit; returning to an earlier commit hits the cache.
  const protocol::CommitId commit = state.write_state->snapshot().commit;
  if (std::optional<protocol::TreeId> known = root_trees_.get_cloned(commit)) return *known;
  auto fetched = state.client->get_commit(commit);
  if (!fetched.ok()) {
    return err(sdk_error("get_commit", in_repo(protocol::fmt_oid_hex(commit.bytes()), org, repo),
                         std::move(fetched).error()));
  }
  // Nothing is cached on this path or on a failed read, so a later call asks again.
  if (!fetched->tree_oid) return err(DataError(Fault::internal("commit has no tree OID")));
  protocol::TreeId tree(fetched->tree_oid->value);
  // If two callers fetch the same commit at once, the first insert is kept; both return the tree
  // they fetched.
  root_trees_.insert_if_absent(commit, [&] { return tree; });
  return tree;
}

Result<WriteAccess, DataError> KivoData::writeable(std::string_view org, std::string_view repo) {
  trace::Span span = KIVO_SPAN(trace::Level::Debug, kTarget, "KivoData::writeable",
                               trace::field("org", org), trace::field("repo", repo));
  trace::EnterGuard entered = span.enter();

  // Checked before the state lookup, so read-only mode refuses even a repository that was never
  // opened.
  if (access_mode_ == AccessMode::ReadOnly) return err(DataError(DataError::ReadOnly{}));
  RepoState state = KIVO_TRY(repo_state(org, repo));
  // Per the tests, a second upgradable request waits behind this guard while readers go on, and
  // the guard keeps the lock alive after KivoData is gone.
  WriteStateUpgradableGuard guard = state.write_state->upgradable();
  return WriteAccess{std::move(state.client), std::move(guard)};
}

}  // namespace kivo::data
