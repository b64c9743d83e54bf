/*
 * Generates a fresh P-256 key for an authority and one for a server, builds a self-signed
 * authority certificate and a server certificate signed by it, and writes both certificates and
 * the server's key as PEM files. make_cert fills in the fields common to both, then adds each
 * requested extension through add_extension, which sets the signer as issuer so that "keyid" and
 * "hash" values can be computed from the right keys. Any failure returns an internal error; the
 * writes stop at the first failed file, leaving any files already written in place.
 */
#include "test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

namespace kivo::fake {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// Parses one extension from its config text, such as "critical,CA:TRUE", in a context with no
// config database, and adds it; X509_add_ext stores a copy, so the parsed extension is freed
// either way.
bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` named `common_name`, signed by `issuer_key` (self-signed when the issuer
// is null), valid for a day.
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
               long serial, const std::vector<std::pair<int, const char*>>& extensions) {
  Cert cert(X509_new(), X509_free);
  if (!cert) return cert;
  X509* c = cert.get();
  // The value 2 means X.509 v3, the version that may carry extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Starting a minute in the past keeps a client whose clock runs slightly behind from rejecting
  // the certificate.
  X509_gmtime_adj(X509_getm_notBefore(c), -60);
  X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // With no issuer the certificate is its own signer: its issuer name is its subject, and it is
  // signed with its own key below.
  X509* signer = issuer ? issuer : c;
  X509_set_issuer_name(c, X509_get_subject_name(signer));
  for (const auto& [nid, value] : extensions) {
    // One bad extension discards the whole certificate, and the unique_ptr frees the partial one.
    if (!add_extension(c, signer, nid, value)) return Cert(nullptr, X509_free);
  }
  if (X509_sign(c, issuer_key ? issuer_key : key, EVP_sha256()) == 0)
    return Cert(nullptr, X509_free);
  return cert;
}

template <class F>
bool write_pem(const std::string& path, F&& write) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  // PEM writers return 1 on success; the file is closed even when the write failed, and a failed
  // close fails the call too.
  bool ok = write(f) == 1;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

Res<TestCertificates> write_test_certificates(const std::filesystem::path& dir,
                                              const std::string& names) {
  Key ca_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Key server_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!ca_key || !server_key) return fail(Code::kInternal, "cannot make test keys");
  Cert ca = make_cert(ca_key.get(), "kivo test authority", nullptr, nullptr, 1,
                      {{NID_basic_constraints, "critical,CA:TRUE"},
                       {NID_key_usage, "critical,keyCertSign,cRLSign"},
                       {NID_subject_key_identifier, "hash"}});
  if (!ca) return fail(Code::kInternal, "cannot make the test authority");
  // Serial 2 keeps the server certificate distinct from the authority's serial 1 under the same
  // issuer name; a malformed `names` list makes the subjectAltName extension fail and lands in the
  // error below.
  Cert server = make_cert(server_key.get(), "localhost", ca.get(), ca_key.get(), 2,
                          {{NID_basic_constraints, "critical,CA:FALSE"},
                           {NID_subject_alt_name, names.c_str()},
                           {NID_ext_key_usage, "serverAuth"},
                           {NID_authority_key_identifier, "keyid"}});
  if (!server) return fail(Code::kInternal, "cannot make the test server certificate");

  TestCertificates out{(dir / "ca.pem").string(), (dir / "server.pem").string(),
                       (dir / "server.key").string()};
  bool ok =
      write_pem(out.ca_file, [&](FILE* f) { return PEM_write_X509(f, ca.get()); }) &&
      write_pem(out.cert_file, [&](FILE* f) { return PEM_write_X509(f, server.get()); }) &&
      write_pem(out.key_file, [&](FILE* f) {
        // The key is written unencrypted: no cipher and no passphrase.
        return PEM_write_PrivateKey(f, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      });
  if (!ok) return fail(Code::kInternal, "cannot write the test certificates to " + dir.string());
  return out;
}

}  // namespace kivo::fake
