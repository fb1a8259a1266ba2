#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/server/outbound.h"

namespace kelvo::agent::server {

namespace errs = common::errs;

// A datagram socket "connected" to the address sends nothing; its local
// address is the one the routing table picks towards it.
errs::Result<std::string> getOutboundIP(const std::string& address) {
  size_t colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  std::string port = colon == std::string::npos ? "0" : address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0 || !res) {
    return std::unexpected(errs::WrapMessage("failed to dial server address", errs::Plain(gai_strerror(rc))));
  }
  int fd = ::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    int e = errno;
    if (fd >= 0) ::close(fd);
    ::freeaddrinfo(res);
    return std::unexpected(errs::WrapMessage("failed to dial server address", errs::Errno(e, "dial udp " + address)));
  }
  ::freeaddrinfo(res);
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  int rc = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  ::close(fd);
  char text[INET6_ADDRSTRLEN] = {};
  if (rc == 0 && local.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, text, sizeof text);
  } else if (rc == 0 && local.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr, text, sizeof text);
  }
  if (text[0] == 0) return std::unexpected(errs::New("could not find outbound address"));
  return std::string(text);
}

}  // namespace kelvo::agent::server
