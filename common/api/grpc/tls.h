// TLS 1.2/1.3 over any ByteStream, with ALPN "h2". The peer's certificate
// chain is exposed and a verify callback decides whether it is trusted, so
// callers install their own trust rules (common-name checks and the like).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/api/grpc/net.h"
#include "common/errs/errors.h"
#include "common/sync/context.h"

struct x509_store_st;  // OpenSSL's X509_STORE
struct evp_pkey_st;   // OpenSSL's EVP_PKEY

namespace kelvo::common::api::grpc {

struct TLSConfig {
  // Own certificate chain and key (PEM). Required for a server; optional for
  // a client (no client certificate without it).
  std::string cert_pem;
  std::string key_pem;
  // Trusted roots (PEM). When set, OpenSSL verifies the peer's chain against
  // them (no host-name check) before the callback runs. When empty, only the
  // callback decides.
  std::string ca_pem;
  // Trusted roots as a prepared store (its flags apply), shared read-only by
  // every context that holds it; takes the place of ca_pem when set.
  std::shared_ptr<x509_store_st> ca_store;
  // Server: ask the client for a certificate; a client may still send none
  // unless require_client_cert is set.
  bool request_client_cert = false;
  bool require_client_cert = false;
  // Client: server name indication (optional).
  std::string server_name;
  // Runs within the handshake, as soon as the peer's chain arrives (DER,
  // leaf first), after the roots' check; a failure ends the handshake with
  // it. A peer that sent no certificate is judged after the handshake with
  // an empty chain.
  std::function<errs::Status(const std::vector<std::string>& chain_der)> verify;
};

// A prepared configuration (an SSL_CTX), shared by every handshake.
class TLSContext {
 public:
  virtual ~TLSContext() = default;
  // Runs the handshake over raw (closed when ctx ends) and returns the
  // encrypted stream; its Peer() carries the certificate chain.
  virtual errs::Result<std::unique_ptr<ByteStream>> Handshake(const sync::Context& ctx,
                                                              std::unique_ptr<ByteStream> raw) = 0;
};

// Parses the first private key of a PEM text (cert::ReadPrivateKey, the
// reader certificate requests use too). An encrypted key fails with
// ErrKeyEncrypted instead of asking for a passphrase on the terminal. The
// caller frees it.
const errs::Err& ErrKeyEncrypted();  // "tls: the private key is encrypted; ..."
// The peer's alerts about our certificate, from the handshake or, as TLS
// 1.3 sends them after the client's part of the handshake, a read:
// certificate_expired (an OpenSSL peer's answer to a certificate past its
// end) and bad_certificate (its answer to one not yet valid, among other
// faults).
const errs::Err& ErrPeerCertificateExpired();
const errs::Err& ErrPeerBadCertificate();

errs::Result<evp_pkey_st*> ReadPrivateKey(std::string_view pem);

errs::Result<std::shared_ptr<TLSContext>> NewClientTLS(TLSConfig config);
errs::Result<std::shared_ptr<TLSContext>> NewServerTLS(TLSConfig config);

}  // namespace kelvo::common::api::grpc
