// The simulated machine: its known folders, a volume's free space (a
// per-drive machine fact "free_space.<letter>" in bytes stands in for the
// volume's answer; else the host's file system), and the code signatures
// of platform/winsim/codesign.h checked against the machine's root.
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <climits>

#include <nlohmann/json.hpp>

#include "agent/update/update.h"
#include "agent/update/update_posix.h"
#include "platform/winsim/codesign.h"
#include "platform/winsim/host.h"
#include "platform/winsim/machine.h"
#include "platform/winsim/win32_errors.h"

namespace kelvo::agent::update {

namespace {

namespace winsim = ::kelvo::platform::winsim;

// Answers for a simulated machine while the real files lie on the host. Paths from the caller are
// Windows paths and go through MapPath before a host call; self_ is already a host path and is
// used as it stands.
class simPlatform final : public Platform {
 public:
  simPlatform(std::shared_ptr<const winsim::Machine> m, std::string self) : m_(std::move(m)), self_(std::move(self)) {}

  errs::Result<std::string> ProgramDir() override {
    auto pf = winsim::KnownFolderPath(*m_, "programfilesx64");
    if (!pf) return std::unexpected(pf.error());
    return *pf + "\\kelvo\\agent";
  }

  errs::Result<FreeSpace> GetDiskFreeSpace(const std::string& dir) override {
    // A drive letter and a colon are required, as the fault lookup and the fact lookup are both
    // keyed by the letter. A folder such as "c:\x" is looked up under "C".
    if (dir.size() < 2 || dir[1] != ':') return std::unexpected(winsim::Win32Error(winsim::kErrorInvalidParameter));
    const std::string letter(1, static_cast<char>(std::toupper(static_cast<unsigned char>(dir[0]))));
    // Asked before the facts and the host, so a configured fault wins even when a free space is
    // set for the drive.
    if (auto f = m_->Faults().Check("GetDiskFreeSpace", letter + ":\\")) return std::unexpected(f->AsError());
    if (auto facts = winsim::ReadFacts(*m_)) {
      auto it = facts->find("free_space");
      // A fact that is missing, negative, fractional or not a number is passed over, and the
      // host's file system answers instead.
      if (it != facts->end() && it->is_object() && it->contains(letter) && (*it)[letter].is_number_unsigned()) {
        // Sizes of one make the product of the three fields equal the fact: 5000 gives 1 * 1 *
        // 5000 = 5000 bytes.
        return FreeSpace{.sectorsPerCluster = 1, .bytesPerSector = 1, .freeClusters = (*it)[letter].get<std::uint64_t>()};
      }
    }
    auto host = m_->MapPath(dir);
    if (!host) return std::unexpected(host.error());
    struct statvfs s {};
    if (::statvfs(host->c_str(), &s) != 0) return std::unexpected(errs::Errno(errno, "statvfs " + *host));
    // f_bavail counts blocks of f_frsize bytes that an unprivileged user may still take, so blocks
    // reserved for root are left out.
    return FreeSpace{.sectorsPerCluster = 1, .bytesPerSector = s.f_frsize, .freeClusters = s.f_bavail};
  }

  errs::Status VerifySameSigner(const std::string& path) override {
    auto host = m_->MapPath(path);
    if (!host) return std::unexpected(host.error());
    const std::string root = winsim::codesign::RootCertFile(*m_);
    // The installer is verified before the agent's own signer is read, so a bad installer is
    // reported as such whatever the state of the agent's file.
    auto installer = winsim::codesign::Verify(*host, root);
    if (!installer) {
      return std::unexpected(errs::WrapMessage("agent installer code signature verification failed",
                                               installer.error(), "installer_path_name", path));
    }
    std::string self = self_;
    if (self.empty()) {
      char buf[PATH_MAX];
      // readlink writes no terminating zero and returns the length, so the string is built from
      // that count.
      ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
      if (n <= 0) return std::unexpected(errs::Errno(errno, "readlink /proc/self/exe"));
      self.assign(buf, static_cast<size_t>(n));
    }
    auto agent = winsim::codesign::SignerOf(self, root);
    if (!agent) return std::unexpected(errs::WrapMessage("unable to read the agent's own code signature", agent.error()));
    // SamePublisher also refuses two empty names, so an agent without a signer name accepts no
    // installer.
    if (!SamePublisher(*agent, *installer)) {
      return std::unexpected(errs::New("agent installer is signed by another publisher", "installer_path_name", path,
                                       "installer_signer", *installer, "agent_signer", *agent));
    }
    return {};
  }

 private:
  std::shared_ptr<const winsim::Machine> m_;
  std::string self_;
};

}  // namespace

std::shared_ptr<Platform> NewSimulatedPlatform(std::shared_ptr<const platform::winsim::Machine> m,
                                               std::string agentExe) {
  return std::make_shared<simPlatform>(std::move(m), std::move(agentExe));
}

// The Windows source defines the same function, so a program links one of the two. The update
// service calls it when its Deps name no platform.
std::shared_ptr<Platform> DefaultPlatform() { return NewSimulatedPlatform(winsim::Machine::Default()); }

}  // namespace kelvo::agent::update
