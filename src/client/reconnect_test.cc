// A long-lived channel comes back with the service: after an outage, the first call made once the
// service serves again succeeds within a short retry budget.

#include <arpa/inet.h>
#include <grpcpp/channel.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "client/fake_fixture_test_util.h"

namespace kivo::client {
namespace {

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
    const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(10);
    for (auto state = channel.GetState(false); state != GRPC_CHANNEL_TRANSIENT_FAILURE;
         state = channel.GetState(false)) {
      if (!channel.WaitForStateChange(state, deadline)) return false;
    }
    return true;
  }
};

// Whether a TCP connection to 127.0.0.1:`port` is accepted now.
bool accepts_connections(int port) {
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
