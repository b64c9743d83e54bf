// An outage of the fake service: it stops serving and serves again on the same ports with its
// store intact, in-process and (for the gRPC server) over the control endpoint.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "fake_service.h"
#include "kivo/vcs/vcs.grpc.pb.h"
#include "test_support.h"

namespace kivo::fake {
namespace {

namespace pb = ::kivo::vcs;

class OutageTest : public testing::SampleServiceTest {
 protected:
  void SetUp() override { start({}); }

  // A fresh channel each time, so that no reconnect backoff of an earlier call plays a part.
  grpc::Status resolve_main() {
    auto stub = pb::VCSService::NewStub(
        grpc::CreateChannel(service_->grpc_target(), grpc::InsecureChannelCredentials()));
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "Bearer key");
    pb::ResolveRefRequest req;
    req.set_repo_id(seeded_.id);
    req.set_ref_name("refs/heads/main");
    pb::ResolveRefResponse resp;
    return stub->ResolveRef(&ctx, req, &resp);
  }

  int rest_status() {
    httplib::Client http("127.0.0.1", service_->rest_port());
    auto res = http.Get("/v1/acme/demo", {{"Authorization", "Bearer key"}});
    return res ? res->status : -1;
  }
};

TEST_F(OutageTest, InProcessOutageKeepsPortsAndStore) {
  const int grpc_port = service_->grpc_port(), rest_port = service_->rest_port();
  ASSERT_TRUE(resolve_main().ok());
  service_->stop_serving();
  EXPECT_EQ(resolve_main().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(rest_status(), -1);
  ASSERT_TRUE(service_->serve_again().ok());
  EXPECT_EQ(service_->grpc_port(), grpc_port);
  EXPECT_EQ(service_->rest_port(), rest_port);
  EXPECT_TRUE(resolve_main().ok());
  EXPECT_EQ(rest_status(), 200);
}

TEST_F(OutageTest, ControlEndpointSwitchesTheGrpcServer) {
  httplib::Client http("127.0.0.1", service_->rest_port());
  auto off = http.Post("/_control/serving", R"({"grpc": false})", "application/json");
  ASSERT_TRUE(off && off->status == 200);
  EXPECT_EQ(resolve_main().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(rest_status(), 200);
  auto on = http.Post("/_control/serving", R"({"grpc": true})", "application/json");
  ASSERT_TRUE(on && on->status == 200);
  EXPECT_TRUE(resolve_main().ok());
}

// A call hanging when the outage starts is released, and hangs scripted afterwards wait again.
TEST_F(OutageTest, HangsWaitAgainAfterTheOutage) {
  service_->stop_serving();
  ASSERT_TRUE(service_->serve_again().ok());
  service_->control().script("ResolveRef", FaultAction::hang());
  std::thread call([&] { EXPECT_TRUE(resolve_main().ok()); });
  EXPECT_TRUE(service_->control().wait_for_hanging("ResolveRef", 1, std::chrono::seconds(60)));
  service_->control().release("ResolveRef");
  call.join();
}

}  // namespace
}  // namespace kivo::fake
