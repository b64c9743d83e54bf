/*
 * Sends GetChange for one change in the client's repository through the client's retried gRPC call
 * and returns the whole reply, conflicts included, inside a DEBUG span that carries the change id
 * and repo id.
 */
#include "data/change_detail.h"

#include "client/grpc_call.h"
#include "client/vcs_trace.h"
#include "protocol/methods.h"
#include "support/trace.h"

namespace kivo::data {

namespace trace = support::trace;

support::Result<protocol::GetChangeResponse, client::VcsError> get_change_detail(
    const client::VcsClient& client, const protocol::ChangeId& change_id) {
  trace::Span span = KIVO_SPAN(trace::Level::Debug, client::vcs_detail::kTarget, "get_change",
                               trace::field_debug("change_id", change_id),
                               trace::field("repo_id", client.repo_id));
  trace::EnterGuard entered = span.enter();
  // The lambda runs at once, and logged receives its result, so success and failure both pass
  // through one reporting point.
  return client::vcs_detail::logged(
      [&]() -> support::Result<protocol::GetChangeResponse, client::VcsError> {
        protocol::GetChangeResponse reply =
            KIVO_TRY(client::call_retried(client.grpc, client.retry, protocol::methods::kGetChange,
                                          protocol::GetChangeRequest{client.repo_id, change_id}));
        // A reply without a change becomes an Internal error rather than an empty success.
        if (!reply.change) {
          return support::err(client::VcsError(
              client::Status::make(client::StatusCode::Internal, "server returned empty change")));
        }
        return reply;
      }());
}

}  // namespace kivo::data
