// The peer's identity as the stream's transport information tells it (the
// declarations are in api.h).
#include "common/api/api.h"
#include "common/api/trust.h"

namespace kelvo::common::api {

const errs::Err& ErrNoPeerCertificate() {
  static const errs::Err& err = *new errs::Err(errs::Plain("no peer certificate"));
  return err;
}

PeerEndpoint ReadEndpointFromPeer(const grpc::PeerInfo& peer) {
  PeerEndpoint out;
  out.Address = peer.address;
  if (!peer.secure) {
    out.Err = errs::WrapMessage("cannot get peer TLS info", ErrNoPeerCertificate());
    return out;
  }
  if (peer.cert_chain_der.empty()) {
    out.Err = ErrNoPeerCertificate();
    return out;
  }
  auto cn = CommonNameOf(peer.cert_chain_der.front());
  if (!cn) {
    out.Err = cn.error();
    return out;
  }
  out.EndpointID = std::move(*cn);
  return out;
}

}  // namespace kelvo::common::api
