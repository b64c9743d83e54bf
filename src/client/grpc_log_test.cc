#include "client/grpc_log.h"

#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include "client/service_client.h"
#include "support/capture_layer.h"

namespace kivo::client {
namespace {

using support::trace::Level;

// gRPC logs only while the library is initialised, which a client's channel keeps it.
ServiceClient live_client() {
  auto client = ServiceClient::create("key", "http://api.test", "http://127.0.0.1:1");
  EXPECT_TRUE(client.ok());
  return std::move(client).value();
}

TEST(GrpcLogBridge, LibraryLinesBecomeEventsWithTargetLog) {
  ServiceClient client = live_client();
  install_grpc_log_bridge();  // again: idempotent
  support::trace::ScopedCapture capture;
  gpr_log(GPR_ERROR, "handshake failed: %s", "bad certificate");
  auto event = capture->find_event("handshake failed: bad certificate");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->target, "log");
  EXPECT_EQ(event->level, Level::Error);
  EXPECT_EQ(event->field_text("log.file"), __FILE__);
}

TEST(GrpcLogBridge, LinesThatMentionAuthorizationAreDropped) {
  ServiceClient client = live_client();
  support::trace::ScopedCapture capture;
  gpr_log(GPR_ERROR, "metadata: Authorization: Bearer secret-key");
  gpr_log(GPR_ERROR, "after");
  ASSERT_TRUE(capture->find_event("after"));
  for (const auto& event : capture->events()) {
    EXPECT_EQ(event.message.find("secret-key"), std::string::npos);
  }
}

}  // namespace
}  // namespace kivo::client
