#pragma once
// The per-repository client of the version-control service: one operation per service method,
// each run as a retried call in its own DEBUG span (target "kivo_dev::client::vcs"), and the paged
// listings as streams.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/auth.h"
#include "client/errors.h"
#include "client/page_stream.h"
#include "client/retry.h"
#include "protocol/ids.h"
#include "protocol/messages.h"
#include "protocol/repo_target.h"
#include "support/result.h"

namespace grpc {
class Channel;
}

namespace kivo::client {

// The stub of the service on the organisation's channel with the repository's authentication.
// Copies share the channel and carry their own copy of the authorization value.
struct StubClient {
  std::shared_ptr<grpc::Channel> channel;
  AuthInterceptor auth;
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

  // Page streams; no request is sent before the first poll.
  PageStream<protocol::Change> list_changes(const protocol::CommitId& from,
                                            std::optional<std::uint32_t> page_size) const;
  PageStream<protocol::TreeEntry> list_tree(const protocol::TreeId& tree,
                                            std::optional<std::uint32_t> page_size) const;
  PageStream<protocol::RefInfo> list_refs_stream(std::string prefix,
                                                 std::optional<std::uint32_t> page_size) const;

  StubClient grpc;
  std::string repo_id;
  RetryConfig retry;
  // The last_op_id of the last successful ApplyOps reply; 0 when built.
  std::uint64_t last_op_id = 0;
};

}  // namespace kivo::client
