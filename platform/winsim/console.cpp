#include "platform/winsim/console.h"

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
  const std::string exe = consoleExplorerPath(m);
  auto pid = StartDetached("explorer.exe as " + user, exe, {"explorer.exe", "infinity"}, *acct);
  if (!pid) return std::unexpected(pid.error());
  return {};
}

errs::Result<int> ConsoleLogout(const Machine& m, const std::string& user) {
  auto acct = lookupConsoleAccount(user);
  if (!acct) return std::unexpected(acct.error());
  const std::string exe = consoleExplorerPath(m);
  int ended = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return std::unexpected(errs::Errno(errno, "open /proc"));
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    char buf[4096];
    ssize_t n = ::readlink(("/proc/" + name + "/exe").c_str(), buf, sizeof buf);
    if (n <= 0 || std::string(buf, static_cast<size_t>(n)) != exe) continue;
    struct stat st{};
    if (::stat(("/proc/" + name).c_str(), &st) != 0 || st.st_uid != acct->uid) continue;
    if (::kill(static_cast<pid_t>(std::stol(name)), SIGKILL) == 0) ++ended;
  }
  ::closedir(d);
  return ended;
}

}  // namespace kelvo::platform::winsim
