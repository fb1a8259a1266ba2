// Processes on Linux: posix_spawn with the standard streams attached to
// pipes or the null device, every other descriptor closed on exec (pipes are
// made close-on-exec), default signal handling in the child.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/command/command_posix.h"
#include "common/command/process.h"

extern char** environ;

namespace kelvo::common::command {

namespace winsim = platform::winsim;

namespace internal {

namespace {

// Wait blocks without holding mu_, so Kill can end the child from another thread meanwhile. The
// destructor neither kills nor reaps; the owner has to call Wait to release the pid.
class PosixProcess final : public Process {
 public:
  explicit PosixProcess(pid_t pid) : pid_(pid) {}
  ~PosixProcess() override = default;

  errs::Result<ExitStatus> Wait() override {
    // Wait without reaping first: until the flag below is set, the pid
    // cannot be reused, so Kill never signals a stranger.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) return std::unexpected(errs::Errno(errno, "wait"));
    }
    int status = 0;
    {
      // The child has already exited, so waitpid does not block under the lock. A Kill that gets
      // in first signals a zombie, without effect; a later one sees reaped_ and does nothing.
      std::lock_guard lock(mu_);
      reaped_ = true;
      while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(errs::Errno(errno, "wait"));
      }
    }
    ExitStatus st;
    if (WIFEXITED(status)) {
      st.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      st.code = -1;
      // For SIGKILL strsignal gives "Killed", which the next step turns into "killed".
      st.signal = ::strsignal(WTERMSIG(status));
      if (!st.signal.empty()) st.signal[0] = static_cast<char>(std::tolower(st.signal[0]));
    }
    return st;
  }

  void Kill() override {
    std::lock_guard lock(mu_);
    if (!reaped_) ::kill(pid_, SIGKILL);
  }

 private:
  pid_t pid_;
  std::mutex mu_;
  bool reaped_ = false;
};

bool executable(const std::string& path) {
  // The regular-file test matters because directories usually have the execute bit too.
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

errs::Result<Program> lookPathOn(const winsim::Machine* machine, const std::string& name) {
  if (winsim::IsWindowsPath(name)) {
    // A null machine means the default one. The Windows text stays as path for messages; exec gets
    // the mapped host path.
    auto host = (machine ? *machine : *winsim::Machine::Default()).MapPath(name);
    if (!host) return std::unexpected(errs::Annotate(host.error(), "exec: \"" + name + "\""));
    return Program{name, *host};
  }
  // Nothing is checked here; a missing file shows up as an error from Spawn.
  if (name.find('/') != std::string::npos) return Program{name, name};
  const char* env = ::getenv("PATH");
  std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // An empty entry means the current directory, and <= keeps a trailing one: for "/a:", of size 3,
  // the first pass leaves start at 3 and the second looks in ".".
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (executable(candidate)) return Program{candidate, candidate};
    start = end + 1;
  }
  return std::unexpected(errs::Plain("exec: \"" + name + "\": executable file not found in $PATH"));
}

}  // namespace

errs::Result<Program> LookPath(const std::string& name) { return lookPathOn(nullptr, name); }

errs::Result<std::unique_ptr<Process>> Spawn(const SpawnParams& launch) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  // The index is the child's descriptor number. dup2 gives a copy without close-on-exec, so the
  // attached end survives exec while the original is closed.
  const NativeHandle streams[3] = {launch.in, launch.out, launch.err};
  for (int fd = 0; fd < 3; ++fd) {
    if (streams[fd] == kNoHandle) {
      ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    } else {
      ::posix_spawn_file_actions_adddup2(&actions, static_cast<int>(streams[fd]), fd);
    }
  }
  // The child starts with no blocked signals and default handlers, whatever
  // the service did with its own (an ignored SIGPIPE, for one).
  sigset_t none, all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  // The pointers refer to strings in launch, which must stay alive until posix_spawn returns. The
  // child gets the resolved path as argv[0].
  argv.push_back(const_cast<char*>(launch.path.c_str()));
  for (const auto& a : launch.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // No PATH search happens here, so path must already be resolved. The error number is the return
  // value, not errno.
  int rc = ::posix_spawn(&pid, launch.path.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(errs::Errno(rc, "fork/exec " + launch.path));
  return std::unique_ptr<Process>(std::make_unique<PosixProcess>(pid));
}

errs::Result<std::pair<NativeHandle, NativeHandle>> MakePipe() {
  int fds[2];
  // Setting the flag at creation leaves no gap in which a Spawn on another thread could leak the
  // ends to its child, which would keep the reader from seeing the end.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errs::Errno(errno, "pipe"));
  return std::pair<NativeHandle, NativeHandle>{fds[0], fds[1]};
}

errs::Result<size_t> ReadHandle(NativeHandle h, std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(h), buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(errs::Errno(errno, "read |0"));
  }
}

errs::Result<size_t> WriteHandle(NativeHandle h, std::span<const char> buf) {
  // A child that stopped reading must give EPIPE here, not end the service
  // with SIGPIPE: block it on this thread for the write and take back a
  // signal that the write raised.
  sigset_t pipeSet, old;
  ::sigemptyset(&pipeSet);
  ::sigaddset(&pipeSet, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t n;
  do {
    n = ::write(static_cast<int>(h), buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  // Saved before the calls below can overwrite errno.
  int e = errno;
  if (n < 0 && e == EPIPE) {
    struct timespec zero{};
    // The zero timeout makes this a poll: it consumes the pending SIGPIPE or fails with EAGAIN.
    // Left pending, the signal would be delivered when the old mask returns.
    while (::sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (n < 0) return std::unexpected(errs::Errno(e, "write |1"));
  return static_cast<size_t>(n);
}

errs::Status CloseHandle(NativeHandle h) {
  // Linux frees the descriptor even when close reports EINTR; a retry could close one that another
  // thread has just opened.
  if (::close(static_cast<int>(h)) != 0 && errno != EINTR) return std::unexpected(errs::Errno(errno, "close"));
  return {};
}

}  // namespace internal

Command CommandOnMachine(const std::shared_ptr<const winsim::Machine>& machine, std::optional<sync::Context> ctx,
                         const std::string& name, Args args) {
  auto prog = internal::lookPathOn(machine.get(), name);
  // A failed lookup travels inside the Command, with the name as given and an empty exec text.
  if (!prog) return Command::Resolved(std::move(ctx), name, "", prog.error(), std::move(args));
  return Command::Resolved(std::move(ctx), prog->path, prog->exec, nullptr, std::move(args));
}

std::shared_ptr<RealRunner> NewRunnerOnMachine(std::shared_ptr<const winsim::Machine> machine,
                                               std::vector<std::string> sudo, slog::Logger logger,
                                               util::TimeProvider& clock) {
  // The closure's shared reference keeps the machine alive, and the lookup runs anew for each
  // command.
  return std::make_shared<RealRunner>(
      std::move(sudo), std::move(logger), clock,
      [machine](std::optional<sync::Context> ctx, std::string name, Args args) {
        return CommandOnMachine(machine, std::move(ctx), name, std::move(args));
      });
}

}  // namespace kelvo::common::command
