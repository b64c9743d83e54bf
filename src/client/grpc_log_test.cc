#include "client/grpc_log.h"

#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include "client/service_client.h"
#include "support/capture_layer.h"

namespace kivo::client {
namespace {

using support::trace::Level;

// gRPC logs only while the library is initialised, which a client's channel keeps it. Its key
// joins the secrets scrubbed for the rest of the process, so it is one no log line contains.
ServiceClient live_client() {
  auto client = ServiceClient::create("grpc-log-test-key", "http://api.test", "http://127.0.0.1:1");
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

// A key the process holds is scrubbed from every line in the forms a byte dump shows it, and
// the transport's byte dumps are dropped whole.
TEST(GrpcLogBridge, HeldKeysAreScrubbedAndByteDumpsDropped) {
  auto client = ServiceClient::create("Key-42!", "http://api.test", "http://127.0.0.1:1");
  ASSERT_TRUE(client.ok());
  support::trace::ScopedCapture capture;
  const std::vector<std::pair<std::string, std::string>> cases{
      {"text Key-42! end", "text <redacted> end"},
      {"hex 4b 65 79 2d 34 32 21 end", "hex <redacted> end"},
      {"HEX 4B 65 79 2D 34 32 21 end", "HEX <redacted> end"},
      {"packed 4b65792d343221 end", "packed <redacted> end"},
  };
  for (const auto& [line, _] : cases) gpr_log(GPR_ERROR, "%s", line.c_str());
  gpr_log_message("./src/core/lib/iomgr/tcp_posix.cc", 1, GPR_LOG_SEVERITY_ERROR,
                  "WRITE DATA: 01 02 'partial Ke'");
  gpr_log(GPR_ERROR, "after");
  ASSERT_TRUE(capture->find_event("after"));
  for (const auto& [_, scrubbed] : cases) EXPECT_TRUE(capture->find_event(scrubbed)) << scrubbed;
  for (const auto& event : capture->events()) {
    EXPECT_EQ(event.message.find("partial"), std::string::npos);
  }
}

}  // namespace
}  // namespace kivo::client
