// Byte-stream transports under the HTTP/2 layer: TCP, a Unix domain socket
// (the local stand-in for the Windows named pipe), the Windows named pipe
// itself, and any stream a caller has already authenticated (a QUIC stream).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errs/errors.h"
#include "common/sync/context.h"

namespace kelvo::common::api::grpc {

// The operating-system identity of the client of a local socket or pipe.
struct PeerCredentials {
  int64_t pid = -1;
  int64_t uid = -1;  // POSIX
  int64_t gid = -1;  // POSIX
  std::string user_sid;  // Windows: the pipe client's token user
};

struct PeerInfo {
  std::string network;  // "tcp", "unix", "pipe" or the caller's own name
  std::string address;  // the remote address ("127.0.0.1:5000", socket path)
  std::optional<PeerCredentials> credentials;
  // Set by the TLS layer (or by whoever authenticated a stream before us).
  bool secure = false;
  std::string tls_version;
  std::string server_name;  // server side: the name the client asked for (SNI)
  std::vector<std::string> cert_chain_der;  // leaf first
};

// A full-duplex byte stream. Read and Write may run at the same time on two
// threads; Close may be called from any thread and makes blocked calls return.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte; 0 means the peer ended the stream.
  virtual errs::Result<size_t> Read(char* buf, size_t n) = 0;
  // Writes all n bytes.
  virtual errs::Status Write(const char* buf, size_t n) = 0;
  virtual void Close() = 0;
  virtual PeerInfo Peer() const = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks until a connection arrives or the listener is closed.
  virtual errs::Result<std::unique_ptr<ByteStream>> Accept() = 0;
  virtual void Close() = 0;
  virtual std::string Address() const = 0;
};

// "host:port" ("[::1]:443" for IPv6). Port 0 picks a free port; Address()
// then reports it.
errs::Result<std::unique_ptr<Listener>> ListenTCP(const std::string& address);
errs::Result<std::unique_ptr<ByteStream>> DialTCP(const sync::Context& ctx, const std::string& address);

// A local socket (Unix domain socket on POSIX; unsupported on Windows, which
// uses the named pipe). An existing file at the path is replaced. mode, when
// not negative, is given to the socket file before anyone can connect.
errs::Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path, int mode = -1);
// Waits (bounded by ctx) while the listener's backlog is full.
errs::Result<std::unique_ptr<ByteStream>> DialUnix(const sync::Context& ctx, const std::string& path);
// One attempt that never waits: a full backlog fails at once with EAGAIN.
errs::Result<std::unique_ptr<ByteStream>> DialUnixNoWait(const std::string& path);

// A Windows named pipe ("\\.\pipe\name") with an SDDL security descriptor;
// unsupported on POSIX.
//
// The rights a client's open of a pipe asks for: FILE_GENERIC_READ and
// FILE_WRITE_DATA. Not GENERIC_WRITE: on a pipe it also asks for
// FILE_APPEND_DATA, which there is FILE_CREATE_PIPE_INSTANCE, a right a
// pipe's list gives its server's account alone (whoever holds it may serve
// the pipe's next clients).
inline constexpr std::uint32_t PipeClientAccess = 0x0012008B;
// Whether a listener creates its pipe as the pipe's first instance
// (FILE_FLAG_FIRST_PIPE_INSTANCE, refused while the pipe exists). It does
// not: a pipe exists as long as any client still holds a handle of it, so a
// local user's client kept across the service's stop would refuse every
// later start. No other account can make the service's pipe name: it lies
// under the protected prefix that only the Administrators may create in.
// The simulated pipe follows the same choice.
inline constexpr bool PipeListenFirstInstance = false;
errs::Result<std::unique_ptr<Listener>> ListenPipe(const std::string& path, const std::string& sddl);
errs::Result<std::unique_ptr<ByteStream>> DialPipe(const sync::Context& ctx, const std::string& path);

// A stream that is already authenticated (its peer information, including
// any certificates, is given by the caller); no TLS runs over it.
std::unique_ptr<ByteStream> Authenticated(std::unique_ptr<ByteStream> inner, PeerInfo peer);

}  // namespace kelvo::common::api::grpc
