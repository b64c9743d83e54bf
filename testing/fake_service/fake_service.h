#pragma once
// The fake version-control service in one object: the store, the control, and the gRPC and REST
// servers on 127.0.0.1. Tests start it in-process on ephemeral ports; the kivo-fake-service binary
// wraps it for other processes. Pulls in neither gRPC nor HTTP headers.

#include <memory>
#include <mutex>
#include <string>

#include "control.h"
#include "seed.h"
#include "service_options.h"
#include "store.h"

namespace kivo::fake {

class GrpcServer;
class RestServer;

class FakeService {
 public:
  static Res<std::unique_ptr<FakeService>> start(FakeServiceOptions options = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Stops both servers; calls that hang are released first. Also done by the destructor.
  void stop();

  // An outage: both servers stop listening (hanging calls are released, connections close) while
  // the store, the control and the ports are kept; serve_again() listens on the same ports
  // again. Over HTTP, POST /_control/serving switches the gRPC server only, since the control
  // endpoints live on the REST server. Not to be called concurrently with stop().
  void stop_serving();
  Res<support::Unit> serve_again();
  // The gRPC server alone, as the control endpoint does it.
  Res<support::Unit> set_grpc_serving(bool serving);

  int grpc_port() const;
  int rest_port() const;
  std::string grpc_target() const;    // "127.0.0.1:PORT"
  std::string rest_base_url() const;  // "http://127.0.0.1:PORT", https with TLS; no "/v1"

  Store& store() { return store_; }
  Control& control() { return control_; }

  // Seeding shortcuts; the organisation is made with `api_key` when it does not exist.
  Res<SeededRepo> seed_directory(const std::string& org, const std::string& api_key,
                                 const std::string& repo, const std::filesystem::path& dir,
                                 const std::string& default_bookmark = "main");
  Res<std::vector<SeededRepo>> seed_fixture(std::string_view fixture_json,
                                            const std::string& default_api_key);

 private:
  explicit FakeService(FakeServiceOptions options);

  FakeServiceOptions options_;
  Store store_;
  Control control_;
  // The ports first taken, kept through outages.
  int grpc_port_ = 0;
  int rest_port_ = 0;
  // Serialises outages and restarts, which replace the servers below. The port getters read only
  // the two ports above, which never change after start().
  std::mutex serving_mu_;
  std::unique_ptr<GrpcServer> grpc_;  // guarded by serving_mu_ after start()
  std::unique_ptr<RestServer> rest_;  // guarded by serving_mu_ after start()
};

// Whether a TCP connection to 127.0.0.1:`port` is accepted now: how a test or bench tells that a
// restarted service serves again, without a sleep.
bool accepts_connections(int port);

}  // namespace kivo::fake
