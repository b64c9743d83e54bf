#include <gtest/gtest.h>

#include <cstdlib>

#include "client/fake_fixture_test_util.h"
#include "test_certificates.h"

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
    std::string pattern = (std::filesystem::temp_directory_path() / "kivo-tls-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::filesystem::create_directory(dir_ / "trusted");
    std::filesystem::create_directory(dir_ / "other");
    auto pki = fake::write_test_certificates(dir_ / "trusted");
    auto other = fake::write_test_certificates(dir_ / "other");
    ASSERT_TRUE(pki.ok() && other.ok());
    pki_ = *pki;
    other_pki_ = *other;
    fake::FakeServiceOptions options;
    options.tls = fake::TlsFiles{pki_.cert_file, pki_.key_file};
    start(std::move(options));
  }
  void TearDown() override {
    fake_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  fake::TestCertificates pki_;
  fake::TestCertificates other_pki_;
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
