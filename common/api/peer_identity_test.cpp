/*
 * Feeds hand-made peer records, with certificates generated in memory, to ReadEndpointFromPeer, so
 * its identity and error results are checked without a TLS handshake.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/api/api.h"
#include "common/api/trust.h"

namespace kelvo::common::api {
namespace {

using ::testing::StartsWith;

// A self-signed certificate with the given common name (DER).
std::string CertDer(const std::string& cn) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  // X.509 counts versions from zero, so 2 means v3.
  X509_set_version(x.get(), 2);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // The issuer is copied from the subject, so the CN must be set before this.
  X509_set_issuer_name(x.get(), X509_get_subject_name(x.get()));
  X509_sign(x.get(), key.get(), EVP_sha256());
  unsigned char* p = nullptr;
  // With p null, i2d_X509 allocates the buffer, which must be released with OPENSSL_free after the
  // copy.
  int n = i2d_X509(x.get(), &p);
  std::string s(reinterpret_cast<char*>(p), static_cast<size_t>(n));
  OPENSSL_free(p);
  return s;
}

TEST(ReadEndpointFromPeer, IdentityAddressAndNoCertificate) {
  grpc::PeerInfo tls{.network = "tcp", .address = "10.0.0.2:5000", .secure = true};
  // Only the first entry names the peer, so the result is device-7, not ca.
  tls.cert_chain_der = {CertDer("device-7"), CertDer("ca")};
  PeerEndpoint pe = ReadEndpointFromPeer(tls);
  EXPECT_EQ(pe.EndpointID, "device-7");
  EXPECT_EQ(pe.Address, "10.0.0.2:5000");
  EXPECT_FALSE(pe.Err);

  // Secure but without a chain: the sentinel comes back unwrapped, with the address still filled
  // in.
  grpc::PeerInfo noCert{.network = "unix", .address = "/run/agent.sock", .secure = true};
  pe = ReadEndpointFromPeer(noCert);
  EXPECT_EQ(pe.EndpointID, "");
  EXPECT_EQ(pe.Address, "/run/agent.sock");
  EXPECT_EQ(pe.Err, ErrNoPeerCertificate());
  EXPECT_EQ(pe.Err->Text(), "no peer certificate");

  grpc::PeerInfo plain{.network = "tcp", .address = "10.0.0.3:1"};
  pe = ReadEndpointFromPeer(plain);
  EXPECT_EQ(pe.Address, "10.0.0.3:1");
  ASSERT_TRUE(pe.Err);
  // Here the sentinel is wrapped, so plain comparison fails while errs::Is finds it.
  EXPECT_NE(pe.Err, ErrNoPeerCertificate());
  EXPECT_TRUE(errs::Is(pe.Err, ErrNoPeerCertificate()));
  EXPECT_THAT(pe.Err->Text(), StartsWith("cannot get peer TLS info"));
}

}  // namespace
}  // namespace kelvo::common::api
