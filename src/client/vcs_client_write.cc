// The writing operations of VcsClient: forking changes, bookmark writes, file operations and
// snapshots.

#include <fmt/format.h>

#include "client/grpc_call.h"
#include "client/vcs_client.h"
#include "client/vcs_trace.h"
#include "protocol/codec.h"
#include "protocol/wire.h"
#include "support/text.h"
#include "support/trace.h"

namespace kivo::client {

namespace {

using protocol::ApplyOpsResponse;
using protocol::BookmarkInfo;
using protocol::Bytes;
using protocol::ChangeId;
using protocol::CommitId;
using protocol::Op;
using support::err;
using support::Result;
using vcs_detail::kTarget;
using vcs_detail::logged;
using vcs_detail::oid_of;
namespace trace = support::trace;

Bytes bytes_of(std::span<const std::uint8_t> content) {
  return Bytes(content.begin(), content.end());
}

// The reply's record, present or absent, unjudged.
template <class Response>
Result<std::optional<BookmarkInfo>, VcsError> bookmark_of(Result<Response, VcsError> reply) {
  Response response = KIVO_TRY(std::move(reply));
  return std::move(response.bookmark);
}

}  // namespace

Result<protocol::Change, VcsError> VcsClient::create_from_commit(
    const CommitId& commit_oid, const std::optional<ChangeId>& made_from) const {
  auto span = KIVO_SPAN(trace::Level::Debug, kTarget, "create_from_commit",
                        trace::field("repo_id", repo_id));
  auto entered = span.enter();
  protocol::CreateChangeRequest request;
  request.repo_id = repo_id;
  request.parent_oids = {oid_of(commit_oid)};
  auto change =
      call_required(grpc, retry, protocol::methods::kCreateChange, request,
                    &protocol::CreateChangeResponse::change, "server returned empty change");
  // A change made now is none that existed before it.
  if (change.ok() && made_from && change->id == made_from) {
    change = err(VcsError(Status::make(
        StatusCode::Internal,
        fmt::format("CreateChange reply names the change {} it was made from, not a new one",
                    *made_from))));
  }
  return logged(std::move(change));
}

Result<protocol::Change, VcsError> VcsClient::create_from_ref(
    const std::string& base_ref_name) const {
  auto span =
      KIVO_SPAN(trace::Level::Debug, kTarget, "create_from_ref",
                trace::field("base_ref_name", base_ref_name), trace::field("repo_id", repo_id));
  auto entered = span.enter();
  return logged([&]() -> Result<protocol::Change, VcsError> {
    protocol::RefInfo ref = KIVO_TRY(resolve_ref(base_ref_name));
    if (!ref.target_oid) {
      return err(VcsError(Status::make(StatusCode::NotFound, "ref has no target OID")));
    }
    return create_from_commit(CommitId(ref.target_oid->value), ref.change_id);
  }());
}

Result<protocol::Change, VcsError> VcsClient::create_from_change(const ChangeId& change_id) const {
  auto span =
      KIVO_SPAN(trace::Level::Debug, kTarget, "create_from_change",
                trace::field_debug("change_id", change_id), trace::field("repo_id", repo_id));
  auto entered = span.enter();
  return logged([&]() -> Result<protocol::Change, VcsError> {
    protocol::Change base = KIVO_TRY(get_change(change_id));
    auto commit = current_commit_id(base);
    if (!commit.ok()) return err(VcsError(std::move(commit).error()));
    return create_from_commit(*commit, change_id);
  }());
}

Result<protocol::Change, VcsError> VcsClient::create_from_rev(
    const protocol::RepoTarget& rev) const {
  auto span = KIVO_SPAN(trace::Level::Debug, kTarget, "create_from_rev",
                        trace::field_debug("rev", rev), trace::field("repo_id", repo_id));
  auto entered = span.enter();
  // A bookmark needs only its target commit here, so a ref without a change id still forks.
  if (const auto* change = std::get_if<protocol::RepoTarget::Change>(&rev.v)) {
    return logged(create_from_change(change->id));
  }
  const std::string& name = std::get<protocol::RepoTarget::Bookmark>(rev.v).name;
  return logged(create_from_ref("refs/heads/" + name));
}

Result<std::optional<BookmarkInfo>, VcsError> VcsClient::create_bookmark(
    const std::string& bookmark_name, const CommitId& commit_oid) const {
  auto span =
      KIVO_SPAN(trace::Level::Debug, kTarget, "create_bookmark", trace::field("repo_id", repo_id));
  auto entered = span.enter();
  return logged(bookmark_of(
      call_retried(grpc, retry, protocol::methods::kCreateBookmark,
                   protocol::CreateBookmarkRequest{repo_id, bookmark_name, oid_of(commit_oid)})));
}

Result<std::optional<BookmarkInfo>, VcsError> VcsClient::move_bookmark(
    const std::string& bookmark_name, const CommitId& commit_oid,
    std::uint64_t expected_update_seq) const {
  auto span = KIVO_SPAN(trace::Level::Debug, kTarget, "move_bookmark",
                        trace::field("expected_update_seq", expected_update_seq),
                        trace::field("repo_id", repo_id));
  auto entered = span.enter();
  return logged(bookmark_of(
      call_retried(grpc, retry, protocol::methods::kMoveBookmark,
                   protocol::MoveBookmarkRequest{repo_id, bookmark_name, expected_update_seq,
                                                 oid_of(commit_oid)})));
}

void VcsClient::set_last_op_id(std::uint64_t id) {
  support::MutexGuard lock(op_id_.apply_mu());
  op_id_.store(id);
}

Result<ApplyOpsResponse, VcsError> VcsClient::apply_ops(const ChangeId& change_id,
                                                        const std::vector<Op>& ops) {
  return apply_owned_ops(change_id, ops);
}

Result<ApplyOpsResponse, VcsError> VcsClient::apply_owned_ops(const ChangeId& change_id,
                                                              std::vector<Op> ops) {
  auto span = KIVO_SPAN(trace::Level::Debug, kTarget, "apply_ops",
                        trace::field_debug("change_id", change_id),
                        trace::field("repo_id", repo_id), trace::field("op_count", ops.size()));
  auto entered = span.enter();
  // Every attempt sends the same last_op_id, and no other apply_ops of this client runs meanwhile.
  support::MutexGuard lock(op_id_.apply_mu());
  const std::size_t sent = ops.size();
  protocol::ApplyOpsRequest request{repo_id, change_id, op_id_.value(), std::move(ops), {}};
  auto reply = call_retried(grpc, retry, protocol::methods::kApplyOps, request);
  // A reply that counts other than all the operations sent as applied (an empty reply counts none)
  // does not say they are stored: the caller keeps them to send again.
  if (reply.ok() && reply->applied_ops_count != sent) {
    reply = err(VcsError(
        Status::make(StatusCode::Internal,
                     fmt::format("ApplyOps reply says {} of the {} operations sent were applied",
                                 reply->applied_ops_count, sent))));
  }
  // A reply may leave the change out (the request named it), but one that names another change
  // does not say the operations reached this one: the caller keeps them to send again, and the
  // op id of that other change is not taken.
  if (reply.ok() && reply->change_id && *reply->change_id != change_id) {
    reply = err(VcsError(
        Status::make(StatusCode::Internal,
                     fmt::format("ApplyOps reply names change {}, not the change {} it was sent to",
                                 *reply->change_id, change_id))));
  }
  reply = logged(std::move(reply));
  if (reply.ok()) op_id_.store(reply.value().last_op_id);
  return reply;
}

Result<ApplyOpsResponse, VcsError> VcsClient::apply_one(const ChangeId& change_id, Op op) {
  std::vector<Op> ops;
  ops.push_back(std::move(op));
  return logged(apply_owned_ops(change_id, std::move(ops)));
}

Result<ApplyOpsResponse, VcsError> VcsClient::apply_in_span(std::string_view builder,
                                                            const ChangeId& change_id, Op op) {
  auto span =
      KIVO_SPAN(trace::Level::Debug, kTarget, builder, trace::field_debug("change_id", change_id),
                trace::field("repo_id", repo_id));
  auto entered = span.enter();
  return apply_one(change_id, std::move(op));
}

Result<ApplyOpsResponse, VcsError> VcsClient::create_file(const ChangeId& change_id,
                                                          std::string_view path,
                                                          std::span<const std::uint8_t> content,
                                                          std::optional<std::uint32_t> mode) {
  const std::string mode_text =
      mode ? support::debug_some(std::to_string(*mode), false) : std::string(support::kDebugNone);
  auto span = KIVO_SPAN(
      trace::Level::Debug, kTarget, "create_file", trace::field_debug("change_id", change_id),
      trace::field_formatted("mode", mode_text), trace::field("repo_id", repo_id));
  auto entered = span.enter();
  return apply_one(change_id, Op{protocol::CreateFile{std::string(path), bytes_of(content),
                                                      mode.value_or(kDefaultFileMode)}});
}

Result<ApplyOpsResponse, VcsError> VcsClient::delete_path(const ChangeId& change_id,
                                                          std::string_view path, bool recursive) {
  auto span = KIVO_SPAN(trace::Level::Debug, kTarget, "delete_path",
                        trace::field_debug("change_id", change_id),
                        trace::field("recursive", recursive), trace::field("repo_id", repo_id));
  auto entered = span.enter();
  return apply_one(change_id, Op{protocol::DeletePath{std::string(path), recursive}});
}

Result<ApplyOpsResponse, VcsError> VcsClient::modify_file(const ChangeId& change_id,
                                                          std::string_view path,
                                                          std::span<const std::uint8_t> content) {
  return apply_in_span("modify_file", change_id,
                       Op{protocol::ModifyFile{std::string(path), bytes_of(content)}});
}

Result<ApplyOpsResponse, VcsError> VcsClient::move_path(const ChangeId& change_id,
                                                        std::string_view from_path,
                                                        std::string_view to_path) {
  return apply_in_span("move_path", change_id,
                       Op{protocol::MovePath{std::string(from_path), std::string(to_path)}});
}

Result<ApplyOpsResponse, VcsError> VcsClient::set_mode(const ChangeId& change_id,
                                                       std::string_view path, std::uint32_t mode) {
  return apply_in_span("set_mode", change_id, Op{protocol::SetMode{std::string(path), mode}});
}

Result<ApplyOpsResponse, VcsError> VcsClient::set_symlink(const ChangeId& change_id,
                                                          std::string_view path,
                                                          std::string_view target) {
  return apply_in_span("set_symlink", change_id,
                       Op{protocol::SetSymlink{std::string(path), std::string(target)}});
}

std::uint64_t VcsClient::max_content_bytes(std::string_view path) const {
  // The largest request of one file operation but for its content: a create (its mode makes it
  // the larger of the two) with the largest operation id. The content's length prefix and those
  // of the two messages around it (the create, the operation) grow with the content, each by at
  // most the bytes a varint of the request limit takes beyond one.
  protocol::ApplyOpsRequest request{repo_id, protocol::ChangeId{}, UINT64_MAX, {}, {}};
  request.ops.push_back(
      Op{protocol::CreateFile{std::string(path), protocol::Bytes{}, protocol::file_mode::kExec}});
  const std::uint64_t limit = grpc.max_request_bytes;
  const std::uint64_t rest =
      protocol::encoded_len(request) + 3 * (protocol::wire::varint_len(limit) - 1);
  return limit > rest ? limit - rest : 0;
}

Status content_too_large(std::uint64_t bytes, std::uint64_t max) {
  return Status::conclude(
      StatusCode::ResourceExhausted,
      fmt::format("file content of {} bytes is larger than the {} bytes one request carries", bytes,
                  max));
}

Result<protocol::SnapshotChangeResponse, VcsError> VcsClient::snapshot(
    const ChangeId& change_id, std::string_view message) const {
  auto span = KIVO_SPAN(trace::Level::Debug, kTarget, "snapshot",
                        trace::field_debug("change_id", change_id),
                        trace::field("message", message), trace::field("repo_id", repo_id));
  auto entered = span.enter();
  // No author, committer or times: what the commit records for them is the service's choice.
  protocol::SnapshotChangeRequest request;
  request.repo_id = repo_id;
  request.change_id = change_id;
  request.last_op_id = last_op_id();
  request.message = std::string(message);
  auto reply = call_retried(grpc, retry, protocol::methods::kSnapshotChange, request);
  // As for ApplyOps: a reply may leave the change out, but one naming another change does not
  // give a commit of this one.
  if (reply.ok() && reply->change_id && *reply->change_id != change_id) {
    reply = err(VcsError(Status::make(
        StatusCode::Internal,
        fmt::format("SnapshotChange reply names change {}, not the change {} it was sent to",
                    *reply->change_id, change_id))));
  }
  return logged(std::move(reply));
}

}  // namespace kivo::client
