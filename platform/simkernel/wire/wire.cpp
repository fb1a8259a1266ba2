/*
 * Encodes and decodes the frames of the simulated kernel's Unix-socket protocol and runs the
 * client's half of a connection. A call takes the connection's mutex, sends an encoded head and
 * its data, then reads the answer's fixed header and as many data bytes as its length prefix
 * announces. Read bytes may come instead through a pipe whose descriptor UseDataPipe receives over
 * the socket. A failed transfer or an impossible length sets broken_, because the position in the
 * stream is then unknown; later calls and reads answer kErrLinkBroken without touching the socket.
 */
#include "platform/simkernel/wire/wire.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvo::platform::simkernel::wire {

namespace {

// Appends v lowest byte first, whatever the host's own byte order: 0x0490 as a u32 becomes 90 04
// 00 00. A negative offset is widened with its sign, so its two's complement bytes go out.
template <typename T>
void put(std::vector<std::uint8_t>& b, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) b.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i)));
}

// The caller must have checked that sizeof(T) bytes exist from at on, as indexing a span does not
// check. The value is built unsigned and converted at the end, so no shift touches a sign bit.
template <typename T>
T get(std::span<const std::uint8_t> b, size_t at) {
  std::uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::uint64_t>(b[at + i]) << (8 * i);
  return static_cast<T>(v);
}

}  // namespace

// The order of the puts is the layout that DecodeRequest reads at fixed offsets, so the two change
// together. With a 3-byte name and 10 bytes of data the prefix says 49 (36 + 3 + 10) while the
// returned head has 43 bytes (4 + 36 + 3); the caller sends the data after it.
std::vector<std::uint8_t> EncodeRequestHead(const Request& r) {
  std::vector<std::uint8_t> b;
  b.reserve(4 + kRequestHeader + r.name.size());
  put<std::uint32_t>(b, static_cast<std::uint32_t>(kRequestHeader + r.name.size() + r.data.size()));
  put<std::uint32_t>(b, static_cast<std::uint32_t>(r.op));
  put<std::uint64_t>(b, r.handle);
  put<std::int64_t>(b, r.offset);
  put<std::uint32_t>(b, r.arg);
  put<std::uint32_t>(b, r.access);
  put<std::uint32_t>(b, r.flags);
  put<std::uint32_t>(b, static_cast<std::uint32_t>(r.name.size()));
  b.insert(b.end(), r.name.begin(), r.name.end());
  return b;
}

std::optional<Request> DecodeRequest(std::span<const std::uint8_t> body) {
  if (body.size() < kRequestHeader) return std::nullopt;
  Request r;
  std::uint32_t op = get<std::uint32_t>(body, 0);
  // The cast to Op follows only for numbers from Ping to File; an operation added after File must
  // move this bound.
  if (op < static_cast<std::uint32_t>(Op::Ping) || op > static_cast<std::uint32_t>(Op::File)) return std::nullopt;
  r.op = static_cast<Op>(op);
  r.handle = get<std::uint64_t>(body, 4);
  r.offset = get<std::int64_t>(body, 12);
  r.arg = get<std::uint32_t>(body, 20);
  r.access = get<std::uint32_t>(body, 24);
  r.flags = get<std::uint32_t>(body, 28);
  std::uint32_t nameLength = get<std::uint32_t>(body, 32);
  // The size check at the top keeps this subtraction from wrapping. In a body of 50 bytes the name
  // may take up to 14, and what it leaves is data.
  if (nameLength > body.size() - kRequestHeader) return std::nullopt;
  r.name.assign(reinterpret_cast<const char*>(body.data() + kRequestHeader), nameLength);
  r.data = body.subspan(kRequestHeader + nameLength);
  return r;
}

// The prefix counts the header and the data but not itself: 512 bytes of data give 528. r.data is
// not looked at, so the bytes may come from elsewhere.
std::vector<std::uint8_t> EncodeReplyHead(const Reply& r, size_t dataLength) {
  std::vector<std::uint8_t> b;
  b.reserve(4 + kReplyHeader);
  put<std::uint32_t>(b, static_cast<std::uint32_t>(kReplyHeader + dataLength));
  put<std::uint32_t>(b, r.status);
  put<std::uint64_t>(b, r.value);
  put<std::uint32_t>(b, r.aux);
  return b;
}

std::string SocketPath(const winsim::Machine& m) { return m.File("simd.sock"); }

bool WriteAll(int fd, const void* p, size_t n) {
  auto c = static_cast<const char*>(p);
  while (n > 0) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error here instead of a SIGPIPE, which would by
    // default end the process.
    ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadFull(int fd, void* p, size_t n) {
  auto c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::recv(fd, c, n, 0);
    // A timeout set by Dial also shows up here, as EAGAIN, and counts as a failure even when part
    // of the bytes came.
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

namespace {

Reply broken() { return Reply{kErrLinkBroken, 0, 0, {}}; }

}  // namespace

errs::Result<std::unique_ptr<Connection>> Connection::Dial(const std::string& socketPath) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero, which the copy below includes.
  if (socketPath.size() >= sizeof addr.sun_path) return std::unexpected(errs::Errno(ENAMETOOLONG, socketPath));
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errs::Errno(errno, "socket"));
  // A stopped daemon never hangs a caller for long.
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may change errno, so the reason for the failed connect is kept first.
    int e = errno;
    ::close(fd);
    return std::unexpected(errs::Errno(e, "connect " + socketPath));
  }
  return std::unique_ptr<Connection>(new Connection(fd));
}

Connection::~Connection() {
  ::close(fd_);
  if (pipe_ >= 0) ::close(pipe_);
}

errs::Status Connection::UseDataPipe() {
  std::lock_guard lock(mu_);
  if (broken_ || pipe_ >= 0) return {};
  auto head = EncodeRequestHead(Request{Op::DataPipe});
  if (!WriteAll(fd_, head.data(), head.size())) {
    broken_ = true;
    return std::unexpected(errs::Plain("the simulated kernel did not answer"));
  }
  std::uint8_t b[4 + kReplyHeader];
  iovec iov{b, sizeof b};
  // The descriptor travels as ancillary data beside the answer's bytes. It needs recvmsg with a
  // control buffer for the first receive; a plain recv would lose it.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  // Stays -1 unless an SCM_RIGHTS message came. The failing paths below close a received
  // descriptor, which would leak otherwise.
  int fd = -1;
  for (cmsghdr* cm = n > 0 ? CMSG_FIRSTHDR(&msg) : nullptr; cm; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(cm), sizeof fd);
  }
  // The rest of the header, when the first receive was short.
  if (n <= 0 || !ReadFull(fd_, b + n, sizeof b - static_cast<size_t>(n))) {
    if (fd >= 0) ::close(fd);
    broken_ = true;
    return std::unexpected(errs::Plain("the simulated kernel did not answer"));
  }
  std::uint32_t status = b[4] | b[5] << 8 | b[6] << 16 | static_cast<std::uint32_t>(b[7]) << 24;
  // The exchange itself was complete, so the connection stays usable and reads go on through the
  // socket.
  if (status != 0 || fd < 0) {
    if (fd >= 0) ::close(fd);
    return std::unexpected(errs::Plain("no data pipe"));
  }
  pipe_ = fd;
  return {};
}

bool Connection::readReplyHead(Reply& r, std::uint32_t& dataLength) {
  std::uint8_t b[4 + kReplyHeader];
  if (!ReadFull(fd_, b, sizeof b)) return false;
  auto le = [&](size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(b[at + i]) << (8 * i);
    return v;
  };
  std::uint32_t length = static_cast<std::uint32_t>(le(0, 4));
  // Checked before the length is used: below 16 the subtraction further down would wrap, and a
  // huge length would make Call allocate by it.
  if (length < kReplyHeader || length > kMaxFrame) return false;
  r.status = static_cast<std::uint32_t>(le(4, 4));
  r.value = le(8, 8);
  r.aux = static_cast<std::uint32_t>(le(16, 4));
  dataLength = length - kReplyHeader;
  return true;
}

Reply Connection::Call(const Request& req) {
  // The lock spans the request and its answer, because answers carry no request number and are
  // matched by order alone.
  std::lock_guard lock(mu_);
  if (broken_) return broken();
  auto head = EncodeRequestHead(req);
  Reply r;
  std::uint32_t n = 0;
  if (!WriteAll(fd_, head.data(), head.size()) || !WriteAll(fd_, req.data.data(), req.data.size()) ||
      !readReplyHead(r, n)) {
    broken_ = true;
    return broken();
  }
  r.data.resize(n);
  if (!ReadFull(fd_, r.data.data(), n)) {
    broken_ = true;
    return broken();
  }
  return r;
}

// The flag follows pipe_, and receiveRead looks at pipe_ again to know where the bytes come.
// ReadInto and ReadMany hold the lock across both, so the two agree.
Request Connection::readRequest(std::uint64_t handle, std::int64_t offset, size_t length) const {
  Request req{Op::Read, handle, offset, static_cast<std::uint32_t>(length)};
  if (pipe_ >= 0) req.flags = kReadViaPipe;
  return req;
}

bool Connection::receiveRead(Reply& r, std::span<std::uint8_t> out) {
  std::uint32_t n = 0;
  if (!readReplyHead(r, n)) return false;
  // A failed read is taken to have put nothing into the pipe; whatever its answer carries is read
  // from the socket below.
  if (pipe_ >= 0 && r.status == 0) {
    // The bytes follow in the pipe.
    if (r.value > out.size()) return false;
    size_t done = 0;
    while (done < r.value) {
      ssize_t got = ::read(pipe_, out.data() + done, r.value - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  }
  return n <= out.size() && ReadFull(fd_, out.data(), n);
}

Reply Connection::ReadInto(std::uint64_t handle, std::int64_t offset, std::span<std::uint8_t> out) {
  std::lock_guard lock(mu_);
  if (broken_) return broken();
  auto head = EncodeRequestHead(readRequest(handle, offset, out.size()));
  Reply r;
  if (!WriteAll(fd_, head.data(), head.size()) || !receiveRead(r, out)) {
    broken_ = true;
    return broken();
  }
  return r;
}

void Connection::ReadMany(std::uint64_t handle, std::span<ReadOp> ops) {
  constexpr std::uint32_t kInvalidParameter = 87;  // ERROR_INVALID_PARAMETER
  std::lock_guard lock(mu_);
  // The ops that go to the daemon, in order; the others are answered here.
  std::vector<ReadOp*> sent;
  sent.reserve(ops.size());
  for (auto& op : ops) {
    op.status = 0, op.value = 0;
    if (op.out.size() > kMaxTransfer) {
      op.status = kInvalidParameter;
    } else {
      sent.push_back(&op);
    }
  }
  size_t asked = 0, answered = 0;
  std::vector<std::uint8_t> requests;
  // Answers come in the order of sending, so the next one belongs to sent[answered]. With 40 ops,
  // 32 requests go out first; once 16 are answered, 16 are still open and the last 8 follow.
  while (!broken_ && answered < sent.size()) {
    // Requests go out in bursts, one send each, once half of those asked
    // for are answered: the daemon wakes once per burst, not per read.
    if (asked < sent.size() && asked - answered <= kReadsAhead / 2) {
      requests.clear();
      for (; asked < sent.size() && asked - answered < kReadsAhead; ++asked) {
        auto head = EncodeRequestHead(readRequest(handle, sent[asked]->offset, sent[asked]->out.size()));
        requests.insert(requests.end(), head.begin(), head.end());
      }
      if (!WriteAll(fd_, requests.data(), requests.size())) {
        broken_ = true;
        break;
      }
    }
    ReadOp& op = *sent[answered];
    Reply r;
    if (!receiveRead(r, op.out)) {
      broken_ = true;
      break;
    }
    op.status = r.status, op.value = r.value;
    ++answered;
  }
  // Ops are left over here only when the connection broke, before or during this call. Those
  // already answered keep their results.
  for (size_t i = answered; i < sent.size(); ++i) sent[i]->status = kErrLinkBroken;
}

}  // namespace kelvo::platform::simkernel::wire
