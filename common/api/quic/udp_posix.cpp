/*
 * Implements the UDP socket of udp.h with POSIX calls and a Linux eventfd. Open creates and binds
 * the socket, adds the eventfd and hands both descriptors to one object, which closes them. Wait
 * polls the two together, so a write to the eventfd from another thread ends it just as a datagram
 * does, while sending and receiving return at once instead of blocking. Addresses travel as raw
 * sockaddr bytes, filled in by ResolveUDP or the kernel and printed by Text.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/api/quic/udp.h"

namespace kelvo::common::api::quic::detail {
namespace {

const sockaddr* Raw(const SockAddr& a) { return reinterpret_cast<const sockaddr*>(a.storage.data()); }
sockaddr* Raw(SockAddr& a) { return reinterpret_cast<sockaddr*>(a.storage.data()); }

class PosixUDPSocket final : public UDPSocket {
 public:
  PosixUDPSocket(int fd, int wake) : fd_(fd), wake_(wake) {}
  ~PosixUDPSocket() override { (void)Close(); }

  SockAddr LocalAddr() const override {
    SockAddr a;
    socklen_t len = sizeof(sockaddr_storage);
    ::getsockname(fd_, Raw(a), &len);
    a.len = len;
    return a;
  }

  errs::Result<std::optional<size_t>> RecvFrom(uint8_t* buf, size_t n, SockAddr& from) override {
    for (;;) {
      // Set anew on each turn, because recvfrom takes the room available in len and overwrites it
      // with the size of the address.
      socklen_t len = sizeof(sockaddr_storage);
      ssize_t r = ::recvfrom(fd_, buf, n, MSG_DONTWAIT, Raw(from), &len);
      if (r >= 0) {
        from.len = len;
        // An empty datagram gives 0, which differs from the nullopt for "nothing waiting". A
        // datagram longer than n is cut to n bytes and the rest is lost.
        return static_cast<size_t>(r);
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      // An ICMP error for an earlier datagram: not this socket's failure.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      return std::unexpected(errs::Errno(errno, "read udp"));
    }
  }

  errs::Status SendTo(const uint8_t* buf, size_t n, const SockAddr& to) override {
    for (;;) {
      ssize_t r = ::sendto(fd_, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL, Raw(to), to.len);
      if (r >= 0) return {};
      if (errno == EINTR) continue;
      // A full socket buffer loses the datagram, as the network could; QUIC
      // sends it again.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      return std::unexpected(errs::Errno(errno, "write udp " + to.Text()));
    }
  }

  void Wait(std::optional<std::chrono::nanoseconds> timeout) override {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    timespec ts{};
    timespec* tp = nullptr;
    if (timeout) {
      // A deadline already past gives a negative value, which ppoll would reject, so it becomes 0
      // and the call only polls. 1.5 s is 1500000000 ns and splits into tv_sec 1 and tv_nsec
      // 500000000.
      auto ns = std::max<int64_t>(0, timeout->count());
      ts.tv_sec = static_cast<time_t>(ns / 1000000000);
      ts.tv_nsec = static_cast<long>(ns % 1000000000);
      tp = &ts;
    }
    // With tp null this waits without limit. A signal can also end it early, and Wait does not say
    // what ended it, so a return proves nothing about waiting data.
    int r = ::ppoll(fds, 2, tp, nullptr);
    if (r > 0 && (fds[1].revents & POLLIN)) {
      // Reading resets the eventfd counter to zero, so several Wake calls merge into one. Without
      // the read, every later Wait would return immediately.
      uint64_t v;
      (void)!::read(wake_, &v, sizeof v);
    }
  }

  void Wake() override {
    // An eventfd takes 8-byte values and adds them up. The write could only find the counter full
    // when a wake-up is already pending, so its result can be ignored.
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  errs::Status Close() override {
    errs::Err err;
    if (fd_ >= 0 && ::close(fd_) != 0) err = errs::Errno(errno, "close udp");
    if (wake_ >= 0) ::close(wake_);
    // Makes a second call, such as the destructor's after an explicit Close, do nothing; otherwise
    // it could close a number the process has since reused.
    fd_ = wake_ = -1;
    if (err) return std::unexpected(err);
    return {};
  }

 private:
  int fd_;
  int wake_;
};

// With bind_given false only the family of addr counts: the socket is bound to the wildcard
// address, and the port left at zero lets the kernel choose one.
errs::Result<std::unique_ptr<UDPSocket>> Open(const SockAddr& addr, bool bind_given) {
  int family = Raw(addr)->sa_family;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(errs::Errno(errno, "socket"));
  SockAddr local;
  if (bind_given) {
    local = addr;
  } else if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(local.storage.data());
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    local.len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(local.storage.data());
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    local.len = sizeof(sockaddr_in);
  }
  if (::bind(fd, Raw(local), local.len) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return std::unexpected(errs::Errno(e, "bind"));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(errs::Errno(e, "eventfd"));
  }
  return std::make_unique<PosixUDPSocket>(fd, wake);
}

}  // namespace

std::string SockAddr::Text() const {
  char host[INET6_ADDRSTRLEN] = {};
  const sockaddr* sa = Raw(*this);
  // The length is tested before the family, so an unset SockAddr falls through to the empty
  // string.
  if (len >= sizeof(sockaddr_in) && sa->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    // Ports are stored in network byte order; without ntohs, 443 would print as 47873 on a
    // little-endian machine.
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (len >= sizeof(sockaddr_in6) && sa->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "";
}

errs::Result<SockAddr> ResolveUDP(const std::string& address) {
  // The last colon splits off the port, as IPv6 hosts contain colons too: "[::1]:443" gives
  // "[::1]" and "443", and the brackets are then stripped to "::1".
  auto colon = address.rfind(':');
  if (colon == std::string::npos)
    return std::unexpected(errs::Plain("address " + address + ": missing port in address"));
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // Matters only for a null host, where it yields the wildcard address instead of loopback.
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int g = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (g != 0) return std::unexpected(errs::Plain("lookup " + address + ": " + gai_strerror(g)));
  SockAddr out;
  // Takes the first result only, copied before freeaddrinfo releases the list.
  std::memcpy(out.storage.data(), res->ai_addr, res->ai_addrlen);
  out.len = static_cast<uint32_t>(res->ai_addrlen);
  ::freeaddrinfo(res);
  return out;
}

errs::Result<std::unique_ptr<UDPSocket>> UDPSocket::Bind(const SockAddr& addr) { return Open(addr, true); }
errs::Result<std::unique_ptr<UDPSocket>> UDPSocket::BindFor(const SockAddr& remote) { return Open(remote, false); }

}  // namespace kelvo::common::api::quic::detail
