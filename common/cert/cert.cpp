/*
 * Creates EC P-256 keys and signed certificate requests, and reads keys and certificates, all as
 * PEM text through OpenSSL. CreateCSR and CheckRequestKey share readRequestKey, which accepts only
 * the permitted kind of key; BuildCSR then fills, signs and encodes the request. The certificate
 * readers all lead to ParseCertificate, whose result keeps the parsed X509 for the accessors.
 * OpenSSL's per-thread error queue is shared state: OpenSSLError drains it into a message, while
 * ERR_clear_error drops reasons that no message will carry, so that a later error does not quote
 * them.
 */
#include "common/cert/cert.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <optional>

namespace kelvo::common::cert {

// Reads the calling thread's queue oldest first and joins the reasons with "; ". Each read removes
// its entry, so a second call in a row returns an empty text.
std::string DrainOpenSSLErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

namespace {

// The free function is part of the type, so the deleter holds no state and a pointer cannot be
// paired with the wrong function at run time.
template <auto Fn>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Fn(p);
  }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using GensPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using EncoderPtr = std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX_free>>;

// Frees the elements along with the stack, so an extension on the stack must have no other owner.
void FreeExtensions(STACK_OF(X509_EXTENSION) * s) { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); }
using ExtsPtr = std::unique_ptr<STACK_OF(X509_EXTENSION), Deleter<FreeExtensions>>;

// The failure of an OpenSSL call: what failed and the library's queued
// reasons.
errs::Err OpenSSLError(std::string_view what) {
  std::string text(what);
  if (std::string reasons = DrainOpenSSLErrors(); !reasons.empty()) text += ": " + reasons;
  return errs::Plain(std::move(text));
}

// One decoded PEM block.
struct PemBlock {
  std::string type;
  std::string bytes;
};

// The first PEM block of text, whatever its label; text before it is
// skipped. Nothing when there is no well-formed block.
std::optional<PemBlock> DecodePEM(std::string_view text) {
  // The BIO reads straight from text without copying it, so text must outlive the BIO.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // The label ends in a NUL but the data does not, so its length must be passed. Both are copied
  // here, before the buffers OpenSSL allocated are released.
  PemBlock b{name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  // The block may be a private key: its bytes are wiped, not just freed.
  OPENSSL_clear_free(data, static_cast<size_t>(len));
  return b;
}

errs::Result<std::string> EncodePEM(const char* type, const unsigned char* der, size_t len) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio(bio.get(), type, "", der, static_cast<long>(len)) <= 0) {
    return std::unexpected(OpenSSLError("PEM encoding"));
  }
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  // p points into the BIO's own buffer, which goes away with bio, so the text is copied out.
  return std::string(p, static_cast<size_t>(n));
}

// Keys are read without a passphrase: OpenSSL's default would ask for one
// on the terminal. The callback refuses and notes that one was wanted.
int RefusePassphrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  // A negative result makes the PEM reader fail; the flag lets ReadPrivateKey tell an encrypted
  // key from a malformed one.
  return -1;
}

// Whether an EC key writes its curve as explicit parameters rather than by
// the curve's name.
bool ExplicitCurve(const EVP_PKEY* key) {
  char encoding[32] = {0};
  size_t len = 0;
  // A key that is not EC, or whose encoding cannot be read, counts as not explicit; neither is
  // reported as an error.
  if (!EVP_PKEY_is_a(key, "EC") ||
      EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_EC_ENCODING, encoding, sizeof encoding, &len) != 1) {
    ERR_clear_error();
    return false;
  }
  return std::string_view(encoding, len) == OSSL_PKEY_EC_ENCODING_EXPLICIT;
}

// The key when it is of the kind the agent makes: EC on P-256, the only
// kind the cloud signs, written by the curve's name (a request or a
// certificate of a key with explicit curve parameters is refused by the
// cloud's peers).
errs::Result<PkeyPtr> RequestKey(PkeyPtr key) {
  // Takes ownership of the key, so a refused key is freed on return. OpenSSL reports P-256 under
  // the name "prime256v1", whichever name it was created with.
  char group[64] = {0};
  size_t glen = 0;
  if (!EVP_PKEY_is_a(key.get(), "EC") ||
      EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) != 1 ||
      std::string_view(group, glen) != "prime256v1") {
    ERR_clear_error();
    // The curve is added only if it was read: an RSA key ends the message with "RSA", a P-384 key
    // with "EC secp384r1".
    return std::unexpected(errs::Plain(std::string("not an EC P-256 private key: ") +
                                       EVP_PKEY_get0_type_name(key.get()) +
                                       (glen ? std::string(" ") + std::string(group, glen) : std::string())));
  }
  // Needed besides the name check, as OpenSSL can recognise the curve even when it is written out
  // as parameters. NamedCurveKey rewrites such a key.
  if (ExplicitCurve(key.get())) {
    return std::unexpected(errs::Plain("the key's curve is written as explicit parameters"));
  }
  return key;
}

// IA5 is 7-bit ASCII. The loop variable is unsigned because a plain char may be signed, and bytes
// from 0x80 up would then be negative and pass.
bool IsIA5(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Builds and signs the request; every failure here is reported as
// "error generating CSR".
errs::Result<std::string> BuildCSR(EVP_PKEY* key, const std::vector<std::string>& names) {
  // Checked up front because ASN1_STRING_set below stores bytes without looking at them.
  for (const auto& n : names) {
    if (!IsIA5(n)) return std::unexpected(errs::Plain("DNS name \"" + n + "\" cannot be encoded as an IA5String"));
  }
  ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) {
    return std::unexpected(OpenSSLError("creating request"));
  }

  // An empty common name is left out rather than written as a zero-length
  // attribute; read back, the common name is empty either way.
  NamePtr subject(X509_NAME_new());
  if (!subject) return std::unexpected(OpenSSLError("creating subject"));
  // The list must not be empty; CreateCSR makes sure of that. The first name serves as common name
  // and also appears among the alternative names.
  const std::string& cn = names.front();
  // OpenSSL limits a common name to 64 characters, so a longer first name fails here.
  if (!cn.empty() &&
      X509_NAME_add_entry_by_NID(subject.get(), NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(cn.data()), static_cast<int>(cn.size()), -1,
                                 0) != 1) {
    return std::unexpected(OpenSSLError("setting common name"));
  }
  // Both setters leave the caller's objects with the caller: subject is copied and still freed
  // here, and key stays with CreateCSR.
  if (X509_REQ_set_subject_name(req.get(), subject.get()) != 1 || X509_REQ_set_pubkey(req.get(), key) != 1) {
    return std::unexpected(OpenSSLError("setting subject"));
  }

  // Built by hand rather than from a config text so that any name,
  // including an empty one, is carried exactly.
  GensPtr gens(sk_GENERAL_NAME_new_null());
  if (!gens) return std::unexpected(OpenSSLError("creating subject alternative names"));
  for (const auto& n : names) {
    // Ownership moves in steps, from s to gn to gens. Each failure path frees just the object that
    // has not been handed on yet.
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    if (!s || ASN1_STRING_set(s, n.data(), static_cast<int>(n.size())) != 1) {
      ASN1_IA5STRING_free(s);
      return std::unexpected(OpenSSLError("creating DNS name"));
    }
    GENERAL_NAME* gn = GENERAL_NAME_new();
    if (!gn) {
      ASN1_IA5STRING_free(s);
      return std::unexpected(OpenSSLError("creating DNS name"));
    }
    // From here gn owns s, so freeing gn after a failed push frees both.
    GENERAL_NAME_set0_value(gn, GEN_DNS, s);
    if (sk_GENERAL_NAME_push(gens.get(), gn) <= 0) {
      GENERAL_NAME_free(gn);
      return std::unexpected(OpenSSLError("adding DNS name"));
    }
  }
  ExtsPtr exts(sk_X509_EXTENSION_new_null());
  // The 0 marks the extension as not critical.
  ExtPtr san(X509V3_EXT_i2d(NID_subject_alt_name, 0, gens.get()));
  if (!exts || !san || sk_X509_EXTENSION_push(exts.get(), san.get()) <= 0) {
    return std::unexpected(OpenSSLError("encoding subject alternative names"));
  }
  san.release();  // owned by exts now
  // The extensions are encoded into the request, so exts remains owned here and is freed on
  // return.
  if (X509_REQ_add_extensions(req.get(), exts.get()) != 1) {
    return std::unexpected(OpenSSLError("adding extensions"));
  }

  // Signing comes after all fields are set, because the signature covers them.
  if (X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) return std::unexpected(OpenSSLError("signing request"));

  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer, which must be freed here. The PEM result is held
  // first so that the buffer is freed whether or not encoding worked.
  int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0) return std::unexpected(OpenSSLError("encoding request"));
  auto pem = EncodePEM("CERTIFICATE REQUEST", der, static_cast<size_t>(len));
  OPENSSL_free(der);
  return pem;
}

// Reads in binary mode, 16 KiB at a time. An empty file is no error here and gives an empty text.
errs::Result<std::string> ReadFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::unexpected(errs::Errno(errno, "open " + path));
  std::string out;
  char buf[16384];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // The error number is saved before fclose, which may overwrite errno.
  int err = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (err != 0) return std::unexpected(errs::Errno(err, "read " + path));
  return out;
}

}  // namespace

// Gives an empty text both when there is no common name and when it cannot be converted to UTF-8.
std::string Certificate::CommonName() const {
  X509_NAME* subject = X509_get_subject_name(x509_.get());
  // With several common names the last, most specific one counts.
  int idx = -1;
  // Each search resumes after the index it is given, so -1 starts at the first entry. With common
  // names at entries 1 and 3, idx ends as 3.
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
    idx = i;
  }
  if (idx < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) {
    ERR_clear_error();
    return {};
  }
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

namespace {

// Counted from the epoch by OpenSSL itself, which needs no time zone.
errs::TimePoint timeOf(const ASN1_TIME* t) {
  std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME_free>> epoch(ASN1_TIME_set(nullptr, 0));
  int days = 0, secs = 0;
  // ASN1_TIME_diff takes a null time to mean the current one, so nulls are caught first; otherwise
  // a missing time would read as now. A failure gives a default time point.
  if (t == nullptr || !epoch || ASN1_TIME_diff(&days, &secs, epoch.get(), t) != 1) {
    ERR_clear_error();
    return {};
  }
  // For 1970-01-02 01:00:00 UTC the difference is 1 day and 3600 seconds, which makes 90000
  // seconds.
  return errs::TimePoint(
      std::chrono::duration_cast<errs::Duration>(std::chrono::hours(24) * days + std::chrono::seconds(secs)));
}

}  // namespace

errs::TimePoint Certificate::NotBefore() const { return timeOf(X509_get0_notBefore(x509_.get())); }
errs::TimePoint Certificate::NotAfter() const { return timeOf(X509_get0_notAfter(x509_.get())); }

// A failed encoding shows only as an empty string.
std::string Certificate::DER() const {
  unsigned char* der = nullptr;
  int len = i2d_X509(x509_.get(), &der);
  if (len <= 0) {
    ERR_clear_error();
    return {};
  }
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

namespace {

// The key pair as an SEC 1 "EC PRIVATE KEY" PEM block.
errs::Result<std::string> ecKeyPEM(EVP_PKEY* key) {
  // For an EC key the "type-specific" structure is the SEC 1 form, which must match the label
  // given to EncodePEM below.
  EncoderPtr ectx(OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr));
  unsigned char* der = nullptr;
  size_t len = 0;
  if (!ectx || OSSL_ENCODER_to_data(ectx.get(), &der, &len) != 1) {
    return std::unexpected(errs::WrapMessage("error marshalling private key", OpenSSLError("SEC 1 encoding")));
  }
  auto pem = EncodePEM("EC PRIVATE KEY", der, len);
  // The DER holds the private key, so it is wiped before the PEM result is even looked at.
  OPENSSL_clear_free(der, len);
  if (!pem) return std::unexpected(errs::WrapMessage("error marshalling private key", pem.error()));
  return pem;
}

}  // namespace

errs::Result<std::string> CreateKey() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return std::unexpected(errs::WrapMessage("error generating EC private key", OpenSSLError("EC key generation")));

  return ecKeyPEM(key.get());
}

const errs::Err& ErrKeyEncrypted() {
  // Allocated once and never destroyed, so the reference stays valid even while static objects are
  // torn down at exit.
  static const errs::Err& e =
      *new errs::Err(errs::Plain("tls: the private key is encrypted; a key without a passphrase is required"));
  return e;
}

// The caller owns the returned key and must free it; the callers here wrap it in a PkeyPtr at
// once. Key types other than EC are accepted too, and RequestKey does the narrowing.
errs::Result<EVP_PKEY*> ReadPrivateKey(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::unexpected(OpenSSLError("cannot parse private key"));
  bool asked = false;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, RefusePassphrase, &asked);
  if (key) {
    // Blocks skipped on the way leave their decoders' complaints behind.
    ERR_clear_error();
    return key;
  }
  // Tested before the general failure, since the refused callback also makes the read fail, and
  // the queued reasons would hide the real cause.
  if (asked) {
    ERR_clear_error();
    return std::unexpected(ErrKeyEncrypted());
  }
  return std::unexpected(OpenSSLError("cannot parse private key"));
}

namespace {

errs::Result<PkeyPtr> readRequestKey(std::string_view key_pem) {
  // The decoded block is discarded; this only gives text without PEM its own message. A lone
  // certificate block passes here and fails in ReadPrivateKey.
  if (!DecodePEM(key_pem)) return std::unexpected(errs::New("error decoding private key PEM"));
  auto read = ReadPrivateKey(key_pem);
  if (!read) return std::unexpected(errs::WrapMessage("error parsing private key", read.error()));
  auto key = RequestKey(PkeyPtr(*read));
  if (!key) return std::unexpected(errs::WrapMessage("error parsing private key", key.error()));
  return key;
}

}  // namespace

errs::Status CheckRequestKey(std::string_view key_pem) {
  if (auto key = readRequestKey(key_pem); !key) return std::unexpected(key.error());
  return {};
}

// Has three outcomes: nothing when the key needs no rewriting, which includes keys that are not
// EC; a new PEM text with the curve named; or an error when the key is unreadable or its curve has
// no name.
errs::Result<std::optional<std::string>> NamedCurveKey(std::string_view key_pem) {
  auto read = ReadPrivateKey(key_pem);
  if (!read) return std::unexpected(read.error());
  PkeyPtr key(*read);
  if (!ExplicitCurve(key.get())) return std::nullopt;
  char group[64] = {0};
  size_t glen = 0;
  // The curve must have a name before the encoding can switch to it. The encoding is then read
  // back to confirm that the switch took effect.
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) != 1 ||
      EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_ENCODING, OSSL_PKEY_EC_ENCODING_GROUP) != 1 ||
      ExplicitCurve(key.get())) {
    return std::unexpected(OpenSSLError("the key's curve has no name"));
  }
  auto pem = ecKeyPEM(key.get());
  if (!pem) return std::unexpected(pem.error());
  return std::optional<std::string>(std::move(*pem));
}

bool Certificate::ExplicitCurveKey() const {
  // The key is borrowed from the certificate and must not be freed. It is null when OpenSSL could
  // not decode it, and the answer is then false.
  const EVP_PKEY* key = X509_get0_pubkey(x509_.get());
  ERR_clear_error();
  return key != nullptr && ExplicitCurve(key);
}

errs::Result<std::string> CreateCSR(std::string_view key_pem, const std::vector<std::string>& names) {
  // No names at all is treated as one empty name: the request then has no common name and a single
  // empty DNS name.
  std::vector<std::string> list = names.empty() ? std::vector<std::string>{""} : names;

  auto key = readRequestKey(key_pem);
  if (!key) return std::unexpected(key.error());

  auto csr = BuildCSR(key->get(), list);
  if (!csr) return std::unexpected(errs::WrapMessage("error generating CSR", csr.error()));
  return csr;
}

errs::Result<Certificate> ParseCertificate(std::string_view pem) {
  auto block = DecodePEM(pem);
  if (!block) return std::unexpected(errs::New("error decoding certificate PEM"));
  auto* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
  auto* end = p + block->bytes.size();
  // d2i_X509 moves p past the bytes it consumed, which is what the comparison with end below
  // relies on.
  X509* raw = d2i_X509(nullptr, &p, static_cast<long>(block->bytes.size()));
  if (!raw) return std::unexpected(errs::WrapMessage("error parsing certificate", OpenSSLError("DER certificate")));
  // Ownership is taken before the trailing-data check, so that early return frees the certificate.
  std::shared_ptr<X509> x509(raw, X509_free);
  // One certificate means exactly one: bytes after it are a malformed block.
  if (p != end) return std::unexpected(errs::WrapMessage("error parsing certificate", errs::Plain("trailing data")));
  return Certificate(std::move(x509));
}

errs::Result<Certificate> CertificateFromFile(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return std::unexpected(errs::WrapMessage("error reading certificate file", data.error()));
  auto c = ParseCertificate(*data);
  if (!c) return std::unexpected(errs::WrapMessage("error parsing certificate", c.error()));
  return c;
}

// A certificate without a common name is a success with an empty text, so callers that need a name
// must check for that.
errs::Result<std::string> CommonNameFromCert(std::string_view pem) {
  auto c = ParseCertificate(pem);
  if (!c) return std::unexpected(errs::WrapMessage("error parsing certificate", c.error()));
  return c->CommonName();
}

errs::Result<std::string> CommonNameFromCertFile(const std::string& path) {
  auto c = CertificateFromFile(path);
  if (!c) return std::unexpected(errs::WrapMessage("error reading certificate file", c.error()));
  return c->CommonName();
}

}  // namespace kelvo::common::cert
