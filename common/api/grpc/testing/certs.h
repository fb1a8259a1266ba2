// Test certificates made at run time: a CA, a server certificate (SAN
// localhost / 127.0.0.1) and a client certificate, all ECDSA P-256.
#pragma once

#include <string>

namespace kelvo::common::api::grpc::testing {

struct CertPair {
  std::string cert_pem;
  std::string key_pem;
};

struct TestPKI {
  CertPair ca;
  CertPair server;
  CertPair client;
  CertPair other_ca;     // an unrelated CA
  CertPair stranger;     // a client certificate from other_ca
};

// Makes a fresh set (common names "server", "client", "stranger").
TestPKI MakePKI();

// The same key as PEM encrypted with a passphrase (AES-256-CBC).
std::string EncryptKey(const std::string& key_pem, const std::string& passphrase);

// Writes the PEM texts into dir (ca.crt, server.crt, server.key, client.crt,
// client.key) for tools that take files.
void WritePKI(const TestPKI& pki, const std::string& dir);

}  // namespace kelvo::common::api::grpc::testing
