// The server's QUIC listener on Windows: the QUIC package is not built there
// (its libraries have no Windows build here), so a server configured with a
// QUIC address fails to listen instead of silently serving without it.
#include "common/api/server.h"

namespace kelvo::common::api {

errs::Result<std::unique_ptr<grpc::Listener>> ListenQUIC(const std::string& address, const std::string&,
                                                         const std::string&, PeerCertVerifier) {
  return std::unexpected(errs::New("QUIC listener is not available on Windows", "address", address));
}

}  // namespace kelvo::common::api
