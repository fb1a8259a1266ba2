#include "platform/simkernel/protocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvo::platform::simkernel {

namespace {

template <typename T>
void put(std::vector<std::uint8_t>& b, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) b.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i)));
}

template <typename T>
T get(std::span<const std::uint8_t> b, size_t at) {
  std::uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::uint64_t>(b[at + i]) << (8 * i);
  return static_cast<T>(v);
}

}  // namespace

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
  if (op < static_cast<std::uint32_t>(Op::Ping) || op > static_cast<std::uint32_t>(Op::File)) return std::nullopt;
  r.op = static_cast<Op>(op);
  r.handle = get<std::uint64_t>(body, 4);
  r.offset = get<std::int64_t>(body, 12);
  r.arg = get<std::uint32_t>(body, 20);
  r.access = get<std::uint32_t>(body, 24);
  r.flags = get<std::uint32_t>(body, 28);
  std::uint32_t nameLength = get<std::uint32_t>(body, 32);
  if (nameLength > body.size() - kRequestHeader) return std::nullopt;
  r.name.assign(reinterpret_cast<const char*>(body.data() + kRequestHeader), nameLength);
  r.data = body.subspan(kRequestHeader + nameLength);
  return r;
}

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

}  // namespace kelvo::platform::simkernel
