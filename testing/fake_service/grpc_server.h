#pragma once
// The gRPC side of the fake service: the twelve methods of kivo.vcs.VCSService on 127.0.0.1,
// served from the store, with the control's scripts, journal and counts applied to every call.

#include <memory>
#include <string>

#include "control.h"
#include "service_options.h"
#include "store.h"

namespace kivo::fake {

// The JSON text (proto field names) of a request of `method` given as its wire bytes; empty when
// the method is unknown. The control renders journaled requests with it.
std::string request_json(const std::string& method, const std::string& bytes);

class GrpcServer {
 public:
  // `store` and `control` must outlive the server.
  static Res<std::unique_ptr<GrpcServer>> start(Store& store, Control& control,
                                                const FakeServiceOptions& options);
  ~GrpcServer();
  GrpcServer(const GrpcServer&) = delete;
  GrpcServer& operator=(const GrpcServer&) = delete;

  int port() const;
  // Stops accepting calls, releases hanging ones and waits for the handlers to end.
  void stop();

 private:
  struct Impl;
  explicit GrpcServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::fake
