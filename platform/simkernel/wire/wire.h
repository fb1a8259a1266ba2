// The simulated kernel's wire: the protocol on its Unix socket and a client
// connection. A package of its own, depending on nothing but the machine
// and errors, so that the file facility (common/fs) can reach the daemon's
// volumes without depending on the kernel itself.
//
// One request, one answer, each a frame of a 4-byte little-endian length
// and a body. A client may send requests ahead of their answers; the daemon
// answers a connection's requests in the order they came.
//
//   request body: op u32, handle u64, offset i64, arg u32, access u32,
//                 flags u32, name length u32, name bytes, data (the rest)
//   answer body:  status u32 (Win32 error number), value u64, aux u32,
//                 data (the rest)
//
// arg is the read length or the control code; a control's output length
// travels in access. Frames above kMaxFrame end the connection; any other
// malformed request gets ERROR_INVALID_PARAMETER and the connection stays.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/errs/errors.h"
#include "platform/winsim/machine.h"

namespace kelvo::platform::simkernel::wire {

namespace errs = common::errs;

// ERROR_DEVICE_NOT_CONNECTED: the answer of a broken connection.
inline constexpr std::uint32_t kErrLinkBroken = 1167;

struct Reply {
  std::uint32_t status = 0;  // Win32 error number
  std::uint64_t value = 0;   // handle, byte count, sector size: by call
  std::uint32_t aux = 0;
  std::vector<std::uint8_t> data;
};

// The answer of a call that failed: its error number and nothing else.
inline Reply Failed(std::uint32_t status) { return Reply{status, 0, 0, {}}; }

enum class Op : std::uint32_t { Ping = 1, Open, Close, Read, Write, Ioctl, Admin, PowerOff, DataPipe, File };

// Open of a file: arg carries CreateFileW's disposition in its low byte and
// the share mode in the next (0: a device, or a file opened as an existing
// one sharing everything). File is every other file call: data is the
// JSON request of Kernel::FileCall, the answer's data its JSON answer.
inline constexpr std::uint32_t OpenArg(std::uint32_t disposition, std::uint32_t share) {
  return (disposition & 0xFF) | (share & 0xFF) << 8;
}

// Read's flags: the bytes come through the connection's data pipe (asked for
// once with DataPipe, whose answer carries the pipe's read end as
// SCM_RIGHTS) instead of the socket: the daemon splices the image's pages
// into the pipe, so the bytes are copied once, into the reader's buffer.
inline constexpr std::uint32_t kReadViaPipe = 1;

struct Request {
  Op op = Op::Ping;
  std::uint64_t handle = 0;
  std::int64_t offset = 0;
  std::uint32_t arg = 0, access = 0, flags = 0;
  std::string name;
  std::span<const std::uint8_t> data;  // not owned
};

inline constexpr size_t kRequestHeader = 36;
inline constexpr size_t kReplyHeader = 16;
inline constexpr std::uint32_t kMaxTransfer = 16u << 20;
inline constexpr std::uint32_t kMaxFrame = kMaxTransfer + 4096;

// One of several reads issued together (Connection::ReadMany): where its
// bytes land, and its answer as ReadInto gives it (status, bytes read).
struct ReadOp {
  std::int64_t offset = 0;
  std::span<std::uint8_t> out;
  std::uint32_t status = 0;
  std::uint64_t value = 0;
};
// How many reads ReadMany keeps asked for ahead of their answers. Their
// requests (40 bytes each) always fit the socket's buffer, so sending one
// never waits on a daemon that is itself waiting for its answers to be read.
inline constexpr size_t kReadsAhead = 32;

// The request's frame without its data (the length prefix counts the data).
std::vector<std::uint8_t> EncodeRequestHead(const Request& r);
// A request body; none when it is malformed. data points into body.
std::optional<Request> DecodeRequest(std::span<const std::uint8_t> body);
// The answer's frame prefix and header for dataLength bytes of data.
std::vector<std::uint8_t> EncodeReplyHead(const Reply& r, size_t dataLength);

// The daemon's socket: <root>/simd.sock.
std::string SocketPath(const winsim::Machine& m);

// Whole transfers on a socket, retried on EINTR; false on any failure or
// end of stream.
bool WriteAll(int fd, const void* p, size_t n);
bool ReadFull(int fd, void* p, size_t n);


class Connection {
 public:
  // Fails at once (no waiting) when no daemon listens on the socket.
  static errs::Result<std::unique_ptr<Connection>> Dial(const std::string& socketPath);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One request and its answer; a broken connection answers
  // ERROR_DEVICE_NOT_CONNECTED. Calls on one connection are serialised.
  Reply Call(const Request& r);
  // Asks for the connection's data pipe; later reads take it.
  errs::Status UseDataPipe();
  // A read whose bytes land in out; value = bytes read.
  Reply ReadInto(std::uint64_t handle, std::int64_t offset, std::span<std::uint8_t> out);
  // Several reads of one handle, each ending as ReadInto's would. The
  // requests go out ahead of the answers, so the daemon serves them back to
  // back instead of waiting for this caller between one read and the next:
  // many small reads cost about what their bytes cost, not a round trip
  // each. An op larger than kMaxTransfer fails with
  // ERROR_INVALID_PARAMETER without being sent.
  void ReadMany(std::uint64_t handle, std::span<ReadOp> ops);

 private:
  explicit Connection(int fd) : fd_(fd) {}
  bool readReplyHead(Reply& r, std::uint32_t& dataLength);
  // A read's request; its bytes come through the data pipe once there is one.
  Request readRequest(std::uint64_t handle, std::int64_t offset, size_t length) const;
  // The answer of a read whose request went out: its header, and its bytes
  // into out (from the data pipe or the socket). False: the stream broke.
  bool receiveRead(Reply& r, std::span<std::uint8_t> out);
  std::mutex mu_;
  int fd_;
  int pipe_ = -1;
  bool broken_ = false;
};

}  // namespace kelvo::platform::simkernel::wire
