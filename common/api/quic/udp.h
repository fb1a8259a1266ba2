// The operating-system side of the QUIC endpoint: a non-blocking UDP socket,
// a wake-up that another thread can trigger, and a wait for either.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/errs/errors.h"

namespace kelvo::common::api::quic::detail {

// A socket address, stored opaquely (a sockaddr_storage on POSIX).
struct SockAddr {
  alignas(8) std::array<std::byte, 128> storage{};
  uint32_t len = 0;

  // "host:port", "[v6]:port".
  std::string Text() const;
};

// Resolves "host:port" for UDP (an empty host is the wildcard address).
errs::Result<SockAddr> ResolveUDP(const std::string& address);

class UDPSocket {
 public:
  // A socket bound to addr.
  static errs::Result<std::unique_ptr<UDPSocket>> Bind(const SockAddr& addr);
  // A socket on an ephemeral port of the family of remote.
  static errs::Result<std::unique_ptr<UDPSocket>> BindFor(const SockAddr& remote);

  virtual ~UDPSocket() = default;
  virtual SockAddr LocalAddr() const = 0;
  // One datagram, or none when nothing is waiting.
  virtual errs::Result<std::optional<size_t>> RecvFrom(uint8_t* buf, size_t n, SockAddr& from) = 0;
  virtual errs::Status SendTo(const uint8_t* buf, size_t n, const SockAddr& to) = 0;
  // Waits until a datagram is waiting, Wake was called or the timeout passed
  // (none: no timeout). Clears a pending wake-up.
  virtual void Wait(std::optional<std::chrono::nanoseconds> timeout) = 0;
  // Ends a Wait on another thread (or the next one). Safe from any thread
  // until Close.
  virtual void Wake() = 0;
  // Releases the socket and the wake-up; the first failure is returned.
  virtual errs::Status Close() = 0;
};

}  // namespace kelvo::common::api::quic::detail
