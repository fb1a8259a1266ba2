// Trust sets and peer checks: the pool of CA certificates that every peer
// certificate must chain to (an embedded set chosen by name plus the ".crt"
// files of an optional directory), the TLS configurations of the dialling
// and the listening side built on it, and the certificate check both install.
// The peer's identity is the subject common name of its leaf certificate;
// ReadEndpointFromPeer and ErrNoPeerCertificate (api.h) read it from an
// accepted stream.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/api/embed_fs.h"
#include "common/api/grpc/tls.h"
#include "common/errs/errors.h"
#include "common/slog/slog.h"

// OpenSSL's certificate store and certificate, without its headers.
struct x509_store_st;
struct x509_st;

namespace kelvo::common::fs {
class FS;
}

namespace kelvo::common::api {

// A set of trusted CA certificates. Filled while the pool is built, then only
// read, by any number of concurrent handshakes. Every certificate in the pool
// is a trust anchor in its own right, whether self-signed or not.
class CertPool {
 public:
  CertPool();
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  // Adds every "CERTIFICATE" block of pem that parses (others are skipped);
  // false when none was added. A certificate already present counts as added.
  bool AppendCertsFromPEM(std::string_view pem);
  size_t Size() const { return der_.size(); }
  // The certificates (DER) in the order they were added.
  const std::vector<std::string>& Certificates() const { return der_; }
  // The store the TLS layer and the verification use.
  std::shared_ptr<x509_store_st> Store() const { return store_; }

 private:
  std::shared_ptr<x509_store_st> store_;
  std::vector<std::string> der_;
};
using CertPoolPtr = std::shared_ptr<const CertPool>;

// The trust sets compiled into the program: "trusted.d/<set>/<file>.crt".
const EmbedFS& EmbeddedTrustStore();

// The pool of the embedded set (empty name: "prod") and of the ".crt" files
// of directory (none when empty). The first failure ends the build.
errs::Result<CertPoolPtr> LoadCertPool(std::string_view ca_set, const std::string& directory);
// The same with the directory read through fs.
errs::Result<CertPoolPtr> LoadCertPool(std::string_view ca_set, const std::string& directory, fs::FS& fs);

// The two halves of LoadCertPool. An unknown set fails with the embedded
// store's not-found error for its directory; a directory that does not exist
// adds nothing; any other listing or read failure is returned unchanged; a
// file that yields no certificate fails with "failed to append certificate".
errs::Status maybeLoadCertPoolFromEmbedFS(CertPool& pool, std::string_view ca_set);
errs::Status maybeLoadCertPoolFromDir(CertPool& pool, fs::FS& fs, const std::string& directory);

// The subject common name of a certificate (empty when it has none).
std::string CommonNameOf(const x509_st* cert);
// The same from DER; fails when der does not parse.
errs::Result<std::string> CommonNameOf(std::string_view der);

// Decides whether a peer whose chain verified may be who its common name
// says; the same shape as Config::VerifyPeerCommonName.
using CommonNameRule = std::function<errs::Status(const std::string& common_name)>;
// The certificate callback of the TLS layer (grpc::TLSConfig::verify).
using PeerCertVerifier = std::function<errs::Status(const std::vector<std::string>& chain_der)>;

// The dialling side's rule: the common name must be expected_id, else
// "unexpected remote endpoint" with "expected_remote_endpoint_id",
// "actual_remote_endpoint_id" and the fields of dial_logger's context.
CommonNameRule DialerCommonNameRule(std::string expected_id, slog::Logger dial_logger);
// The listening side's rule: own_id passes; any other name is decided by
// verify_peer_common_name, or refused with "unauthorized endpoint" and
// "common_name" when there is none.
CommonNameRule ListenerCommonNameRule(std::string own_id, CommonNameRule verify_peer_common_name);

// Checks a peer's chain (DER, leaf first, as the peer sent it): no chain
// passes (a client without a certificate); otherwise the leaf must verify
// now against the pool's certificates as roots, with the rest of the chain
// as intermediates, for server authentication or without any extended key
// usage, and then pass the common-name rule, if one is given. Shared by the
// TLS configurations below and by the QUIC listener, which verifies the chain
// of its own handshake here.
errs::Status VerifyPeerCertInternal(const CertPool& pool, const CommonNameRule& rule,
                                    const std::vector<std::string>& chain_der);
// VerifyPeerCertInternal as a TLS callback; a failure is logged at debug
// level ("Failed to verify peer certificate") and fails the handshake.
PeerCertVerifier verifyPeerCertFn(CertPoolPtr pool, CommonNameRule rule);

// The whole check that the listening TLS configuration (NewServerTLSConfig)
// makes of a client's chain: first the TLS layer's own verification for
// client authentication against the pool (an extended key usage, when
// present, must allow client authentication; the TLS layer's default
// security level applies to keys and signatures), then verifyPeerCertFn.
// The QUIC listener, whose TLS checks nothing itself, runs it so that it
// admits exactly the clients that TCP and the pipe admit.
PeerCertVerifier ListenerPeerCertFn(CertPoolPtr pool, CommonNameRule rule);

// Whether the endpoint's own certificate (cert_pem: its leaf first, any
// intermediates after it) chains to the pool for client authentication, as
// the peers it connects to verify it. Its dates are not judged: the peers
// judge them on their own clocks.
errs::Status VerifyOwnCertificate(const CertPool& pool, std::string_view cert_pem);

// The dialling side's TLS: own certificate and key in PEM (both empty: no
// client certificate), the TLS layer's own chain and host-name checks off and
// verifyPeerCertFn with DialerCommonNameRule in their place, run within the
// handshake. server_name, when not empty, is sent as server name indication.
errs::Result<std::shared_ptr<grpc::TLSContext>> NewTLSConfig(CertPoolPtr pool, std::string cert_pem,
                                                              std::string key_pem, std::string expected_server_id,
                                                              slog::Logger dial_logger, std::string server_name = "");

// The server name indication for a dialled address: the host of a TCP
// address when it is a name; none for an IP address or a named pipe.
std::string ServerNameOf(std::string_view address);

// The listening side's TLS: own certificate (its common name is the server's
// own endpoint ID) and key; a client certificate is asked for but optional,
// and one that is sent must chain to the pool; no resumption; then
// verifyPeerCertFn with ListenerCommonNameRule.
errs::Result<std::shared_ptr<grpc::TLSContext>> NewServerTLSConfig(CertPoolPtr pool, std::string cert_pem,
                                                                    std::string key_pem,
                                                                    CommonNameRule verify_peer_common_name);

}  // namespace kelvo::common::api
