// The server's QUIC listener on POSIX: the QUIC package's listener with the
// listening side's certificate check in the handshake.
#include "common/api/quic/quic.h"
#include "common/api/server.h"

namespace kelvo::common::api {

errs::Result<std::unique_ptr<grpc::Listener>> ListenQUIC(const std::string& address, const std::string& cert_pem,
                                                         const std::string& key_pem, PeerCertVerifier verify) {
  // The QUIC library checks no certificate itself: verify (the chain against
  // the trust pool, then the listener's common-name rule) is the whole check,
  // and a client without a certificate passes it as it does over TCP. The
  // library issues no session tickets, so every connection runs a full
  // handshake.
  const quic::TLSConfig tls{
      .cert_pem = cert_pem,
      .key_pem = key_pem,
      .request_client_cert = true,
      .verify = std::move(verify),
  };
  quic::Settings settings;
  settings.idle_timeout = quicIdleTimeout;
  settings.keep_alive = quicKeepAlivePeriod;
  auto l = quic::Listen(address, tls, settings);
  if (!l) return std::unexpected(l.error());
  return std::unique_ptr<grpc::Listener>(std::move(*l));
}

}  // namespace kelvo::common::api
