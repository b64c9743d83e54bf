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

}  // namespace
}  // namespace kivo::client
