#pragma once
// The HTTP side of the fake service on 127.0.0.1: the repository API under "/v1" and the control
// endpoints under "/_control/" for tests that run the service as a separate process.

#include <memory>

#include "control.h"
#include "service_options.h"
#include "store.h"

namespace kivo::fake {

class RestServer {
 public:
  // `store` and `control` must outlive the server.
  static Res<std::unique_ptr<RestServer>> start(Store& store, Control& control,
                                                const FakeServiceOptions& options);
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
