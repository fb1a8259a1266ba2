#include "platform/winsim/console.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/winsim/processes.h"

namespace kelvo::platform::winsim {

namespace {

// The idle program: any program that waits for ever when told so.
constexpr const char* consoleIdleProgram = "/bin/sleep";

errs::Result<RunAs> lookupConsoleAccount(const std::string& user) {
  if (!user.empty() && user.find_first_not_of("0123456789") == std::string::npos) {
    auto id = static_cast<uid_t>(std::stoul(user));
    return RunAs{id, static_cast<gid_t>(id)};
  }
  struct passwd pw{}, *found = nullptr;
  char buf[4096];
  if (::getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &found) != 0 || !found) {
    return std::unexpected(errs::New("no such account: " + user));
  }
  return RunAs{found->pw_uid, found->pw_gid};
}

std::string consoleExplorerPath(const Machine& m) { return m.Root() + "/Windows/explorer.exe"; }

errs::Status installConsoleExplorer(const Machine& m) {
  const std::string path = consoleExplorerPath(m);
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return {};
  const std::string tmp = path + ".tmp";
  std::filesystem::copy_file(consoleIdleProgram, tmp, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(errs::New("copying the idle program: " + ec.message()));
  ::chmod(tmp.c_str(), 0755);
  std::filesystem::rename(tmp, path, ec);
  if (ec) return std::unexpected(errs::New("installing explorer.exe: " + ec.message()));
  return {};
}

// The first folder on the way to path (its own folder included) that the
// account may not enter, as its permission bits say; empty when none.
std::string closedFolderOnTheWay(const std::string& path, const RunAs& acct) {
  if (acct.uid == 0) return {};
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path full = fs::absolute(path, ec).lexically_normal();
  fs::path dir = full.root_path();
  auto closed = [&](const fs::path& d) {
    struct stat st{};
    if (::stat(d.c_str(), &st) != 0) return false;
    const mode_t bit = st.st_uid == acct.uid ? S_IXUSR : st.st_gid == acct.gid ? S_IXGRP : S_IXOTH;
    return (st.st_mode & bit) == 0;
  };
  if (closed(dir)) return dir.string();
  for (const auto& part : full.parent_path().relative_path()) {
    dir /= part;
    if (closed(dir)) return dir.string();
  }
  return {};
}

// Starts one explorer.exe as the account; its process ID.
errs::Result<int> startConsoleShell(const Machine& m, const std::string& user, const RunAs& acct) {
  return StartDetached("explorer.exe as " + user, consoleExplorerPath(m), {"explorer.exe", "infinity"}, acct);
}

// Ends the account's explorers but the one whose ID is keep; how many.
errs::Result<int> endConsoleShells(const Machine& m, const RunAs& acct, int keep) {
  const std::string exe = consoleExplorerPath(m);
  int ended = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return std::unexpected(errs::Errno(errno, "open /proc"));
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::stoi(name) == keep) continue;
    char buf[4096];
    ssize_t n = ::readlink(("/proc/" + name + "/exe").c_str(), buf, sizeof buf);
    if (n <= 0 || std::string(buf, static_cast<size_t>(n)) != exe) continue;
    struct stat st{};
    if (::stat(("/proc/" + name).c_str(), &st) != 0 || st.st_uid != acct.uid) continue;
    if (::kill(static_cast<pid_t>(std::stol(name)), SIGKILL) == 0) ++ended;
  }
  ::closedir(d);
  return ended;
}

// The process's start time in clock ticks since boot (field 22 of
// /proc/<pid>/stat), which with the ID names one process for good; empty
// when the process is gone.
std::string processStartTime(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return {};
  std::istringstream fields(stat.substr(at + 1));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) return field;
  }
  return {};
}

std::string desktopsFolder(const Machine& m) { return m.Root() + "/desktops"; }

}  // namespace

errs::Status ConsoleLogin(const Machine& m, const std::string& user) {
  auto acct = lookupConsoleAccount(user);
  if (!acct) return std::unexpected(acct.error());
  // The user's programs (explorer.exe, the tray) run from inside the
  // machine's folder, which every account may enter; a machine made where
  // other accounts cannot enter has no console users, which is said plainly
  // rather than as a failed start.
  for (const std::string& own : {m.Root(), m.Root() + "/Windows"}) {
    struct stat st{};
    if (::stat(own.c_str(), &st) == 0) ::chmod(own.c_str(), (st.st_mode & 07777) | S_IXGRP | S_IXOTH);
  }
  if (auto closed = closedFolderOnTheWay(consoleExplorerPath(m), *acct); !closed.empty()) {
    return std::unexpected(errs::Plain(user + " cannot enter " + closed + ", on the way to the machine's folder " +
                                     m.Root() + ": make the machine in a folder every account may enter"));
  }
  if (auto st = installConsoleExplorer(m); !st) return st;
  // The user's desktop, which the user's tray program writes.
  const std::string desktop = m.Root() + "/desktop/" + user;
  std::error_code ec;
  std::filesystem::create_directories(desktop, ec);
  if (ec || ::chown(desktop.c_str(), acct->uid, acct->gid) != 0 || ::chmod(desktop.c_str(), 0700) != 0) {
    return std::unexpected(errs::New("making the desktop of " + user + " failed"));
  }
  ::chmod((m.Root() + "/desktop").c_str(), 0755);
  auto shell = startConsoleShell(m, user, *acct);
  if (!shell) return std::unexpected(shell.error());
  return {};
}

errs::Result<int> ConsoleLogout(const Machine& m, const std::string& user) {
  auto acct = lookupConsoleAccount(user);
  if (!acct) return std::unexpected(acct.error());
  return endConsoleShells(m, *acct, 0);
}

errs::Status ConsoleRestartShell(const Machine& m, const std::string& user) {
  auto acct = lookupConsoleAccount(user);
  if (!acct) return std::unexpected(acct.error());
  // The user stays logged on while the shell starts again: the new shell
  // is up before the old one ends, so no one sees the user leave.
  auto shell = startConsoleShell(m, user, *acct);
  if (!shell) return std::unexpected(shell.error());
  auto ended = endConsoleShells(m, *acct, *shell);
  if (!ended) return std::unexpected(ended.error());
  if (*ended == 0) {
    (void)endConsoleShells(m, *acct, 0);
    return std::unexpected(errs::New(user + " has no shell running: log the user on first"));
  }
  // The shell's icons lived in the shell: they are gone with it.
  const std::string desktop = m.Root() + "/desktop/" + user;
  std::error_code ec;
  std::filesystem::remove(desktop + "/tray.json", ec);
  // The new shell's broadcast, in one write: the user's windows read the
  // file while it grows.
  const std::string line = "\"TaskbarCreated\"\n";
  int fd = ::open((desktop + "/broadcasts.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errs::Errno(errno, "open broadcasts of " + user));
  ssize_t n = ::write(fd, line.data(), line.size());
  int e = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) return std::unexpected(errs::Errno(n < 0 ? e : EIO, "broadcast"));
  return {};
}

bool IsInteractiveDesktop(std::string_view name) {
  return name.size() == kInteractiveDesktop.size() &&
         ::strncasecmp(name.data(), kInteractiveDesktop.data(), name.size()) == 0;
}

errs::Status SetProcessDesktop(const Machine& m, int pid, const std::string& desktop) {
  const std::string start = processStartTime(pid);
  if (start.empty()) return std::unexpected(errs::Errno(ESRCH, "process " + std::to_string(pid)));
  const std::string dir = desktopsFolder(m);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0755);
  // Records of earlier processes that had this ID.
  const std::string prefix = std::to_string(pid) + "-";
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with(prefix)) std::filesystem::remove(e.path(), ec);
  }
  const std::string path = dir + "/" + prefix + start, tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << desktop;
    if (!out.flush()) return std::unexpected(errs::New("recording the desktop of process " + std::to_string(pid)));
  }
  ::chmod(tmp.c_str(), 0644);
  std::filesystem::rename(tmp, path, ec);
  if (ec) return std::unexpected(errs::New("recording the desktop of process " + std::to_string(pid) + ": " + ec.message()));
  return {};
}

std::string ProcessDesktop(const Machine& m, int pid) {
  const std::string start = processStartTime(pid);
  std::ifstream in(desktopsFolder(m) + "/" + std::to_string(pid) + "-" + start);
  std::string desktop;
  if (start.empty() || !in || !std::getline(in, desktop)) return std::string(kInteractiveDesktop);
  return desktop;
}

}  // namespace kelvo::platform::winsim
