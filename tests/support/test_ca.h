// The process's test CA and its leaf, for the test server's TLS side.
#pragma once

#include <openssl/types.h>

#include <string>

namespace kestrun::testkit {

struct TestCa {
  EVP_PKEY* caKey = nullptr;
  X509* caCert = nullptr;
  EVP_PKEY* leafKey = nullptr;
  X509* leafCert = nullptr;
  std::string caFile;  // PEM of the CA
};

// Made on first use and kept for the life of the process.
const TestCa& testCa();

// Another CA of the same shape that nothing trusts (caFile stays empty): its leaf is a
// certificate clients must refuse.
const TestCa& untrustedCa();

}  // namespace kestrun::testkit
