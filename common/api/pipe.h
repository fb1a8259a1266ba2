// The local named pipe under the transport: the listener of the service's
// pipe and the dialer of its clients. On Windows these are real named pipes;
// elsewhere a Unix domain socket of the simulated machine stands for the pipe
// (see docs/simulated-machine.md), seen by both ends under the pipe's Windows
// path.
#pragma once

#include <chrono>
#include <cstdint>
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
// SYSTEM and the Administrators all access; everyone else only what a
// client's open needs: read and write the data, read the attributes, the
// extended attributes and the security, write the attributes, synchronize
// (0x12018B). Every instance of a pipe shares this one list, so whoever may
// change it (WRITE_DAC, WRITE_OWNER) or make instances
// (FILE_CREATE_PIPE_INSTANCE) holds every later client's connection: no
// other account gets those. Who may talk is then decided by the TLS peer
// check and the handlers' guards.
inline constexpr std::string_view PipeSecurityDescriptor = "D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12018b;;;WD)";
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
// the client's operating-system identity (PeerInfo::credentials). The pipe
// may exist already (a client still holds it after its server ended, or
// another server serves it): the listener serves it all the same, and
// every later client may reach it.
errs::Result<std::unique_ptr<grpc::Listener>> ListenNamedPipe(
    const std::string& path, std::string_view sddl = PipeSecurityDescriptor);

// Who holds rights on a pipe: the service's own account (SYSTEM, a member of
// the Administrators), or any other local account, known to the list only
// as everyone, an authenticated, interactive user or one of the Users.
enum class PipeAccount { Service, OtherUser };

// The rights that the list (the D: part) of an SDDL text grants the
// account, judged as Windows' access check judges a list: entries in
// order, a denied right stays denied, generic rights mapped as a pipe maps
// them (GA to 0x1F01FF). An entry whose rights cannot be read grants all
// of them, so a text this judge misreads is never taken for a narrow one.
std::uint32_t PipeRightsOf(std::string_view sddl, PipeAccount account);

// Simulation only: the Unix mode of the socket that stands for a pipe with
// this security descriptor, as far as Unix permissions can say it: open to
// all (0666) when the list grants another account what a client's open asks
// for (grpc::PipeClientAccess), otherwise only the server's own user may
// connect (0600).
int PipeSocketMode(std::string_view sddl);

// Simulation only (no effect on Windows): the root of the simulated machine
// whose pipes/ folder holds the sockets; empty goes back to the process's
// machine. Tests point it at a temporary machine.
void SetPipeMachineRoot(std::string root);

}  // namespace kelvo::common::api
