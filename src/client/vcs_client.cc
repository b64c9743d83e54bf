/*
 * Implements the read side of the per-repository client. Each lookup opens a DEBUG span on
 * kTarget, runs one retried unary call through call_required and passes its result through logged.
 * resolve_rev builds on get_change or resolve_ref and checks the reply. get_blob wraps
 * get_blob_into, which retries a whole stream read with retry_grpc_on. The list methods return
 * PageStreams whose fetch lambdas hold their own copies of the stub and the ids, so each page
 * request and its retries run without touching this client.
 */
#include "client/vcs_client.h"

#include "client/grpc_call.h"
#include "client/vcs_trace.h"
#include "support/text.h"
#include "support/trace.h"

namespace kivo::client {

namespace {

using protocol::ChangeId;
using protocol::CommitId;
using protocol::Oid;
using support::err;
using support::Result;
using vcs_detail::kTarget;
using vcs_detail::logged;
using vcs_detail::oid_of;
namespace trace = support::trace;

}  // namespace

// An embedded commit that has no oid does not fail here: it falls through to current_commit_oid,
// and only a change with neither gives Internal.
Result<CommitId, Status> current_commit_id(const protocol::Change& change) {
  if (change.current_commit && change.current_commit->oid) {
    return CommitId(change.current_commit->oid->value);
  }
  if (change.current_commit_oid) return CommitId(change.current_commit_oid->value);
  return err(
      Status::make(StatusCode::Internal, "change has no current commit (unexpected server state)"));
}

// The pointer to member picks the reply's change field, and the last argument is the message for a
// reply without it.
Result<protocol::Change, VcsError> VcsClient::get_change(const ChangeId& change_id) const {
  auto span =
      KIVO_SPAN(trace::Level::Debug, kTarget, "get_change",
                trace::field_debug("change_id", change_id), trace::field("repo_id", repo_id));
  auto entered = span.enter();
  return logged(call_required(
      grpc, retry, protocol::methods::kGetChange, protocol::GetChangeRequest{repo_id, change_id},
      &protocol::GetChangeResponse::change, "server returned empty change"));
}

// Unlike get_change, the span records only the repository, and the commit id goes to the service
// as an Oid through oid_of.
Result<protocol::Commit, VcsError> VcsClient::get_commit(const CommitId& commit_id) const {
  auto span =
      KIVO_SPAN(trace::Level::Debug, kTarget, "get_commit", trace::field("repo_id", repo_id));
  auto entered = span.enter();
  return logged(call_required(grpc, retry, protocol::methods::kGetCommit,
                              protocol::GetCommitRequest{repo_id, oid_of(commit_id)},
                              &protocol::GetCommitResponse::commit,
                              "server returned empty commit"));
}

Result<protocol::RefInfo, VcsError> VcsClient::resolve_ref(const std::string& ref_name) const {
  auto span =
      KIVO_SPAN(trace::Level::Debug, kTarget, "resolve_ref", trace::field("repo_id", repo_id));
  auto entered = span.enter();
  return logged(call_required(grpc, retry, protocol::methods::kResolveRef,
                              protocol::ResolveRefRequest{repo_id, ref_name},
                              &protocol::ResolveRefResponse::ref, "server returned empty ref"));
}

// The lambda is called at once, so every return in it, including the early ones from KIVO_TRY,
// passes through logged exactly once.
Result<ResolvedRev, VcsError> VcsClient::resolve_rev(const protocol::RepoTarget& rev) const {
  auto span = KIVO_SPAN(trace::Level::Debug, kTarget, "resolve_rev", trace::field_debug("rev", rev),
                        trace::field("repo_id", repo_id));
  auto entered = span.enter();
  return logged([&]() -> Result<ResolvedRev, VcsError> {
    // A failure of the current-commit lookup arrives as a Status and is wrapped into a VcsError.
    if (const auto* change = std::get_if<protocol::RepoTarget::Change>(&rev.v)) {
      protocol::Change record = KIVO_TRY(get_change(change->id));
      auto commit = current_commit_id(record);
      if (!commit.ok()) return err(VcsError(std::move(commit).error()));
      // The id asked for, whatever id the reply's record carries.
      return ResolvedRev{change->id, *commit};
    }
    // Any target that is not a change is read as a bookmark, named by its bare name; bookmark
    // "main" is looked up as "refs/heads/main".
    const std::string& name = std::get<protocol::RepoTarget::Bookmark>(rev.v).name;
    protocol::RefInfo ref = KIVO_TRY(resolve_ref("refs/heads/" + name));
    // A ref lacking both fields reports the missing change, since this check comes first.
    if (!ref.change_id) {
      return err(VcsError(Status::make(
          StatusCode::Internal,
          fmt::format("bookmark '{}' has no active change (unexpected server state)", name))));
    }
    if (!ref.target_oid) {
      return err(VcsError(Status::make(
          StatusCode::Internal,
          fmt::format("bookmark '{}' has no target commit (unexpected server state)", name))));
    }
    // The change id and commit both come from the ref's reply, unlike the change branch, which
    // keeps the id asked for.
    return ResolvedRev{*ref.change_id, CommitId(ref.target_oid->value)};
  }());
}

// No size bound is passed, so the stream is timed by `length` alone, or by the channel's largest
// message when `length` is 0.
Result<std::vector<std::uint8_t>, VcsError> VcsClient::get_blob(const protocol::ObjectIdBytes& blob,
                                                                std::uint64_t offset,
                                                                std::uint64_t length) const {
  std::vector<std::uint8_t> data;
  // The place callback sizes the vector to the byte count it is given and hands back its buffer.
  KIVO_TRY(get_blob_into(blob, offset, length, [&data](std::size_t size) {
    data.resize(size);
    return data.data();
  }));
  return data;
}

Result<void, VcsError> VcsClient::get_blob_into(const protocol::ObjectIdBytes& blob,
                                                std::uint64_t offset, std::uint64_t length,
                                                const BlobPlace& place,
                                                std::optional<std::uint64_t> max_bytes,
                                                std::optional<std::uint64_t> expected_bytes) const {
  auto span = KIVO_SPAN(trace::Level::Debug, kTarget, "get_blob", trace::field("offset", offset),
                        trace::field("length", length), trace::field("repo_id", repo_id));
  auto entered = span.enter();
  // One attempt reads the whole stream; a failed attempt places no bytes.
  const protocol::GetBlobRequest request{repo_id, Oid{blob}, protocol::BlobRange{offset, length}};
  // An honest service sends no more than the length asked for.
  if (length != 0 && (!expected_bytes || length < *expected_bytes)) expected_bytes = length;
  // Before this, a non-zero `length` caps `expected_bytes`: length 1000 with expected 5000 times
  // the stream for 1000, and length 0 leaves expected as given.
  auto read_all = [&]() -> Result<void, Status> {
    return read_blob_stream(grpc, request, place, max_bytes, expected_bytes);
  };
  return logged([&]() -> Result<void, VcsError> {
    // Each attempt reruns read_all from byte 0; between attempts the stub's wait_to_retry may end
    // the delay early, and the shared progress record is passed along.
    auto done = retry_grpc_on(
        retry, read_all,
        [&](const Status& failed, Nanos delay) { grpc.wait_to_retry(failed, delay); },
        grpc.progress.get());
    // The retry's final Status becomes the VcsError; success carries no value.
    if (!done.ok()) return err(VcsError(std::move(done).error()));
    return {};
  }());
}

// The stream gets the retry config and a waiter using its own copy of the stub, so retries of a
// page behave like those of the single calls.
PageStream<protocol::Change> VcsClient::list_changes(const CommitId& from,
                                                     std::optional<std::uint32_t> page_size) const {
  return PageStream<protocol::Change>(
      [stub = grpc, repo = repo_id, commit = oid_of(from)](
          const protocol::PageRequest& page) -> Result<Page<protocol::Change>, Status> {
        // A failed call returns its Status to the stream, which decides whether to retry that
        // page.
        auto reply = KIVO_TRY(call_unary(stub, protocol::methods::kListChanges,
                                         protocol::ListChangesRequest{repo, commit, page}));
        return Page<protocol::Change>{std::move(reply.changes), std::move(reply.next_page_token)};
      },
      page_size, retry,
      [stub = grpc](const Status& failed, Nanos delay) { stub.wait_to_retry(failed, delay); }, {},
      grpc.progress);
}

// The tree is sent as an Oid built from its bytes.
PageStream<protocol::TreeEntry> VcsClient::list_tree(const protocol::TreeId& tree,
                                                     std::optional<std::uint32_t> page_size) const {
  return PageStream<protocol::TreeEntry>(
      [stub = grpc, repo = repo_id, tree_oid = Oid{tree.bytes()}](
          const protocol::PageRequest& page) -> Result<Page<protocol::TreeEntry>, Status> {
        auto reply = KIVO_TRY(call_unary(stub, protocol::methods::kListTree,
                                         protocol::ListTreeRequest{repo, tree_oid, true, page}));
        return Page<protocol::TreeEntry>{std::move(reply.entries),
                                         std::move(reply.next_page_token)};
      },
      page_size, retry,
      [stub = grpc](const Status& failed, Nanos delay) { stub.wait_to_retry(failed, delay); }, {},
      grpc.progress);
}

// The prefix is moved into the fetch lambda, so every page request sends the same prefix.
PageStream<protocol::RefInfo> VcsClient::list_refs_stream(
    std::string prefix, std::optional<std::uint32_t> page_size) const {
  return PageStream<protocol::RefInfo>(
      [stub = grpc, repo = repo_id, prefix = std::move(prefix)](
          const protocol::PageRequest& page) -> Result<Page<protocol::RefInfo>, Status> {
        auto reply = KIVO_TRY(call_unary(stub, protocol::methods::kListRefs,
                                         protocol::ListRefsRequest{repo, prefix, page}));
        return Page<protocol::RefInfo>{std::move(reply.refs), std::move(reply.next_page_token)};
      },
      page_size, retry,
      [stub = grpc](const Status& failed, Nanos delay) { stub.wait_to_retry(failed, delay); }, {},
      grpc.progress);
}

}  // namespace kivo::client
