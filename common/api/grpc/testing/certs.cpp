#include "common/api/grpc/testing/certs.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace kelvo::common::api::grpc::testing {
namespace {

std::string Pem(auto write, auto* obj) {
  BIO* b = BIO_new(BIO_s_mem());
  write(b, obj);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

struct Made {
  X509* cert;
  EVP_PKEY* key;
};

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (!ext) throw std::runtime_error("bad extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Made Make(const char* cn, const Made* issuer, bool ca, const char* san, long serial) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 30);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* issuer_cert = issuer ? issuer->cert : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuer_cert));
  if (ca) {
    AddExt(x, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(x, issuer_cert, NID_basic_constraints, "CA:FALSE");
    AddExt(x, issuer_cert, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  if (san) AddExt(x, issuer_cert, NID_subject_alt_name, san);
  X509_sign(x, issuer ? issuer->key : key, EVP_sha256());
  return {x, key};
}

CertPair ToPem(const Made& m) {
  CertPair p;
  p.cert_pem = Pem([](BIO* b, X509* x) { PEM_write_bio_X509(b, x); }, m.cert);
  p.key_pem = Pem([](BIO* b, EVP_PKEY* k) { PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); },
                  m.key);
  return p;
}

void Free(Made& m) {
  X509_free(m.cert);
  EVP_PKEY_free(m.key);
}

}  // namespace

TestPKI MakePKI() {
  Made ca = Make("test-ca", nullptr, true, nullptr, 1);
  Made server = Make("server", &ca, false, "DNS:localhost,IP:127.0.0.1", 2);
  Made client = Make("client", &ca, false, nullptr, 3);
  Made other = Make("other-ca", nullptr, true, nullptr, 4);
  Made stranger = Make("stranger", &other, false, nullptr, 5);
  TestPKI pki{ToPem(ca), ToPem(server), ToPem(client), ToPem(other), ToPem(stranger)};
  for (Made* m : {&ca, &server, &client, &other, &stranger}) Free(*m);
  return pki;
}

void WritePKI(const TestPKI& pki, const std::string& dir) {
  auto put = [&](const char* name, const std::string& text) { std::ofstream(dir + "/" + name) << text; };
  put("ca.crt", pki.ca.cert_pem);
  put("server.crt", pki.server.cert_pem);
  put("server.key", pki.server.key_pem);
  put("client.crt", pki.client.cert_pem);
  put("client.key", pki.client.key_pem);
}

std::string EncryptKey(const std::string& key_pem, const std::string& passphrase) {
  BIO* in = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  if (!key) throw std::runtime_error("EncryptKey: not a key");
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(out, key, EVP_aes_256_cbc(), passphrase.data(), static_cast<int>(passphrase.size()),
                                nullptr, nullptr);
  EVP_PKEY_free(key);
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(out);
  return pem;
}

}  // namespace kelvo::common::api::grpc::testing
