#pragma once
// A fake service seeded with one small repository, and a client on it with a short retry policy,
// for the client's tests.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "client/service_client.h"
#include "fake_service.h"
#include "protocol/ids.h"
#include "seeded_service_test_util.h"
#include "support/capture_layer.h"
#include "test_certificates.h"
#include "test_support.h"

namespace kivo::client::testing {

inline constexpr char kApiKey[] = "abcdefghijklmnopqrstuvwxyzABCDEF";

// Two changes: "base" (the bookmark main) and "work" on top of it. Several entries at the top so
// that a listing with a page size of 2 spans pages.
inline constexpr char kFixture[] = R"({
  "orgs": {"acme": {"api_key": "abcdefghijklmnopqrstuvwxyzABCDEF"}},
  "repos": [{"org": "acme", "name": "demo", "default_bookmark": "main",
             "changes": [{"label": "base", "message": "first",
                          "files": {"a.txt": "hello", "b.txt": "0123456789abcdefghij",
                                    "c.txt": "", "d/e.txt": "deep", "link": {"symlink": "a.txt"}}},
                         {"label": "work", "parent": "base", "files": {"a.txt": "changed"}}],
             "bookmarks": {"main": "base", "topic": "work"}}]
})";

// A retry policy fast enough for tests: no jitter, so the delays are exact.
inline RetryConfig fast_retry() {
  RetryConfig retry;
  retry.initial_interval = std::chrono::milliseconds(5);
  retry.multiplier = 2.0;
  retry.randomization_factor = 0.0;
  retry.max_interval = std::chrono::milliseconds(40);
  retry.max_elapsed_time = std::chrono::seconds(5);
  return retry;
}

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

class FakeServiceTest : public fake::testing::SeededServiceTest {
 protected:
  FakeServiceTest() : SeededServiceTest(kFixture, kApiKey) {}
  // The service stops before its certificates go.
  ~FakeServiceTest() override { fake_.reset(); }

  // A client of the seeded repository with `key` (nullopt: no key at all).
  VcsClient client(std::optional<std::string> key = std::string(kApiKey),
                   RetryConfig retry = fast_retry(), std::string scheme = "http",
                   std::string host = "127.0.0.1") {
    ServiceClientConfig config;
    config.api_key = std::move(key);
    config.vcs_endpoint = fmt::format("{}://{}:{}", scheme, host, fake_->grpc_port());
    config.retry = retry;
    auto service = ServiceClient::from_config(std::move(config));
    EXPECT_TRUE(service.ok());
    return service->vcs(repo_.id);
  }

  // Starts the service over TLS with a certificate for `names` signed by `pki_`'s authority;
  // `other_pki_` is a second authority, which signed nothing the service shows.
  void start_tls(const std::string& names = "DNS:localhost,IP:127.0.0.1") {
    tls_dir_ = std::make_unique<fake::testing::ScratchDir>();
    const std::filesystem::path& dir = tls_dir_->path();
    std::filesystem::create_directory(dir / "trusted");
    std::filesystem::create_directory(dir / "other");
    auto trusted = fake::write_test_certificates(dir / "trusted", names);
    auto other = fake::write_test_certificates(dir / "other");
    ASSERT_TRUE(trusted.ok() && other.ok());
    pki_ = *trusted;
    other_pki_ = *other;
    fake::FakeServiceOptions options;
    options.tls = fake::TlsFiles{pki_.cert_file, pki_.key_file};
    start_service(std::move(options));
  }

  std::unique_ptr<fake::testing::ScratchDir> tls_dir_;
  fake::TestCertificates pki_;
  fake::TestCertificates other_pki_;
};

inline protocol::ChangeId change_id_of(const fake::ChangeState& state) {
  return protocol::ChangeId(state.change.id);
}
inline protocol::CommitId commit_id_of(const fake::ChangeState& state) {
  return protocol::CommitId(state.commit.oid);
}

}  // namespace kivo::client::testing
