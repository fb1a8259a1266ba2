#include "platform/simkernel/client.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/simkernel/storage.h"

namespace kelvo::platform::simkernel {

namespace {

Reply broken() { return Reply{kErrDeviceNotConnected, 0, 0, {}}; }

// Waits (bounded) for cond, checking every 10 ms.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::optional<std::uint64_t> ping(const winsim::Machine& m) {
  auto c = Connection::Dial(SocketPath(m));
  if (!c) return std::nullopt;
  Reply r = (*c)->Call(Request{Op::Ping});
  if (r.status) return std::nullopt;
  return r.value;
}

}  // namespace

errs::Result<std::unique_ptr<Connection>> Connection::Dial(const std::string& socketPath) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof addr.sun_path) return std::unexpected(errs::Errno(ENAMETOOLONG, socketPath));
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errs::Errno(errno, "socket"));
  // A stopped daemon never hangs a caller for long.
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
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
  if (length < kReplyHeader || length > kMaxFrame) return false;
  r.status = static_cast<std::uint32_t>(le(4, 4));
  r.value = le(8, 8);
  r.aux = static_cast<std::uint32_t>(le(16, 4));
  dataLength = length - kReplyHeader;
  return true;
}

Reply Connection::Call(const Request& req) {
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

Reply Connection::ReadInto(std::uint64_t handle, std::int64_t offset, std::span<std::uint8_t> out) {
  std::lock_guard lock(mu_);
  if (broken_) return broken();
  Request req{Op::Read, handle, offset, static_cast<std::uint32_t>(out.size())};
  if (pipe_ >= 0) req.flags = kReadViaPipe;
  auto head = EncodeRequestHead(req);
  Reply r;
  std::uint32_t n = 0;
  if (!WriteAll(fd_, head.data(), head.size()) || !readReplyHead(r, n)) {
    broken_ = true;
    return broken();
  }
  if (pipe_ >= 0 && r.status == 0) {
    // The bytes follow in the pipe.
    if (r.value > out.size()) {
      broken_ = true;
      return broken();
    }
    size_t done = 0;
    while (done < r.value) {
      ssize_t got = ::read(pipe_, out.data() + done, r.value - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        broken_ = true;
        return broken();
      }
      done += static_cast<size_t>(got);
    }
    return r;
  }
  if (n > out.size() || !ReadFull(fd_, out.data(), n)) {
    broken_ = true;
    return broken();
  }
  return r;
}

bool Running(const winsim::Machine& m) { return ping(m).has_value(); }

errs::Status PowerOn(const winsim::Machine& m, const std::string& daemonPath) {
  if (Running(m)) return std::unexpected(errs::Plain("the machine is already on"));
  std::string log = m.File("disks/simd.log");
  ::mkdir(m.File("disks").c_str(), 0755);
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(errs::Errno(errno, "fork"));
  if (pid == 0) {
    ::setsid();
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in >= 0) ::dup2(in, 0);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execl(daemonPath.c_str(), daemonPath.c_str(), "--root", m.Root().c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  bool exited = false;
  bool up = waitFor(
      [&] {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
          exited = true;
          return true;
        }
        return Running(m);
      },
      std::chrono::seconds(20));
  if (exited || !up) return std::unexpected(errs::Plain("the simulated kernel did not start (see " + log + ")"));
  return {};
}

errs::Status PowerOff(const winsim::Machine& m) {
  auto c = Connection::Dial(SocketPath(m));
  if (!c) return std::unexpected(errs::Plain("the machine is off"));
  Reply r = (*c)->Call(Request{Op::PowerOff});
  if (r.status) return std::unexpected(errs::Plain("power off failed"));
  if (!waitFor([&] { return !Running(m); }, std::chrono::seconds(20))) {
    return std::unexpected(errs::Plain("the simulated kernel did not stop"));
  }
  return {};
}

errs::Status Crash(const winsim::Machine& m) {
  auto pid = ping(m);
  if (!pid) return std::unexpected(errs::Plain("the machine is off"));
  if (::kill(static_cast<pid_t>(*pid), SIGKILL) != 0) return std::unexpected(errs::Errno(errno, "kill"));
  if (!waitFor([&] { return !Running(m); }, std::chrono::seconds(20))) {
    return std::unexpected(errs::Plain("the simulated kernel did not stop"));
  }
  return {};
}

errs::Result<nlohmann::json> Administer(const std::shared_ptr<const winsim::Machine>& m, const nlohmann::json& req) {
  auto c = Connection::Dial(SocketPath(*m));
  if (!c) return Storage(m).Apply(req);
  std::string text = req.dump();
  Request r{Op::Admin};
  r.data = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  Reply a = (*c)->Call(r);
  auto j = nlohmann::json::parse(a.data.begin(), a.data.end(), nullptr, false);
  if (a.status == kErrDeviceNotConnected || j.is_discarded()) return std::unexpected(errs::Plain("the simulated kernel did not answer"));
  if (a.status) return std::unexpected(errs::Plain(j.value("error", "request refused")));
  return j;
}

}  // namespace kelvo::platform::simkernel
