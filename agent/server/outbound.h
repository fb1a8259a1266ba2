// The local address the agent uses towards a peer.
#pragma once

#include <string>

#include "common/errs/errors.h"

namespace kelvo::agent::server {

// The local IP address the system would use towards address ("host:port");
// "failed to dial server address" or "could not find outbound address".
common::errs::Result<std::string> getOutboundIP(const std::string& address);

}  // namespace kelvo::agent::server
