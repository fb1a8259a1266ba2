// The tray supervisor's processes on the simulated machine: the real
// processes of /proc whose programs lie inside the machine. A process's token is its user and groups; a start
// with a token forks, takes on the groups and IDs and executes the program.
// OpenProcess and OpenProcessToken honour the machine's fault table (object:
// the process's name as /proc/<pid>/comm gives it).
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "agent/server/gui_platform.h"
#include "common/fs/fs.h"
#include "common/os/os.h"
#include "platform/winsim/console.h"
#include "platform/winsim/host.h"
#include "platform/winsim/machine.h"
#include "platform/winsim/win32_errors.h"

namespace kelvo::agent::server {

namespace {

namespace winsim = kelvo::platform::winsim;

// Copies the whole stream instead of asking for a size, as /proc files report a length of zero. No
// value means the file could not be opened, which is also how a vanished process shows; an empty
// file gives empty text.
std::optional<std::string> guiProcText(std::int32_t pid, const char* file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string guiProcComm(std::int32_t pid) {
  // The kernel ends comm with a newline, which must go for the name to match the fault table's
  // objects. A process that is gone has the empty name.
  std::string comm = guiProcText(pid, "comm").value_or("");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// The numbers after "<key>:" in /proc/<pid>/status.
std::optional<std::vector<unsigned>> guiStatusNumbers(const std::string& status, std::string_view key) {
  // The leading newline ties the key to the start of a line, so it cannot match inside another
  // field.
  std::string k = "\n" + std::string(key) + ":";
  size_t at = status.find(k);
  if (at == std::string::npos) return std::nullopt;
  size_t end = status.find('\n', at + 1);
  std::istringstream in(status.substr(at + k.size(), end - at - k.size()));
  std::vector<unsigned> out;
  // Extraction skips the tabs and stops at the end of the line: "Uid:\t0\t1000\t0\t1000" gives 0,
  // 1000, 0, 1000. A key without numbers, such as Groups for a process that has none, gives an
  // empty list, not a missing one.
  for (unsigned v; in >> v;) out.push_back(v);
  return out;
}

// A process ended but not yet collected by its parent is gone for the
// supervisor, as an ended process is on Windows once its last handle closes.
bool guiProcessRunning(std::int32_t pid) {
  auto status = guiProcText(pid, "status");
  if (!status) return false;
  size_t at = status->find("\nState:");
  if (at == std::string::npos) return true;
  // 7 is the length of "\nState:". Z is a zombie and X a dead process; a status without a readable
  // state counts as running.
  size_t state = status->find_first_not_of(" \t", at + 7);
  return state == std::string::npos || ((*status)[state] != 'Z' && (*status)[state] != 'X');
}

// Holds just the number, no kernel object, so it does not keep the process alive or its PID
// reserved.
struct processHandle final : GUIPlatform::Handle {
  std::int32_t pid = 0;
};

// A snapshot of the identity taken by OpenProcessToken; later changes in the source process do not
// reach it.
struct tokenHandle final : GUIPlatform::Handle {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// A child of this process: waited for with waitpid, killed through a
// process descriptor so that a PID the system has given to another program
// since is never signalled.
class childProcess final : public GUIPlatform::Process {
 public:
  // Takes ownership of pidfd, which is -1 when the kernel gave none. The destructor closes the
  // descriptor but does not collect the child; that is left to Wait.
  childProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~childProcess() override {
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  std::int32_t PID() const override { return pid_; }
  // Blocks until the child ends and collects it, so it can succeed only once. An exit with code 3
  // reads "exit status 3", an end by SIGKILL starts with "signal: ".
  errs::Result<std::string> Wait() override {
    int status = 0;
    for (;;) {
      pid_t r = ::waitpid(pid_, &status, 0);
      if (r == pid_) break;
      if (r < 0 && errno == EINTR) continue;
      return std::unexpected(errs::Errno(errno, "wait"));
    }
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal: ") + ::strsignal(WTERMSIG(status));
    return std::string("unknown");
  }
  errs::Status Kill() override {
    // Signalling by PID is the fallback for a missing descriptor.
    int r = pidfd_ >= 0 ? static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0))
                        : ::kill(pid_, SIGKILL);
    // Whatever the cause, a failure is reported as access denied, including a child that has
    // already ended and been collected.
    if (r != 0) return std::unexpected(winsim::Win32Error(winsim::kErrorAccessDenied, "TerminateProcess"));
    return {};
  }

 private:
  pid_t pid_;
  int pidfd_;
};

class simGUIPlatform final : public GUIPlatform {
 public:
  explicit simGUIPlatform(std::shared_ptr<const winsim::Machine> m) : m_(std::move(m)) {}

  errs::Result<std::vector<Entry>> Processes(const sync::Context& ctx) override {
    if (auto f = m_->Faults().Check("EnumProcesses", "*")) return std::unexpected(f->AsError());
    std::vector<Entry> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      if (ctx.Done()) return std::unexpected(ctx.Err());
      const std::string name = e.path().filename().string();
      // Process directories have purely numeric names; the other entries of /proc are passed over,
      // which also keeps stol from throwing on them.
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto pid = static_cast<std::int32_t>(std::stol(name));
      // The machine's processes are the programs inside it: the host runs
      // other machines (with their own console users) and programs of its
      // own beside it.
      auto path = imagePath(pid);
      // Processes without a readable image path, kernel threads among them, are left out without
      // an error.
      if (path && winsim::IsWindowsPath(*path)) out.push_back({pid, *path});
    }
    // When /proc cannot be opened the iterator starts at its end, the loop does not run and the
    // error surfaces here.
    if (ec) return std::unexpected(errs::Errno(ec.value(), "open /proc"));
    return out;
  }

  errs::Result<std::string> ProcessOwner(const sync::Context&, std::int32_t pid) override {
    // Checks the same fault name as OpenProcessToken, so one entry in the fault table makes both
    // fail for a process.
    if (auto f = m_->Faults().Check("OpenProcessToken", guiProcComm(pid))) return std::unexpected(f->AsError());
    auto status = guiProcText(pid, "status");
    auto uids = status ? guiStatusNumbers(*status, "Uid") : std::nullopt;
    if (!uids || uids->size() < 2) return std::unexpected(winsim::Win32Error(winsim::kErrorInvalidParameter, "OpenProcess"));
    // The Uid line lists real, effective, saved and file system IDs; index 1 is the effective one,
    // the identity the process acts with. OpenProcessToken picks the same column, so owner and
    // token agree.
    const unsigned uid = (*uids)[1];
    if (uid == 0) return std::string("NT AUTHORITY\\SYSTEM");
    std::string name = std::to_string(uid);
    struct passwd pw{}, *found = nullptr;
    char buf[4096];
    // getpwuid_r returns 0 with found left null when the user has no entry, so both are tested.
    // The number then serves as the name, as in "HOST\1000". pw's strings lie in buf and are
    // copied before it goes away.
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) name = found->pw_name;
    return winsim::HostName(*m_).value_or("LOCALHOST") + "\\" + name;
  }

  errs::Status LookupProcess(const sync::Context&, std::int32_t pid) override {
    if (pid <= 0 || !guiProcessRunning(pid)) return std::unexpected(errs::New("process not found"));
    return {};
  }

  errs::Result<std::string> ProcessPath(const sync::Context&, std::int32_t pid) override {
    auto path = imagePath(pid);
    // A failed link read and an injected fault look the same to the caller. Unlike Processes, a
    // program outside the machine is not refused; its host path is returned.
    if (!path) return std::unexpected(winsim::Win32Error(winsim::kErrorAccessDenied, "QueryFullProcessImageName"));
    return *path;
  }

  errs::Result<std::unique_ptr<Handle>> OpenProcess(std::int32_t pid) override {
    if (auto f = m_->Faults().Check("OpenProcess", guiProcComm(pid))) return std::unexpected(f->AsError());
    if (pid <= 0 || !guiProcessRunning(pid)) return std::unexpected(winsim::Win32Error(winsim::kErrorInvalidParameter));
    auto h = std::make_unique<processHandle>();
    h->pid = pid;
    return std::unique_ptr<Handle>(std::move(h));
  }

  errs::Result<std::unique_ptr<Handle>> OpenProcessToken(Handle& process) override {
    // The cast is unchecked: process must come from this class's OpenProcess.
    const std::int32_t pid = static_cast<processHandle&>(process).pid;
    if (auto f = m_->Faults().Check("OpenProcessToken", guiProcComm(pid))) return std::unexpected(f->AsError());
    auto status = guiProcText(pid, "status");
    auto uids = status ? guiStatusNumbers(*status, "Uid") : std::nullopt;
    auto gids = status ? guiStatusNumbers(*status, "Gid") : std::nullopt;
    auto groups = status ? guiStatusNumbers(*status, "Groups") : std::nullopt;
    // The process may have ended since OpenProcess, as the handle does not hold it; its status is
    // then unreadable and the handle is reported invalid.
    if (!uids || uids->size() < 2 || !gids || gids->size() < 2) {
      return std::unexpected(winsim::Win32Error(winsim::kErrorInvalidHandle));
    }
    auto t = std::make_unique<tokenHandle>();
    t->uid = (*uids)[1];
    t->gid = (*gids)[1];
    // A missing Groups line leaves the list empty, and StartAsUser then clears the supplementary
    // groups.
    if (groups) t->groups.assign(groups->begin(), groups->end());
    return std::unique_ptr<Handle>(std::move(t));
  }

  // Forks and reports through two channels: go holds the child back, report tells the parent
  // whether execve worked. The token must come from this class's OpenProcessToken, since the cast
  // is unchecked.
  errs::Result<std::shared_ptr<Process>> StartAsUser(const Command& cmd, Handle& token) override {
    const auto& t = static_cast<tokenHandle&>(token);
    auto native = m_->MapPath(cmd.Path);
    // A host path is used as it stands, and this also discards an error MapPath may have given for
    // it.
    if (!winsim::IsWindowsPath(cmd.Path)) native = cmd.Path;
    if (!native) return std::unexpected(native.error());
    // Everything the child needs is ready before the fork: after it only
    // async-signal-safe calls run.
    std::vector<std::string> args{cmd.Path};
    args.insert(args.end(), cmd.Args.begin(), cmd.Args.end());
    std::vector<char*> argv, envp;
    // argv points into the strings of args, so args must be complete before this loop and must not
    // grow after it; the same holds for env and envp. Both are copies because execve wants
    // writable pointers and cmd is const.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = cmd.Env;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string exe = *native;

    // The desktop is the process's from its first instruction: the child
    // waits on go until the parent has recorded it.
    const std::string desktop = cmd.Desktop.empty() ? std::string(winsim::kServiceDesktop) : cmd.Desktop;
    int report[2], go[2];
    // Close-on-exec is what signals success: a working execve closes the child's write end and the
    // parent reads end of file.
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errs::Errno(errno, "pipe"));
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, go) != 0) {
      // Saved first, because the close calls may overwrite errno.
      int e = errno;
      ::close(report[0]);
      ::close(report[1]);
      return std::unexpected(errs::Errno(e, "socketpair"));
    }
    pid_t pid = ::fork();
    if (pid < 0) {
      int e = errno;
      for (int fd : {report[0], report[1], go[0], go[1]}) ::close(fd);
      return std::unexpected(errs::Errno(e, "fork"));
    }
    if (pid == 0) {
      // Stage and errno go back through the pipe when a step fails.
      auto fail = [&](int stage) {
        // Stage 0 is the null device, 1 the change of identity, 2 the execve. The message is far
        // below PIPE_BUF, so it is written in one piece. _exit skips the exit handlers and stream
        // buffers inherited from the service.
        int msg[2] = {stage, errno};
        (void)!::write(report[1], msg, sizeof msg);
        ::_exit(127);
      };
      char ok = 0;
      ssize_t got;
      do {
        got = ::read(go[1], &ok, 1);
      } while (got < 0 && errno == EINTR);
      if (got != 1) ::_exit(127);
      ::setsid();
      int null = ::open("/dev/null", O_RDWR);
      if (null < 0) fail(0);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      // If the service runs with a standard stream closed, open may return 0, 1 or 2, and that
      // descriptor must stay. The close_range call marks everything from 3 up close-on-exec
      // instead of closing it, so report can still carry a failure until the program starts.
      if (null > 2) ::close(null);
      ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
      // The order matters: once setuid has given up root, the process may no longer change its
      // groups or group ID.
      if (::setgroups(t.groups.size(), t.groups.data()) != 0) fail(1);
      if (::setgid(t.gid) != 0) fail(1);
      if (::setuid(t.uid) != 0) fail(1);
      ::execve(exe.c_str(), argv.data(), envp.data());
      // Reached only when execve fails, since on success it does not return.
      fail(2);
    }
    ::close(report[1]);
    ::close(go[1]);
    if (auto st = winsim::SetProcessDesktop(*m_, pid, desktop); !st) {
      ::close(go[0]);
      ::close(report[0]);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return std::unexpected(errs::WrapMessage("CreateProcessAsUser", st.error()));
    }
    (void)::send(go[0], "g", 1, MSG_NOSIGNAL);
    ::close(go[0]);
    // The parent has closed its own write end above; otherwise this read would not see end of file
    // after a successful start.
    int msg[2] = {0, 0};
    ssize_t n;
    do {
      n = ::read(report[0], msg, sizeof msg);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    // A whole message means the child failed and is exiting, so it is collected here and leaves no
    // zombie behind.
    if (n == static_cast<ssize_t>(sizeof msg)) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      // Changing identity needs root, hence the Windows error for a missing privilege. Stage 0 and
      // the remaining execve errors fall through to the plain errno below.
      if (msg[0] == 1) return std::unexpected(winsim::Win32Error(winsim::kErrorPrivilegeNotHeld, "CreateProcessAsUser"));
      if (msg[0] == 2 && (msg[1] == ENOENT || msg[1] == ENOTDIR)) {
        return std::unexpected(winsim::Win32Error(winsim::kErrorFileNotFound, "CreateProcessAsUser"));
      }
      if (msg[0] == 2 && msg[1] == EACCES) {
        return std::unexpected(winsim::Win32Error(winsim::kErrorAccessDenied, "CreateProcessAsUser"));
      }
      return std::unexpected(errs::Errno(msg[1], "CreateProcessAsUser"));
    }
    // The child has not been collected yet, so its PID cannot have passed to another process, even
    // if it has already ended. A failure gives -1, and Kill then goes by PID.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return std::shared_ptr<Process>(std::make_shared<childProcess>(pid, pidfd));
  }

  std::string Getenv(const std::string& name) override {
    const char* v = std::getenv(name.c_str());
    // An unset variable and an empty one look the same to the caller.
    return v ? v : "";
  }

  errs::Status Stat(const std::string& path) override {
    std::string native = path;
    if (winsim::IsWindowsPath(path)) {
      auto mapped = m_->MapPath(path);
      if (!mapped) return std::unexpected(mapped.error());
      native = *mapped;
    }
    struct stat st{};
    // Follows symbolic links. The error names the path as the caller gave it, not the mapped host
    // path.
    if (::stat(native.c_str(), &st) != 0) return std::unexpected(errs::Errno(errno, "CreateFile " + path));
    return {};
  }

  bool IsNotExist(const errs::Err& err) override { return common::fs::IsNotExist(err); }

 private:
  // The executable as the application names paths: the Windows path for a
  // program inside the machine, else the host path.
  std::optional<std::string> imagePath(std::int32_t pid) {
    // An injected fault acts like an unreadable link: Processes drops the process and ProcessPath
    // reports access denied.
    if (m_->Faults().Check("QueryFullProcessImageName", guiProcComm(pid))) return std::nullopt;
    char buf[4096];
    ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    // readlink writes no terminating zero, so the length has to come from n.
    std::string host(buf, static_cast<size_t>(n));
    if (auto win = m_->WindowsPath(host)) return *win;
    return host;
  }

  std::shared_ptr<const winsim::Machine> m_;
};

}  // namespace

// Each call makes a new platform object over the default machine; NewGUIPlatformOn lets the caller
// choose the machine.
std::shared_ptr<GUIPlatform> NewGUIPlatform() { return std::make_shared<simGUIPlatform>(winsim::Machine::Default()); }

std::shared_ptr<GUIPlatform> NewGUIPlatformOn(std::shared_ptr<const kelvo::platform::winsim::Machine> m) {
  return std::make_shared<simGUIPlatform>(std::move(m));
}

}  // namespace kelvo::agent::server
