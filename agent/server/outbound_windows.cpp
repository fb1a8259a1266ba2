#include <winsock2.h>
#include <ws2tcpip.h>

#include "agent/server/outbound.h"

namespace kelvo::agent::server {

namespace errs = common::errs;

// A datagram socket "connected" to the address sends nothing; its local
// address is the one the routing table picks towards it.
errs::Result<std::string> getOutboundIP(const std::string& address) {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
  size_t colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  std::string port = colon == std::string::npos ? "0" : address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0 || !res) {
    return std::unexpected(errs::WrapMessage("failed to dial server address",
                                             errs::New("getaddrinfo failed", "error_code", std::int64_t{rc})));
  }
  SOCKET s = socket(res->ai_family, SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET || connect(s, res->ai_addr, static_cast<int>(res->ai_addrlen)) != 0) {
    int e = WSAGetLastError();
    if (s != INVALID_SOCKET) closesocket(s);
    freeaddrinfo(res);
    return std::unexpected(errs::WrapMessage("failed to dial server address",
                                             errs::New("dial udp failed", "error_code", std::int64_t{e})));
  }
  freeaddrinfo(res);
  sockaddr_storage local{};
  int len = sizeof local;
  int rc = getsockname(s, reinterpret_cast<sockaddr*>(&local), &len);
  closesocket(s);
  char text[INET6_ADDRSTRLEN] = {};
  if (rc == 0 && local.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, text, sizeof text);
  } else if (rc == 0 && local.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr, text, sizeof text);
  }
  if (text[0] == 0) return std::unexpected(errs::New("could not find outbound address"));
  return std::string(text);
}

}  // namespace kelvo::agent::server
