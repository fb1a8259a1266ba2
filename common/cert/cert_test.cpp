#include "common/cert/cert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace kelvo::common::cert {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Msg(const errs::Err& e) {
  auto n = errs::Nearest(e);
  return n ? n->Message() : e->Text();
}

std::shared_ptr<EVP_PKEY> ReadKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return {k, EVP_PKEY_free};
}

std::shared_ptr<X509_REQ> ReadCSR(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_REQ* r = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return {r, X509_REQ_free};
}

// A self-signed certificate with the common name cn, as PEM, of the key in
// keyPem (a new one when empty).
std::string SelfSigned(const std::string& cn, std::string keyPem = "") {
  if (keyPem.empty()) {
    auto made = CreateKey();
    EXPECT_TRUE(made.has_value());
    keyPem = made.value_or("");
  }
  auto key = ReadKey(keyPem);
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Org"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key.get());
  X509_sign(x, key.get(), EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  std::string out(p, static_cast<size_t>(n));
  BIO_free(bio);
  X509_free(x);
  return out;
}

// The key in pem as PKCS #8, its curve written as explicit parameters, as
// some conversion tools write it.
std::string WithExplicitCurve(const std::string& pem) {
  auto key = ReadKey(pem);
  EXPECT_EQ(EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_ENCODING, OSSL_PKEY_EC_ENCODING_EXPLICIT), 1);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  std::string out(p, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string TempPath(const std::string& name) {
  return (std::filesystem::path(::testing::TempDir()) /
          ("cert_test_" + std::to_string(::getpid()) + "_" + name))
      .string();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

// Runs a shell command; returns its exit status and combined output.
std::pair<int, std::string> RunShell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {-1, "popen failed"};
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return {::pclose(p), out};
}

TEST(CreateKeyTest, WritesSEC1PEMOfAP256Key) {
  auto pem = CreateKey();
  ASSERT_TRUE(pem.has_value()) << Msg(pem.error());
  EXPECT_THAT(*pem, StartsWith("-----BEGIN EC PRIVATE KEY-----\n"));
  auto key = ReadKey(*pem);
  ASSERT_TRUE(key);
  char group[64] = {};
  size_t len = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(key.get(), group, sizeof group, &len), 1);
  EXPECT_STREQ(group, "prime256v1");

  auto other = CreateKey();
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*pem, *other);
}

struct CSRCase {
  std::vector<std::string> names;
  std::string cn;
  std::vector<std::string> dns;
};

class CreateCSRTest : public ::testing::TestWithParam<CSRCase> {};

TEST_P(CreateCSRTest, RequestCarriesNamesAndKey) {
  const auto& tc = GetParam();
  auto keyPem = CreateKey();
  ASSERT_TRUE(keyPem.has_value());
  auto csrPem = CreateCSR(*keyPem, tc.names);
  ASSERT_TRUE(csrPem.has_value()) << Msg(csrPem.error());
  EXPECT_THAT(*csrPem, StartsWith("-----BEGIN CERTIFICATE REQUEST-----\n"));

  auto req = ReadCSR(*csrPem);
  ASSERT_TRUE(req);
  EXPECT_EQ(X509_REQ_get_version(req.get()), X509_REQ_VERSION_1);

  // The request's public key is the key's, and the signature holds.
  auto key = ReadKey(*keyPem);
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(pub, key.get()), 1);
  EXPECT_EQ(X509_REQ_verify(req.get(), pub), 1);
  EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_ecdsa_with_SHA256);

  // Subject: only the common name.
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  std::string cn;
  int idx = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (idx >= 0) {
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
    cn.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
  }
  EXPECT_EQ(cn, tc.cn);
  EXPECT_EQ(X509_NAME_entry_count(subject), tc.cn.empty() ? 0 : 1);

  // Exactly one extension (the alternative names), and no other attributes
  // than the extension request.
  EXPECT_EQ(X509_REQ_get_attr_count(req.get()), 1);
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
  ASSERT_NE(exts, nullptr);
  EXPECT_EQ(sk_X509_EXTENSION_num(exts), 1);
  auto* gens = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(gens, nullptr);
  std::vector<std::string> dns;
  for (int i = 0; i < sk_GENERAL_NAME_num(gens); ++i) {
    int type = 0;
    auto* s = static_cast<ASN1_IA5STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(gens, i), &type));
    EXPECT_EQ(type, GEN_DNS);
    dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
  }
  GENERAL_NAMES_free(gens);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  EXPECT_THAT(dns, ElementsAreArray(tc.dns));

  // An independent verifier accepts the request.
  std::string path = TempPath("req.pem");
  WriteFile(path, *csrPem);
  auto [rc, out] = RunShell("openssl req -verify -noout -in '" + path + "'");
  std::filesystem::remove(path);
  EXPECT_EQ(rc, 0) << out;
}

INSTANTIATE_TEST_SUITE_P(Names, CreateCSRTest,
                         ::testing::Values(CSRCase{{"a", "b"}, "a", {"a", "b"}},
                                           CSRCase{{"replaceme"}, "replaceme", {"replaceme"}},
                                           CSRCase{{}, "", {""}}));

TEST(CreateCSRTest, KeyTexts) {
  auto keyPem = CreateKey();
  ASSERT_TRUE(keyPem.has_value());
  auto key = ReadKey(*keyPem);

  // A key as PKCS #8, what a restore or a conversion tool writes.
  auto pkcs8Of = [](EVP_PKEY* k) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    std::string out(p, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  };
  // The same key as PKCS #8.
  std::string pkcs8 = pkcs8Of(key.get());
  ASSERT_THAT(pkcs8, StartsWith("-----BEGIN PRIVATE KEY-----"));
  // Keys of other kinds, which the cloud never signs.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}),
                                                          EVP_PKEY_free),
      p384(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"), EVP_PKEY_free),
      ed25519(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  ASSERT_TRUE(rsa && p384 && ed25519);

  std::string publicPem, encrypted;
  {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key.get());
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    publicPem.assign(p, static_cast<size_t>(n));
    BIO_free(bio);
    bio = BIO_new(BIO_s_mem());
    const std::string pass = "secret";
    PEM_write_bio_PKCS8PrivateKey(bio, key.get(), EVP_aes_128_cbc(), pass.data(), static_cast<int>(pass.size()),
                                  nullptr, nullptr);
    n = BIO_get_mem_data(bio, &p);
    encrypted.assign(p, static_cast<size_t>(n));
    BIO_free(bio);
  }
  ASSERT_THAT(encrypted, StartsWith("-----BEGIN ENCRYPTED PRIVATE KEY-----"));

  // The SEC 1 bytes under another label.
  std::string relabelled = *keyPem;
  for (size_t pos; (pos = relabelled.find("EC PRIVATE KEY")) != std::string::npos;) {
    relabelled.replace(pos, 14, "SOMETHING ELSE");
  }

  struct {
    std::string name;
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"sec1", *keyPem, ""},
      {"text before the block", "key follows\n" + *keyPem, ""},
      // What `openssl ecparam -genkey` writes, and a public key first: the
      // key is the first private key, as the connections take it.
      {"after the curve's parameters",
       "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n" + *keyPem, ""},
      {"after a public key", publicPem + *keyPem, ""},
      // No private key's label: the connections do not take it either.
      {"other label", relabelled, "error parsing private key: "},
      {"explicit curve parameters", WithExplicitCurve(*keyPem),
       "error parsing private key: the key's curve is written as explicit parameters"},
      {"encrypted", encrypted, "error parsing private key: " + ErrKeyEncrypted()->Text()},
      {"empty", "", "error decoding private key PEM"},
      {"no block", "not a key at all", "error decoding private key PEM"},
      {"pkcs8", pkcs8, ""},
      {"rsa", pkcs8Of(rsa.get()), "error parsing private key: not an EC P-256 private key: "},
      {"p-384", pkcs8Of(p384.get()), "error parsing private key: not an EC P-256 private key: "},
      {"ed25519", pkcs8Of(ed25519.get()), "error parsing private key: not an EC P-256 private key: "},
      {"garbage block", "-----BEGIN EC PRIVATE KEY-----\nAAECAwQ=\n-----END EC PRIVATE KEY-----\n",
       "error parsing private key: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto csr = CreateCSR(tc.text, {"x"});
    if (tc.error.empty()) {
      ASSERT_TRUE(csr.has_value()) << Msg(csr.error());
      EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(ReadCSR(*csr).get()), key.get()), 1);
    } else {
      ASSERT_FALSE(csr.has_value());
      if (tc.error.ends_with(": ")) {
        EXPECT_THAT(Msg(csr.error()), StartsWith(tc.error));
      } else {
        EXPECT_EQ(Msg(csr.error()), tc.error);
      }
    }
  }
}

// A key written with explicit curve parameters is written again by its
// curve's name, the same key: a request of it then names its curve, and a
// certificate of the old form tells so.
TEST(NamedCurveKeyTest, ExplicitParametersAreWrittenByTheCurvesName) {
  auto keyPem = CreateKey();
  ASSERT_TRUE(keyPem.has_value());
  const std::string explicitPem = WithExplicitCurve(*keyPem);

  auto named = NamedCurveKey(explicitPem);
  ASSERT_TRUE(named.has_value()) << Msg(named.error());
  ASSERT_TRUE(named->has_value());
  EXPECT_THAT(**named, StartsWith("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_EQ(EVP_PKEY_eq(ReadKey(**named).get(), ReadKey(*keyPem).get()), 1);
  auto csr = CreateCSR(**named, {"x"});
  ASSERT_TRUE(csr.has_value()) << Msg(csr.error());
  // A named P-256 public key is 91 bytes of DER; explicit parameters make
  // it several times longer.
  EXPECT_EQ(i2d_PUBKEY(X509_REQ_get0_pubkey(ReadCSR(*csr).get()), nullptr), 91);

  // Already by name, or not a key: nothing to write, or the failure.
  auto unchanged = NamedCurveKey(*keyPem);
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_FALSE(unchanged->has_value());
  EXPECT_FALSE(NamedCurveKey("not a key").has_value());

  auto byParameters = ParseCertificate(SelfSigned("x", explicitPem));
  ASSERT_TRUE(byParameters.has_value());
  EXPECT_TRUE(byParameters->ExplicitCurveKey());
  auto byName = ParseCertificate(SelfSigned("x", *keyPem));
  ASSERT_TRUE(byName.has_value());
  EXPECT_FALSE(byName->ExplicitCurveKey());
}

TEST(CreateCSRTest, NameOutsideIA5Fails) {
  auto keyPem = CreateKey();
  ASSERT_TRUE(keyPem.has_value());
  auto csr = CreateCSR(*keyPem, {"ok", "caf\xc3\xa9"});
  ASSERT_FALSE(csr.has_value());
  EXPECT_THAT(Msg(csr.error()), StartsWith("error generating CSR: "));
}

TEST(ParseCertificateTest, ChainGivesFirstCertificate) {
  std::string first = SelfSigned("endpoint-1");
  std::string second = SelfSigned("endpoint-2");
  auto c = ParseCertificate("leading text\n" + first + second);
  ASSERT_TRUE(c.has_value()) << Msg(c.error());
  EXPECT_EQ(c->CommonName(), "endpoint-1");
  auto alone = ParseCertificate(first);
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(c->DER(), alone->DER());
  EXPECT_FALSE(c->DER().empty());

  auto cn = CommonNameFromCert(second + first);
  ASSERT_TRUE(cn.has_value());
  EXPECT_EQ(*cn, "endpoint-2");
}

TEST(ParseCertificateTest, Errors) {
  // A certificate request is a PEM block but no certificate.
  auto keyPem = CreateKey();
  ASSERT_TRUE(keyPem.has_value());
  auto csr = CreateCSR(*keyPem, {"x"});
  ASSERT_TRUE(csr.has_value());
  // A real certificate with bytes appended inside its block.
  std::string der = ParseCertificate(SelfSigned("x"))->DER() + "junk";
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio(bio, "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  std::string trailing(p, static_cast<size_t>(n));
  BIO_free(bio);

  struct {
    std::string name;
    std::string text;
    std::string parse;  // ParseCertificate's message (prefix when ending in ": ")
  } cases[] = {
      {"no block", "hello", "error decoding certificate PEM"},
      {"request", *csr, "error parsing certificate: "},
      {"trailing data", trailing, "error parsing certificate: trailing data"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = ParseCertificate(tc.text);
    ASSERT_FALSE(c.has_value());
    auto cn = CommonNameFromCert(tc.text);
    ASSERT_FALSE(cn.has_value());
    if (tc.parse.ends_with(": ")) {
      EXPECT_THAT(Msg(c.error()), StartsWith(tc.parse));
    } else {
      EXPECT_EQ(Msg(c.error()), tc.parse);
    }
    EXPECT_EQ(Msg(cn.error()), "error parsing certificate: " + Msg(c.error()));
  }
}

TEST(CertificateFileTest, ReadsCommonNameAndWrapsEachLayer) {
  std::string good = TempPath("good.pem");
  std::string bad = TempPath("bad.pem");
  std::string missing = TempPath("missing.pem");
  WriteFile(good, SelfSigned("ep-42"));
  WriteFile(bad, "not a certificate");

  auto c = CertificateFromFile(good);
  ASSERT_TRUE(c.has_value()) << Msg(c.error());
  EXPECT_EQ(c->CommonName(), "ep-42");
  auto cn = CommonNameFromCertFile(good);
  ASSERT_TRUE(cn.has_value());
  EXPECT_EQ(*cn, "ep-42");

  auto m = CommonNameFromCertFile(missing);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(Msg(m.error()),
            "error reading certificate file: error reading certificate file: open " + missing +
                ": No such file or directory");

  auto b = CommonNameFromCertFile(bad);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(Msg(b.error()),
            "error reading certificate file: error parsing certificate: error decoding certificate PEM");

  auto dir = CertificateFromFile(::testing::TempDir());
  ASSERT_FALSE(dir.has_value());
  EXPECT_THAT(Msg(dir.error()), StartsWith("error reading certificate file: "));

  std::filesystem::remove(good);
  std::filesystem::remove(bad);
}

}  // namespace
}  // namespace kelvo::common::cert
