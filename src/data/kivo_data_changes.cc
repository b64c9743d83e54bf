// KivoData: switching a repository to another change, and the change and bookmark listings.

#include <algorithm>

#include "data/change_detail.h"
#include "data/kivo_data.h"
#include "data/kivo_data_internal.h"
#include "support/text.h"
#include "support/trace.h"

namespace kivo::data {

namespace trace = support::trace;
using kivo_data_detail::in_repo;
using kivo_data_detail::kTarget;
using kivo_data_detail::sdk_error;
using support::err;
using support::Result;

namespace {

// The same prefix filters the ref listing and is cut from each name returned.
constexpr std::string_view kBookmarkPrefix = "refs/heads/";

// Asked on every lookup of a stored file.
std::string conflict_key(std::string_view org, std::string_view repo) {
  // The key is organisation and repository joined by "/", for example "org1/repo1".
  return support::slash_joined(org, repo);
}

std::vector<protocol::ObjectIdBytes> id_bytes(const std::vector<protocol::Oid>& ids) {
  std::vector<protocol::ObjectIdBytes> out;
  out.reserve(ids.size());
  for (const protocol::Oid& id : ids) out.push_back(id.value);
  return out;
}

// A later record of the same path replaces an earlier one.
ConflictTable conflict_table_of(const std::vector<protocol::ConflictInfo>& conflicts) {
  ConflictTable table;
  for (const protocol::ConflictInfo& c : conflicts) {
    // insert_or_assign makes a later record of a path replace an earlier one.
    table.insert_or_assign(c.path, ConflictTerms{id_bytes(c.adds), id_bytes(c.removes)});
  }
  return table;
}

}  // namespace

Result<protocol::ChangeId, DataError> KivoData::edit_change(std::string_view org,
                                                            std::string_view repo,
                                                            const protocol::RepoTarget& rev) {
  trace::Span span =
      KIVO_SPAN(trace::Level::Info, kTarget, "KivoData::edit_change", trace::field("org", org),
                trace::field("repo", repo), trace::field_debug("rev", rev));
  trace::EnterGuard entered = span.enter();

  // A repository that was never opened fails here, before any hold is taken or anything changes.
  RepoState state = KIVO_TRY(repo_state(org, repo));
  // Held across both calls, so every other user of the repository sees the switch whole. Both
  // calls belong to one operation that began when the hold was asked for.
  WriteStateWriteGuard write = state.write_state->write();
  client::OperationStart within(write.asked_at());

  auto resolved = state.client->resolve_rev(rev);
  // Every failure returns before any field is written; the write guard is released on return, so a
  // failed switch leaves table, last_op_id and WriteState as they were.
  if (!resolved.ok()) {
    return err(sdk_error("resolve_rev", in_repo(protocol::debug_string(rev), org, repo),
                         std::move(resolved).error()));
  }
  auto detail = get_change_detail(*state.client, resolved->change_id);
  if (!detail.ok()) {
    return err(sdk_error("get_change", in_repo(fmt::format("{}", resolved->change_id), org, repo),
                         std::move(detail).error()));
  }

  // The flag is set before the table is stored and is never cleared, so it is already true by the
  // time a table with conflicts can be found.
  if (!detail->conflicts.empty()) any_conflicts_.store(true, std::memory_order_release);
  // The table is replaced whole even when it is empty, so conflict_table answers an empty table,
  // not none, after the first switch.
  conflict_tables_.insert(conflict_key(org, repo), std::make_shared<const ConflictTable>(
                                                       conflict_table_of(detail->conflicts)));
  // The state writes come last, only after both service calls have succeeded.
  state.client->set_last_op_id(detail->change->last_op_id);
  // A read-only instance never makes the repository writable, even after a switch.
  write->writable = access_mode_ != AccessMode::ReadOnly;
  write->change_id = resolved->change_id;
  write->commit = resolved->commit_oid;
  // The switch count grows on each successful switch, and any fork record of the previous change
  // is dropped.
  ++write->switches;
  write->forked_from.reset();
  return resolved->change_id;
}

// A take of 0 never polls the stream and answers an empty list.
Result<std::vector<ChangeListEntry>, DataError> KivoData::list_changes(
    std::string_view org, std::string_view repo, const protocol::CommitId& from,
    std::uint64_t take) {
  trace::Span span =
      KIVO_SPAN(trace::Level::Debug, kTarget, "KivoData::list_changes", trace::field("org", org),
                trace::field("repo", repo), trace::field("take", take));
  trace::EnterGuard entered = span.enter();

  RepoState state = KIVO_TRY(repo_state(org, repo));
  const std::string from_text = protocol::fmt_oid_hex(from.bytes());
  client::PageStream<protocol::Change> stream = state.client->list_changes(from, std::nullopt);
  std::vector<ChangeListEntry> entries;
  // The stream asks for a page only when polled past the previous one, so stopping at `take`
  // items asks for nothing more.
  for (std::uint64_t read = 0; read < take; ++read) {
    auto item = stream.next();
    if (!item) break;
    if (!item->ok()) {
      return err(sdk_error("list_changes", in_repo("from=" + from_text, org, repo),
                           std::move(*item).error()));
    }
    const protocol::Change& change = item->value();
    // A change without an id, or without any commit oid, fails the whole listing, and the entries
    // read so far are discarded.
    if (!change.id) return err(DataError(Fault::internal("change missing id")));
    const protocol::Oid* commit = nullptr;
    // The oid of the current commit record wins; current_commit_oid is only the fallback.
    if (change.current_commit && change.current_commit->oid) {
      commit = &*change.current_commit->oid;
    } else if (change.current_commit_oid) {
      commit = &*change.current_commit_oid;
    }
    if (commit == nullptr) return err(DataError(Fault::internal("change missing commit oid")));
    entries.push_back(
        ChangeListEntry{fmt::format("{}", *change.id), protocol::fmt_oid_hex(commit->value)});
  }
  return entries;
}

Result<std::vector<std::string>, DataError> KivoData::list_bookmarks(std::string_view org,
                                                                     std::string_view repo) {
  trace::Span span = KIVO_SPAN(trace::Level::Debug, kTarget, "KivoData::list_bookmarks",
                               trace::field("org", org), trace::field("repo", repo));
  trace::EnterGuard entered = span.enter();

  RepoState state = KIVO_TRY(repo_state(org, repo));
  client::PageStream<protocol::RefInfo> stream =
      state.client->list_refs_stream(std::string(kBookmarkPrefix), std::nullopt);
  std::vector<std::string> names;
  while (auto item = stream.next()) {
    if (!item->ok()) {
      return err(
          sdk_error("list_bookmarks", fmt::format("{}/{}", org, repo), std::move(*item).error()));
    }
    std::string& name = item->value().ref_name;
    // Only a name that carries the prefix is cut, for example "refs/heads/main" gives "main"; any
    // other name is kept as returned.
    if (name.starts_with(kBookmarkPrefix)) name.erase(0, kBookmarkPrefix.size());
    names.push_back(std::move(name));
  }
  return names;
}

std::shared_ptr<const ConflictTable> KivoData::conflict_table(std::string_view org,
                                                              std::string_view repo) const {
  // Before the repository's first edit_change there is no entry, and the answer is null.
  return conflict_tables_.get_cloned(conflict_key(org, repo)).value_or(nullptr);
}

namespace {

// Whether `path` is `root` or lies below it.
bool at_or_below(std::string_view path, std::string_view root) {
  // With root "a/b": "a/b" and "a/b/c" match, but "a/bc" does not, because the byte after the root
  // must be '/'.
  return path == root ||
         (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

}  // namespace

void KivoData::forget_conflicts(std::string_view org, std::string_view repo,
                                std::string_view path) {
  const std::string key = conflict_key(org, repo);
  // Tables are copy-on-write: the stored table is never edited in place, so holders of the old
  // pointer keep an unchanged view.
  std::shared_ptr<const ConflictTable> table = conflict_tables_.get_cloned(key).value_or(nullptr);
  // When no entry lies at or below the path, nothing is copied or stored.
  if (!table || std::none_of(table->begin(), table->end(),
                             [&](const auto& kv) { return at_or_below(kv.first, path); })) {
    return;
  }
  ConflictTable kept = *table;
  std::erase_if(kept, [&](const auto& kv) { return at_or_below(kv.first, path); });
  conflict_tables_.insert(key, std::make_shared<const ConflictTable>(std::move(kept)));
}

void KivoData::move_conflicts(std::string_view org, std::string_view repo, std::string_view from,
                              std::string_view to) {
  const std::string key = conflict_key(org, repo);
  std::shared_ptr<const ConflictTable> table = conflict_tables_.get_cloned(key).value_or(nullptr);
  // A move onto itself, or a repository with no table, leaves everything as it is.
  if (!table || from == to) return;
  ConflictTable moved;
  ConflictTable kept;
  for (const auto& [path, terms] : *table) {
    if (at_or_below(path, from)) {
      // The part of the path below from is kept under to, for example from "a", to "x/y" and path
      // "a/f" give "x/y/f".
      moved.emplace(std::string(to) + path.substr(from.size()), terms);
    } else if (path != to) {
      kept.emplace(path, terms);
    }
  }
  // No store is done when nothing moved and nothing was dropped.
  if (moved.empty() && kept.size() == table->size()) return;
  // merge moves over only the keys that kept does not already hold, so on a clash the entry in
  // kept stays.
  kept.merge(moved);
  conflict_tables_.insert(key, std::make_shared<const ConflictTable>(std::move(kept)));
}

}  // namespace kivo::data
