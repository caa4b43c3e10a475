// Test certificates made at run time: a CA and a leaf for localhost and 127.0.0.1.
#include "support/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>

#include "support/test_server.h"

namespace kestrun::testkit {
namespace {

// Builds two separate certificate hierarchies in memory, each a self-signed CA that signs one leaf
// for the loopback server. Function-local statics make each of them once, even when threads race
// for the first call. The test CA's certificate is also written to a PEM file, and trustTestCa
// points OpenSSL's default trust at that file; the untrusted CA gets no file.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

// The context carries both certificates because some values are computed: "hash" from the
// subject's public key, "keyid" from the issuer's key identifier. X509_add_ext stores a copy, so
// ext is freed here.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed CA, otherwise a server leaf. The caller owns the result.
X509* makeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
               long serial) {
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starting an hour back tolerates a verifier whose clock is slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* signer = issuer ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  if (!issuer) {
    addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The leaf's "keyid" copies this identifier, so the CA must have it before a leaf is made.
    addExtension(cert, cert, NID_subject_key_identifier, "hash");
  } else {
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    addExtension(cert, signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert, signer, NID_authority_key_identifier, "keyid");
  }
  // The signature covers all the fields above, so it comes last.
  check(X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return cert;
}

TestCa* makeCa(const char* caName) {
  auto* made = new TestCa;
  made->caKey = EVP_EC_gen("P-256");
  made->leafKey = EVP_EC_gen("P-256");
  check(made->caKey && made->leafKey, "key");
  made->caCert = makeCert(made->caKey, caName, nullptr, nullptr, 1);
  made->leafCert = makeCert(made->leafKey, "localhost", made->caCert, made->caKey, 2);
  return made;
}

}  // namespace

const TestCa& testCa() {
  static TestCa* ca = [] {
    auto* made = makeCa("Kestrun Test CA");
    char dir[] = "/tmp/kestrun-test-ca-XXXXXX";
    check(mkdtemp(dir) != nullptr, "temp dir");
    made->caFile = std::string(dir) + "/ca.pem";
    FILE* f = std::fopen(made->caFile.c_str(), "w");
    check(f != nullptr, "write ca.pem");
    PEM_write_X509(f, made->caCert);
    std::fclose(f);
    // The folder goes when the process exits normally; a forked child's _exit leaves it.
    static std::string folder = dir;
    // atexit takes a plain function, so the lambda cannot capture and reads the static instead.
    // folder is built before the registration and is therefore destroyed after this has run.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    });
    return made;
  }();
  return *ca;
}

const TestCa& untrustedCa() {
  static TestCa* ca = makeCa("Kestrun Untrusted CA");
  return *ca;
}

// Replaces an SSL_CERT_FILE that is already set. OpenSSL looks at it when default trust paths are
// loaded, so call this before a client does that.
const std::string& trustTestCa() {
  static const std::string& file = []() -> const std::string& {
    const auto& ca = testCa();
    setenv("SSL_CERT_FILE", ca.caFile.c_str(), 1);
    return ca.caFile;
  }();
  return file;
}

}  // namespace kestrun::testkit
