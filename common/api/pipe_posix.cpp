// The named pipe of the simulated machine: a Unix domain socket at the
// machine's mapping of the pipe path (<root>/pipes/<name>).
//
// A pipe on Windows exists as long as a server or a client holds a handle
// of it: a client that keeps its handle keeps the pipe after its server has
// ended, and a listener that asked for the pipe's first instance
// (FILE_FLAG_FIRST_PIPE_INSTANCE) is then refused with ERROR_ACCESS_DENIED.
// Here a lock file beside the socket (<socket>.lock) stands for the pipe
// object: the listener, every stream it accepts and every client stream
// hold a shared flock on it for their life (released by the kernel when a
// process dies), so the pipe exists while any lock is held.
//
// A listener that does not ask for the first instance joins a pipe that
// exists: on Windows its instances serve the pipe's next clients beside any
// others. A socket path has one server, so here the new one takes the path
// (its socket is renamed over whatever sits there, never leaving the path
// empty) and every later client reaches it; an older server keeps the
// connections it has and removes the path on its way out only while it is
// still its own.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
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

// The shared lock of the pipe object (see above) on lock_path, or -1 when
// it cannot be held (a pipe of another machine layout, or another account
// holding the file exclusively): the stream then works without keeping the
// pipe.
int holdPipe(const std::string& lock_path) {
  const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The pipe path keeps its Windows text as the peer's address, as a real pipe
// reports it; the socket's other facts (the client's credentials) stay.
class pipeStream final : public grpc::ByteStream {
 public:
  pipeStream(std::unique_ptr<grpc::ByteStream> inner, std::string pipe_path, int hold_fd)
      : inner_(std::move(inner)), holdFD_(hold_fd) {
    peer_ = inner_->Peer();
    peer_.network = "pipe";
    peer_.address = std::move(pipe_path);
  }
  ~pipeStream() override {
    inner_.reset();
    if (holdFD_ >= 0) ::close(holdFD_);
  }
  errs::Result<size_t> Read(char* buf, size_t n) override { return inner_->Read(buf, n); }
  errs::Status Write(const char* buf, size_t n) override { return inner_->Write(buf, n); }
  void Close() override { inner_->Close(); }
  grpc::PeerInfo Peer() const override { return peer_; }

 private:
  std::unique_ptr<grpc::ByteStream> inner_;
  grpc::PeerInfo peer_;
  int holdFD_;
};

class pipeListener final : public grpc::Listener {
 public:
  pipeListener(std::unique_ptr<grpc::Listener> inner, std::string pipe_path, std::string socket, struct stat bound,
               int hold_fd)
      : inner_(std::move(inner)),
        pipePath_(std::move(pipe_path)),
        socket_(std::move(socket)),
        bound_(bound),
        holdFD_(hold_fd) {}
  ~pipeListener() override {
    inner_.reset();
    // The path, while it is still this server's socket: a newer server's
    // stays.
    struct stat st {};
    if (::lstat(socket_.c_str(), &st) == 0 && st.st_dev == bound_.st_dev && st.st_ino == bound_.st_ino) {
      ::unlink(socket_.c_str());
    }
    if (holdFD_ >= 0) ::close(holdFD_);
  }
  errs::Result<std::unique_ptr<grpc::ByteStream>> Accept() override {
    auto c = inner_->Accept();
    if (!c) return std::unexpected(c.error());
    // An accepted instance keeps the pipe as long as it is open, also after
    // the listener has gone.
    const int hold = holdFD_ >= 0 ? ::fcntl(holdFD_, F_DUPFD_CLOEXEC, 0) : -1;
    return std::make_unique<pipeStream>(std::move(*c), pipePath_, hold);
  }
  void Close() override { inner_->Close(); }
  std::string Address() const override { return pipePath_; }

 private:
  std::unique_ptr<grpc::Listener> inner_;
  std::string pipePath_;
  std::string socket_;
  struct stat bound_;
  int holdFD_;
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
  const std::uint32_t others = PipeRightsOf(sddl, PipeAccount::OtherUser);
  return (others & grpc::PipeClientAccess) == grpc::PipeClientAccess ? 0666 : 0600;
}

errs::Result<std::unique_ptr<grpc::ByteStream>> DialNamedPipe(const sync::Context& ctx, const std::string& path,
                                                              util::TimeProvider& clock) {
  auto socket = machine()->MapPath(path);
  if (!socket) return std::unexpected(socket.error());
  const auto giveUp = clock.Now() + pipeBusyGiveUp;
  for (;;) {
    auto s = grpc::DialUnixNoWait(*socket);
    if (s) return std::make_unique<pipeStream>(std::move(*s), path, holdPipe(*socket + ".lock"));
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
  const std::filesystem::path dir = std::filesystem::path(*socket).parent_path();
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(errs::Plain("listen pipe " + path + ": " + ec.message()));

  // Every client's open takes the pipe's lock too, whatever its account.
  const std::string lockPath = *socket + ".lock";
  const int made = ::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (made < 0) return std::unexpected(errs::Errno(errno, "listen pipe " + path));
  (void)::fchmod(made, 0644);
  if (grpc::PipeListenFirstInstance && ::flock(made, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(made);
    if (e == EWOULDBLOCK) return std::unexpected(winsim::Win32Error(winsim::kErrorAccessDenied, "listen pipe " + path));
    return std::unexpected(errs::Errno(e, "listen pipe " + path));
  }
  ::close(made);
  const int hold = holdPipe(lockPath);

  // Bound beside the path, then renamed over it: a client never finds the
  // path empty while servers change.
  static std::atomic<unsigned> bound{0};
  char name[32];
  std::snprintf(name, sizeof name, ".n%08x", (static_cast<unsigned>(::getpid()) << 12) ^ bound++);
  const std::string fresh = (dir / name).string();
  auto inner = grpc::ListenUnix(fresh, PipeSocketMode(sddl));
  struct stat st {};
  if (inner && (::rename(fresh.c_str(), socket->c_str()) != 0 || ::lstat(socket->c_str(), &st) != 0)) {
    inner = std::unexpected(errs::Errno(errno, "listen pipe " + path));
  }
  if (!inner) {
    if (hold >= 0) ::close(hold);
    return std::unexpected(inner.error());
  }
  return std::make_unique<pipeListener>(std::move(*inner), path, *socket, st, hold);
}

}  // namespace kelvo::common::api
