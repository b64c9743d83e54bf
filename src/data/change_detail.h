#pragma once
// GetChange with the whole reply. VcsClient::get_change hands back the change record only and
// drops the reply's conflicts, which edit_change needs for the repository's conflict table; this
// asks the same method the same way (retried, DEBUG span "get_change", target
// "kivo_dev::client::vcs", one DEBUG failure event) and keeps the conflicts. It belongs in the
// client; it lives here until the client offers it.

#include "client/errors.h"
#include "client/vcs_client.h"
#include "protocol/ids.h"
#include "protocol/messages.h"
#include "support/result.h"

namespace kivo::data {

// The reply of GetChange for `change_id`; a reply without a change fails with Internal "server
// returned empty change", as VcsClient::get_change does.
support::Result<protocol::GetChangeResponse, client::VcsError> get_change_detail(
    const client::VcsClient& client, const protocol::ChangeId& change_id);

}  // namespace kivo::data
