// WriteHandle: forking the writable change, one file operation per call, and the snapshot that
// follows it.

#include "data/write_handle.h"

#include <fmt/format.h>

#include "client/vcs_client.h"
#include "data/kivo_data_internal.h"
#include "support/trace.h"

namespace kivo::data {

using kivo_data_detail::kTarget;
using kivo_data_detail::sdk_error;
using protocol::ChangeId;
using protocol::CommitId;
using protocol::TreeId;
using support::err;
using support::Result;

namespace {

std::string hex(const CommitId& id) { return protocol::fmt_oid_hex(id.bytes()); }

// The commit a fresh change stands on: its embedded commit's id, else its current_commit_oid.
std::optional<CommitId> commit_of(const protocol::Change& change) {
  if (change.current_commit && change.current_commit->oid) {
    return CommitId(change.current_commit->oid->value);
  }
  if (change.current_commit_oid) return CommitId(change.current_commit_oid->value);
  return std::nullopt;
}

// Records `change` as the writable change under `write` and takes its last_op_id. Fails, with
// nothing changed, when the change lacks its id (`no_id`) or its commit.
Result<ChangeId, DataError> adopt(WriteStateWriteGuard& write, client::VcsClient& client,
                                  const protocol::Change& change, std::string_view no_id,
                                  std::source_location location = std::source_location::current()) {
  if (!change.id) return err(DataError(Fault::internal(std::string(no_id), location)));
  std::optional<CommitId> commit = commit_of(change);
  if (!commit) {
    return err(DataError(Fault::internal("missing field in server response", location)));
  }
  client.set_last_op_id(change.last_op_id);
  write->writable = true;
  write->change_id = *change.id;
  write->commit = *commit;
  return *change.id;
}

// `failed` (the call's failure) says that the operation it applied stands.
DataError standing(DataError failed) {
  if (auto* with = std::get_if<ErrorWithContext>(&failed.v)) {
    if (auto* vcs = std::get_if<client::VcsError>(&with->source.v)) {
      vcs->status.message += client::kMayStillTakeEffect;
    }
  }
  return failed;
}

}  // namespace

Result<WriteHandle, DataError> WriteHandle::get_or_fork(std::shared_ptr<client::VcsClient> client,
                                                        WriteStateUpgradableGuard guard) {
  if (!guard) return err(DataError(Fault::internal("guard missing")));
  const client::MonoTime asked_at = guard.asked_at();
  if (guard->writable) {
    const ChangeId change = guard->change_id;
    return WriteHandle(std::move(client), std::move(guard), change, asked_at);
  }
  // The upgradable hold keeps every other mutation and switch out; the exclusive hold is taken
  // only to record the result.
  const CommitId base = guard->commit;
  client::OperationStart within(asked_at);
  auto forked = client->create_from_commit(base, guard->change_id);
  if (!forked.ok())
    return err(sdk_error("create_from_commit", hex(base), std::move(forked).error()));
  WriteStateWriteGuard write = std::move(guard).upgrade();
  const ChangeId followed = write->change_id;
  const ChangeId change = KIVO_TRY(adopt(write, *client, *forked, "forked change has no id"));
  write->forked_from = followed;
  return WriteHandle(std::move(client), std::move(write).downgrade_to_upgradable(), change,
                     asked_at);
}

Result<ChangeId, DataError> WriteHandle::fork_from_rev(std::shared_ptr<client::VcsClient> client,
                                                       WriteStateUpgradableGuard guard,
                                                       const protocol::RepoTarget& rev) {
  if (!guard) return err(DataError(Fault::internal("guard missing")));
  client::OperationStart within(guard.asked_at());
  auto created = client->create_from_rev(rev);
  if (!created.ok()) {
    return err(
        sdk_error("create_from_rev", protocol::debug_string(rev), std::move(created).error()));
  }
  WriteStateWriteGuard write = std::move(guard).upgrade();
  const ChangeId change = KIVO_TRY(adopt(write, *client, *created, "change has no id"));
  ++write->switches;
  write->forked_from.reset();
  return change;
}

Result<TreeId, DataError> WriteHandle::snapshot(std::string_view message) {
  client::OperationStart within(asked_at_);
  auto reply = client_->snapshot(change_id_, message);
  if (!reply.ok()) {
    return err(sdk_error("snapshot", fmt::format("{}", change_id_), std::move(reply).error()));
  }
  if (!reply->commit_oid) {
    return err(DataError(Fault::internal("snapshot returned no commit OID")));
  }
  const CommitId commit(reply->commit_oid->value);
  if (!guard_) return err(DataError(Fault::internal("guard missing during snapshot")));
  WriteStateWriteGuard write = std::move(guard_).upgrade();
  write->commit = commit;
  guard_ = std::move(write).downgrade_to_upgradable();

  auto fetched = client_->get_commit(commit);
  if (!fetched.ok()) return err(sdk_error("get_commit", hex(commit), std::move(fetched).error()));
  if (!fetched->tree_oid) return err(DataError(Fault::internal("commit has no tree OID")));
  return TreeId(fetched->tree_oid->value);
}

template <class Apply>
Result<TreeId, DataError> WriteHandle::finish(Apply&& apply, std::string_view op,
                                              std::string resource, std::string_view message,
                                              std::optional<protocol::Op> made) {
  client::OperationStart within(asked_at_);
  auto applied = apply();
  if (!applied.ok()) return err(sdk_error(op, std::move(resource), std::move(applied).error()));
  auto tree = snapshot(message);
  if (tree.ok()) return tree;
  // The change holds the operation though the caller is told it failed.
  if (made) client_->applied_not_undone(change_id_, {std::move(*made)});
  return err(standing(std::move(tree).error()));
}

Result<TreeId, DataError> WriteHandle::create_file(std::string_view path, std::uint32_t mode,
                                                   std::span<const std::uint8_t> content) {
  return finish([&] { return client_->create_file(change_id_, path, content, mode); },
                "create_file", std::string(path), fmt::format("create {}", path),
                protocol::Op{protocol::CreateFile{std::string(path), protocol::Bytes{}, mode}});
}

Result<TreeId, DataError> WriteHandle::modify_file(std::string_view path,
                                                   std::span<const std::uint8_t> content) {
  return finish([&] { return client_->modify_file(change_id_, path, content); }, "modify_file",
                std::string(path), fmt::format("write {}", path));
}

std::optional<protocol::Op> WriteHandle::remade(std::string_view path, const DirEntry& was) const {
  const auto* blob = std::get_if<EntryObject::Blob>(&was.object.v);
  if (blob == nullptr || was.kind == EntryKind::Dir) return std::nullopt;
  if (was.kind == EntryKind::Symlink) {
    auto target = client_->get_blob(blob->id, 0, was.size);
    if (!target.ok()) return std::nullopt;
    return protocol::Op{
        protocol::SetSymlink{std::string(path), std::string(target->begin(), target->end())}};
  }
  return protocol::Op{protocol::CreateFile{std::string(path), protocol::Oid{blob->id},
                                           was.mode == protocol::tree_mode::kExec
                                               ? protocol::file_mode::kExec
                                               : protocol::file_mode::kFile}};
}

Result<TreeId, DataError> WriteHandle::delete_path(std::string_view path, const DirEntry* was) {
  client::OperationStart within(asked_at_);
  auto applied = client_->delete_path(change_id_, path, false);
  if (!applied.ok()) {
    return err(sdk_error("delete_path", std::string(path), std::move(applied).error()));
  }
  auto tree = snapshot(fmt::format("unlink {}", path));
  if (tree.ok() || was == nullptr) return tree;
  // The change holds the delete, but the caller is told it failed and keeps the name: the name is
  // put back. Left out, the next snapshot would store the delete, and a write acknowledged at the
  // name could never land there. Tried even when the operation's budget is spent.
  client::OwnRetryBudget apart;
  std::optional<protocol::Op> back = remade(path, *was);
  if (!back || !client_->apply_ops(change_id_, {*back}).ok()) {
    KIVO_WARN(kTarget, "a delete whose snapshot failed could not be taken back",
              support::trace::field("path", path));
    // The name the caller keeps is gone from the change: a later write of it makes it again.
    client_->applied_not_undone(change_id_,
                                {protocol::Op{protocol::DeletePath{std::string(path), false}}});
    return err(standing(std::move(tree).error()));
  }
  return tree;
}

Result<TreeId, DataError> WriteHandle::move_path(std::string_view from, std::string_view to,
                                                 const DirEntry* replaced) {
  client::OperationStart within(asked_at_);
  auto applied = client_->move_path(change_id_, from, to);
  if (!applied.ok()) {
    return err(
        sdk_error("move_path", fmt::format("{} -> {}", from, to), std::move(applied).error()));
  }
  auto tree = snapshot(fmt::format("rename {} -> {}", from, to));
  if (tree.ok()) return tree;
  // The change holds the move, but the caller is told it failed and keeps the names where they
  // were: the move is taken back, and what it replaced is made again. Left in the change, the
  // next snapshot would store it, and a write acknowledged at either name could never land there.
  // Tried even when the operation's budget is spent.
  client::OwnRetryBudget apart;
  std::vector<protocol::Op> undo{
      protocol::Op{protocol::MovePath{std::string(to), std::string(from)}}};
  std::optional<protocol::Op> back = replaced != nullptr ? remade(to, *replaced) : std::nullopt;
  if (back) undo.push_back(std::move(*back));
  if (auto undone = client_->apply_ops(change_id_, undo);
      !undone.ok() || (replaced != nullptr && !back)) {
    KIVO_WARN(kTarget, "a move whose snapshot failed could not be taken back",
              support::trace::field("from", from), support::trace::field("to", to));
    // The names the caller keeps are not the change's: later calls on them are carried through.
    client_->applied_not_undone(
        change_id_,
        {undone.ok() ? protocol::Op{protocol::DeletePath{std::string(to), false}}
                     : protocol::Op{protocol::MovePath{std::string(from), std::string(to)}}});
    return err(standing(std::move(tree).error()));
  }
  return tree;
}

Result<TreeId, DataError> WriteHandle::set_symlink(std::string_view path, std::string_view target) {
  return finish([&] { return client_->set_symlink(change_id_, path, target); }, "set_symlink",
                std::string(path), fmt::format("symlink {}", path),
                protocol::Op{protocol::SetSymlink{std::string(path), std::string(target)}});
}

Result<TreeId, DataError> WriteHandle::set_mode(std::string_view path, std::uint32_t mode) {
  return finish([&] { return client_->set_mode(change_id_, path, mode); }, "set_mode",
                std::string(path), fmt::format("chmod {}", path));
}

Result<void, DataError> WriteHandle::apply(const std::vector<protocol::Op>& ops,
                                           std::string_view op, std::string resource) {
  auto applied = client_->apply_ops(change_id_, ops);
  if (!applied.ok()) return err(sdk_error(op, std::move(resource), std::move(applied).error()));
  return {};
}

}  // namespace kivo::data
