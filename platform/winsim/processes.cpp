#include "platform/winsim/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

namespace kelvo::platform::winsim {

namespace {

namespace fs = std::filesystem;

// The program a process runs, as /proc shows it; a program replaced or
// removed since it started keeps its old path with " (deleted)".
std::optional<std::string> processProgram(const std::string& pid) {
  char buf[4096];
  ssize_t n = ::readlink(("/proc/" + pid + "/exe").c_str(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  std::string path(buf, static_cast<size_t>(n));
  if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
  return path;
}

std::vector<std::string> processesRunning(const std::string& program) {
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (processProgram(name) == program) out.push_back(name);
  }
  ::closedir(d);
  return out;
}

errs::Status installProgram(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::create_directories(fs::path(to).parent_path(), ec);
  const std::string tmp = to + ".tmp";
  fs::remove(tmp, ec);
  fs::create_hard_link(from, tmp, ec);
  if (ec) fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(errs::New("installing " + from + ": " + ec.message()));
  ::chmod(tmp.c_str(), 0755);
  fs::rename(tmp, to, ec);
  if (ec) return std::unexpected(errs::New("installing " + to + ": " + ec.message()));
  return {};
}

// Reads exactly one int; false at the end of the stream.
bool readInt(int fd, int& v) {
  ssize_t n;
  do {
    n = ::read(fd, &v, sizeof v);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof v);
}

}  // namespace

errs::Result<int> StartDetached(std::string_view name, const std::string& exe, std::vector<std::string> words,
                                std::optional<RunAs> runAs) {
  // Everything the child needs is ready before the fork.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  char* envp[] = {nullptr};
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errs::Errno(errno, "pipe"));
  pid_t child = ::fork();
  if (child < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(errs::Errno(errno, "fork"));
  }
  if (child == 0) {
    // A second fork: the program's parent ends at once, so that it never
    // stays a child (or a zombie) of the caller.
    if (::fork() != 0) ::_exit(0);
    auto fail = [&] {
      int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    };
    int pid = ::getpid();
    (void)!::write(report[1], &pid, sizeof pid);
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0) fail();
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (runAs && (::setgroups(0, nullptr) != 0 || ::setgid(runAs->gid) != 0 || ::setuid(runAs->uid) != 0)) fail();
    ::execve(exe.c_str(), argv.data(), envp);
    fail();
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int pid = 0, e = 0;
  const bool started = readInt(report[0], pid);
  const bool failed = started && readInt(report[0], e);
  ::close(report[0]);
  if (!started) return std::unexpected(errs::New("starting " + std::string(name) + ": fork failed"));
  if (failed) return std::unexpected(errs::Errno(e, "starting " + std::string(name)));
  return pid;
}

errs::Result<int> StartProcess(const Machine& m, std::string_view path, const std::string& hostProgram,
                               const std::vector<std::string>& args) {
  auto host = m.MapPath(path);
  if (!host) return std::unexpected(host.error());
  if (auto st = installProgram(hostProgram, *host); !st) return std::unexpected(st.error());
  std::vector<std::string> words{fs::path(*host).filename().string()};
  words.insert(words.end(), args.begin(), args.end());
  return StartDetached(path, *host, std::move(words));
}

errs::Result<int> StopProcesses(const Machine& m, std::string_view path) {
  auto host = m.MapPath(path);
  if (!host) return std::unexpected(host.error());
  int ended = 0;
  auto pids = processesRunning(*host);
  for (const auto& pid : pids) ended += ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL) == 0;
  // A killed process stays in /proc for a moment; gone is when no process
  // list shows it any more.
  for (int i = 0; i < 500; ++i) {
    bool left = false;
    for (const auto& pid : pids) left = left || processProgram(pid) == *host;
    if (!left) return ended;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::unexpected(errs::New("processes of " + std::string(path) + " did not end"));
}

namespace {

// The machine's root as the paths of /proc name it.
std::string canonicalRoot(const Machine& m) {
  std::error_code ec;
  auto root = fs::weakly_canonical(m.Root(), ec);
  return ec ? fs::path(m.Root()).lexically_normal().string() : root.string();
}

}  // namespace

errs::Result<int> EndMachineProcesses(const Machine& m) {
  std::string inside = canonicalRoot(m);
  if (!inside.ends_with('/')) inside += '/';
  ProcessView view(m);
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  int ended = 0;
  // A process may start another in the moment before it is killed: the
  // machine is looked at again until a look finds none.
  for (;;) {
    std::vector<int> dying;
    DIR* d = ::opendir("/proc");
    if (!d) return std::unexpected(errs::Errno(errno, "open /proc"));
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      auto program = processProgram(name);
      if (!program || !program->starts_with(inside) || view.OnOtherMachine(*program)) continue;
      // Signalled through a descriptor of the process, which no other
      // program can have: its ID may be given to another one once it ends,
      // so the program is looked at again after the descriptor is open.
      int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(std::stol(name)), 0));
      if (fd < 0) continue;
      if (processProgram(name) == program && ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0) {
        dying.push_back(fd);
      } else {
        ::close(fd);
      }
    }
    ::closedir(d);
    if (dying.empty()) return ended;
    ended += static_cast<int>(dying.size());
    // A process's descriptor reads as ready once the process has ended.
    bool late = false;
    for (int fd : dying) {
      pollfd p{fd, POLLIN, 0};
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (r > 0) break;
        if (r == 0 || errno != EINTR) {
          late = true;
          break;
        }
      }
      ::close(fd);
    }
    if (late || std::chrono::steady_clock::now() >= until) {
      return std::unexpected(errs::New("processes of the machine at " + m.Root() + " did not end"));
    }
  }
}

ProcessView::ProcessView(const Machine& m) : root_(canonicalRoot(m)) {}

bool ProcessView::OnOtherMachine(const std::string& hostPath) {
  if (auto it = seen_.find(hostPath); it != seen_.end()) return it->second;
  if (seen_.size() > 4096) seen_.clear();
  bool other = false;
  std::error_code ec;
  for (fs::path dir = fs::path(hostPath).parent_path(); !dir.empty() && dir != dir.root_path();
       dir = dir.parent_path()) {
    if (dir == root_) break;
    if (fs::exists(dir / "machine.json", ec)) {
      other = true;
      break;
    }
  }
  seen_[hostPath] = other;
  return other;
}

}  // namespace kelvo::platform::winsim
