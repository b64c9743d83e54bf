#pragma once
// What the operations of VcsClient share: their log target, the one failure event each writes in
// its own span, and the wire form of a commit id.

#include <string_view>

#include "client/errors.h"
#include "protocol/ids.h"
#include "protocol/messages.h"
#include "support/result.h"
#include "support/trace.h"

namespace kivo::client::vcs_detail {

inline constexpr std::string_view kTarget = "kivo_dev::client::vcs";

// Logs a failed operation once, in the current span, then hands the result back.
template <class T>
support::Result<T, VcsError> logged(support::Result<T, VcsError> result) {
  if (!result.ok()) KIVO_DEBUG(kTarget, "", support::trace::field_debug("error", result.error()));
  return result;
}

inline protocol::Oid oid_of(const protocol::CommitId& id) { return protocol::Oid{id.bytes()}; }

}  // namespace kivo::client::vcs_detail
