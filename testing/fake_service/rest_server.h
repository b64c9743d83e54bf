#pragma once
// The HTTP side of the fake service on 127.0.0.1: the repository API under "/v1" and the control
// endpoints under "/_control/" for tests that run the service as a separate process.
//
// Repository API (bearer key of the organisation): GET /v1/{org}/repos[?cursor=C] and
// GET /v1/{org}/{repo}; errors are {"error": {"code", "message"}}.
// Control (no key; bodies and replies are JSON):
//   POST /_control/serving       {"grpc": bool}: stops the gRPC server (an outage; the store and
//                                 the port are kept) or serves again on the same port
//   POST /_control/script        {"method", "action": "fail"|"delay"|"hang"|"raw"|"drop_field"|
//                                 "drip"|"throttle"|...,
//                                 "count", "code", "message", "delay_ms", "bytes_per_second",
//                                 "raw_hex", "field",
//                                 "after_items", "trailing_metadata": {key: value}}
//   POST /_control/clear_scripts, /_control/release {"method"?}, /_control/clear_journal,
//        /_control/reset_counts
//   POST /_control/latency       {"ms"}: every gRPC call waits that long before its answer
//                                 (0: none)
//   GET  /_control/journal[?method=M]  {"entries": [{"method", "object", "request", "metadata",
//                                                   "time"}]}
//   GET  /_control/counts  {"calls", "objects", "peak_concurrency"};  GET
//   /_control/hanging?method=M POST /_control/move_bookmark {"org", "repo", "bookmark", "commit"
//   (hex)} POST /_control/add_commit    {"org", "repo", "change" (32 letters), "message",
//                                 "files": {path: content}, "delete": [path]}

#include <functional>
#include <memory>

#include "control.h"
#include "service_options.h"
#include "store.h"

namespace kivo::fake {

class RestServer {
 public:
  // Switches the gRPC server off (false) or on again (true) for /_control/serving.
  using GrpcSwitch = std::function<Res<support::Unit>(bool serving)>;

  // `store` and `control` must outlive the server; `grpc_switch` may be empty (the endpoint then
  // answers 404).
  static Res<std::unique_ptr<RestServer>> start(Store& store, Control& control,
                                                const FakeServiceOptions& options,
                                                GrpcSwitch grpc_switch = {});
  ~RestServer();
  RestServer(const RestServer&) = delete;
  RestServer& operator=(const RestServer&) = delete;

  int port() const;
  void stop();

 private:
  struct Impl;
  explicit RestServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::fake
