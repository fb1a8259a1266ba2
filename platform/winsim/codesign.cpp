#include "platform/winsim/codesign.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "common/util/random.h"
#include "platform/winsim/machine.h"
#include "platform/winsim/win32_errors.h"

namespace kelvo::platform::winsim::codesign {

namespace {

namespace fs = std::filesystem;

constexpr char kMagic[8] = {'K', 'S', 'I', 'G', 'B', 'L', 'K', '1'};
constexpr size_t kTrailer = 16;
constexpr std::string_view kRootName = "Kelvo Simulated Code Signing Root";

struct pkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct x509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct mdFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyFree>;
using x509Ptr = std::unique_ptr<X509, x509Free>;
using mdPtr = std::unique_ptr<EVP_MD_CTX, mdFree>;

errs::Err sslError(std::string what) { return errs::Plain("codesign: " + what); }

errs::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(errs::Errno(errno, "open " + path));
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return s;
}

errs::Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".sign" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errs::Errno(errno, "create " + tmp));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(errs::Errno(e, "write " + tmp));
    }
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(errs::Errno(e, "rename " + tmp));
  }
  return {};
}

pkeyPtr newKey() { return pkeyPtr(EVP_EC_gen("P-256")); }

x509Ptr newCert(EVP_PKEY* subjectKey, std::string_view cn, X509* issuer, EVP_PKEY* issuerKey) {
  x509Ptr c(X509_new());
  X509_set_version(c.get(), 2);
  std::array<std::uint8_t, 8> serial{};
  common::util::CryptoRandom(serial);
  serial[0] &= 0x7f;
  std::uint64_t sn = 0;
  for (auto b : serial) sn = (sn << 8) | b;
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(c.get()), sn);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 20L * 365 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                             static_cast<int>(cn.size()), -1, 0);
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(c.get(), subjectKey);
  if (X509_sign(c.get(), issuerKey, EVP_sha256()) <= 0) return nullptr;
  return c;
}

std::string pemKey(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}
std::string pemCert(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

errs::Result<pkeyPtr> loadKey(const std::string& path) {
  auto text = readFile(path);
  if (!text) return std::unexpected(text.error());
  BIO* b = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
  pkeyPtr k(PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr));
  BIO_free(b);
  if (!k) return std::unexpected(sslError("cannot read key " + path));
  return k;
}
errs::Result<x509Ptr> loadCert(const std::string& path) {
  auto text = readFile(path);
  if (!text) return std::unexpected(text.error());
  BIO* b = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
  x509Ptr c(PEM_read_bio_X509(b, nullptr, nullptr, nullptr));
  BIO_free(b);
  if (!c) return std::unexpected(sslError("cannot read certificate " + path));
  return c;
}

// Writes key.pem and cert.pem into a fresh folder renamed to dir, so that a
// racing process either sees both files or none; the loser keeps the
// winner's.
errs::Status publishPair(const std::string& dir, EVP_PKEY* key, X509* cert) {
  std::error_code ec;
  fs::create_directories(fs::path(dir).parent_path(), ec);
  std::string tmp = dir + ".tmp" + std::to_string(::getpid());
  fs::remove_all(tmp, ec);
  fs::create_directories(tmp, ec);
  if (ec) return std::unexpected(errs::Errno(ec.value(), "mkdir " + tmp));
  if (auto st = writeFileAtomic(tmp + "/key.pem", pemKey(key), 0600); !st) return st;
  if (auto st = writeFileAtomic(tmp + "/cert.pem", pemCert(cert), 0644); !st) return st;
  if (::rename(tmp.c_str(), dir.c_str()) != 0) fs::remove_all(tmp, ec);
  return {};
}

std::string safeName(std::string_view name) {
  std::string out;
  for (char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

struct block {
  size_t signedLen = 0;  // bytes before the block
  std::string cert, sig;
};

// The block at the end of data, or none.
std::optional<block> findBlock(std::string_view tail, std::uint64_t fileSize) {
  if (tail.size() < kTrailer || std::memcmp(tail.data() + tail.size() - 8, kMagic, 8) != 0) return std::nullopt;
  auto u32 = [&](size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(tail[at + static_cast<size_t>(i)]);
    return v;
  };
  const size_t t = tail.size() - kTrailer;
  const std::uint64_t certLen = u32(t), sigLen = u32(t + 4);
  if (certLen + sigLen + kTrailer > tail.size()) return std::nullopt;
  block b;
  b.cert = std::string(tail.substr(t - sigLen - certLen, certLen));
  b.sig = std::string(tail.substr(t - sigLen, sigLen));
  b.signedLen = fileSize - (certLen + sigLen + kTrailer);
  return b;
}

// Reads the last bytes of the file (enough for a block) and its size.
errs::Result<std::pair<std::string, std::uint64_t>> readTail(const std::string& file) {
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in) return std::unexpected(errs::Errno(errno ? errno : ENOENT, "open " + file));
  const std::uint64_t size = static_cast<std::uint64_t>(in.tellg());
  const std::uint64_t want = std::min<std::uint64_t>(size, 64 * 1024);
  in.seekg(static_cast<std::streamoff>(size - want));
  std::string tail(want, '\0');
  in.read(tail.data(), static_cast<std::streamsize>(want));
  return std::make_pair(std::move(tail), size);
}

// The signer certificate of the block if the machine's root issued it.
errs::Result<x509Ptr> trustedSigner(const block& b, const std::string& rootCertFile) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(b.cert.data());
  x509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(b.cert.size())));
  if (!cert) return std::unexpected(Win32Error(kTrustENoSignature));
  auto root = loadCert(rootCertFile);
  if (!root) return std::unexpected(Win32Error(kCertEUntrustedRoot));
  EVP_PKEY* rootKey = X509_get0_pubkey(root->get());
  if (X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(root->get())) != 0 ||
      X509_verify(cert.get(), rootKey) != 1) {
    return std::unexpected(Win32Error(kCertEUntrustedRoot));
  }
  return cert;
}

std::string commonName(X509* cert) {
  X509_NAME* n = X509_get_subject_name(cert);
  int i = X509_NAME_get_index_by_NID(n, NID_commonName, -1);
  if (i < 0) return "";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, i));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

}  // namespace

std::string DefaultAuthorityDir() { return KELVO_CODESIGN_DIR; }

errs::Status EnsureAuthority(const std::string& dir) {
  const std::string rootDir = dir + "/root";
  if (fs::exists(rootDir + "/cert.pem")) return {};
  auto key = newKey();
  if (!key) return std::unexpected(sslError("cannot make the root key"));
  auto cert = newCert(key.get(), kRootName, nullptr, key.get());
  if (!cert) return std::unexpected(sslError("cannot make the root certificate"));
  return publishPair(rootDir, key.get(), cert.get());
}

errs::Status Sign(const std::string& file, const std::string& authorityDir, const std::string& publisher) {
  if (auto st = EnsureAuthority(authorityDir); !st) return st;
  const std::string pubDir = authorityDir + "/publishers/" + safeName(publisher);
  if (!fs::exists(pubDir + "/cert.pem")) {
    auto rootKey = loadKey(authorityDir + "/root/key.pem");
    if (!rootKey) return std::unexpected(rootKey.error());
    auto rootCert = loadCert(authorityDir + "/root/cert.pem");
    if (!rootCert) return std::unexpected(rootCert.error());
    auto key = newKey();
    auto cert = newCert(key.get(), publisher, rootCert->get(), rootKey->get());
    if (!cert) return std::unexpected(sslError("cannot issue the publisher's certificate"));
    if (auto st = publishPair(pubDir, key.get(), cert.get()); !st) return st;
  }
  auto key = loadKey(pubDir + "/key.pem");
  if (!key) return std::unexpected(key.error());
  auto cert = loadCert(pubDir + "/cert.pem");
  if (!cert) return std::unexpected(cert.error());

  auto data = readFile(file);
  if (!data) return std::unexpected(data.error());
  if (auto b = findBlock(*data, data->size())) data->resize(b->signedLen);

  mdPtr md(EVP_MD_CTX_new());
  size_t sigLen = 0;
  if (EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key->get()) != 1 ||
      EVP_DigestSignUpdate(md.get(), data->data(), data->size()) != 1 ||
      EVP_DigestSignFinal(md.get(), nullptr, &sigLen) != 1) {
    return std::unexpected(sslError("cannot sign " + file));
  }
  std::string sig(sigLen, '\0');
  if (EVP_DigestSignFinal(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &sigLen) != 1) {
    return std::unexpected(sslError("cannot sign " + file));
  }
  sig.resize(sigLen);
  unsigned char* der = nullptr;
  int derLen = i2d_X509(cert->get(), &der);
  std::string certDER(reinterpret_cast<char*>(der), static_cast<size_t>(derLen));
  OPENSSL_free(der);

  std::string out = std::move(*data);
  out += certDER;
  out += sig;
  for (std::uint32_t v : {static_cast<std::uint32_t>(certDER.size()), static_cast<std::uint32_t>(sig.size())}) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  out.append(kMagic, 8);
  struct stat st {};
  mode_t mode = ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  return writeFileAtomic(file, out, mode);
}

errs::Result<std::string> SignerOf(const std::string& file, const std::string& rootCertFile) {
  auto tail = readTail(file);
  if (!tail) return std::unexpected(tail.error());
  auto b = findBlock(tail->first, tail->second);
  if (!b) return std::unexpected(Win32Error(kTrustENoSignature));
  auto cert = trustedSigner(*b, rootCertFile);
  if (!cert) return std::unexpected(cert.error());
  return commonName(cert->get());
}

errs::Result<std::string> Verify(const std::string& file, const std::string& rootCertFile) {
  auto tail = readTail(file);
  if (!tail) return std::unexpected(tail.error());
  auto b = findBlock(tail->first, tail->second);
  if (!b) return std::unexpected(Win32Error(kTrustENoSignature));
  auto cert = trustedSigner(*b, rootCertFile);
  if (!cert) return std::unexpected(cert.error());

  mdPtr md(EVP_MD_CTX_new());
  if (EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(cert->get())) != 1) {
    return std::unexpected(sslError("cannot verify " + file));
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(errs::Errno(errno ? errno : ENOENT, "open " + file));
  std::vector<char> buf(1 << 16);
  for (std::uint64_t left = b->signedLen; left > 0;) {
    const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(left, buf.size()));
    if (!in.read(buf.data(), n)) return std::unexpected(errs::Errno(EIO, "read " + file));
    EVP_DigestVerifyUpdate(md.get(), buf.data(), static_cast<size_t>(n));
    left -= static_cast<std::uint64_t>(n);
  }
  if (EVP_DigestVerifyFinal(md.get(), reinterpret_cast<const unsigned char*>(b->sig.data()), b->sig.size()) != 1) {
    return std::unexpected(Win32Error(kTrustEBadDigest));
  }
  return commonName(cert->get());
}

std::string RootCertFile(const Machine& m) { return m.File("codesign/root.crt"); }

errs::Status InstallRoot(const Machine& m, const std::string& authorityDir) {
  if (auto st = EnsureAuthority(authorityDir); !st) return st;
  auto cert = readFile(authorityDir + "/root/cert.pem");
  if (!cert) return std::unexpected(cert.error());
  std::error_code ec;
  fs::create_directories(fs::path(RootCertFile(m)).parent_path(), ec);
  if (ec) return std::unexpected(errs::Errno(ec.value(), "mkdir codesign"));
  return writeFileAtomic(RootCertFile(m), *cert, 0644);
}

}  // namespace kelvo::platform::winsim::codesign
