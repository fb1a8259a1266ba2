/*
 * Implements the TCP and Unix domain socket transports on POSIX sockets; the pipe calls only
 * return an error. The listen functions bind a descriptor and hand it to a listener, whose Accept
 * wraps a connection in a stream together with what is known of its peer, and the dial functions
 * end in the same stream type. Streams and listeners own their descriptor and close it in the
 * destructor, while Close merely shuts it down, so an object must outlive the calls still running
 * on it.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/api/grpc/core.h"
#include "common/api/grpc/net.h"
#include "common/api/grpc/resolve.h"
#include "platform/winsim/machine.h"

namespace kelvo::common::api::grpc {
namespace {

// The port is stored in network byte order, so ntohs is needed: bytes 0x13 0x88 give 5000. IPv6
// hosts get brackets, as in "[::1]:443", which keeps the text readable by SplitHostPort. Any other
// family yields an empty string.
std::string AddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "";
}

// Closing only shuts the socket down; the descriptor is released with the
// object, so a concurrent Read or Write never sees a reused number.
class SocketStream final : public ByteStream, public detail::NoWaitWriter {
 public:
  SocketStream(int fd, PeerInfo peer) : fd_(fd), peer_(std::move(peer)) {}
  ~SocketStream() override { ::close(fd_); }
  errs::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::recv(fd_, buf, n, 0);
      // A result of 0 is the peer's orderly end. recv also returns 0 when n is 0, so callers must
      // pass a non-empty buffer to tell the two apart.
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      return std::unexpected(errs::Errno(errno, "read"));
    }
  }
  errs::Status Write(const char* buf, size_t n) override {
    while (n > 0) {
      // send may take only part of the data: of 10 bytes it may accept 6, and the loop then goes
      // on with the remaining 4. MSG_NOSIGNAL turns a write to a closed connection into an EPIPE
      // error instead of a SIGPIPE that would by default end the process.
      ssize_t r = ::send(fd_, buf, n, MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errs::Errno(errno, "write"));
      }
      buf += r;
      n -= static_cast<size_t>(r);
    }
    return {};
  }
  // MSG_DONTWAIT makes this one call non-blocking without changing the
  // socket's mode, so a concurrent blocking Read is unaffected.
  errs::Result<Outcome> WriteNoWait(const char* buf, size_t n) override {
    Outcome out;
    while (out.taken < n) {
      ssize_t r = ::send(fd_, buf + out.taken, n - out.taken, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r < 0) {
        if (errno == EINTR) continue;
        // A full send buffer is not an error here: the loop stops and taken tells the caller how
        // much went out. If 6 of 10 bytes fit, the caller still holds the last 4 and must offer
        // them again, starting at that offset.
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return std::unexpected(errs::Errno(errno, "write"));
      }
      out.taken += static_cast<size_t>(r);
    }
    return out;
  }
  // WriteNoWait hands bytes directly to the kernel and keeps none in this object, so there is
  // nothing left to push out.
  errs::Status Flush() override { return {}; }
  void Close() override { ::shutdown(fd_, SHUT_RDWR); }
  PeerInfo Peer() const override { return peer_; }

 private:
  int fd_;
  PeerInfo peer_;
};

// Serves both socket kinds; network_ decides how a peer is described and whether address_ is a
// file to remove at the end. It takes over a descriptor that is already listening.
class SocketListener final : public Listener {
 public:
  SocketListener(int fd, std::string network, std::string address)
      : fd_(fd), network_(std::move(network)), address_(std::move(address)) {}
  ~SocketListener() override {
    ::close(fd_);
    if (network_ == "unix") ::unlink(address_.c_str());
  }
  errs::Result<std::unique_ptr<ByteStream>> Accept() override {
    for (;;) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
      if (c < 0) {
        // ECONNABORTED means that one client gave up before it was accepted; the listener itself
        // is still good, so the loop waits for the next client rather than reporting a failure.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (closed_) return std::unexpected(errs::Plain("use of closed network connection"));
        return std::unexpected(errs::Errno(errno, "accept"));
      }
      PeerInfo peer;
      peer.network = network_;
      if (network_ == "tcp") {
        // Turns off Nagle's algorithm, so small writes go out without waiting for earlier data to
        // be acknowledged. DialTCP does the same on the client's end.
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        peer.address = AddrText(ss);
      } else {
        // Every local client has the listener's path as its address, as on
        // the named pipe; the OS identity tells them apart.
        peer.address = address_;
        ucred cred{};
        socklen_t clen = sizeof cred;
        // The kernel recorded these credentials when the client connected, so they do not follow
        // later changes in that process. If the query fails, the connection is still returned, but
        // with credentials left empty; code that decides by identity has to handle that case.
        if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &clen) == 0) {
          peer.credentials = PeerCredentials{cred.pid, cred.uid, cred.gid, ""};
        }
      }
      return std::make_unique<SocketStream>(c, std::move(peer));
    }
  }
  void Close() override {
    // The flag goes up before the shutdown, so an Accept woken by it finds closed_ set and reports
    // a closed listener instead of a bare errno. The descriptor stays open until the destructor.
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }
  std::string Address() const override { return address_; }

 private:
  int fd_;
  std::string network_;
  std::string address_;
  std::atomic<bool> closed_{false};
};

// Splits at the last colon, so "[::1]:443" gives "::1" and "443", and ":8080" gives an empty host,
// which ListenTCP takes as every local address. An IPv6 literal needs its brackets, or its last
// group would be taken for the port. The port text is not checked here; getaddrinfo judges it.
errs::Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return std::unexpected(errs::Plain("address " + address + ": missing port in address"));
  std::string host = address.substr(0, colon);
  // The size check also keeps front() and back() from being called on an empty host.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::pair{host, address.substr(colon + 1)};
}

// The stream addresses of host; numeric: only a literal address, which asks
// no resolver.
errs::Result<std::vector<detail::Resolved>> LookupTCP(const std::string& host, const std::string& port,
                                                      const std::string& address, bool numeric) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With AI_NUMERICHOST a host name fails at once without any network traffic; DialTCP takes that
  // failure as the sign to ask the resolver.
  if (numeric) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  int g = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (g != 0) return std::unexpected(errs::Plain("dial tcp " + address + ": " + gai_strerror(g)));
  std::vector<detail::Resolved> out;
  // The address bytes are copied into a string of exactly ai_addrlen bytes, because the list they
  // sit in is freed before the result is used.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    out.push_back({ai->ai_family, ai->ai_socktype, ai->ai_protocol,
                   std::string(reinterpret_cast<const char*>(ai->ai_addr), ai->ai_addrlen)});
  }
  ::freeaddrinfo(res);
  return out;
}

// Ends a blocking connect when the context ends.
errs::Status ConnectCtx(const sync::Context& ctx, int fd, const sockaddr* sa, socklen_t len) {
  auto id = ctx.OnDone([fd] { ::shutdown(fd, SHUT_RDWR); });
  int r;
  do {
    r = ::connect(fd, sa, len);
  } while (r < 0 && errno == EINTR);
  // errno is saved first, since RemoveOnDone may run code that changes it.
  int e = errno;
  ctx.RemoveOnDone(id);
  // The context is checked before the result of connect: a connect broken off by the callback
  // would otherwise surface as a socket error, and one that succeeded just as the context ended
  // still counts as ended.
  if (ctx.Done()) return std::unexpected(ctx.Err());
  if (r < 0) return std::unexpected(errs::Errno(e, "dial"));
  return {};
}

}  // namespace

errs::Result<std::unique_ptr<Listener>> ListenTCP(const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_PASSIVE together with a null host yields the wildcard address. Only the first result of the
  // lookup is bound, so a name with several addresses is served on one of them.
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int g = ::getaddrinfo(hp->first.empty() ? nullptr : hp->first.c_str(), hp->second.c_str(), &hints, &res);
  if (g != 0) return std::unexpected(errs::Plain("listen tcp " + address + ": " + gai_strerror(g)));
  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int e = errno;
    ::freeaddrinfo(res);
    return std::unexpected(errs::Errno(e, "listen tcp " + address));
  }
  // Lets a restarted server bind its port again while connections of the previous run are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) < 0 || ::listen(fd, 128) < 0) {
    int e = errno;
    ::freeaddrinfo(res);
    ::close(fd);
    return std::unexpected(errs::Errno(e, "listen tcp " + address));
  }
  ::freeaddrinfo(res);
  // The bound address is read back from the kernel, because for port 0 the request does not
  // contain the port that was picked.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return std::make_unique<SocketListener>(fd, "tcp", AddrText(ss));
}

errs::Result<std::unique_ptr<ByteStream>> DialTCP(const sync::Context& ctx, const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  // A literal address needs no resolver; a name is looked up on a thread
  // the dial's context does not wait for.
  auto resolved = LookupTCP(hp->first, hp->second, address, true);
  if (!resolved) {
    // The lambda captures copies, not references: the lookup may still be running after this
    // function has returned because its context ended.
    resolved = detail::ResolveWithin(ctx, "tcp " + address, [host = hp->first, port = hp->second, address] {
      // The machine's fault table can hold or fail the lookup, as a
      // resolver that does not answer would.
      if (auto f = platform::winsim::Machine::Default()->Faults().Check("getaddrinfo", host)) {
        return errs::Result<std::vector<detail::Resolved>>(
            std::unexpected(errs::WrapMessage("dial tcp " + address, f->AsError())));
      }
      return LookupTCP(host, port, address, false);
    });
  }
  if (!resolved) return std::unexpected(resolved.error());
  // Addresses are tried in the resolver's order and the first that connects wins. If none does,
  // the caller gets the error of the last failed connect.
  errs::Err last = errs::Plain("dial tcp " + address + ": no addresses");
  for (const auto& ai : *resolved) {
    int fd = ::socket(ai.family, ai.socktype | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    const auto* sa = reinterpret_cast<const sockaddr*>(ai.addr.data());
    const auto len = static_cast<socklen_t>(ai.addr.size());
    auto st = ConnectCtx(ctx, fd, sa, len);
    if (!st) {
      last = st.error();
      ::close(fd);
      // Once the context has ended, the remaining addresses would fail the same way, so last
      // already holds the error to return.
      if (ctx.Done()) break;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_storage ss{};
    // The bytes go through a zeroed sockaddr_storage because AddrText reads that type; min keeps
    // the copy within it.
    std::memcpy(&ss, ai.addr.data(), std::min(ai.addr.size(), sizeof ss));
    return std::make_unique<SocketStream>(fd, PeerInfo{.network = "tcp", .address = AddrText(ss)});
  }
  return std::unexpected(last);
}

errs::Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path, int mode) {
  sockaddr_un sa{};
  // The comparison is >= to leave room for the terminating zero: with a sun_path of 108 bytes, as
  // on Linux, the longest accepted path has 107. The zeroed struct supplies that final zero after
  // the memcpy.
  if (path.size() >= sizeof sa.sun_path) return std::unexpected(errs::Plain("listen unix " + path + ": path too long"));
  struct stat st {};
  // lstat does not follow links, so a symbolic link at the path is itself removed and its target
  // stays. When nothing is there, lstat fails and the unlink is skipped. Without the removal, bind
  // would fail with EADDRINUSE on a socket file left by an earlier run.
  if (::lstat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) != 0) {
    return std::unexpected(errs::Errno(errno, "remove " + path));
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errs::Errno(errno, "listen unix " + path));
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  // The mode is set between bind and listen: nobody can connect before it
  // holds.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 ||
      (mode >= 0 && ::chmod(path.c_str(), static_cast<mode_t>(mode)) < 0) || ::listen(fd, 128) < 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(errs::Errno(e, "listen unix " + path));
  }
  return std::make_unique<SocketListener>(fd, "unix", path);
}

errs::Result<std::unique_ptr<ByteStream>> DialUnixNoWait(const std::string& path) {
  sockaddr_un sa{};
  if (path.size() >= sizeof sa.sun_path) return std::unexpected(errs::Plain("dial unix " + path + ": path too long"));
  // Non-blocking, so a full backlog answers EAGAIN at once: a blocking
  // connect would wait for room without any limit.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(errs::Errno(errno, "dial unix " + path));
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    // errno is kept before close can overwrite it; DialUnix depends on the exact code to recognise
    // a full backlog.
    int e = errno;
    ::close(fd);
    return std::unexpected(errs::Errno(e, "dial"));
  }
  // Reads and writes block; WriteNoWait asks for no waiting per call.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  PeerInfo peer{.network = "unix", .address = path};
  ucred cred{};
  socklen_t clen = sizeof cred;
  // On the dialing side these are the server's credentials, not the caller's own.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) == 0) {
    peer.credentials = PeerCredentials{cred.pid, cred.uid, cred.gid, ""};
  }
  return std::make_unique<SocketStream>(fd, std::move(peer));
}

// Repeats the single attempt every 10 ms, with a fresh socket each time, but only while it fails
// with EAGAIN. Other errors, such as a missing socket file or a refused connection, return at
// once. The context is consulted only in the sleep, so one attempt is made even if it has already
// ended.
errs::Result<std::unique_ptr<ByteStream>> DialUnix(const sync::Context& ctx, const std::string& path) {
  for (;;) {
    auto s = DialUnixNoWait(path);
    if (s) return s;
    auto sys = errs::As<errs::SysError>(s.error());
    if (!sys || sys->code() != EAGAIN) return s;
    if (auto st = ctx.Sleep(std::chrono::milliseconds(10)); !st) return std::unexpected(st.error());
  }
}

// The security descriptor goes unused, and nothing is created at the path.
errs::Result<std::unique_ptr<Listener>> ListenPipe(const std::string& path, const std::string&) {
  return std::unexpected(errs::Plain("listen pipe " + path + ": named pipes are not supported on this platform"));
}

errs::Result<std::unique_ptr<ByteStream>> DialPipe(const sync::Context&, const std::string& path) {
  return std::unexpected(errs::Plain("dial pipe " + path + ": named pipes are not supported on this platform"));
}

}  // namespace kelvo::common::api::grpc
