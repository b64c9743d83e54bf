#pragma once

#include <string_view>

namespace kivo::client {

// True when a library's log line names the authorization header (any letter case). Such lines may
// carry the bearer token, so the log bridges drop them whole.
bool mentions_authorization(std::string_view text);

}  // namespace kivo::client
