// The host facts' platform on Linux. Processes are the real ones, read from
// /proc, without those that run a program of another simulated machine of
// the same host; everything Windows-only (services, registry, WMI, firmware type,
// version, boot time, known folders, elevation, version resources) comes
// from the simulated machine. The process lookups honour the fault table
// under the Windows calls they stand for (object: the process's name as
// /proc/<pid>/comm gives it): EnumProcesses, QueryFullProcessImageName,
// NtQueryInformationProcess (command line), GetProcessTimes,
// OpenProcessToken, GetProcessMemoryInfo.
#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/os/fileversion/fileversion_posix.h"
#include "common/os/os_posix.h"
#include "platform/winsim/clock.h"
#include "platform/winsim/host.h"
#include "platform/winsim/processes.h"
#include "platform/winsim/registry.h"
#include "platform/winsim/services.h"

namespace kelvo::common::os {

namespace {

namespace winsim = platform::winsim;
using MachinePtr = std::shared_ptr<const winsim::Machine>;

// An empty file gives an empty string and not none, so a process with an empty cmdline ends up
// with an empty command line, while one whose file cannot be opened has none.
std::optional<std::string> readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

// The fields of /proc/<pid>/stat after the command name (which may hold
// blanks and parentheses): field 3 of the manual is element 0.
std::optional<std::vector<std::string>> statFields(std::uint32_t pid) {
  auto text = readText("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // The last parenthesis ends the name even when the name holds some itself: "42 (a) b) S 1" is
  // cut after "b)", which makes "S" element 0.
  size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(text->substr(close + 1));
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  // QueryProcess reads up to element 19 (field 22 less 3) without a check of its own, so a shorter
  // line must be turned away here.
  if (out.size() < 20) return std::nullopt;
  return out;
}

// The kernel's boot time in seconds since 1970. QueryProcess needs it because a process's start
// time in /proc counts from boot.
std::optional<std::int64_t> bootTimeSeconds() {
  auto text = readText("/proc/stat");
  if (!text) return std::nullopt;
  // The newline in the search text ties the match to the start of a line; with it and the blank
  // the text is 7 characters long, hence the offset below.
  size_t at = text->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  return std::stoll(text->substr(at + 7));
}

// Holds a name, not an open handle: each call asks the manager again. Sharing the manager lets a
// service outlive the session that opened it.
class SimService final : public ScmService {
 public:
  SimService(std::shared_ptr<winsim::ServiceManager> scm, std::string name)
      : scm_(std::move(scm)), name_(std::move(name)) {}
  errs::Result<RawServiceConfig> Config() override {
    auto r = scm_->QueryServiceConfig(name_);
    if (!r) return std::unexpected(r.error());
    return RawServiceConfig{r->displayName, r->user, r->path, r->startType};
  }
  errs::Result<std::uint32_t> State() override { return scm_->QueryServiceStatus(name_); }

 private:
  std::shared_ptr<winsim::ServiceManager> scm_;
  std::string name_;
};

class SimSession final : public ScmSession {
 public:
  explicit SimSession(std::shared_ptr<winsim::ServiceManager> scm) : scm_(std::move(scm)) {}
  errs::Result<std::vector<std::string>> List() override { return scm_->EnumServices(); }
  errs::Result<std::unique_ptr<ScmService>> Open(const std::string& name) override {
    // Asked only for its error, so that a service that cannot be opened fails here and not at the
    // first Config or State.
    if (auto st = scm_->OpenService(name); !st) return std::unexpected(st.error());
    return std::unique_ptr<ScmService>(std::make_unique<SimService>(scm_, name));
  }

 private:
  std::shared_ptr<winsim::ServiceManager> scm_;
};

class SimPlatform final : public Platform {
 public:
  explicit SimPlatform(MachinePtr m) : m_(std::move(m)) {}

  // The host's processes but those that run a program of another
  // simulated machine.
  errs::Result<std::vector<std::uint32_t>> ProcessIDs() override {
    // Checked before the directory is opened, so this early return has nothing to close.
    if (auto f = m_->Faults().Check("EnumProcesses", "*")) return std::unexpected(f->AsError());
    DIR* d = ::opendir("/proc");
    if (!d) return std::unexpected(errs::Errno(errno, "open /proc"));
    std::vector<std::uint32_t> pids;
    // view_ is one object for all callers of this platform, so the lock is held for the whole
    // walk.
    std::lock_guard lock(viewMu_);
    while (struct dirent* e = ::readdir(d)) {
      char* end = nullptr;
      unsigned long pid = std::strtoul(e->d_name, &end, 10);
      // Only names that are digits to the end are processes: "self" stops at its first character,
      // "12ab" at the "a".
      if (end == e->d_name || *end != '\0') continue;
      char buf[4096];
      ssize_t n = ::readlink((std::string("/proc/") + e->d_name + "/exe").c_str(), buf, sizeof buf);
      // readlink writes no terminating zero, so the length comes from n. A process whose link
      // cannot be read is kept in the list.
      if (n > 0 && view_.OnOtherMachine(std::string(buf, static_cast<size_t>(n)))) continue;
      pids.push_back(static_cast<std::uint32_t>(pid));
    }
    ::closedir(d);
    return pids;
  }

  // Has no failure of its own: a part that is faulted or cannot be read keeps its default, also
  // when the process ends between two reads.
  RawProcess QueryProcess(std::uint32_t pid) override {
    const std::string dir = "/proc/" + std::to_string(pid);
    RawProcess r;
    r.pid = pid;
    std::string comm = readText(dir + "/comm").value_or("");
    // The kernel ends the name with a newline; left in, it would keep a fault for "sleep" from
    // matching.
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    auto faulted = [&](const char* op) { return m_->Faults().Check(op, comm).has_value(); };

    if (!faulted("QueryFullProcessImageName")) {
      char buf[4096];
      ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf);
      if (n > 0) r.imagePath = std::string(buf, static_cast<size_t>(n));
    }
    if (!faulted("NtQueryInformationProcess")) {
      if (auto cmd = readText(dir + "/cmdline")) {
        while (!cmd->empty() && cmd->back() == '\0') cmd->pop_back();
        // The kernel puts a zero byte after each argument. With the trailing ones gone, the rest
        // become blanks: "sleep", "30" reads "sleep 30".
        std::replace(cmd->begin(), cmd->end(), '\0', ' ');
        r.commandLine = *cmd;
      }
    }
    const long ticks = ::sysconf(_SC_CLK_TCK);
    auto stat = statFields(pid);
    if (stat && ticks > 0 && !faulted("GetProcessTimes")) {
      // At 100 ticks a second, a start of 12345 ticks is 123450 ms after boot; multiplying before
      // dividing keeps the part below a second. User and system times of 150 and 50 ticks give 2.0
      // CPU seconds.
      if (auto boot = bootTimeSeconds()) {
        // Field 22 (start time) and fields 14, 15 (user and system time), in clock ticks.
        r.createdMs = *boot * 1000 + std::stoll((*stat)[19]) * 1000 / ticks;
        r.cpuSeconds = static_cast<double>(std::stoll((*stat)[11]) + std::stoll((*stat)[12])) / ticks;
      }
    }
    if (!faulted("OpenProcessToken")) r.user = owner(dir);
    if (!faulted("GetProcessMemoryInfo")) {
      if (auto statm = readText(dir + "/statm")) {
        std::istringstream in(*statm);
        std::uint64_t size = 0, resident = 0;
        // statm counts in pages: 500 resident pages of 4096 bytes are 2048000 bytes.
        if (in >> size >> resident) r.workingSet = resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
      }
    }
    return r;
  }

  errs::Result<std::unique_ptr<ScmSession>> ConnectSCM() override {
    // Every connection gets a manager of its own, which the session then shares with the services
    // it opens.
    auto scm = std::make_shared<winsim::ServiceManager>(m_);
    if (auto st = scm->OpenSCManager(); !st) return std::unexpected(st.error());
    return std::unique_ptr<ScmSession>(std::make_unique<SimSession>(std::move(scm)));
  }

  errs::Result<std::uint32_t> GetFirmwareType() override { return winsim::GetFirmwareType(*m_); }

  std::array<std::uint32_t, 3> RtlGetVersion() override {
    auto v = winsim::RtlGetVersion(*m_);
    return {v.major, v.minor, v.build};
  }

  errs::Result<std::uint64_t> TickCount(std::int64_t nowMs) override { return winsim::GetTickCount64(*m_, nowMs); }

  errs::Result<std::string> RegString(const std::string& key, const std::string& name) override {
    // Callers give the key without its root; the machine's registry wants it in front.
    return winsim::Registry(m_).GetString("HKLM\\" + key, name);
  }

  errs::Result<std::vector<WmiRow>> WmiQuery(const std::string& query) override {
    return winsim::ExecQuery(*m_, "root\\cimv2", query);
  }

  errs::Result<std::string> KnownFolder(const std::string& name) override {
    return winsim::KnownFolderPath(*m_, name);
  }

  errs::Result<bool> TokenElevated() override { return winsim::TokenElevated(*m_); }

  errs::Result<fileversion::Info> FileVersionInfo(const std::string& path) override {
    return fileversion::NewOnMachine(*m_, path);
  }

 private:
  // The owning account in Windows' form: root is the service's account,
  // everyone else a local account of the machine.
  std::optional<std::string> owner(const std::string& dir) {
    auto status = readText(dir + "/status");
    if (!status) return std::nullopt;
    size_t at = status->find("\nUid:");
    if (at == std::string::npos) return std::nullopt;
    std::istringstream in(status->substr(at + 5));
    unsigned real = 0, effective = 0;
    if (!(in >> real >> effective)) return std::nullopt;
    // The effective user decides, not the real one, so a set-user-ID root program counts as SYSTEM
    // whoever started it.
    if (effective == 0) return "NT AUTHORITY\\SYSTEM";
    std::string name = std::to_string(effective);
    struct passwd pw{}, *found = nullptr;
    char buf[4096];
    // Without an account entry, or when the entry does not fit the buffer, the number stays as the
    // name, as in "LOCALHOST\1000".
    if (::getpwuid_r(effective, &pw, buf, sizeof buf, &found) == 0 && found) name = found->pw_name;
    return winsim::HostName(*m_).value_or("LOCALHOST") + "\\" + name;
  }

  // Must stay declared before view_, whose initialiser dereferences it: members are initialised in
  // the order of declaration.
  MachinePtr m_;
  std::mutex viewMu_;
  winsim::ProcessView view_{*m_};
};

}  // namespace

// The machine must not be null, since the constructor already dereferences it for the process
// view.
std::shared_ptr<Platform> NewSimPlatform(MachinePtr machine) { return std::make_shared<SimPlatform>(std::move(machine)); }

std::shared_ptr<Platform> DefaultPlatform() {
  // Built at the first call, which C++ makes safe between threads, and then shared by all callers
  // for the life of the process.
  static const std::shared_ptr<Platform> p = NewSimPlatform(winsim::Machine::Default());
  return p;
}

errs::Result<std::string> Hostname() {
  if (auto name = winsim::HostName(*winsim::Machine::Default())) return *name;
  // The zeroed buffer and the byte held back keep the text terminated even if the name is cut
  // short.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::unexpected(errs::Errno(errno, "gethostname"));
  return std::string(buf);
}

// The simulated machine's accounts are the host's: a user is its number.
errs::Result<std::string> CurrentUserID() { return std::to_string(::getuid()); }

errs::Result<std::string> NativePath(std::string_view path) {
  // A path that is not in Windows form, such as "/tmp/x", is passed on unchanged.
  if (!winsim::IsWindowsPath(path)) return std::string(path);
  return winsim::Machine::Default()->MapPath(path);
}

errs::Result<std::string> Executable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return std::unexpected(errs::Errno(errno, "readlink /proc/self/exe"));
  std::string host(buf, static_cast<size_t>(n));
  // The reverse of NativePath's mapping; a program with no Windows path on the machine is named by
  // its host path.
  if (auto win = winsim::Machine::Default()->WindowsPath(host)) return *win;
  return host;
}

util::TimeProvider& MachineTime() {
  static const std::shared_ptr<util::TimeProvider> clock = winsim::NewMachineClock(winsim::Machine::Default());
  return *clock;
}

// Linux has no COM: nothing to set up.
errs::Status InitializeCOM() { return {}; }

errs::Status AcquireCOM() { return {}; }
void ReleaseCOM() {}

}  // namespace kelvo::common::os
