#pragma once
// What the log bridges (gRPC's log function, libcurl's debug callback) keep out of the log: lines
// that name the authorization header, the byte dumps of gRPC's transport traces, and every secret
// the process holds, in its text and hex forms.

#include <string>
#include <string_view>

namespace kivo::client {

// True when a library's log line names the authorization header (any letter case). Such lines may
// carry the bearer token, so the log bridges drop them whole.
bool mentions_authorization(std::string_view text);

// True for the gRPC sources whose trace lines dump the bytes of the connection (the TCP and TLS
// endpoints). Those bytes hold the request headers, where HPACK names the authorization header by
// a table index only, so the word test above cannot see them; such lines are dropped whole.
bool is_byte_dump_source(std::string_view file);

// Adds a secret (an API key) to those the bridges scrub; an empty one is ignored. Secrets stay
// registered for the life of the process. Thread-safe.
void register_secret(std::string_view secret);

// `line` with every registered secret replaced by "<redacted>", in its text form and in its hex
// forms (lower or upper case, bytes separated by one space or not at all), as byte dumps show
// them. Thread-safe.
std::string scrub_secrets(std::string_view line);

}  // namespace kivo::client
