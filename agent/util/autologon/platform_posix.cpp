// The simulated machine's registry (the Winlogon key) and LSA secrets.
#include "agent/util/autologon/autologon.h"
#include "agent/util/autologon/autologon_posix.h"

#include "platform/winsim/lsa.h"
#include "platform/winsim/machine.h"
#include "platform/winsim/registry.h"
#include "platform/winsim/state_file.h"
#include "platform/winsim/win32_errors.h"

namespace kelvo::agent::util::autologon {

namespace {

namespace winsim = ::kelvo::platform::winsim;

// Holds no open handle: both reads pass winlogonKey and the value name to the registry, so there
// is nothing to close when the key goes.
class simKey final : public Platform::Key {
 public:
  explicit simKey(std::shared_ptr<const winsim::Machine> m) : reg_(std::move(m)) {}
  errs::Result<std::string> GetStringValue(const std::string& name) override {
    return reg_.GetString(winlogonKey, name);
  }
  errs::Result<std::uint64_t> GetIntegerValue(const std::string& name) override {
    return reg_.GetInteger(winlogonKey, name);
  }

 private:
  winsim::Registry reg_;
};

// Shares ownership of a const machine, so the machine lives at least as long as the platform and
// is only read through it.
class simPlatform final : public Platform {
 public:
  explicit simPlatform(std::shared_ptr<const winsim::Machine> m) : m_(std::move(m)) {}
  errs::Result<std::unique_ptr<Key>> OpenWinlogonKey() override {
    // The injected fault is asked first, so a test can have the open denied although the key
    // exists.
    if (auto f = m_->Faults().Check("RegOpenKey", winlogonKey)) return std::unexpected(f->AsError());
    auto all = winsim::Registry(m_).Dump();
    if (!all) return std::unexpected(all.error());
    // The key counts as present when a dumped key has its name, compared without regard to case as
    // Windows does. No match ends in the file-not-found error below.
    for (const auto& [key, values] : *all) {
      if (winsim::EqualFold(key, winlogonKey)) return std::make_unique<simKey>(m_);
    }
    return std::unexpected(winsim::Win32Error(winsim::kErrorFileNotFound));
  }
  errs::Result<std::optional<std::uint64_t>> PrivateDataLength(const std::string& name) override {
    // A failure to open the policy returns before the secret is asked for, so the two failures
    // keep separate messages.
    if (auto st = winsim::LsaOpenPolicy(*m_); !st) return std::unexpected(errs::WrapMessage("lsaOpenPolicy failed", st.error()));
    auto n = winsim::LsaRetrievePrivateData(*m_, name);
    if (n) return std::optional<std::uint64_t>(*n);
    // Only file-not-found becomes an empty optional. A secret of length 0 has already returned
    // above as a present 0, and other errors stay errors.
    if (errs::SysCode(n.error()) == static_cast<int>(winsim::kErrorFileNotFound)) return std::optional<std::uint64_t>();
    return std::unexpected(errs::WrapMessage("lsaRetrievePrivateData failed", n.error()));
  }

 private:
  std::shared_ptr<const winsim::Machine> m_;
};

}  // namespace

std::shared_ptr<Platform> NewSimulatedPlatform(std::shared_ptr<const platform::winsim::Machine> m) {
  return std::make_shared<simPlatform>(std::move(m));
}

// platform_windows.cpp defines the same function, so a program can link only one of the two files.
std::shared_ptr<Platform> DefaultPlatform() { return NewSimulatedPlatform(winsim::Machine::Default()); }

}  // namespace kelvo::agent::util::autologon
