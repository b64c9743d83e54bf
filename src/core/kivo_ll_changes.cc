// KivoLL's change and bookmark operations: opening a repository on demand, switching it to a new
// or an existing change (then resetting its inodes), and the queries and bookmark writes behind
// the JavaScript methods.
//
// Holds: the queries take the repository's WriteState shared, only to copy it; the bookmark
// writes keep the upgradable hold (KivoData::writeable) across all their service calls, so other
// mutations of the repository wait while the queries go on; a switch holds the repository's gate
// (RepoGates) exclusively from before its flush until after the reset, and takes the exclusive
// WriteState hold inside that, giving it up before the reset, which takes holds of its own.

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>

#include "core/kivo_ll.h"
#include "core/kivo_ll_internal.h"
#include "core/write_wal.h"
#include "support/trace.h"

namespace kivo::core {

using protocol::ChangeId;
using protocol::CommitId;
using protocol::RepoTarget;

namespace {

constexpr std::string_view kBookmarkRef = "refs/heads/";

// A client failure as the data layer's Sdk error with the context {op, resource}.
InodeError sdk(std::string_view op, std::string resource, client::SdkError source) {
  return InodeError(
      data::ErrorWithContext{data::SdkContext{op, std::move(resource)}, std::move(source)});
}

// What both bookmark writes start with, once the repository is open: its upgradable hold taken
// (the caller keeps it across its own calls, so other mutations of the repository wait) and `rev`
// resolved to its commit at the service now.
Result<std::pair<data::WriteAccess, CommitId>, InodeError> hold_and_resolve(data::KivoData& data,
                                                                            std::string_view org,
                                                                            std::string_view repo,
                                                                            const RepoTarget& rev) {
  data::WriteAccess access = KIVO_TRY(from_data(data.writeable(org, repo)));
  auto resolved = access.client->resolve_rev(rev);
  if (!resolved.ok()) {
    return Err{sdk("resolve_rev", protocol::debug_string(rev), std::move(resolved).error())};
  }
  const CommitId commit = resolved->commit_oid;
  return std::pair(std::move(access), commit);
}

}  // namespace

Result<void, InodeError> KivoLL::flush_repo(std::string_view org, std::string_view repo) const {
  std::shared_ptr<WriteWal> wal = file_wal().get();
  if (!wal) return {};
  std::vector<std::uint64_t> dirty = wal->dirty_inodes();
  std::sort(dirty.begin(), dirty.end());
  for (const std::uint64_t n : dirty) {
    auto where = resolve_org_repo(n);
    if (!where.ok() || where.value().first != org || where.value().second != repo) continue;
    auto flushed = wal->flush_waiting(n);
    if (!flushed.ok()) return Err{from_wal(std::move(flushed).error())};
  }
  return {};
}

Result<ChangeId, InodeError> KivoLL::switch_change(
    std::string_view org, std::string_view repo, const RepoTarget& rev,
    const std::function<Result<ChangeId, InodeError>(const RepoTarget&)>& switch_to) const {
  KIVO_TRY(ensure_repo(org, repo));
  // Before any WriteState hold: a mutation holding the gate shared may be waiting for one.
  const support::ExclusiveGuard closed = repo_gates().exclusive(org, repo);
  const data::RepoState state = KIVO_TRY(from_data(kivo_data()->repo_state(org, repo)));
  KIVO_TRY(flush_repo(org, repo));
  const data::WriteState after = state.write_state->snapshot();
  // Writes made while the repository followed a change reach the service in a fork of it, made by
  // the first of them to reach the service: this flush, or any mutation or flush before it. A
  // switch to the change it stood on goes to that fork whichever made it: sent to the followed
  // change itself, it would leave the writes behind, in a change nobody named.
  const RepoTarget to = after.forked_from && rev == RepoTarget::change(*after.forked_from)
                            ? RepoTarget::change(after.change_id)
                            : rev;
  const ChangeId id = KIVO_TRY(switch_to(to));
  KIVO_TRY(reset_repo_state(org, repo));
  return id;
}

Result<void, InodeError> KivoLL::ensure_repo(std::string_view org, std::string_view repo) const {
  data::KivoData& data = *kivo_data();
  if (data.has_repo_state(org, repo)) return {};
  std::optional<RepoTarget> start = kivo_ll_detail::configured_target(config(), org, repo);
  if (!start) {
    data::RepoSummary summary = KIVO_TRY(from_data(data.get_repo(org, repo)));
    start = RepoTarget::bookmark(std::move(summary.default_bookmark));
  }
  return from_data(data.ensure_repo_state(org, repo, start));
}

Result<ChangeId, InodeError> KivoLL::new_change(std::string_view org, std::string_view repo,
                                                const RepoTarget& rev) const {
  trace::Span span =
      KIVO_SPAN(trace::Level::Info, kTarget, "KivoLL::new_change", trace::field_debug("rev", rev),
                trace::field("org", org), trace::field("repo", repo));
  trace::EnterGuard entered = span.enter();
  return switch_change(org, repo, rev, [&](const RepoTarget& to) -> Result<ChangeId, InodeError> {
    data::WriteAccess access = KIVO_TRY(from_data(kivo_data()->writeable(org, repo)));
    // The hold is upgraded inside and given up before the reset, which takes holds of its own.
    return from_data(
        data::WriteHandle::fork_from_rev(std::move(access.client), std::move(access.guard), to));
  });
}

Result<ChangeId, InodeError> KivoLL::edit_change(std::string_view org, std::string_view repo,
                                                 const RepoTarget& rev) const {
  trace::Span span =
      KIVO_SPAN(trace::Level::Info, kTarget, "KivoLL::edit_change", trace::field("org", org),
                trace::field("repo", repo), trace::field_debug("rev", rev));
  trace::EnterGuard entered = span.enter();
  auto result = switch_change(org, repo, rev, [&](const RepoTarget& to) {
    return from_data(kivo_data()->edit_change(org, repo, to));
  });
  if (!result.ok()) KIVO_DEBUG(kTarget, "", trace::field_debug("error", result.error()));
  return result;
}

Result<std::pair<ChangeId, CommitId>, InodeError> KivoLL::current_change(
    std::string_view org, std::string_view repo) const {
  trace::Span span = KIVO_SPAN(trace::Level::Info, kTarget, "KivoLL::current_change",
                               trace::field("org", org), trace::field("repo", repo));
  trace::EnterGuard entered = span.enter();
  KIVO_TRY(ensure_repo(org, repo));
  data::RepoState state = KIVO_TRY(from_data(kivo_data()->repo_state(org, repo)));
  const data::WriteState now = state.write_state->snapshot();
  return std::pair(now.change_id, now.commit);
}

Result<RepoTarget, InodeError> KivoLL::current_rev(std::string_view org,
                                                   std::string_view repo) const {
  trace::Span span = KIVO_SPAN(trace::Level::Info, kTarget, "KivoLL::current_rev",
                               trace::field("org", org), trace::field("repo", repo));
  trace::EnterGuard entered = span.enter();
  data::RepoState state = KIVO_TRY(from_data(kivo_data()->repo_state(org, repo)));
  return RepoTarget::change(state.write_state->snapshot().change_id);
}

Result<CommitId, InodeError> KivoLL::current_commit_oid(std::string_view org,
                                                        std::string_view repo) const {
  trace::Span span = KIVO_SPAN(trace::Level::Info, kTarget, "KivoLL::current_commit_oid",
                               trace::field("org", org), trace::field("repo", repo));
  trace::EnterGuard entered = span.enter();
  data::RepoState state = KIVO_TRY(from_data(kivo_data()->repo_state(org, repo)));
  return state.write_state->snapshot().commit;
}

Result<std::vector<data::ChangeListEntry>, InodeError> KivoLL::list_changes(
    std::string_view org, std::string_view repo, std::uint64_t limit) const {
  trace::Span span =
      KIVO_SPAN(trace::Level::Info, kTarget, "KivoLL::list_changes", trace::field("org", org),
                trace::field("repo", repo), trace::field("limit", limit));
  trace::EnterGuard entered = span.enter();
  KIVO_TRY(ensure_repo(org, repo));
  const CommitId from = KIVO_TRY(current_commit_oid(org, repo));
  const std::uint64_t take = limit == 0 ? std::numeric_limits<std::uint64_t>::max() : limit;
  return from_data(kivo_data()->list_changes(org, repo, from, take));
}

Result<std::vector<std::string>, InodeError> KivoLL::list_bookmarks(std::string_view org,
                                                                    std::string_view repo) const {
  trace::Span span = KIVO_SPAN(trace::Level::Info, kTarget, "KivoLL::list_bookmarks",
                               trace::field("org", org), trace::field("repo", repo));
  trace::EnterGuard entered = span.enter();
  KIVO_TRY(ensure_repo(org, repo));
  return from_data(kivo_data()->list_bookmarks(org, repo));
}

Result<void, InodeError> KivoLL::create_bookmark(std::string_view org, std::string_view repo,
                                                 std::string_view bookmark,
                                                 const RepoTarget& rev) const {
  trace::Span span = KIVO_SPAN(trace::Level::Info, kTarget, "KivoLL::create_bookmark",
                               trace::field("org", org), trace::field("repo", repo),
                               trace::field("bookmark", bookmark), trace::field_debug("rev", rev));
  trace::EnterGuard entered = span.enter();
  KIVO_TRY(ensure_repo(org, repo));
  // Held, not upgraded, until the bookmark is written.
  auto [access, commit] = KIVO_TRY(hold_and_resolve(*kivo_data(), org, repo, rev));
  const std::string name(bookmark);
  auto created = access.client->create_bookmark(name, commit);
  if (!created.ok()) return Err{sdk("create_bookmark", name, std::move(created).error())};
  return {};
}

Result<void, InodeError> KivoLL::move_bookmark(std::string_view org, std::string_view repo,
                                               std::string_view bookmark,
                                               const RepoTarget& rev) const {
  trace::Span span = KIVO_SPAN(trace::Level::Info, kTarget, "KivoLL::move_bookmark",
                               trace::field("org", org), trace::field("repo", repo),
                               trace::field("bookmark", bookmark), trace::field_debug("rev", rev));
  trace::EnterGuard entered = span.enter();
  KIVO_TRY(ensure_repo(org, repo));
  auto [access, commit] = KIVO_TRY(hold_and_resolve(*kivo_data(), org, repo, rev));
  const std::string name(bookmark);
  const std::string ref = fmt::format("{}{}", kBookmarkRef, bookmark);
  // The sequence is read right before the move, never kept from an earlier call.
  auto current = access.client->resolve_ref(ref);
  if (!current.ok()) return Err{sdk("resolve_ref", ref, std::move(current).error())};
  auto moved = access.client->move_bookmark(name, commit, current->update_seq);
  if (!moved.ok()) return Err{sdk("move_bookmark", name, std::move(moved).error())};
  return {};
}

}  // namespace kivo::core
