// A long-lived channel comes back with the service: after an outage, the first call made once the
// service serves again succeeds within a short retry budget.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/channel.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/fake_fixture_test_util.h"

extern char** environ;

namespace kivo::client {
namespace {

using kivo::fake::accepts_connections;
using testing::FakeServiceTest;

class ReconnectTest : public FakeServiceTest {
 protected:
  // A client whose own retries end well before gRPC's default reconnect backoff (one second
  // after the first failed connection, growing from there) would have let the channel try again.
  ServiceClient service_client(std::chrono::milliseconds budget) {
    RetryConfig retry = testing::fast_retry();
    retry.initial_interval = std::chrono::milliseconds(20);
    retry.max_interval = std::chrono::milliseconds(100);
    retry.max_elapsed_time = budget;
    ServiceClientConfig config;
    config.api_key = testing::kApiKey;
    config.vcs_endpoint = fmt::format("http://127.0.0.1:{}", fake_->grpc_port());
    config.retry = retry;
    auto service = ServiceClient::from_config(std::move(config));
    EXPECT_TRUE(service.ok());
    return std::move(service).value();
  }

  // Waits, without a fixed sleep, until the channel has given up connecting for now.
  static bool wait_for_transient_failure(grpc::Channel& channel) {
    const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(60);
    for (auto state = channel.GetState(false); state != GRPC_CHANNEL_TRANSIENT_FAILURE;
         state = channel.GetState(false)) {
      if (!channel.WaitForStateChange(state, deadline)) return false;
    }
    return true;
  }
};

// An attempt made once the service's port has accepted connections for a moment reaches the
// service, on the client that lived through the outage and on one made after it. Each call gets
// exactly one attempt (a zero budget), so no retry can hide an attempt that failed.
TEST_F(ReconnectTest, AnAttemptMadeOnceTheServiceIsBackSucceeds) {
  for (const bool fresh : {false, true}) {
    SCOPED_TRACE(fresh ? "a client made after the outage" : "the client that lived through it");
    ServiceClient service = service_client(std::chrono::milliseconds(0));
    VcsClient vcs = service.vcs(repo_.id);
    ASSERT_TRUE(vcs.resolve_ref("refs/heads/main").ok());

    fake_->stop_serving();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(vcs.resolve_ref("refs/heads/main").ok());
    ASSERT_TRUE(fake_->serve_again().ok());
    while (!accepts_connections(fake_->grpc_port())) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    std::optional<ServiceClient> later;
    if (fresh) later = service_client(std::chrono::milliseconds(0));
    auto after = (fresh ? later->vcs(repo_.id) : vcs).resolve_ref("refs/heads/main");
    ASSERT_TRUE(after.ok()) << debug_string(after.error().status);
    EXPECT_EQ(after->target_oid->value, repo_.head.commit.oid);
  }
}

// The fake service as a process of its own on fixed ports, killed at will.
class ServiceProcess {
 public:
  ServiceProcess(int grpc_port, int rest_port) {
    std::vector<std::string> args = {KIVO_FAKE_SERVICE_BIN, "--grpc-port",
                                     std::to_string(grpc_port), "--rest-port",
                                     std::to_string(rest_port)};
    // It stops when its standard input closes: that stays open until it is killed.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    // The start-up line: {"grpc_port":N,"rest_port":M}.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    std::sscanf(line.c_str(), "{\"grpc_port\":%d,\"rest_port\":%d}", &grpc_port_, &rest_port_);
  }
  ~ServiceProcess() { kill(); }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    ::close(stdin_);
  }
  int grpc_port() const { return grpc_port_; }
  int rest_port() const { return rest_port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int grpc_port_ = 0;
  int rest_port_ = 0;
};

// The same against a service in another process, killed and started again on the same port: no
// poller of the service's drives the client's connection attempts there. Calls name a repository
// the new process does not know; NotFound shows the attempt reached the service.
TEST(ReconnectToAnotherProcess, AnAttemptMadeOnceTheServiceIsBackReachesIt) {
  auto first = std::make_unique<ServiceProcess>(0, 0);
  const int grpc_port = first->grpc_port(), rest_port = first->rest_port();
  ASSERT_GT(grpc_port, 0);
  RetryConfig retry = testing::fast_retry();
  retry.max_elapsed_time = std::chrono::nanoseconds(0);
  ServiceClientConfig config;
  config.api_key = testing::kApiKey;
  config.vcs_endpoint = fmt::format("http://127.0.0.1:{}", grpc_port);
  config.retry = retry;
  auto service = ServiceClient::from_config(std::move(config));
  ASSERT_TRUE(service.ok());
  VcsClient vcs = service->vcs("no-such-repo");
  ASSERT_NE(vcs.resolve_ref("refs/heads/main").error().status.code, StatusCode::Unavailable);

  first->kill();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(vcs.resolve_ref("refs/heads/main").error().status.code, StatusCode::Unavailable);
  }
  ServiceProcess second(grpc_port, rest_port);
  ASSERT_EQ(second.grpc_port(), grpc_port);
  while (!accepts_connections(grpc_port)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto after = vcs.resolve_ref("refs/heads/main");
  ASSERT_FALSE(after.ok());
  EXPECT_NE(after.error().status.code, StatusCode::Unavailable)
      << debug_string(after.error().status);
}

TEST_F(ReconnectTest, FirstCallAfterAnOutageSucceedsWithinAShortBudget) {
  ServiceClient service = service_client(std::chrono::milliseconds(500));
  VcsClient vcs = service.vcs(repo_.id);
  ASSERT_TRUE(vcs.resolve_ref("refs/heads/main").ok());

  fake_->stop_serving();
  auto during = vcs.resolve_ref("refs/heads/main");
  ASSERT_FALSE(during.ok());
  EXPECT_EQ(during.error().status.code, StatusCode::Unavailable);
  ASSERT_TRUE(wait_for_transient_failure(*service.channel));

  ASSERT_TRUE(fake_->serve_again().ok());
  auto after = vcs.resolve_ref("refs/heads/main");
  ASSERT_TRUE(after.ok()) << debug_string(after.error().status);
  ASSERT_TRUE(after->target_oid);
  EXPECT_EQ(after->target_oid->value, repo_.head.commit.oid);
}

}  // namespace
}  // namespace kivo::client
