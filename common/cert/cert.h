// The few certificate operations around enrolment and identity: making the
// endpoint's private key (ECDSA P-256), making the certificate signing
// request the cloud signs, and reading a certificate to learn its common
// name, which is the endpoint ID. All texts are PEM.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errs/errors.h"

// OpenSSL's certificate and key types, kept opaque here.
struct x509_st;
struct evp_pkey_st;

namespace kelvo::common::cert {

// A parsed X.509 certificate. Copies share the same certificate.
class Certificate {
 public:
  explicit Certificate(std::shared_ptr<x509_st> x509) : x509_(std::move(x509)) {}

  // The subject's common name; empty when the subject has none.
  std::string CommonName() const;
  // The certificate's DER encoding.
  std::string DER() const;
  // The validity period's ends, to the second.
  errs::TimePoint NotBefore() const;
  errs::TimePoint NotAfter() const;
  // Whether the certificate's key writes its curve as explicit parameters
  // (the cloud's peers refuse such a certificate).
  bool ExplicitCurveKey() const;
  // The underlying OpenSSL object, for callers that need more of it; it
  // lives as long as any copy of this Certificate.
  x509_st* Raw() const { return x509_.get(); }

 private:
  std::shared_ptr<x509_st> x509_;
};

// The reasons OpenSSL has queued on this thread, joined with "; " (empty
// when there are none). The queue is emptied, so old reasons never leak
// into the next caller's report.
std::string DrainOpenSSLErrors();

// "tls: the private key is encrypted; a key without a passphrase is
// required": nothing asks for a key's passphrase.
const errs::Err& ErrKeyEncrypted();
// The first private key in pem, in any encoding OpenSSL reads (SEC 1,
// PKCS #8, ...), whatever comes before it: text, curve parameters (as
// `ecparam -genkey` writes them), a public key. The one reader of the
// agent's key, for its certificate requests as for its connections, so
// that both take the same keys. An encrypted key fails with
// ErrKeyEncrypted. The caller frees the key.
errs::Result<evp_pkey_st*> ReadPrivateKey(std::string_view pem);

// A new P-256 private key as one "EC PRIVATE KEY" PEM block (SEC 1).
errs::Result<std::string> CreateKey();

// A certificate signing request (one "CERTIFICATE REQUEST" PEM block) signed
// with the key in key_pem (read by ReadPrivateKey; an unencrypted EC P-256
// key, the kind CreateKey makes, written by its curve's name): the subject
// holds only the common name names[0]; the subject-alternative-name
// extension lists every name as a DNS name, in order. No names counts as
// one empty name.
errs::Result<std::string> CreateCSR(std::string_view key_pem, const std::vector<std::string>& names);
// Whether CreateCSR takes the key in key_pem (with its error): a key of
// another kind (RSA, Ed25519, another curve, ...) is one the cloud never
// signs a certificate for.
errs::Status CheckRequestKey(std::string_view key_pem);
// The EC key in key_pem written again by its curve's name (one SEC 1 "EC
// PRIVATE KEY" block) when it writes its curve as explicit parameters;
// nothing when it does not. The key itself, and so any certificate of it,
// stays the same. Fails when the key cannot be read or its curve has no
// name.
errs::Result<std::optional<std::string>> NamedCurveKey(std::string_view key_pem);

// The first PEM block of pem (whatever its label) parsed as one DER
// certificate; later blocks are ignored.
errs::Result<Certificate> ParseCertificate(std::string_view pem);
// ParseCertificate of the whole file at path.
errs::Result<Certificate> CertificateFromFile(const std::string& path);

// The subject's common name of the certificate in pem / in the file at path.
errs::Result<std::string> CommonNameFromCert(std::string_view pem);
errs::Result<std::string> CommonNameFromCertFile(const std::string& path);

}  // namespace kelvo::common::cert
