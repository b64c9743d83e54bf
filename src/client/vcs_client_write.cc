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

namespace {

// The names an operation touches.
std::vector<std::string_view> names_of(const Op& op) {
  return std::visit(
      [](const auto& o) -> std::vector<std::string_view> {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return {};
        } else if constexpr (std::is_same_v<T, protocol::MovePath>) {
          return {o.from_path, o.to_path};
        } else {
          return {o.path};
        }
      },
      op.op);
}

// Whether `path` is `name` or lies below it.
bool within(std::string_view path, std::string_view name) {
  return path.starts_with(name) && (path.size() == name.size() || path[name.size()] == '/');
}

// Whether an operation in `ops` touches `path`, the name itself, a directory above it or a name
// below it: a move or removal of a directory takes the names below it along.
bool touches(const std::vector<Op>& ops, std::string_view path) {
  for (const Op& op : ops) {
    for (std::string_view name : names_of(op)) {
      if (within(path, name) || within(name, path)) return true;
    }
  }
  return false;
}

// Whether `newer`, applied after `older`, leaves nothing of `older`'s effect to keep: each of
// `older`'s operations is followed in `newer` by one of the same kind on the same name (a write
// by a write, a mode by a mode). A mode change after a write does not make the write moot.
bool supersedes(const std::vector<Op>& newer, const std::vector<Op>& older) {
  const auto same = [](const Op& a, const Op& b) {
    const auto kind = [](const Op& op) -> int {
      if (std::holds_alternative<protocol::CreateFile>(op.op) ||
          std::holds_alternative<protocol::ModifyFile>(op.op)) {
        return 1;
      }
      if (std::holds_alternative<protocol::MovePath>(op.op)) return -1;  // never moot
      return static_cast<int>(op.op.index()) + 2;
    };
    return kind(a) >= 0 && kind(a) == kind(b) && names_of(a) == names_of(b);
  };
  for (const Op& old_op : older) {
    bool replaced = false;
    for (const Op& new_op : newer) replaced = replaced || same(new_op, old_op);
    if (!replaced) return false;
  }
  return true;
}

bool overlap(const std::vector<Op>& a, const std::vector<Op>& b) {
  for (const Op& op : a) {
    for (std::string_view name : names_of(op)) {
      if (touches(b, name)) return true;
    }
  }
  return false;
}

// The operation as a doubt keeps it: its names and kind, not its content.
Op without_content(const Op& op) {
  Op out = op;
  if (auto* c = std::get_if<protocol::CreateFile>(&out.op)) c->source = Bytes{};
  if (auto* m = std::get_if<protocol::ModifyFile>(&out.op)) m->source = Bytes{};
  return out;
}

// Whether an attempt that failed with `status` may have reached the service: anything but the
// service's own refusal and the client's refusals before sending.
bool may_have_reached(const Status& status) {
  if (is_service_answer(status)) return false;
  if (status.conclusive &&
      (status.code == StatusCode::ResourceExhausted || status.code == StatusCode::Cancelled)) {
    return false;
  }
  return !(status.code == StatusCode::Unknown &&
           status.message.starts_with("Service was not ready"));
}

// Whether `late` (operations applied late) leaves `path` missing (it, or a directory above it,
// removed or moved away), or made it (it, or a directory above it, moved there).
bool removed_by(const std::vector<Op>& late, std::string_view path) {
  bool gone = false;
  for (const Op& op : late) {
    if (const auto* d = std::get_if<protocol::DeletePath>(&op.op)) {
      if (within(path, d->path)) gone = true;
    } else if (const auto* m = std::get_if<protocol::MovePath>(&op.op)) {
      if (within(path, m->from_path)) gone = true;
      if (within(path, m->to_path) || within(m->to_path, path)) gone = false;
    } else {
      // Any other operation leaves its name, and the directories above it, in place.
      for (std::string_view name : names_of(op)) {
        if (within(name, path)) gone = false;
      }
    }
  }
  return gone;
}

bool made_by(const std::vector<Op>& late, std::string_view path) {
  for (const Op& op : late) {
    if (const auto* c = std::get_if<protocol::CreateFile>(&op.op); c && c->path == path) {
      return true;
    }
    if (const auto* l = std::get_if<protocol::SetSymlink>(&op.op); l && l->path == path) {
      return true;
    }
    if (const auto* m = std::get_if<protocol::MovePath>(&op.op); m && within(path, m->to_path)) {
      return true;
    }
  }
  return false;
}

// `ops` as they carry the caller's intent through on a change where `late` was applied: a write
// of a file the late request removed creates it, a create of a file it made writes it (and sets
// the mode asked for), a delete of a name it removed and a move it made are done. None when
// nothing in `ops` needs it.
std::optional<std::vector<Op>> carried(const std::vector<Op>& ops, const std::vector<Op>& late) {
  std::vector<Op> out;
  bool changed = false;
  for (const Op& op : ops) {
    if (const auto* m = std::get_if<protocol::ModifyFile>(&op.op); m && removed_by(late, m->path)) {
      out.push_back(Op{protocol::CreateFile{m->path, m->source, kDefaultFileMode}});
      changed = true;
    } else if (const auto* c = std::get_if<protocol::CreateFile>(&op.op);
               c && made_by(late, c->path)) {
      out.push_back(Op{protocol::ModifyFile{c->path, c->source}});
      out.push_back(Op{protocol::SetMode{c->path, c->mode}});
      changed = true;
    } else if (const auto* d = std::get_if<protocol::DeletePath>(&op.op);
               d && removed_by(late, d->path)) {
      changed = true;
    } else if (const auto* mv = std::get_if<protocol::MovePath>(&op.op);
               mv && removed_by(late, mv->from_path) && made_by(late, mv->to_path)) {
      changed = true;
    } else {
      out.push_back(op);
    }
  }
  if (!changed) return std::nullopt;
  return out;
}

// The most operations found applied late that a client keeps to explain later refusals.
constexpr std::size_t kExplainedOps = 256;

}  // namespace

bool VcsClient::in_doubt(const ChangeId& change_id, std::string_view path) {
  support::MutexGuard lock(op_id_.apply_mu());
  const auto& d = op_id_.doubt();
  return d && d->change == change_id && touches(d->ops, path);
}

void VcsClient::applied_not_undone(const ChangeId& change_id, const std::vector<Op>& ops) {
  support::MutexGuard lock(op_id_.apply_mu());
  explain(change_id, ops);
}

std::vector<std::string> VcsClient::take_settled() {
  support::MutexGuard lock(op_id_.apply_mu());
  return std::exchange(op_id_.settled(), {});
}

Result<ApplyOpsResponse, VcsError> VcsClient::send_ops(const protocol::ApplyOpsRequest& request,
                                                       std::size_t& unanswered) {
  const std::size_t sent = request.ops.size();
  auto reply = retry_grpc_on(
      retry,
      [&] {
        auto attempt = call_unary(grpc, protocol::methods::kApplyOps, request);
        if (!attempt.ok() && may_have_reached(attempt.error())) ++unanswered;
        return attempt;
      },
      [&](const Status& failed, Nanos delay) { grpc.wait_to_retry(failed, delay); },
      grpc.progress.get());
  if (!reply.ok()) return err(VcsError(std::move(reply).error()));
  // A reply that counts other than all the operations sent as applied (an empty reply counts none)
  // does not say they are stored: the caller keeps them to send again.
  if (reply->applied_ops_count != sent) {
    return err(VcsError(
        Status::make(StatusCode::Internal,
                     fmt::format("ApplyOps reply says {} of the {} operations sent were applied",
                                 reply->applied_ops_count, sent))));
  }
  // A reply may leave the change out (the request named it), but one that names another change
  // does not say the operations reached this one: the caller keeps them to send again, and the
  // op id of that other change is not taken.
  if (reply->change_id && *reply->change_id != request.change_id) {
    return err(VcsError(
        Status::make(StatusCode::Internal,
                     fmt::format("ApplyOps reply names change {}, not the change {} it was sent to",
                                 *reply->change_id, *request.change_id))));
  }
  return std::move(reply).value();
}

void VcsClient::check_doubt(const ChangeId& change_id) {
  const auto& d = op_id_.doubt();
  if (!d || d->change != change_id) return;
  // One attempt: not readable now, the doubt stays and the call goes ahead (its reply's
  // previous_last_op_id still tells a late application). A retried read would hold this call, and
  // every call queued behind it, for a whole retry budget while the service refuses it. The
  // budget still applies: a call that waited past it is not sent.
  const protocol::GetChangeRequest request{repo_id, change_id};
  auto read = retry_grpc_on(
      retry,
      [&] {
        auto attempt = call_unary(grpc, protocol::methods::kGetChange, request);
        if (!attempt.ok() && is_transient_grpc_status(attempt.error())) {
          attempt.error().conclusive = true;
        }
        return attempt;
      },
      [&](const Status& failed, Nanos delay) { grpc.wait_to_retry(failed, delay); },
      grpc.progress.get());
  if (!read.ok() || !read->change) return;
  const protocol::Change* change = &*read->change;
  if (change->last_op_id != d->known) {
    settle_doubt(change_id, change->last_op_id, {});
  }
}

void VcsClient::explain(const ChangeId& change_id, const std::vector<Op>& ops) {
  std::vector<Op>& explained = op_id_.explained();
  if (op_id_.explained_change() != change_id) explained.clear();
  op_id_.explained_change() = change_id;
  for (const Op& op : ops) explained.push_back(without_content(op));
  if (explained.size() > kExplainedOps) {
    explained.erase(explained.begin(), explained.begin() + static_cast<std::ptrdiff_t>(
                                                               explained.size() - kExplainedOps));
  }
}

void VcsClient::settle_doubt(const ChangeId& change_id, std::uint64_t now,
                             const std::vector<Op>& applied_after) {
  OpIdCell::Doubt& d = *op_id_.doubt();
  KIVO_WARN(kTarget, "a request that gave up was applied by the service later",
            trace::field("repo_id", repo_id), trace::field("op_count", d.ops.size()));
  op_id_.store(now);
  explain(change_id, d.ops);
  for (const Op& op : d.ops) {
    for (std::string_view name : names_of(op)) op_id_.settled().emplace_back(name);
  }
  // The requests acknowledged while the doubt was open came before the late application, which
  // may have undone them: each goes again, carried through what was applied, unless a request
  // that came after it (one already applied after the late one) touches the same names.
  std::vector<std::vector<Op>> later = std::move(d.later);
  const std::vector<Op> late = d.ops;
  // Each attempt that may have reached the service may be applied, each at its own moment: the
  // doubt stays for the others, from what is known now.
  if (--d.attempts == 0) {
    op_id_.doubt().reset();
  } else {
    d.later.clear();
  }
  for (std::size_t k = 0; k < later.size(); ++k) {
    bool superseded = supersedes(applied_after, later[k]);
    for (std::size_t j = k + 1; j < later.size() && !superseded; ++j) {
      superseded = supersedes(later[j], later[k]);
    }
    if (superseded) continue;
    std::vector<Op> again = carried(later[k], late).value_or(later[k]);
    if (again.empty()) continue;
    std::size_t unanswered = 0;
    const protocol::ApplyOpsRequest request{
        repo_id, change_id, op_id_.value(), std::move(again), {}};
    auto resent = send_ops(request, unanswered);
    if (resent.ok()) {
      op_id_.store(resent->last_op_id);
    } else {
      KIVO_WARN(kTarget, "a request undone by a late application could not be sent again",
                trace::field("repo_id", repo_id),
                trace::field_debug("error", resent.error().status));
    }
  }
  if (op_id_.doubt()) op_id_.doubt()->known = op_id_.value();
}

Result<ApplyOpsResponse, VcsError> VcsClient::apply_owned_ops(const ChangeId& change_id,
                                                              std::vector<Op> ops) {
  auto span = KIVO_SPAN(trace::Level::Debug, kTarget, "apply_ops",
                        trace::field_debug("change_id", change_id),
                        trace::field("repo_id", repo_id), trace::field("op_count", ops.size()));
  auto entered = span.enter();
  // Every attempt sends the same last_op_id, and no other apply_ops of this client runs meanwhile.
  support::MutexGuard lock(op_id_.apply_mu());
  const std::size_t count = ops.size();
  check_doubt(change_id);
  // Takes the doubt as an argument: the lock analysis does not see the lock held in a lambda.
  const auto open_doubt = [&change_id](const std::optional<OpIdCell::Doubt>& d) {
    return d && d->change == change_id;
  };
  // What a doubt keeps of this request, and what it compares with later requests.
  std::vector<Op> kept;
  kept.reserve(ops.size());
  for (const Op& op : ops) kept.push_back(without_content(op));
  const bool record_later = open_doubt(op_id_.doubt()) && overlap(kept, op_id_.doubt()->ops);
  protocol::ApplyOpsRequest request{repo_id, change_id, op_id_.value(), std::move(ops), {}};
  std::vector<Op> later;
  if (record_later) later = request.ops;
  std::size_t unanswered = 0;
  auto reply = send_ops(request, unanswered);
  const auto refused = [&] { return !reply.ok() && is_service_answer(reply.error().status); };
  if (refused() && (unanswered > 0 || open_doubt(op_id_.doubt()))) {
    // The refusal may be the effect of a request already applied: an earlier attempt of this
    // call, or a request in doubt. The change's last_op_id tells.
    auto change = get_change(change_id);
    if (change.ok() && change->last_op_id != *request.last_op_id) {
      if (open_doubt(op_id_.doubt())) settle_doubt(change_id, change->last_op_id, {});
      if (unanswered > 0) {
        reply = ApplyOpsResponse{change_id, *request.last_op_id, change->last_op_id,
                                 static_cast<std::uint32_t>(count)};
        --unanswered;
      }
    }
  }
  if (refused() && op_id_.explained_change() == change_id &&
      (reply.error().status.code == StatusCode::NotFound ||
       reply.error().status.code == StatusCode::AlreadyExists)) {
    if (std::optional<std::vector<Op>> through = carried(request.ops, op_id_.explained())) {
      if (through->empty()) {
        reply = ApplyOpsResponse{change_id, op_id_.value(), op_id_.value(),
                                 static_cast<std::uint32_t>(count)};
      } else {
        request.ops = std::move(*through);
        request.last_op_id = op_id_.value();
        reply = send_ops(request, unanswered);
        if (reply.ok()) reply->applied_ops_count = static_cast<std::uint32_t>(count);
      }
    }
  }
  if (reply.ok()) {
    auto& d = op_id_.doubt();
    if (d && d->change == change_id) {
      if (reply->previous_last_op_id != *request.last_op_id) {
        // Something was applied between what the client knew and this request: the request in
        // doubt, before this one.
        settle_doubt(change_id, reply->previous_last_op_id, kept);
      } else {
        d->known = reply->last_op_id;
        if (record_later) {
          // What this request makes moot is never sent again: the list stays as long as the
          // names and kinds of change it holds, however often they are written.
          std::erase_if(d->later,
                        [&](const std::vector<Op>& older) { return supersedes(later, older); });
          d->later.push_back(std::move(later));
        }
      }
    }
    op_id_.store(reply->last_op_id);
    if (auto& open = op_id_.doubt(); open && open->change == change_id) {
      open->known = reply->last_op_id;
    }
  }
  if (unanswered > 0) {
    // Attempts that may have reached the service and are not this call's answer may still be
    // applied, each at its own moment; a failed call says so.
    auto& d = op_id_.doubt();
    if (!d || d->change != change_id) d = OpIdCell::Doubt{change_id, op_id_.value(), 0, {}, {}};
    d->attempts += unanswered;
    d->ops.insert(d->ops.end(), kept.begin(), kept.end());
    if (!reply.ok()) {
      reply.error().status.message += kMayStillTakeEffect;
    }
  }
  return logged(std::move(reply));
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
