// The local named pipe under the transport: the listener of the service's
// pipe and the dialer of its clients. On Windows these are real named pipes;
// elsewhere a Unix domain socket of the simulated machine stands for the pipe
// (see docs/simulated-machine.md), seen by both ends under the pipe's Windows
// path.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/api/grpc/net.h"
#include "common/errs/errors.h"
#include "common/sync/context.h"
#include "common/util/clock.h"

namespace kelvo::common::api {

// Addresses of this form are dialled and served as named pipes.
inline constexpr std::string_view PipeAddressPrefix = R"(\\.\pipe\)";
// All access for everyone: who may talk is decided by the TLS peer check and
// the handlers' guards, not by the pipe's ACL.
inline constexpr std::string_view PipeSecurityDescriptor = "D:(A;;GA;;;WD)";
// The busy-pipe rule of the dialer.
inline constexpr std::chrono::nanoseconds pipeBusyRetryInterval = std::chrono::milliseconds(10);
inline constexpr std::chrono::nanoseconds pipeBusyGiveUp = std::chrono::seconds(2);

bool IsPipeAddress(std::string_view address);

// Opens the pipe for reading and writing. While every instance is busy it
// retries every 10 ms and gives up after 2 s (waits on clock, bounded by
// ctx); a pipe that does not exist fails at once. The stream's peer address
// is the pipe path as given.
errs::Result<std::unique_ptr<grpc::ByteStream>> DialNamedPipe(const sync::Context& ctx, const std::string& path,
                                                              util::TimeProvider& clock = util::SystemTime());

// Creates the pipe server at path with the security descriptor (an SDDL
// text). Accepted streams report the pipe path as the peer address and keep
// the client's operating-system identity (PeerInfo::credentials). A pipe
// path that a live server still serves is refused; what a dead server left
// behind is removed.
errs::Result<std::unique_ptr<grpc::Listener>> ListenNamedPipe(
    const std::string& path, std::string_view sddl = PipeSecurityDescriptor);

// Simulation only: the Unix mode of the socket that stands for a pipe with
// this security descriptor, as far as Unix permissions can say it. Only
// allowing entries that grant writing (GA, GW, FA, FW or such bits in a
// number) count: one for everyone, authenticated users, users or
// interactive users opens the socket to all (0666); otherwise only the
// server's own user may connect (0600).
int PipeSocketMode(std::string_view sddl);

// Simulation only (no effect on Windows): the root of the simulated machine
// whose pipes/ folder holds the sockets; empty goes back to the process's
// machine. Tests point it at a temporary machine.
void SetPipeMachineRoot(std::string root);

}  // namespace kelvo::common::api
