/*
 * make_test_pki makes two P-256 EC keys, a self-signed CA certificate and a server certificate
 * that the CA signs. It writes the CA certificate, the server certificate and the server key as
 * PEM files and returns their paths. OpenSSL objects live in unique_ptrs with matching deleters.
 * Every failing step throws runtime_error through check, so a broken setup stops the test with a
 * message instead of producing unusable files.
 */
#pragma once
// Throwaway certificates for TLS tests: a CA and a server certificate it signed for "localhost"
// and 127.0.0.1, written as PEM files into a fresh temporary directory.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace kivo::client::testing {

// dir is the mkdtemp directory holding all three files, and the other fields are full paths inside
// it.
struct TestPki {
  std::filesystem::path dir;
  std::string ca_cert_file;
  std::string server_cert_file;
  std::string server_key_file;
};

namespace tls_detail {

// Deleters that let unique_ptr release OpenSSL keys and certificates on every exit path, including
// the throws from check.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Throws with a "test certificate: " prefix so the failing step is named in the test's error.
inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

inline Key new_key() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "keygen");
  return key;
}

// The context names both issuer and subject so extensions that refer to either can be built. The
// nodb variant means no config database, so value must be a literal spec. X509_add_ext stores its
// own copy, which is why the extension is freed here.
inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Signs a certificate for `key` with `issuer_key`; a null `issuer` makes it self-signed.
inline Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                      long serial, bool is_ca) {
  // Version 2 is the zero-based encoding of X.509 v3, which extensions require. Validity runs from
  // one hour before now to 24 hours after, so the certificate is already valid when the test
  // starts.
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // With no issuer, the certificate names itself as issuer and is its own signing context. The
  // caller must then pass the certificate's own key as issuer_key, as make_test_pki does for the
  // CA.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (is_ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  // X509_sign returns the signature's length, so anything not above zero is a failure.
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "sign");
  return cert;
}

inline void write_cert(const std::filesystem::path& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr && PEM_write_X509(f, cert) == 1, "write certificate");
  std::fclose(f);
}

inline void write_key(const std::filesystem::path& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "write key");
  std::fclose(f);
}

}  // namespace tls_detail

// A new CA and a server certificate it signed. The directory is the caller's to remove.
inline TestPki make_test_pki() {
  using namespace tls_detail;
  // mkdtemp rewrites the trailing XXXXXX in place, so after the call pattern holds the created
  // directory's real path used for every file below.
  std::string pattern = (std::filesystem::temp_directory_path() / "kivo-pki-XXXXXX").string();
  check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  TestPki pki{pattern, pattern + "/ca.pem", pattern + "/server.pem", pattern + "/server.key"};
  Key ca_key = new_key();
  // The two certificates get distinct serials, 1 and 2, under the same issuer.
  Cert ca = make_cert(ca_key.get(), "kivo test CA", nullptr, ca_key.get(), 1, true);
  Key server_key = new_key();
  Cert server = make_cert(server_key.get(), "localhost", ca.get(), ca_key.get(), 2, false);
  write_cert(pki.ca_cert_file, ca.get());
  write_cert(pki.server_cert_file, server.get());
  write_key(pki.server_key_file, server_key.get());
  return pki;
}

}  // namespace kivo::client::testing
