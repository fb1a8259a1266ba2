#include "common/api/trust.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <utility>

#include "common/api/pipe.h"
#include "common/api/trust_folder.h"
#include "common/cert/cert.h"
#include "common/fs/fs.h"
#include "common/os/datafile.h"
#include "common/os/datafolder.h"

namespace kelvo::common::api {

namespace embedded {
// Generated from trusted.d by the build (cmake/KelvoEmbed.cmake).
extern const EmbeddedFile kTrustedD[];
extern const size_t kTrustedDCount;
}  // namespace embedded

namespace {

constexpr std::string_view kEmbeddedRoot = "trusted.d";
constexpr std::string_view kDefaultSet = "prod";

const slog::Logger& Log() {
  static const slog::Logger log = slog::Default().With("tag", "api");
  return log;
}

std::string OpenSSLMessage() {
  std::string out = cert::DrainOpenSSLErrors();
  return out.empty() ? "unknown error" : out;
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// One DER certificate, nothing before or after it.
errs::Result<X509Ptr> ParseDER(std::string_view der) {
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (!x) return std::unexpected(errs::Plain(OpenSSLMessage()));
  if (p != end) return std::unexpected(errs::Plain("x509: trailing data"));
  return x;
}

errs::Err ErrFailedToAppend() { return errs::Plain("failed to append certificate"); }

errs::KV ToKV(const errs::FieldMap& fields) {
  errs::KV kv;
  kv.reserve(fields.size() * 2);
  for (const auto& [k, v] : fields) {
    kv.emplace_back(k);
    kv.push_back(v);
  }
  return kv;
}

}  // namespace

// ---------------------------------------------------------------------------
// The pool

CertPool::CertPool() : store_(X509_STORE_new(), X509_STORE_free) {
  // A certificate from the CA directory may be an intermediate: like every
  // pool member it ends a chain as a trust anchor.
  X509_STORE_set_flags(store_.get(), X509_V_FLAG_PARTIAL_CHAIN);
}

CertPool::~CertPool() = default;

bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  bool added = false;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    // Blocks of other types, or with headers (encrypted ones), are not ours.
    if (std::string_view(name) == "CERTIFICATE" && *header == '\0') {
      std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(len));
      if (auto x = ParseDER(der); x) {
        if (std::find(der_.begin(), der_.end(), der) == der_.end()) {
          X509_STORE_add_cert(store_.get(), x->get());
          der_.push_back(std::move(der));
        }
        added = true;
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of the PEM list reads as an error
  return added;
}

const EmbedFS& EmbeddedTrustStore() {
  static const EmbedFS fs(std::span<const EmbeddedFile>(embedded::kTrustedD, embedded::kTrustedDCount));
  return fs;
}

errs::Status maybeLoadCertPoolFromEmbedFS(CertPool& pool, std::string_view ca_set) {
  const std::string dir = std::string(kEmbeddedRoot) + "/" + std::string(ca_set.empty() ? kDefaultSet : ca_set);
  auto entries = EmbeddedTrustStore().ReadDir(dir);
  if (!entries) return std::unexpected(entries.error());
  for (const EmbeddedDirEntry& e : *entries) {
    Log().Debug("Adding embedded cert to trust store", "file", e.name);
    auto data = EmbeddedTrustStore().ReadFile(dir + "/" + e.name);
    if (!data) return std::unexpected(data.error());
    if (!pool.AppendCertsFromPEM(*data)) return std::unexpected(ErrFailedToAppend());
  }
  return {};
}

// A CA directory in the vendor folder: the certificates its rule admits
// (ReadDataFolderCAs), each appended.
errs::Status maybeLoadCertPoolFromDataFolder(CertPool& pool, const std::string& directory) {
  auto pems = ReadDataFolderCAs(directory, Log());
  if (!pems) return std::unexpected(pems.error());
  for (const std::string& pem : *pems) {
    if (!pool.AppendCertsFromPEM(pem)) return std::unexpected(ErrFailedToAppend());
  }
  return {};
}

errs::Status maybeLoadCertPoolFromDir(CertPool& pool, fs::FS& fs, const std::string& directory) {
  if (directory.empty()) return {};
  if (os::InDataVendorFolder(directory)) return maybeLoadCertPoolFromDataFolder(pool, directory);
  auto entries = fs.ReadDir(directory);
  if (!entries) {
    if (fs::IsNotExist(entries.error())) return {};
    return std::unexpected(entries.error());
  }
  for (const fs::DirEntry& e : *entries) {
    if (e.IsDir()) continue;
    if (!e.Name().ends_with(".crt")) {
      Log().Debug("Ignoring non-certificate file in CA directory", "file", e.Name());
      continue;
    }
    Log().Debug("Adding cert to trust store", "file", e.Name());
    std::string path = directory;
    if (!path.ends_with('/') && !path.ends_with('\\')) path += directory.find('\\') != std::string::npos ? '\\' : '/';
    auto data = fs.ReadFile(path + e.Name());
    if (!data) return std::unexpected(data.error());
    if (!pool.AppendCertsFromPEM(*data)) return std::unexpected(ErrFailedToAppend());
  }
  return {};
}

errs::Result<CertPoolPtr> LoadCertPool(std::string_view ca_set, const std::string& directory, fs::FS& fs) {
  auto pool = std::make_shared<CertPool>();
  if (auto st = maybeLoadCertPoolFromEmbedFS(*pool, ca_set); !st) return std::unexpected(st.error());
  if (auto st = maybeLoadCertPoolFromDir(*pool, fs, directory); !st) return std::unexpected(st.error());
  return pool;
}

errs::Result<CertPoolPtr> LoadCertPool(std::string_view ca_set, const std::string& directory) {
  return LoadCertPool(ca_set, directory, *fs::NewFS());
}

// ---------------------------------------------------------------------------
// Identities

std::string CommonNameOf(const x509_st* cert) {
  const X509_NAME* name = X509_get_subject_name(cert);
  if (!name) return "";
  // With several common names the last one counts.
  int idx = -1;
  for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) {
    idx = i;
  }
  if (idx < 0) return "";
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, value);
  if (n < 0) {
    ERR_clear_error();
    return "";
  }
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

errs::Result<std::string> CommonNameOf(std::string_view der) {
  auto x = ParseDER(der);
  if (!x) return std::unexpected(x.error());
  return CommonNameOf(x->get());
}

// ---------------------------------------------------------------------------
// Peer checks

CommonNameRule DialerCommonNameRule(std::string expected_id, slog::Logger dial_logger) {
  return [expected_id = std::move(expected_id), dial_logger = std::move(dial_logger)](
             const std::string& common_name) -> errs::Status {
    if (common_name == expected_id) return {};
    errs::KV kv{"expected_remote_endpoint_id", expected_id, "actual_remote_endpoint_id", common_name};
    for (auto& v : ToKV(dial_logger.Fields())) kv.push_back(std::move(v));
    return std::unexpected(errs::NewCodesKV({}, "unexpected remote endpoint", kv));
  };
}

CommonNameRule ListenerCommonNameRule(std::string own_id, CommonNameRule verify_peer_common_name) {
  return [own_id = std::move(own_id), verify = std::move(verify_peer_common_name)](
             const std::string& common_name) -> errs::Status {
    // The holders of the server's own key pair (on the agent's pipe: the
    // command line and the tray program).
    if (common_name == own_id) return {};
    if (verify) return verify(common_name);
    return std::unexpected(errs::New("unauthorized endpoint", "common_name", common_name));
  };
}

errs::Status VerifyPeerCertInternal(const CertPool& pool, const CommonNameRule& rule,
                                    const std::vector<std::string>& chain_der) {
  if (chain_der.empty()) {
    // Only a client may come without a certificate; the server's guards
    // decide what such a peer may do.
    Log().Debug("No peer certificate provided, skipping verification");
    return {};
  }
  std::vector<X509Ptr> certs;
  certs.reserve(chain_der.size());
  for (const std::string& der : chain_der) {
    auto x = ParseDER(der);
    if (!x) return std::unexpected(errs::Plain("tls: failed to parse certificate from server: " + x.error()->Text()));
    certs.push_back(std::move(*x));
  }

  auto freeStack = [](STACK_OF(X509) * s) { sk_X509_free(s); };  // the certificates stay in certs
  std::unique_ptr<STACK_OF(X509), decltype(freeStack)> intermediates(sk_X509_new_null(), freeStack);
  for (size_t i = 1; i < certs.size(); ++i) sk_X509_push(intermediates.get(), certs[i].get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> vctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  ERR_clear_error();
  if (!vctx || X509_STORE_CTX_init(vctx.get(), pool.Store().get(), certs.front().get(), intermediates.get()) != 1) {
    return std::unexpected(errs::Plain("x509: cannot prepare verification: " + OpenSSLMessage()));
  }
  // No host name; the purpose admits a leaf marked for server authentication
  // or one without any extended key usage, on both sides of a connection.
  X509_STORE_CTX_set_purpose(vctx.get(), X509_PURPOSE_SSL_SERVER);
  if (X509_verify_cert(vctx.get()) != 1) {
    int code = X509_STORE_CTX_get_error(vctx.get());
    ERR_clear_error();
    return std::unexpected(errs::Plain(std::string("x509: ") + X509_verify_cert_error_string(code)));
  }
  if (rule) {
    if (auto st = rule(CommonNameOf(certs.front().get())); !st) return st;
  }
  return {};
}

PeerCertVerifier verifyPeerCertFn(CertPoolPtr pool, CommonNameRule rule) {
  return [pool = std::move(pool), rule = std::move(rule)](const std::vector<std::string>& chain_der) -> errs::Status {
    auto st = VerifyPeerCertInternal(*pool, rule, chain_der);
    if (!st) Log().Debug("Failed to verify peer certificate", st.error());
    return st;
  };
}

PeerCertVerifier ListenerPeerCertFn(CertPoolPtr pool, CommonNameRule rule) {
  // The security level a TLS server context gets by default, which its
  // chain verification applies as authentication level.
  static const int securityLevel = [] {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    return ctx ? SSL_CTX_get_security_level(ctx.get()) : 1;
  }();
  PeerCertVerifier then = verifyPeerCertFn(pool, std::move(rule));
  return [pool = std::move(pool), then = std::move(then)](const std::vector<std::string>& chain_der) -> errs::Status {
    if (!chain_der.empty()) {
      std::vector<X509Ptr> certs;
      for (const std::string& der : chain_der) {
        auto x = ParseDER(der);
        if (!x) return then(chain_der);  // reported in the usual words
        certs.push_back(std::move(*x));
      }
      auto freeStack = [](STACK_OF(X509) * st) { sk_X509_free(st); };
      std::unique_ptr<STACK_OF(X509), decltype(freeStack)> sent(sk_X509_new_null(), freeStack);
      for (auto& c : certs) sk_X509_push(sent.get(), c.get());
      std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> vctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
      ERR_clear_error();
      if (!vctx || X509_STORE_CTX_init(vctx.get(), pool->Store().get(), certs.front().get(), sent.get()) != 1) {
        return std::unexpected(errs::Plain("x509: cannot prepare verification: " + OpenSSLMessage()));
      }
      X509_STORE_CTX_set_default(vctx.get(), "ssl_client");
      X509_VERIFY_PARAM_set_auth_level(X509_STORE_CTX_get0_param(vctx.get()), securityLevel);
      if (X509_verify_cert(vctx.get()) != 1) {
        int code = X509_STORE_CTX_get_error(vctx.get());
        ERR_clear_error();
        auto err = errs::Plain(std::string("x509: ") + X509_verify_cert_error_string(code));
        Log().Debug("Failed to verify peer certificate", err);
        return std::unexpected(err);
      }
    }
    return then(chain_der);
  };
}

errs::Status VerifyOwnCertificate(const CertPool& pool, std::string_view cert_pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())),
                                                BIO_free);
  std::vector<X509Ptr> certs;
  while (X509* x = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr) {
    certs.emplace_back(x, X509_free);
  }
  ERR_clear_error();  // the end of the PEM list
  if (certs.empty()) return std::unexpected(errs::Plain("tls: failed to find any PEM data in certificate input"));
  auto freeStack = [](STACK_OF(X509) * st) { sk_X509_free(st); };  // the certificates stay in certs
  std::unique_ptr<STACK_OF(X509), decltype(freeStack)> rest(sk_X509_new_null(), freeStack);
  for (size_t i = 1; i < certs.size(); ++i) sk_X509_push(rest.get(), certs[i].get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> vctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!vctx || X509_STORE_CTX_init(vctx.get(), pool.Store().get(), certs.front().get(), rest.get()) != 1) {
    return std::unexpected(errs::Plain("x509: cannot prepare verification: " + OpenSSLMessage()));
  }
  X509_STORE_CTX_set_default(vctx.get(), "ssl_client");
  X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(vctx.get()), X509_V_FLAG_NO_CHECK_TIME);
  if (X509_verify_cert(vctx.get()) != 1) {
    int code = X509_STORE_CTX_get_error(vctx.get());
    ERR_clear_error();
    return std::unexpected(errs::Plain(std::string("x509: ") + X509_verify_cert_error_string(code)));
  }
  return {};
}

// ---------------------------------------------------------------------------
// TLS configurations

errs::Result<std::shared_ptr<grpc::TLSContext>> NewTLSConfig(CertPoolPtr pool, std::string cert_pem,
                                                              std::string key_pem, std::string expected_server_id,
                                                              slog::Logger dial_logger, std::string server_name) {
  grpc::TLSConfig c;
  c.cert_pem = std::move(cert_pem);
  c.key_pem = std::move(key_pem);
  c.server_name = std::move(server_name);
  // No roots for the TLS layer: it neither checks the chain nor a host name;
  // the callback checks the chain against the pool and the common name
  // against the dialled endpoint ID instead.
  c.verify = verifyPeerCertFn(std::move(pool),
                              DialerCommonNameRule(std::move(expected_server_id), std::move(dial_logger)));
  return grpc::NewClientTLS(std::move(c));
}

std::string ServerNameOf(std::string_view address) {
  if (IsPipeAddress(address)) return "";
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return "";
  std::string host(address.substr(0, colon));
  if (host.empty() || host.front() == '[') return "";  // an IPv6 address
  // An IP address is never sent as a server name.
  if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str())) {
    ASN1_OCTET_STRING_free(ip);
    return "";
  }
  ERR_clear_error();
  return host;
}

errs::Result<std::shared_ptr<grpc::TLSContext>> NewServerTLSConfig(CertPoolPtr pool, std::string cert_pem,
                                                                    std::string key_pem,
                                                                    CommonNameRule verify_peer_common_name) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())),
                                                BIO_free);
  X509Ptr own(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!own) return std::unexpected(errs::Plain("tls: cannot parse certificate: " + OpenSSLMessage()));

  grpc::TLSConfig c;
  c.cert_pem = std::move(cert_pem);
  c.key_pem = std::move(key_pem);
  // A client certificate is asked for but optional (the command line without
  // one may still reach the guarded handlers); one that is sent must chain to
  // the pool, which the TLS layer checks before the callback runs. The TLS
  // layer runs no resumption, so every connection is verified in full.
  c.ca_store = pool->Store();
  c.request_client_cert = true;
  c.verify = verifyPeerCertFn(std::move(pool), ListenerCommonNameRule(CommonNameOf(own.get()),
                                                                      std::move(verify_peer_common_name)));
  // Streams accepted over QUIC need no second handshake: the QUIC listener
  // verifies its own handshake's chain with VerifyPeerCertInternal and hands
  // the server an already authenticated stream (grpc::Authenticated with the
  // chain in its PeerInfo), which grpc::Server::ServeConn serves as it is.
  return grpc::NewServerTLS(std::move(c));
}

}  // namespace kelvo::common::api
