#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/fake_fixture_test_util.h"

namespace kivo::client {
namespace {

using testing::FakeServiceTest;
using testing::ScopedCertFile;

class TlsClient : public FakeServiceTest {
 protected:
  void SetUp() override { start_tls(); }
};

TEST_F(TlsClient, TrustsTheServiceThroughSslCertFile) {
  ScopedCertFile roots(pki_.ca_file);
  // The scheme in upper case still means TLS.
  auto commit = client(std::string(testing::kApiKey), testing::fast_retry(), "HTTPS", "127.0.0.1")
                    .get_commit(protocol::CommitId(repo_.head.commit.oid));
  ASSERT_TRUE(commit.ok()) << fmt::format("{}", commit.error());
  EXPECT_EQ(commit->oid->value, repo_.head.commit.oid);
}

TEST_F(TlsClient, RefusesAServiceItDoesNotTrust) {
  ScopedCertFile roots(other_pki_.ca_file);
  RetryConfig retry = testing::fast_retry();
  retry.max_elapsed_time = std::chrono::milliseconds(20);
  auto commit = client(std::string(testing::kApiKey), retry, "https", "127.0.0.1")
                    .get_commit(protocol::CommitId(repo_.head.commit.oid));
  ASSERT_FALSE(commit.ok());
  EXPECT_EQ(commit.error().status.code, StatusCode::Unavailable);
  EXPECT_TRUE(control().journal("GetCommit").empty());
}

// A certificate the client refuses is refused again on every attempt: the call fails at its first
// attempt, with the TLS layer's verdict in its message, however long it may retry.
class RefusedCertificate : public FakeServiceTest {
 protected:
  void SetUp() override {}
};

TEST_F(RefusedCertificate, FailsAtTheFirstAttemptWithTheTlsError) {
  struct Case {
    const char* what;
    std::string names;  // what the service's certificate is for
    bool trust_issuer;
    const char* verdict;
  };
  const Case cases[] = {
      {"signed by an authority the client does not trust", "DNS:localhost,IP:127.0.0.1", false,
       "certificate verify failed"},
      {"for another name", "DNS:elsewhere.test", true, "not in peer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_tls(c.names);
    ScopedCertFile roots(c.trust_issuer ? pki_.ca_file : other_pki_.ca_file);
    support::trace::ScopedCapture capture(support::trace::Level::Warn);
    // A budget long enough for many attempts.
    RetryConfig retry = testing::fast_retry();
    retry.max_elapsed_time = std::chrono::seconds(5);
    auto commit = client(std::string(testing::kApiKey), retry, "https", "127.0.0.1")
                      .get_commit(protocol::CommitId(repo_.head.commit.oid));
    ASSERT_FALSE(commit.ok());
    EXPECT_EQ(commit.error().status.code, StatusCode::Unavailable);
    EXPECT_THAT(commit.error().status.message, ::testing::HasSubstr(c.verdict));
    EXPECT_TRUE(capture->events_with_message("retrying gRPC call after transient error").empty());
    EXPECT_TRUE(control().journal("GetCommit").empty());
    fake_.reset();
  }
}

}  // namespace
}  // namespace kivo::client
