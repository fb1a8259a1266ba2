#include "platform/simkernel/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/simkernel/protocol.h"

namespace kelvo::platform::simkernel {

Server::Server(std::shared_ptr<Kernel> kernel, std::string socketPath)
    : kernel_(std::move(kernel)), path_(std::move(socketPath)) {}

Server::~Server() {
  if (listenFd_ >= 0) ::close(listenFd_);
  if (lockFd_ >= 0) ::close(lockFd_);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

errs::Status Server::Listen() {
  ::signal(SIGPIPE, SIG_IGN);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof addr.sun_path) return std::unexpected(errs::Plain("socket path too long: " + path_));
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  // A socket file nobody answers on is left over from a crash.
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EAGAIN) {
    ::close(probe);
    return std::unexpected(errs::Plain("the machine is already on"));
  }
  ::close(probe);
  // A kernel that runs holds the lock, whether it answers or not; an
  // editor of the machine's state while it is off holds it for its edit,
  // which is waited for (formatting a volume takes a while).
  std::string lockPath = KernelLockPath(path_);
  lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lockFd_ < 0) return std::unexpected(errs::Errno(errno, "open " + lockPath));
  for (int tries = 0; ::flock(lockFd_, LOCK_EX | LOCK_NB) != 0; ++tries) {
    if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(errs::Errno(errno, "lock " + lockPath));
    if (tries == 3000) return std::unexpected(errs::Plain("the machine is already on (" + lockPath + " is held)"));
    ::usleep(20000);
  }
  ::unlink(path_.c_str());
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return std::unexpected(errs::Errno(errno, "socket"));
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return std::unexpected(errs::Errno(errno, "bind " + path_));
  }
  if (::listen(listenFd_, 64) != 0) return std::unexpected(errs::Errno(errno, "listen " + path_));
  if (::pipe2(wake_, O_CLOEXEC) != 0) return std::unexpected(errs::Errno(errno, "pipe"));
  return {};
}

void Server::Stop() {
  char c = 1;
  (void)!::write(wake_[1], &c, 1);
}

void Server::Serve() {
  // Out of descriptors, threads or memory, a waiting client cannot be
  // taken (it stays in the backlog): the loop waits, longer each time up
  // to a second, instead of asking again at once; connections that end
  // meanwhile give back what it lacks.
  constexpr int kMaxBackoffMs = 1000;
  int backoffMs = 0;
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(backoffMs ? fds + 1 : fds, backoffMs ? 1 : 2, backoffMs ? backoffMs : -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    if (backoffMs) {
      fds[0].revents = POLLIN;  // the backlog is asked again after the pause
    }
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        backoffMs = std::min(kMaxBackoffMs, backoffMs ? 2 * backoffMs : 10);
      } else {
        backoffMs = 0;  // EAGAIN, ECONNABORTED, EINTR: the next one is fine
      }
      continue;
    }
    std::lock_guard lock(mu_);
    for (auto& t : finished_) t.join();
    finished_.clear();
    try {
      conns_.emplace(fd, std::thread([this, fd] { serveConnection(fd); }));
      backoffMs = 0;
    } catch (const std::system_error&) {
      // No thread for it: the client sees its connection end.
      conns_.erase(fd);
      ::close(fd);
      backoffMs = std::min(kMaxBackoffMs, backoffMs ? 2 * backoffMs : 10);
    }
  }
  ::unlink(path_.c_str());
  ::close(listenFd_);
  listenFd_ = -1;
  std::map<int, std::thread> conns;
  {
    std::lock_guard lock(mu_);
    // Wakes every connection thread out of its read.
    for (auto& [fd, t] : conns_) ::shutdown(fd, SHUT_RDWR);
    conns.swap(conns_);
  }
  for (auto& [fd, t] : conns) t.join();
  std::lock_guard lock(mu_);
  for (auto& t : finished_) t.join();
  finished_.clear();
}

void Server::serveConnection(int fd) {
  // The client's process, for the drivers that resolve its handles.
  ucred cred{};
  socklen_t len = sizeof cred;
  int pid = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 ? cred.pid : 0;
  Conn conn{fd, kernel_->NewSession(pid)};
  std::vector<std::uint8_t> body;
  // Between frames a client without handles that stays silent is let go.
  std::function<bool()> idle = [&] { return kernel_->SessionHandles(conn.session) == 0; };
  for (;;) {
    std::uint32_t length = 0;
    body.clear();
    if (!readBody(conn, body, 4, &idle)) break;
    std::memcpy(&length, body.data(), 4);
    if (length > kMaxFrame) {
      // The stream cannot be trusted past a frame this size.
      Reply r{kErrInvalidParameter, 0, 0, {}};
      auto head = EncodeReplyHead(r, 0);
      if (flushHeld(conn)) WriteAll(fd, head.data(), head.size());
      break;
    }
    body.clear();
    if (!readBody(conn, body, length, nullptr)) break;
    bool ok = false;
    try {
      ok = answer(conn, body);
    } catch (const std::exception& e) {
      // A request no handler expected is refused; the daemon goes on.
      std::fprintf(stderr, "kelvo-simd: request refused: %s\n", e.what());
      Reply r{kErrInvalidParameter, 0, 0, {}};
      auto head = EncodeReplyHead(r, 0);
      ok = flushHeld(conn) && WriteAll(fd, head.data(), head.size());
    }
    // A large write's buffer is not kept for the small requests that follow.
    if (body.capacity() > (1u << 20)) body = {};
    if (!ok) break;
  }
  kernel_->EndSession(conn.session);
  if (conn.pipeW >= 0) ::close(conn.pipeW);
  std::lock_guard lock(mu_);
  auto it = conns_.find(fd);
  if (it != conns_.end()) {
    // Joined by the accept loop or at the end of Serve.
    finished_.push_back(std::move(it->second));
    conns_.erase(it);
  }
  ::close(fd);
}

bool Server::readBody(Conn& c, std::vector<std::uint8_t>& body, size_t n, const std::function<bool()>* idle) {
  // What an earlier receive brought past its frame comes first.
  const bool carried = c.inAt < c.in.size();
  if (carried) {
    const size_t take = std::min(n, c.in.size() - c.inAt);
    body.insert(body.end(), c.in.begin() + static_cast<std::ptrdiff_t>(c.inAt),
                c.in.begin() + static_cast<std::ptrdiff_t>(c.inAt + take));
    c.inAt += take;
    n -= take;
  }
  if (c.inAt == c.in.size()) c.in.clear(), c.inAt = 0;
  if (n == 0) return true;
  // The buffer grows with what arrives (by as much as has come, from 64 KiB
  // up to 1 MiB at a time): a client that announces a large frame and
  // sends nothing costs next to nothing. A small frame is received with
  // room for what follows it, so that requests sent ahead come in one
  // receive; the surplus is kept for the next frames.
  constexpr size_t kAhead = 4096;
  const int fd = c.fd;
  size_t start = body.size(), got = start, want = start + n;
  const size_t room = n < kAhead ? want + kAhead : want;
  while (got < want) {
    size_t step = std::clamp<size_t>(got - start, 64 << 10, 1 << 20);
    if (body.size() == got) body.resize(got + std::min(room - got, step));
    ssize_t r = ::recv(fd, body.data() + got, body.size() - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // Nothing there yet: wait, as long as the client may be silent here.
    bool between = idle && got == start && !carried;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>((between ? timeouts_.idle : timeouts_.frame).count()));
    if (ready < 0 && errno != EINTR) return false;
    if (ready == 0 && (!between || (*idle)())) return false;
  }
  if (got > want) c.in.assign(body.begin() + static_cast<std::ptrdiff_t>(want), body.begin() + static_cast<std::ptrdiff_t>(got));
  body.resize(want);
  return true;
}

bool Server::flushHeld(Conn& c) {
  if (c.heldHeads.empty()) return true;
  bool ok = WriteAll(c.fd, c.heldHeads.data(), c.heldHeads.size());
  c.heldHeads.clear();
  c.heldSlots = 0;
  return ok;
}

bool Server::answer(Conn& c, std::span<const std::uint8_t> body) {
  std::uint64_t session = c.session;
  auto send = [&c](const Reply& r) {
    auto head = EncodeReplyHead(r, r.data.size());
    return flushHeld(c) && WriteAll(c.fd, head.data(), head.size()) && WriteAll(c.fd, r.data.data(), r.data.size());
  };
  auto req = DecodeRequest(body);
  if (!req) return send(Reply{kErrInvalidParameter, 0, 0, {}});
  switch (req->op) {
    case Op::Ping: return send(Reply{0, static_cast<std::uint64_t>(::getpid()), 0, {}});
    case Op::Open:
      if (req->arg == 0) return send(kernel_->Open(session, req->name, req->access, req->flags));
      return send(kernel_->OpenFile(session, req->name, req->access, req->arg >> 8 & 0xFF, req->arg & 0xFF,
                                    req->flags));
    case Op::File: {
      auto j = nlohmann::json::parse(req->data.begin(), req->data.end(), nullptr, false);
      if (j.is_discarded() || !j.is_object()) return send(Reply{kErrInvalidParameter, 0, 0, {}});
      return send(kernel_->FileCall(session, j));
    }
    case Op::Close: return send(kernel_->Close(session, req->handle));
    case Op::Write: return send(kernel_->Write(session, req->handle, req->offset, req->data));
    case Op::Ioctl: return send(kernel_->Ioctl(session, req->handle, req->arg, req->data, req->access));
    case Op::Admin: {
      auto j = nlohmann::json::parse(req->data.begin(), req->data.end(), nullptr, false);
      if (j.is_discarded()) return send(Reply{kErrInvalidParameter, 0, 0, {}});
      return send(kernel_->Admin(j));
    }
    case Op::PowerOff: {
      kernel_->Shutdown();
      bool ok = send(Reply{});
      Stop();
      return ok;
    }
    case Op::DataPipe: return sendPipe(c);
    case Op::Read: {
      bool viaPipe = req->flags & kReadViaPipe;
      if (req->arg > kMaxTransfer || (viaPipe && c.pipeW < 0)) return send(Reply{kErrInvalidParameter, 0, 0, {}});
      std::vector<Segment> segs;
      Reply r = kernel_->PlanRead(session, req->handle, req->offset, req->arg, segs, c.copied);
      if (r.status) return send(r);
      if (segs.empty() && !r.data.empty()) {
        // A file's bytes, read by its file system.
        if (!viaPipe) return send(r);
        auto head = EncodeReplyHead(r, 0);
        if (!flushHeld(c) || !WriteAll(c.fd, head.data(), head.size())) return false;
        for (size_t at = 0; at < r.data.size();) {
          ssize_t n = ::write(c.pipeW, r.data.data() + at, r.data.size() - at);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return false;
          at += static_cast<size_t>(n);
        }
        return true;
      }
      bool ok = sendRead(c, segs, r, viaPipe);
      // A buffer grown for an unusually large read is not kept.
      c.copied.Trim(4u << 20);
      return ok;
    }
  }
  return send(Reply{kErrInvalidParameter, 0, 0, {}});
}

bool Server::sendPipe(Conn& c) {
  if (!flushHeld(c)) return false;
  Reply r;
  int p[2] = {-1, -1};
  if (c.pipeW >= 0 || ::pipe2(p, O_CLOEXEC) != 0) {
    r.status = kErrInvalidParameter;
    auto head = EncodeReplyHead(r, 0);
    return WriteAll(c.fd, head.data(), head.size());
  }
  // Room for a whole 1 MiB read (the pipe's default is 64 KiB).
  ::fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
  int size = ::fcntl(p[1], F_GETPIPE_SZ);
  auto head = EncodeReplyHead(r, 0);
  iovec iov{head.data(), head.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cm), &p[0], sizeof(int));
  ssize_t n = ::sendmsg(c.fd, &msg, MSG_NOSIGNAL);
  ::close(p[0]);
  if (n != static_cast<ssize_t>(head.size())) {
    ::close(p[1]);
    return false;
  }
  c.pipeW = p[1];
  c.pipeSize = size > 0 ? static_cast<size_t>(size) : 65536;
  return true;
}

namespace {

const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));

// The pipe slots a segment's bytes take at most. A pipe holds its bytes in
// page-sized slots, and a piece of a file that starts inside a page, or a
// write of zeros after one, takes a slot more than its bytes fill.
size_t slotsOf(const Segment& s) {
  // Bytes written from memory start a fresh slot (a spliced page is never
  // filled up) and fill each one.
  size_t lead = s.bytes ? 0 : s.file ? static_cast<size_t>(s.offset) % page : page - 1;
  return (lead + s.length + page - 1) / page;
}

// The bytes of a read that go into the data pipe before its header.
size_t pipeRoomBefore(const std::vector<Segment>& segs, size_t pipeSize) {
  // Only what fits into the slots whatever the alignment goes before the
  // header: more would block the daemon on a full pipe while the reader
  // waits for the header.
  size_t slots = pipeSize / page, room = 0;
  for (const auto& s : segs) {
    size_t need = slotsOf(s);
    if (need > slots) return room + (slots > 1 ? std::min(s.length, (slots - 1) * page) : 0);
    slots -= need;
    room += s.length;
  }
  return room;
}

// Answers whose headers may be held back at once: holding all until the
// requests run out (a client's 32 reads ahead) left the daemon idle while
// the client worked through them, and four woke the client too often.
constexpr size_t kHeldAnswers = 8;

}  // namespace

// The client has sent (part of) another request.
bool Server::requestWaiting(const Conn& c) {
  char b;
  return c.inAt < c.in.size() || ::recv(c.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
}

bool Server::sendRead(Conn& c, const std::vector<Segment>& segs, const Reply& r, bool viaPipe) {
  auto head = EncodeReplyHead(r, viaPipe ? 0 : r.value);
  // Through the pipe, a read whose bytes fit beside those of the answers
  // held back goes wholly into the pipe and its header is held too, while
  // the client has more requests waiting, up to kHeldAnswers: a client that
  // asks for many small reads ahead wakes once for a few answers, not once
  // each, and has them soon enough to ask for more before the daemon runs
  // out of requests. The held bytes never outgrow the pipe, so the daemon
  // never blocks on it while the client waits for a held header (the bytes
  // before them have their headers and drain).
  size_t slots = 0;
  for (const auto& s : segs) slots += slotsOf(s);
  const bool hold = viaPipe && c.heldSlots + slots <= c.pipeSize / page;
  if (!hold && !flushHeld(c)) return false;
  // Through the socket the header goes first. Through the pipe, what fits
  // into the pipe goes first and the header after it, so that the reader
  // wakes once for a read that fits (the rest follows while it reads).
  size_t beforeHead = hold ? SIZE_MAX : viaPipe ? pipeRoomBefore(segs, c.pipeSize) : 0;
  bool headSent = false;
  auto sendHead = [&] {
    headSent = true;
    return WriteAll(c.fd, head.data(), head.size());
  };
  if (!viaPipe && !sendHead()) return false;
  int out = viaPipe ? c.pipeW : c.fd;
  size_t sent = 0;
  // The image's pages go to the socket or pipe without passing through here.
  for (const auto& s : segs) {
    off_t off = s.offset;
    size_t left = s.length;
    while (left > 0) {
      if (!headSent && sent >= beforeHead && !sendHead()) return false;
      size_t chunk = headSent ? left : std::min(left, beforeHead - sent);
      const std::uint8_t* from = s.bytes ? s.bytes + (s.length - left) : nullptr;
      ssize_t n = from      ? ::write(out, from, chunk)
                  : !s.file ? 0
                  : viaPipe ? ::splice(s.file->Fd(), &off, out, nullptr, chunk, SPLICE_F_MORE)
                            : ::sendfile(out, s.file->Fd(), &off, chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) {
        // The image ends early, or the segment has none (a virtual disk's
        // block without data, on every read of a sparse disk): zeros, from
        // one block made once.
        static const std::vector<std::uint8_t> zeros(1 << 16, 0);
        const size_t z = std::min(chunk, zeros.size());
        bool ok = viaPipe ? ::write(out, zeros.data(), z) == static_cast<ssize_t>(z) : WriteAll(out, zeros.data(), z);
        if (!ok) return false;
        n = static_cast<ssize_t>(z);
      }
      left -= static_cast<size_t>(n);
      sent += static_cast<size_t>(n);
    }
  }
  if (hold) {
    c.heldHeads.insert(c.heldHeads.end(), head.begin(), head.end());
    c.heldSlots += slots;
    return (c.heldHeads.size() < kHeldAnswers * (4 + kReplyHeader) && requestWaiting(c)) || flushHeld(c);
  }
  return headSent || sendHead();
}

}  // namespace kelvo::platform::simkernel
