/*
 * Owns the store and the control, and builds the gRPC and REST servers around them. It also
 * rebuilds them for outages. start() creates both servers and writes the ports they were given
 * back into options_. A later rebuild therefore listens on the same ports. stop_serving(),
 * serve_again() and set_grpc_serving() replace the servers under serving_mu_, and each call that
 * brings serving back first calls reopen() on the control. accepts_connections() probes a port
 * with a plain TCP connect.
 */
#include "fake_service.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "grpc_server.h"
#include "rest_server.h"

namespace kivo::fake {

FakeService::FakeService(FakeServiceOptions options)
    : options_(std::move(options)), store_(options_.store) {
  // Turns the journal on or off according to the options. Sets the renderer that turns the raw
  // request bytes into JSON when the journal is read.
  control_.set_journal_enabled(options_.journal);
  control_.set_request_renderer(&request_json);
}

FakeService::~FakeService() { stop(); }

Res<std::unique_ptr<FakeService>> FakeService::start(FakeServiceOptions options) {
  // Built with new because the constructor is private to the class.
  std::unique_ptr<FakeService> service(new FakeService(std::move(options)));
  FakeService* raw = service.get();
  service->grpc_ =
      KIVO_TRY(GrpcServer::start(service->store_, service->control_, service->options_));
  // The chosen port is written back into options_. So when the options asked for port 0 and the
  // server got, say, 41234, a later GrpcServer::start from set_grpc_serving binds 41234 again.
  service->grpc_port_ = service->options_.grpc_port = service->grpc_->port();
  service->rest_ =
      KIVO_TRY(RestServer::start(service->store_, service->control_, service->options_,
                                 [raw](bool serving) { return raw->set_grpc_serving(serving); }));
  service->rest_port_ = service->options_.rest_port = service->rest_->port();
  return service;
}

void FakeService::stop() {
  std::lock_guard lock(serving_mu_);
  // The servers are stopped but still held; stop_serving() also drops them.
  if (grpc_) grpc_->stop();
  if (rest_) rest_->stop();
}

void FakeService::stop_serving() {
  std::lock_guard lock(serving_mu_);
  if (grpc_) grpc_->stop();
  if (rest_) rest_->stop();
  // Dropping the servers lets serve_again() and set_grpc_serving() tell, by a null pointer, which
  // ones to build anew.
  grpc_.reset();
  rest_.reset();
}

Res<support::Unit> FakeService::serve_again() {
  {
    std::lock_guard lock(serving_mu_);
    // Ends the shutdown that GrpcServer::stop() put on the control, so scripted hangs wait again.
    control_.reopen();
    if (!rest_) {
      rest_ = KIVO_TRY(RestServer::start(
          store_, control_, options_, [this](bool serving) { return set_grpc_serving(serving); }));
    }
  }
  // Called after the lock's scope ends, because set_grpc_serving locks the same non-recursive
  // mutex itself.
  return set_grpc_serving(true);
}

Res<support::Unit> FakeService::set_grpc_serving(bool serving) {
  std::lock_guard lock(serving_mu_);
  // Turning off stops and drops the gRPC server, and does nothing if it is already gone.
  if (!serving) {
    if (grpc_) grpc_->stop();
    grpc_.reset();
    return support::Unit{};
  }
  control_.reopen();
  // Building a server only when none is running makes a repeated "on" do nothing. On failure the
  // error is returned and grpc_ stays null.
  if (!grpc_) grpc_ = KIVO_TRY(GrpcServer::start(store_, control_, options_));
  return support::Unit{};
}

int FakeService::grpc_port() const { return grpc_port_; }
int FakeService::rest_port() const { return rest_port_; }

std::string FakeService::grpc_target() const { return fmt::format("127.0.0.1:{}", grpc_port()); }

std::string FakeService::rest_base_url() const {
  return fmt::format("{}://127.0.0.1:{}", options_.tls ? "https" : "http", rest_port());
}

Res<SeededRepo> FakeService::seed_directory(const std::string& org, const std::string& api_key,
                                            const std::string& repo,
                                            const std::filesystem::path& dir,
                                            const std::string& default_bookmark) {
  // An existing organisation keeps its own key; api_key is used only when creating a new one.
  if (!store_.has_org(org)) store_.add_org(org, api_key);
  return seed_from_directory(store_, org, repo, dir, default_bookmark);
}

Res<std::vector<SeededRepo>> FakeService::seed_fixture(std::string_view fixture_json,
                                                       const std::string& default_api_key) {
  return seed_from_fixture(store_, fixture_json, default_api_key);
}

bool accepts_connections(int port) {
  // A blocking connect on a fresh socket, closed again at once. False also when no socket can be
  // made.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool accepted =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return accepted;
}

}  // namespace kivo::fake
