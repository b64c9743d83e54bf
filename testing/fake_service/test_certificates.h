#pragma once
// A throwaway certificate authority and a server certificate it signed, for tests that run the fake
// service with TLS and point a client at the authority (for example through SSL_CERT_FILE).

#include <filesystem>
#include <string>

#include "store.h"

namespace kivo::fake {

struct TestCertificates {
  std::string ca_file;    // the authority's certificate (PEM)
  std::string cert_file;  // the server certificate, by default for "localhost" and 127.0.0.1 (PEM)
  std::string key_file;   // the server's private key (PEM)
};

// Writes "ca.pem", "server.pem" and "server.key" into `dir`, with fresh keys each time. The server
// certificate names `names` (a subject alternative name list, "DNS:..." and "IP:..." entries).
Res<TestCertificates> write_test_certificates(
    const std::filesystem::path& dir, const std::string& names = "DNS:localhost,IP:127.0.0.1");

}  // namespace kivo::fake
