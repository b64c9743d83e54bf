#include <gtest/gtest.h>

#include <cstdlib>

#include "client/fake_fixture_test_util.h"
#include "client/tls_test_util.h"

namespace kivo::client {
namespace {

using testing::FakeServiceTest;

// SSL_CERT_FILE set for the lifetime of the object, the previous value restored after.
class ScopedCertFile {
 public:
  explicit ScopedCertFile(const std::string& file) {
    if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  ~ScopedCertFile() {
    if (old_) {
      ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }

 private:
  std::optional<std::string> old_;
};

class TlsClient : public FakeServiceTest {
 protected:
  void SetUp() override {
    pki_ = testing::make_test_pki();
    other_pki_ = testing::make_test_pki();
    fake::FakeServiceOptions options;
    options.tls = fake::TlsFiles{pki_.server_cert_file, pki_.server_key_file};
    start(std::move(options));
  }
  void TearDown() override {
    fake_.reset();
    std::filesystem::remove_all(pki_.dir);
    std::filesystem::remove_all(other_pki_.dir);
  }

  testing::TestPki pki_;
  testing::TestPki other_pki_;
};

TEST_F(TlsClient, TrustsTheServiceThroughSslCertFile) {
  ScopedCertFile roots(pki_.ca_cert_file);
  // The scheme in upper case still means TLS.
  auto commit = client(std::string(testing::kApiKey), testing::fast_retry(), "HTTPS", "localhost")
                    .get_commit(protocol::CommitId(repo_.head.commit.oid));
  ASSERT_TRUE(commit.ok()) << fmt::format("{}", commit.error());
  EXPECT_EQ(commit->oid->value, repo_.head.commit.oid);
}

TEST_F(TlsClient, RefusesAServiceItDoesNotTrust) {
  ScopedCertFile roots(other_pki_.ca_cert_file);
  RetryConfig retry = testing::fast_retry();
  retry.max_elapsed_time = std::chrono::milliseconds(20);
  auto commit = client(std::string(testing::kApiKey), retry, "https", "localhost")
                    .get_commit(protocol::CommitId(repo_.head.commit.oid));
  ASSERT_FALSE(commit.ok());
  EXPECT_EQ(commit.error().status.code, StatusCode::Unavailable);
  EXPECT_TRUE(control().journal("GetCommit").empty());
}

}  // namespace
}  // namespace kivo::client
