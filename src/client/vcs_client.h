#pragma once
// The per-repository client of the version-control service: one operation per service method,
// each run as a retried call in its own DEBUG span (target "kivo_dev::client::vcs"), and the paged
// listings as streams.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/auth.h"
#include "client/errors.h"
#include "client/page_stream.h"
#include "client/retry.h"
#include "protocol/ids.h"
#include "protocol/messages.h"
#include "protocol/modes.h"
#include "protocol/repo_target.h"
#include "support/mutex.h"
#include "support/result.h"

namespace grpc {
class Channel;
}

namespace kivo::client {

// The stub of the service on the organisation's channel with the repository's authentication.
// Copies share the channel and carry their own copy of the authorization value.
// Where a read blob's bytes go: room for its `size` bytes, asked once, when the stream ended well.
using BlobPlace = std::function<std::uint8_t*(std::size_t size)>;

struct StubClient {
  // The largest request the client sends, well above any write it makes (a file's content goes
  // in one request); a larger one fails ResourceExhausted before it is sent, and conclusively.
  static constexpr std::size_t kMaxRequestBytes = std::size_t{256} << 20;

  std::shared_ptr<grpc::Channel> channel;
  AuthInterceptor auth;
  std::size_t max_request_bytes = kMaxRequestBytes;
  // RetryConfig::stall_limit of the client that made the stub.
  std::optional<Nanos> stall_limit = kDefaultStallLimit;
  // How the service keeps up with this repository's calls, shared by the stub's copies; none
  // keeps no account (each call's budget counts from its own start).
  std::shared_ptr<ServiceProgress> progress = nullptr;

  // Before every attempt: a channel that is failing dials again at once and the attempt waits
  // briefly for the connection, so that an attempt made once the service is back reaches it.
  void await_connection() const;

  // Waits `delay` before the attempt that follows `failed`. After an Unavailable status the wait
  // ends early when the channel, not ready at the start, connects again; other statuses, and
  // Unavailable from a connected service, wait the whole delay.
  void wait_to_retry(const Status& failed, Nanos delay) const;
};

// What a revision stands for at the moment of asking.
struct ResolvedRev {
  protocol::ChangeId change_id;
  protocol::CommitId commit_oid;
  bool operator==(const ResolvedRev&) const = default;
};

// The commit a change currently stands for: its embedded commit's id when it has one, else its
// current_commit_oid.
support::Result<protocol::CommitId, Status> current_commit_id(const protocol::Change& change);

// The client's refusal of `bytes` of file content, over the `max` one request carries; conclusive,
// as no attempt could send it.
Status content_too_large(std::uint64_t bytes, std::uint64_t max);

// The largest message the client receives: a blob chunk of 4 MiB of content with its framing
// (gRPC's default limit, 4 MiB whole, refused such a chunk by a few bytes).
inline constexpr std::size_t kLargestReplyBytes = (std::size_t{4} << 20) + (std::size_t{64} << 10);

// The mode a new file gets when its creator names none: a regular file, rw-r--r--.
inline constexpr std::uint32_t kDefaultFileMode = protocol::file_mode::kFile;

// What the message of a failed change says when its request may have been applied all the same.
inline constexpr std::string_view kMayStillTakeEffect =
    " (the request may have reached the service: it may still take effect)";

class VcsClient {
 public:
  VcsClient(StubClient grpc, std::string repo_id, RetryConfig retry)
      : grpc(std::move(grpc)), repo_id(std::move(repo_id)), retry(retry) {}

  support::Result<protocol::Change, VcsError> get_change(const protocol::ChangeId& change_id) const;
  support::Result<protocol::Commit, VcsError> get_commit(const protocol::CommitId& commit_id) const;

  // `ref_name` goes to the service exactly as given.
  support::Result<protocol::RefInfo, VcsError> resolve_ref(const std::string& ref_name) const;
  support::Result<ResolvedRev, VcsError> resolve_rev(const protocol::RepoTarget& rev) const;

  // The whole read is the retried unit: a failure after some chunks starts again from byte 0.
  support::Result<std::vector<std::uint8_t>, VcsError> get_blob(const protocol::ObjectIdBytes& blob,
                                                                std::uint64_t offset,
                                                                std::uint64_t length) const;
  // The same read into room of the caller's: `place(n)` is asked for the blob's n bytes once an
  // attempt has read the whole stream, so once per call that succeeds. `max_bytes`, the size the
  // caller knows the blob to have: a stream carrying more fails OutOfRange, not retried, once it
  // has (so a stream that never ends is cut short). `expected_bytes`, the size the caller expects
  // (a non-zero `length` bounds it too): each message of the stream is given the time what is
  // still to come takes at the slowest link allowed for, besides the stall limit; without either,
  // the time of the largest message the channel accepts.
  support::Result<void, VcsError> get_blob_into(
      const protocol::ObjectIdBytes& blob, std::uint64_t offset, std::uint64_t length,
      const BlobPlace& place, std::optional<std::uint64_t> max_bytes = std::nullopt,
      std::optional<std::uint64_t> expected_bytes = std::nullopt) const;

  // Page streams; no request is sent before the first poll.
  PageStream<protocol::Change> list_changes(const protocol::CommitId& from,
                                            std::optional<std::uint32_t> page_size) const;
  PageStream<protocol::TreeEntry> list_tree(const protocol::TreeId& tree,
                                            std::optional<std::uint32_t> page_size) const;
  PageStream<protocol::RefInfo> list_refs_stream(std::string prefix,
                                                 std::optional<std::uint32_t> page_size) const;

  // Forking a change: every way of naming the base ends in create_from_commit, the one sender of
  // CreateChange. A repeated attempt sends the whole fork again; the service cannot tell it is one.
  // `made_from`, the change the commit belongs to when the caller knows it: a reply naming it is
  // no new change, and fails the call (writes would go into the change forked from).
  support::Result<protocol::Change, VcsError> create_from_commit(
      const protocol::CommitId& commit_oid,
      const std::optional<protocol::ChangeId>& made_from = std::nullopt) const;
  // The commit the ref points at; its change is not looked at.
  support::Result<protocol::Change, VcsError> create_from_ref(
      const std::string& base_ref_name) const;
  // The change's current commit.
  support::Result<protocol::Change, VcsError> create_from_change(
      const protocol::ChangeId& change_id) const;
  // A bookmark goes through create_from_ref, a change id through create_from_change.
  support::Result<protocol::Change, VcsError> create_from_rev(
      const protocol::RepoTarget& rev) const;

  // Bookmark writes take the bare name. The service alone judges an existing bookmark or a stale
  // `expected_update_seq` (0 is not sent); its reply's record, possibly absent, comes back as is.
  support::Result<std::optional<protocol::BookmarkInfo>, VcsError> create_bookmark(
      const std::string& bookmark_name, const protocol::CommitId& commit_oid) const;
  support::Result<std::optional<protocol::BookmarkInfo>, VcsError> move_bookmark(
      const std::string& bookmark_name, const protocol::CommitId& commit_oid,
      std::uint64_t expected_update_seq) const;

  // Applies `ops` in order to the change. A success replaces last_op_id with the reply's; a
  // failure leaves it. Calls of one client run one at a time: a second caller waits for the first
  // call (retries included) to end.
  //
  // A call whose attempts may have reached the service without an answer (a deadline passed, the
  // connection broke) fails with its last error, its message saying that the request may still
  // take effect, and leaves a doubt: the service may apply it at any later moment. The client is
  // the only writer of its change, so the change's last_op_id moving past what the client knows
  // means that request was applied. While a doubt is open, the next call on that change first
  // reads the change (GetChange) and compares; a reply whose previous_last_op_id is not what the
  // client knew says the same. Once found applied, the requests acknowledged since on the names
  // the doubt touches are sent again (the late request may have undone them), and the names are
  // kept for take_settled(). A call refused in a way that such a request explains (a create finding
  // its file, a write, delete or move missing its path) is carried through: a delete already done
  // succeeds, a write of a deleted file creates it, a create of a made file writes it. A retried
  // call whose earlier attempt was applied succeeds.
  support::Result<protocol::ApplyOpsResponse, VcsError> apply_ops(
      const protocol::ChangeId& change_id, const std::vector<protocol::Op>& ops);
  // One operation each, through apply_ops. Content always travels inline; paths go as given.
  support::Result<protocol::ApplyOpsResponse, VcsError> create_file(
      const protocol::ChangeId& change_id, std::string_view path,
      std::span<const std::uint8_t> content, std::optional<std::uint32_t> mode);
  support::Result<protocol::ApplyOpsResponse, VcsError> delete_path(
      const protocol::ChangeId& change_id, std::string_view path, bool recursive);
  support::Result<protocol::ApplyOpsResponse, VcsError> modify_file(
      const protocol::ChangeId& change_id, std::string_view path,
      std::span<const std::uint8_t> content);
  support::Result<protocol::ApplyOpsResponse, VcsError> move_path(
      const protocol::ChangeId& change_id, std::string_view from_path, std::string_view to_path);
  support::Result<protocol::ApplyOpsResponse, VcsError> set_mode(
      const protocol::ChangeId& change_id, std::string_view path, std::uint32_t mode);
  support::Result<protocol::ApplyOpsResponse, VcsError> set_symlink(
      const protocol::ChangeId& change_id, std::string_view path, std::string_view target);

  // Whether a request of uncertain outcome on this change touches `path` (its effect may still
  // come): a call that would be a local no-op on that name must still be sent.
  bool in_doubt(const protocol::ChangeId& change_id, std::string_view path);
  // The names touched by requests found applied after they failed, since the last call; the
  // caller brings its view of them in line with the change.
  std::vector<std::string> take_settled();
  // Operations the service applied on the change that the caller keeps as not done (a call that
  // failed after them and could not take them back): like a request found applied late, they
  // explain a later refusal on their names, which is carried through.
  void applied_not_undone(const protocol::ChangeId& change_id,
                          const std::vector<protocol::Op>& ops);

  // The most content one create_file or modify_file of `path` carries: the request limit less
  // everything else its request holds. Content of a file that is to reach the service later
  // must be refused above this when it is written, not when it is sent.
  std::uint64_t max_content_bytes(std::string_view path) const;

  // Records the change's current state as a new commit. Sends last_op_id and leaves it as it is;
  // a reply without commit_oid is still a success (the caller decides), one that names another
  // change fails.
  support::Result<protocol::SnapshotChangeResponse, VcsError> snapshot(
      const protocol::ChangeId& change_id, std::string_view message) const;

  // The last_op_id of the last successful ApplyOps reply (or the last one set); 0 when built.
  // Sent with every ApplyOps and SnapshotChange.
  std::uint64_t last_op_id() const { return op_id_.value(); }
  // For the write handle when it forks or switches changes and takes the id from the change.
  // Waits for an apply_ops of this client that is running.
  void set_last_op_id(std::uint64_t id);

  StubClient grpc;
  std::string repo_id;
  RetryConfig retry;

 private:
  // The last_op_id bookkeeping. One ApplyOps at a time per client, so that every request carries
  // the id of the reply before it even when callers forget to serialise their writes (the core
  // does, behind the write handle's lock, so the lock is normally free); readers such as
  // snapshot() load the value without waiting. A copy starts from the value with a lock of its
  // own.
  class OpIdCell {
   public:
    OpIdCell() = default;
    OpIdCell(const OpIdCell& other) : value_(other.value()) {}
    OpIdCell& operator=(const OpIdCell& other) {
      if (this != &other) value_.store(other.value(), std::memory_order_release);
      return *this;
    }

    std::uint64_t value() const { return value_.load(std::memory_order_acquire); }
    void store(std::uint64_t id) { value_.store(id, std::memory_order_release); }
    // Held for the whole of one apply_ops call, retries included, and by set_last_op_id.
    support::Mutex& apply_mu() RETURN_CAPABILITY(apply_mu_) { return apply_mu_; }

    // The requests whose outcome is not known, and those found applied late; only with
    // apply_mu_ held.
    struct Doubt {
      protocol::ChangeId change;
      // The change's last_op_id as the client knows it: the id a late application moves past.
      std::uint64_t known = 0;
      // The attempts that may have reached the service and may each still be applied.
      std::size_t attempts = 0;
      // The operations in doubt, content left out.
      std::vector<protocol::Op> ops;
      // Requests acknowledged since, on the names `ops` touch, in the order sent: a late
      // application of `ops` may undo them.
      std::vector<std::vector<protocol::Op>> later;
    };
    std::optional<Doubt>& doubt() REQUIRES(apply_mu_) { return doubt_; }
    // Operations found applied late (content left out), on the change of the latest doubt: they
    // explain a refusal of a later call on their names.
    std::vector<protocol::Op>& explained() REQUIRES(apply_mu_) { return explained_; }
    std::optional<protocol::ChangeId>& explained_change() REQUIRES(apply_mu_) {
      return explained_change_;
    }
    std::vector<std::string>& settled() REQUIRES(apply_mu_) { return settled_; }

   private:
    std::optional<Doubt> doubt_;
    std::vector<protocol::Op> explained_;
    std::optional<protocol::ChangeId> explained_change_;
    std::vector<std::string> settled_;
    support::Mutex apply_mu_;
    std::atomic<std::uint64_t> value_{0};  // written only with apply_mu_ held
  };

  // apply_ops on operations the client already owns, so a builder's content is not copied again.
  support::Result<protocol::ApplyOpsResponse, VcsError> apply_owned_ops(
      const protocol::ChangeId& change_id, std::vector<protocol::Op> ops);
  // A builder's one operation, with the failure logged in the builder's span too.
  support::Result<protocol::ApplyOpsResponse, VcsError> apply_one(
      const protocol::ChangeId& change_id, protocol::Op op);
  // apply_one in the builder's span, for builders whose span records only the change and the
  // repository.
  support::Result<protocol::ApplyOpsResponse, VcsError> apply_in_span(
      std::string_view builder, const protocol::ChangeId& change_id, protocol::Op op);

  // The doubt's steps, with the apply lock held.
  // Reads the change when a doubt on it is open; when its last_op_id moved, settles the doubt as
  // applied (at the end of what was sent since).
  void check_doubt(const protocol::ChangeId& change_id) REQUIRES(op_id_.apply_mu());
  // Keeps `ops` (content left out) as applied on the change, to explain later refusals.
  void explain(const protocol::ChangeId& change_id, const std::vector<protocol::Op>& ops)
      REQUIRES(op_id_.apply_mu());
  // The doubt was found applied, the change's last_op_id being `now`, after the requests
  // acknowledged since and before `applied_after` (a request applied after it, or none): those
  // acknowledged since go again, the names are settled.
  void settle_doubt(const protocol::ChangeId& change_id, std::uint64_t now,
                    const std::vector<protocol::Op>& applied_after) REQUIRES(op_id_.apply_mu());
  // One retried ApplyOps, with the reply checked; `unanswered` counts its attempts that may have
  // reached the service without an answer.
  support::Result<protocol::ApplyOpsResponse, VcsError> send_ops(
      const protocol::ApplyOpsRequest& request, std::size_t& unanswered)
      REQUIRES(op_id_.apply_mu());

  OpIdCell op_id_;
};

}  // namespace kivo::client
