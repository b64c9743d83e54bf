#pragma once

namespace kivo::client {

// Routes gRPC's own log lines into events with the target "log". Idempotent; the first
// ServiceClient installs it.
void install_grpc_log_bridge();

}  // namespace kivo::client
