// Windows transports: TCP through Winsock and the named pipe with overlapped
// I/O (so a Read and a Write may wait at the same time on one handle, and
// Close cancels both).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/api/grpc/net.h"
#include "common/api/grpc/resolve.h"

namespace kelvo::common::api::grpc {
namespace {

// Asks the system for the message and trims its ending, so it can stand inside a longer error
// line: "Access is denied.\r\n" becomes "Access is denied". A code without a system message
// becomes "Win32 error" and the number. FormatMessageA allocates the buffer itself, hence the
// LocalFree.
std::string Win32Text(DWORD code) {
  char* buf = nullptr;
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<char*>(&buf), 0, nullptr);
  std::string s = n ? std::string(buf, n) : "Win32 error " + std::to_string(code);
  if (buf) ::LocalFree(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.')) s.pop_back();
  return s;
}

// Keeps the numeric code beside the text, because PipeStream::Read later takes it out again to
// recognise the end of a pipe.
errs::Err Win32Error(DWORD code, std::string op) {
  return std::make_shared<errs::SysError>(static_cast<int>(code), std::move(op), Win32Text(code));
}

PeerInfo MakePeer(std::string network, std::string address) {
  PeerInfo p;
  p.network = std::move(network);
  p.address = std::move(address);
  return p;
}

// ---- TCP ----

void StartWinsock() {
  // Winsock calls fail in a process that has not run WSAStartup. ListenTCP and DialTCP both come
  // through here first, possibly on several threads, and call_once makes the later ones wait until
  // the first has finished.
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA d;
    ::WSAStartup(MAKEWORD(2, 2), &d);
  });
}

std::string AddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "";
}

// Owns the socket: Close only shuts it down and the destructor releases it, so a Read or Write on
// another thread cannot hit a handle that has meanwhile been given to a new socket. The stream
// must therefore outlive those calls.
class SocketStream final : public ByteStream {
 public:
  SocketStream(SOCKET s, PeerInfo peer) : s_(s), peer_(std::move(peer)) {}
  ~SocketStream() override { ::closesocket(s_); }
  errs::Result<size_t> Read(char* buf, size_t n) override {
    // recv takes its length as an int, so a larger size_t has to be capped before the cast: 3 GiB
    // would turn negative. A short read is allowed by the interface, so the cap costs nothing but
    // another call.
    int r = ::recv(s_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
    if (r >= 0) return static_cast<size_t>(r);
    return std::unexpected(Win32Error(static_cast<DWORD>(::WSAGetLastError()), "read"));
  }
  errs::Status Write(const char* buf, size_t n) override {
    while (n > 0) {
      // The same cap applies here, and the loop covers the rest: 3 GiB goes out in at least three
      // calls of at most 1 GiB. A failure partway does not tell the caller how much was already
      // sent.
      int r = ::send(s_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
      if (r == SOCKET_ERROR) return std::unexpected(Win32Error(static_cast<DWORD>(::WSAGetLastError()), "write"));
      buf += r;
      n -= static_cast<size_t>(r);
    }
    return {};
  }
  void Close() override { ::shutdown(s_, SD_BOTH); }
  PeerInfo Peer() const override { return peer_; }

 private:
  SOCKET s_;
  PeerInfo peer_;
};

class SocketListener final : public Listener {
 public:
  SocketListener(SOCKET s, std::string address) : s_(s), address_(std::move(address)) {}
  ~SocketListener() override { Close(); }
  errs::Result<std::unique_ptr<ByteStream>> Accept() override {
    sockaddr_storage ss{};
    int len = sizeof ss;
    SOCKET c = ::accept(s_, reinterpret_cast<sockaddr*>(&ss), &len);
    if (c == INVALID_SOCKET) {
      // Closing the socket is what makes a blocked accept fail, so the flag separates a wanted
      // stop from a real error.
      if (closed_) return std::unexpected(errs::Plain("use of closed network connection"));
      return std::unexpected(Win32Error(static_cast<DWORD>(::WSAGetLastError()), "accept"));
    }
    BOOL one = TRUE;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return std::make_unique<SocketStream>(c, MakePeer("tcp", AddrText(ss)));
  }
  void Close() override {
    // exchange lets exactly one caller close the socket. The destructor calls Close too, and a
    // second closesocket could hit an unrelated socket that has since received the same value.
    // Setting the flag first also means a woken Accept finds it set.
    if (!closed_.exchange(true)) ::closesocket(s_);
  }
  std::string Address() const override { return address_; }

 private:
  SOCKET s_;
  std::string address_;
  std::atomic<bool> closed_{false};
};

// Splits at the last colon and strips IPv6 brackets: "[::1]:443" gives "::1" and "443", ":8080" an
// empty host. The port is left for getaddrinfo to check.
errs::Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return std::unexpected(errs::Plain("address " + address + ": missing port in address"));
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::pair{host, address.substr(colon + 1)};
}

// ---- named pipe ----

static_assert(PipeClientAccess == (FILE_GENERIC_READ | FILE_WRITE_DATA));
// Holds the header's literal to its meaning at compile time. FILE_GENERIC_READ is 0x00120089 and
// FILE_WRITE_DATA is 2, together 0x0012008B. The bit with value 4, FILE_CREATE_PIPE_INSTANCE,
// stays clear, so a pipe whose list denies clients that right can still be opened.
static_assert((PipeClientAccess & (FILE_CREATE_PIPE_INSTANCE | WRITE_DAC | WRITE_OWNER | DELETE)) == 0);

// One end of a pipe, used by both the listener and DialPipe. The handle must have been opened with
// FILE_FLAG_OVERLAPPED, since both directions go through Overlapped.
class PipeStream final : public ByteStream {
 public:
  PipeStream(HANDLE h, PeerInfo peer) : h_(h), peer_(std::move(peer)) {}
  // Closed, never disconnected first: DisconnectNamedPipe discards what the
  // client has not read yet (a refusal's last message), while after the
  // close the client still reads it before the pipe reports its end.
  ~PipeStream() override { ::CloseHandle(h_); }
  errs::Result<size_t> Read(char* buf, size_t n) override {
    DWORD got = 0;
    auto st = Overlapped(false, buf, n, &got);
    if (!st) {
      // The cast is unchecked and relies on Overlapped returning only errors built by Win32Error,
      // which are SysError objects. An error of another type added there would break this line.
      auto code = static_cast<DWORD>(std::static_pointer_cast<errs::SysError>(st.error())->code());
      // A peer that closed its end shows up as an error on a pipe; it is turned into the 0 that
      // the interface defines as end of stream. A local Close is different: it gives
      // ERROR_OPERATION_ABORTED and stays an error.
      if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED) return size_t{0};
      return std::unexpected(st.error());
    }
    return static_cast<size_t>(got);
  }
  errs::Status Write(const char* buf, size_t n) override {
    while (n > 0) {
      DWORD put = 0;
      // Overlapped moves at most 1 MiB per call, so 2.5 MiB takes at least three rounds. The
      // const_cast only satisfies the helper's shared signature; in the write direction the buffer
      // is just read.
      if (auto st = Overlapped(true, const_cast<char*>(buf), n, &put); !st) return st;
      buf += put;
      n -= put;
    }
    return {};
  }
  void Close() override {
    // A null OVERLAPPED makes CancelIoEx cancel the pending operations of every thread on this
    // handle. It does not affect later ones, which is why closed_ is set as well: Overlapped
    // refuses them before any I/O starts.
    closed_ = true;
    ::CancelIoEx(h_, nullptr);
  }
  PeerInfo Peer() const override { return peer_; }

 private:
  // Runs one read or write to its end and stores the byte count in done. Each call has its own
  // OVERLAPPED and event, so a Read and a Write pending together on the handle each wake on their
  // own completion.
  errs::Status Overlapped(bool write, char* buf, size_t n, DWORD* done) {
    if (closed_) return std::unexpected(Win32Error(ERROR_OPERATION_ABORTED, write ? "write" : "read"));
    OVERLAPPED ov{};
    ov.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD len = static_cast<DWORD>(std::min<size_t>(n, 1 << 20));
    BOOL ok = write ? ::WriteFile(h_, buf, len, nullptr, &ov) : ::ReadFile(h_, buf, len, nullptr, &ov);
    DWORD e = ok ? ERROR_SUCCESS : ::GetLastError();
    if (!ok && e != ERROR_IO_PENDING) {
      ::CloseHandle(ov.hEvent);
      return std::unexpected(Win32Error(e, write ? "write" : "read"));
    }
    // Also reached when the operation finished at once, because the byte count is only fetched
    // here. The wait has no limit and must not be cut short: the kernel writes to ov, which lives
    // on this stack frame, and to the caller's buffer until the operation is over.
    ok = ::GetOverlappedResult(h_, &ov, done, TRUE);
    // The code is read before CloseHandle, which may replace the thread's last error.
    e = ok ? ERROR_SUCCESS : ::GetLastError();
    ::CloseHandle(ov.hEvent);
    if (!ok) return std::unexpected(Win32Error(e, write ? "write" : "read"));
    return {};
  }

  HANDLE h_;
  PeerInfo peer_;
  std::atomic<bool> closed_{false};
};

// The client's OS identity: its process ID and the user SID of its token.
std::optional<PeerCredentials> PipeClientCredentials(HANDLE pipe) {
  // Each step may fail on its own and then leaves its default, pid -1 or an empty user_sid. The
  // result is nevertheless always a set optional, so callers must look at the fields and not just
  // at whether credentials exist.
  PeerCredentials c;
  ULONG pid = 0;
  if (::GetNamedPipeClientProcessId(pipe, &pid)) c.pid = pid;
  if (::ImpersonateNamedPipeClient(pipe)) {
    HANDLE token = nullptr;
    // TRUE makes the access check use the process's own identity instead of the impersonated
    // client's, which may have no right to open the token.
    if (::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
      // The first query passes no buffer and fails on purpose, leaving the needed size in len. The
      // second fills buf, and the SID pointer inside it points into that same buffer, so buf has
      // to live until the conversion is done.
      DWORD len = 0;
      ::GetTokenInformation(token, TokenUser, nullptr, 0, &len);
      std::string buf(len, '\0');
      if (len && ::GetTokenInformation(token, TokenUser, buf.data(), len, &len)) {
        char* sid = nullptr;
        if (::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
          c.user_sid = sid;
          ::LocalFree(sid);
        }
      }
      ::CloseHandle(token);
    }
    ::RevertToSelf();
  }
  return c;
}

// Keeps at most one unconnected pipe instance in next_ and passes it on to a stream when a client
// arrives. It owns the security descriptor, which each new instance needs, and the stop event. The
// constructor creates no instance; ListenPipe calls CreateInstance afterwards so that a failure
// can be returned.
class PipeListener final : public Listener {
 public:
  PipeListener(std::string path, PSECURITY_DESCRIPTOR sd)
      : path_(std::move(path)), sd_(sd), stop_(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
  ~PipeListener() override {
    // Close wakes a waiting Accept but does not wait for it to leave, so the owner must see Accept
    // return before destroying the listener; the handles it uses are closed right here.
    Close();
    if (next_ != INVALID_HANDLE_VALUE) ::CloseHandle(next_);
    ::CloseHandle(stop_);
    if (sd_) ::LocalFree(sd_);
  }
  errs::Status CreateInstance(bool first) {
    // A null sd_ gives the pipe the system's default security, and FALSE keeps child processes
    // from inheriting the handle.
    SECURITY_ATTRIBUTES sa{sizeof sa, sd_, FALSE};
    next_ = ::CreateNamedPipeA(path_.c_str(),
                               PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
                                   (first && PipeListenFirstInstance ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                               PIPE_UNLIMITED_INSTANCES, 0, 0, 0, &sa);
    if (next_ == INVALID_HANDLE_VALUE) return std::unexpected(Win32Error(::GetLastError(), "listen pipe " + path_));
    return {};
  }
  errs::Result<std::unique_ptr<ByteStream>> Accept() override {
    std::lock_guard l(accept_mu_);
    // The previous Accept either gave its instance to a stream or dropped it after a failure, so a
    // new one is made here. Only the first call finds the instance that ListenPipe created.
    if (next_ == INVALID_HANDLE_VALUE) {
      if (auto st = CreateInstance(false); !st) return std::unexpected(st.error());
    }
    OVERLAPPED ov{};
    ov.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // On an overlapped handle a FALSE result has several meanings. ERROR_IO_PENDING means no
    // client yet, so wait; ERROR_PIPE_CONNECTED means a client opened the pipe between its
    // creation and this call, which counts as success below; anything else is a failure.
    BOOL ok = ::ConnectNamedPipe(next_, &ov);
    DWORD e = ok ? ERROR_SUCCESS : ::GetLastError();
    if (!ok && e == ERROR_IO_PENDING) {
      // With both events set, WaitForMultipleObjects reports the lower index, so a client that has
      // already connected is still served even if Close came at the same moment.
      HANDLE evs[2] = {ov.hEvent, stop_};
      if (::WaitForMultipleObjects(2, evs, FALSE, INFINITE) != WAIT_OBJECT_0) {
        ::CancelIoEx(next_, &ov);
        // The cancelled operation may still write to ov, so its end is awaited before the stack
        // frame goes. next_ stays in place for the destructor to close.
        DWORD ignored;
        ::GetOverlappedResult(next_, &ov, &ignored, TRUE);
        ::CloseHandle(ov.hEvent);
        return std::unexpected(errs::Plain("use of closed network connection"));
      }
      DWORD ignored;
      ok = ::GetOverlappedResult(next_, &ov, &ignored, FALSE);
      e = ok ? ERROR_SUCCESS : ::GetLastError();
    }
    ::CloseHandle(ov.hEvent);
    if (!ok && e != ERROR_PIPE_CONNECTED) {
      // A client that connected and left at once (ERROR_NO_DATA) or any
      // other failure spoils only this instance: it is dropped and the next
      // Accept makes a fresh one, while the server retries.
      ::DisconnectNamedPipe(next_);
      ::CloseHandle(next_);
      next_ = INVALID_HANDLE_VALUE;
      return std::unexpected(Win32Error(e, "accept pipe " + path_));
    }
    // Ownership moves to the stream. Clearing next_ keeps the destructor from closing a handle now
    // in use and makes the next Accept create another instance.
    HANDLE h = next_;
    next_ = INVALID_HANDLE_VALUE;
    PeerInfo peer = MakePeer("pipe", path_);
    peer.credentials = PipeClientCredentials(h);
    return std::make_unique<PipeStream>(h, std::move(peer));
  }
  // The event is manual-reset and nothing resets it, so after this each Accept that would have to
  // wait for a client returns the closed error instead. Calling it repeatedly does no harm.
  void Close() override { ::SetEvent(stop_); }
  std::string Address() const override { return path_; }

 private:
  std::string path_;
  PSECURITY_DESCRIPTOR sd_;
  HANDLE stop_;
  // Lets one Accept run at a time, as next_ can wait for only a single client. Close does not take
  // it; it would otherwise block behind the very Accept it is meant to wake.
  std::mutex accept_mu_;
  HANDLE next_ = INVALID_HANDLE_VALUE;
};

// The stream addresses of host; numeric: only a literal address, which asks
// no resolver.
errs::Result<std::vector<detail::Resolved>> LookupTCP(const std::string& host, const std::string& port,
                                                      const std::string& address, bool numeric) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // A name fails immediately under this flag, and DialTCP then goes to the resolver.
  if (numeric) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (int g = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); g != 0) {
    // On Windows getaddrinfo returns Winsock error codes, so the system message table can describe
    // them like any other code.
    return std::unexpected(Win32Error(static_cast<DWORD>(g), "dial tcp " + address));
  }
  std::vector<detail::Resolved> out;
  // Copies the raw address bytes, since the list is freed before anyone uses the result.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    out.push_back({ai->ai_family, ai->ai_socktype, ai->ai_protocol,
                   std::string(reinterpret_cast<const char*>(ai->ai_addr), ai->ai_addrlen)});
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace

errs::Result<std::unique_ptr<Listener>> ListenTCP(const std::string& address) {
  StartWinsock();
  auto hp = SplitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  // An empty host becomes null, which with AI_PASSIVE means the wildcard address. Just the first
  // address found is bound.
  if (int g = ::getaddrinfo(hp->first.empty() ? nullptr : hp->first.c_str(), hp->second.c_str(), &hints, &res); g != 0) {
    return std::unexpected(Win32Error(static_cast<DWORD>(g), "listen tcp " + address));
  }
  SOCKET s = ::socket(res->ai_family, res->ai_socktype, res->ai_protocol);
  if (s == INVALID_SOCKET || ::bind(s, res->ai_addr, static_cast<int>(res->ai_addrlen)) != 0 || ::listen(s, 128) != 0) {
    // Read before the cleanup calls, which may change the last error. The short-circuit above
    // means it belongs to whichever of socket, bind or listen failed first.
    DWORD e = static_cast<DWORD>(::WSAGetLastError());
    ::freeaddrinfo(res);
    if (s != INVALID_SOCKET) ::closesocket(s);
    return std::unexpected(Win32Error(e, "listen tcp " + address));
  }
  ::freeaddrinfo(res);
  // Asks for the address actually bound, so that port 0 is reported as the port the system picked.
  sockaddr_storage ss{};
  int len = sizeof ss;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
  return std::make_unique<SocketListener>(s, AddrText(ss));
}

errs::Result<std::unique_ptr<ByteStream>> DialTCP(const sync::Context& ctx, const std::string& address) {
  StartWinsock();
  auto hp = SplitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  // A literal address needs no resolver; a name is looked up on a thread
  // the dial's context does not wait for.
  auto resolved = LookupTCP(hp->first, hp->second, address, true);
  if (!resolved) {
    // Captured by value, because the lookup can outlast this call when the context ends first.
    resolved = detail::ResolveWithin(ctx, "tcp " + address, [host = hp->first, port = hp->second, address] {
      return LookupTCP(host, port, address, false);
    });
  }
  if (!resolved) return std::unexpected(resolved.error());
  errs::Err last = errs::Plain("dial tcp " + address + ": no addresses");
  for (const auto& ai : *resolved) {
    SOCKET s = ::socket(ai.family, ai.socktype, ai.protocol);
    if (s == INVALID_SOCKET) continue;
    auto id = ctx.OnDone([s] { ::closesocket(s); });
    int r = ::connect(s, reinterpret_cast<const sockaddr*>(ai.addr.data()), static_cast<int>(ai.addr.size()));
    // Saved before RemoveOnDone runs other code that could change the last error.
    DWORD e = static_cast<DWORD>(::WSAGetLastError());
    ctx.RemoveOnDone(id);
    if (ctx.Done()) return std::unexpected(ctx.Err());
    if (r != 0) {
      // Remembers this address's failure and moves on to the next; the caller sees only the last
      // one if none connects.
      last = Win32Error(e, "dial tcp " + address);
      ::closesocket(s);
      continue;
    }
    BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_storage ss{};
    std::memcpy(&ss, ai.addr.data(), std::min(ai.addr.size(), sizeof ss));
    return std::make_unique<SocketStream>(s, MakePeer("tcp", AddrText(ss)));
  }
  return std::unexpected(last);
}

// The Unix socket functions exist here so that shared callers link on both platforms; they create
// nothing and return an error that points to the pipe.
errs::Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path, int) {
  return std::unexpected(errs::Plain("listen unix " + path + ": use the named pipe on this platform"));
}

errs::Result<std::unique_ptr<ByteStream>> DialUnix(const sync::Context&, const std::string& path) {
  return std::unexpected(errs::Plain("dial unix " + path + ": use the named pipe on this platform"));
}

errs::Result<std::unique_ptr<ByteStream>> DialUnixNoWait(const std::string& path) {
  return std::unexpected(errs::Plain("dial unix " + path + ": use the named pipe on this platform"));
}

errs::Result<std::unique_ptr<Listener>> ListenPipe(const std::string& path, const std::string& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!sddl.empty() &&
      !::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return std::unexpected(Win32Error(::GetLastError(), "listen pipe " + path + ": security descriptor"));
  }
  // From here the listener owns sd and frees it, also when CreateInstance fails and the listener
  // is dropped. Creating the first instance now reports a bad path or refused access from
  // ListenPipe itself, and lets clients open the pipe before the first Accept.
  auto l = std::make_unique<PipeListener>(path, sd);
  if (auto st = l->CreateInstance(true); !st) return std::unexpected(st.error());
  return l;
}

// Opens the pipe for reading and writing; while every instance is busy it
// retries every 10 ms and gives up after 2 s.
errs::Result<std::unique_ptr<ByteStream>> DialPipe(const sync::Context& ctx, const std::string& path) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    // SECURITY_IDENTIFICATION lets the server learn who the client is, as PipeClientCredentials
    // does, but not act with the client's rights. FILE_FLAG_OVERLAPPED is required by PipeStream.
    HANDLE h = ::CreateFileA(path.c_str(), PipeClientAccess, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      // Unlike an accepted stream, a dialed one carries no credentials; only the path is known
      // about the server.
      return std::make_unique<PipeStream>(h, MakePeer("pipe", path));
    }
    DWORD e = ::GetLastError();
    // Only a busy pipe is worth retrying; a missing pipe or denied access returns at once. The
    // deadline is tested after an attempt, so at least one is always made, and with 10 ms waits
    // there are about 200 at most.
    if (e != ERROR_PIPE_BUSY || std::chrono::steady_clock::now() >= give_up) {
      return std::unexpected(Win32Error(e, "dial pipe " + path));
    }
    if (ctx.WaitFor(std::chrono::milliseconds(10))) return std::unexpected(ctx.Err());
  }
}

}  // namespace kelvo::common::api::grpc
