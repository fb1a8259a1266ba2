// The named pipe of the simulated machine: a Unix domain socket at the
// machine's mapping of the pipe path (<root>/pipes/<name>).
//
// One server per pipe. On Windows the first instance of a pipe is created
// with FILE_FLAG_FIRST_PIPE_INSTANCE, so a second server on a live pipe fails
// with ERROR_ACCESS_DENIED, while a pipe whose server is gone no longer
// exists. A socket file outlives its server, so here a lock file beside the
// socket (<socket>.lock, held with flock for the listener's life and released
// by the kernel when the process dies) tells a live server from a stale
// socket: a held lock refuses the new server with ERROR_ACCESS_DENIED; a free
// one means whatever sits at the socket path is left over and is removed.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>
#include <filesystem>
#include <mutex>

#include "common/api/pipe.h"
#include "platform/winsim/machine.h"
#include "platform/winsim/win32_errors.h"

namespace kelvo::common::api {

namespace winsim = platform::winsim;

namespace {

// Windows' ERROR_PIPE_BUSY: every instance of the pipe is taken.
constexpr std::uint32_t kErrorPipeBusy = 231;

std::mutex machineMu;
std::shared_ptr<const winsim::Machine> machineOverride;

std::shared_ptr<const winsim::Machine> machine() {
  {
    std::lock_guard lock(machineMu);
    if (machineOverride) return machineOverride;
  }
  return winsim::Machine::Default();
}

// The pipe path keeps its Windows text as the peer's address, as a real pipe
// reports it; the socket's other facts (the client's credentials) stay.
class pipeStream final : public grpc::ByteStream {
 public:
  pipeStream(std::unique_ptr<grpc::ByteStream> inner, std::string pipe_path) : inner_(std::move(inner)) {
    peer_ = inner_->Peer();
    peer_.network = "pipe";
    peer_.address = std::move(pipe_path);
  }
  errs::Result<size_t> Read(char* buf, size_t n) override { return inner_->Read(buf, n); }
  errs::Status Write(const char* buf, size_t n) override { return inner_->Write(buf, n); }
  void Close() override { inner_->Close(); }
  grpc::PeerInfo Peer() const override { return peer_; }

 private:
  std::unique_ptr<grpc::ByteStream> inner_;
  grpc::PeerInfo peer_;
};

class pipeListener final : public grpc::Listener {
 public:
  pipeListener(std::unique_ptr<grpc::Listener> inner, std::string pipe_path, int lock_fd)
      : inner_(std::move(inner)), pipePath_(std::move(pipe_path)), lockFD_(lock_fd) {}
  ~pipeListener() override {
    inner_.reset();  // removes the socket first, so the next server finds no leftover
    ::close(lockFD_);
  }
  errs::Result<std::unique_ptr<grpc::ByteStream>> Accept() override {
    auto c = inner_->Accept();
    if (!c) return std::unexpected(c.error());
    return std::make_unique<pipeStream>(std::move(*c), pipePath_);
  }
  void Close() override { inner_->Close(); }
  std::string Address() const override { return pipePath_; }

 private:
  std::unique_ptr<grpc::Listener> inner_;
  std::string pipePath_;
  int lockFD_;
};

int errnoOf(const errs::Err& err) {
  auto sys = errs::As<errs::SysError>(err);
  return sys ? sys->code() : 0;
}

}  // namespace

bool IsPipeAddress(std::string_view address) { return address.starts_with(PipeAddressPrefix); }

void SetPipeMachineRoot(std::string root) {
  std::lock_guard lock(machineMu);
  machineOverride = root.empty() ? nullptr : std::make_shared<const winsim::Machine>(std::move(root));
}

int PipeSocketMode(std::string_view sddl) {
  auto dacl = sddl.find("D:");
  if (dacl == std::string_view::npos) return 0600;
  bool everyone = false;
  for (size_t at = sddl.find('(', dacl); at != std::string_view::npos; at = sddl.find('(', at + 1)) {
    auto end = sddl.find(')', at);
    if (end == std::string_view::npos) break;
    // type;flags;rights;object;inherited object;account
    std::vector<std::string_view> parts;
    std::string_view ace = sddl.substr(at + 1, end - at - 1);
    for (size_t from = 0;;) {
      auto semi = ace.find(';', from);
      parts.push_back(ace.substr(from, semi == std::string_view::npos ? std::string_view::npos : semi - from));
      if (semi == std::string_view::npos) break;
      from = semi + 1;
    }
    if (parts.size() != 6 || parts[0] != "A") continue;
    const std::string_view rights = parts[2], account = parts[5];
    bool writes = false;
    if (rights.starts_with("0x") || rights.starts_with("0X")) {
      const unsigned long bits = std::strtoul(std::string(rights).c_str(), nullptr, 16);
      writes = bits & (0x10000000ul | 0x40000000ul | 0x2ul);  // generic all, generic write, write data
    } else {
      for (size_t i = 0; i + 1 < rights.size(); i += 2) {
        const std::string_view r = rights.substr(i, 2);
        writes = writes || r == "GA" || r == "GW" || r == "FA" || r == "FW";
      }
    }
    if (writes && (account == "WD" || account == "AU" || account == "BU" || account == "IU")) everyone = true;
  }
  return everyone ? 0666 : 0600;
}

errs::Result<std::unique_ptr<grpc::ByteStream>> DialNamedPipe(const sync::Context& ctx, const std::string& path,
                                                              util::TimeProvider& clock) {
  auto socket = machine()->MapPath(path);
  if (!socket) return std::unexpected(socket.error());
  const auto giveUp = clock.Now() + pipeBusyGiveUp;
  for (;;) {
    auto s = grpc::DialUnixNoWait(*socket);
    if (s) return std::make_unique<pipeStream>(std::move(*s), path);
    if (ctx.Done()) return std::unexpected(ctx.Err());
    const int e = errnoOf(s.error());
    // A full backlog is the socket's "all instances busy"; no socket, or
    // one nobody serves, is a pipe that does not exist.
    if (e == EAGAIN) {
      if (clock.Now() >= giveUp) return std::unexpected(winsim::Win32Error(kErrorPipeBusy, "dial pipe " + path));
      if (auto st = util::SleepCtx(clock, ctx, pipeBusyRetryInterval); !st) return std::unexpected(st.error());
      continue;
    }
    if (e == ENOENT || e == ECONNREFUSED) {
      return std::unexpected(winsim::Win32Error(winsim::kErrorFileNotFound, "dial pipe " + path));
    }
    return std::unexpected(s.error());
  }
}

errs::Result<std::unique_ptr<grpc::Listener>> ListenNamedPipe(const std::string& path, std::string_view sddl) {
  auto socket = machine()->MapPath(path);
  if (!socket) return std::unexpected(socket.error());
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(*socket).parent_path(), ec);
  if (ec) return std::unexpected(errs::Plain("listen pipe " + path + ": " + ec.message()));

  const std::string lockPath = *socket + ".lock";
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errs::Errno(errno, "listen pipe " + path));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return std::unexpected(winsim::Win32Error(winsim::kErrorAccessDenied, "listen pipe " + path));
    return std::unexpected(errs::Errno(e, "listen pipe " + path));
  }
  // Nobody serves the pipe: a socket file still there is a dead server's.
  struct stat st {};
  if (::lstat(socket->c_str(), &st) == 0 && ::unlink(socket->c_str()) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(errs::Errno(e, "remove " + path));
  }
  auto inner = grpc::ListenUnix(*socket, PipeSocketMode(sddl));
  if (!inner) {
    ::close(fd);
    return std::unexpected(inner.error());
  }
  return std::make_unique<pipeListener>(std::move(*inner), path, fd);
}

}  // namespace kelvo::common::api
