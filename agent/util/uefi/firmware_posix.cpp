// The firmware calls on Linux: the simulated machine's stand-ins.
#include "agent/util/uefi/uefi_posix.h"
#include "platform/winsim/firmware.h"

namespace kelvo::agent::util::uefi {

namespace {

namespace winsim = platform::winsim;

// Forwards the firmware interface to a simulated machine, so the variable reader runs on Linux
// with the same calls and status values as on Windows. The object holds no state besides the
// machine, which it shares and keeps alive, so changes made to that machine show up in later
// calls.
class simFirmware final : public Firmware {
 public:
  explicit simFirmware(std::shared_ptr<const winsim::Machine> m) : m_(std::move(m)) {}
  errs::Status EnablePrivilege() override { return winsim::EnableSystemEnvironmentPrivilege(*m_); }
  std::uint32_t EnumerateValues(std::uint32_t infoClass, std::uint8_t* buf, std::uint32_t* len) override {
    return winsim::NtEnumerateSystemEnvironmentValuesEx(*m_, infoClass, buf, len);
  }
  std::uint32_t GetVariable(const std::u16string& name, const std::u16string& guid, std::span<std::uint8_t> buf,
                            std::uint32_t* attr) override {
    // The call wants a place for its error code, but the interface reports failure only as 0 bytes
    // read, so the code is dropped.
    std::uint32_t lastError = 0;
    return winsim::GetFirmwareEnvironmentVariableEx(*m_, name, guid, buf.data(), static_cast<std::uint32_t>(buf.size()),
                                                    attr, &lastError);
  }

 private:
  std::shared_ptr<const winsim::Machine> m_;
};

}  // namespace

std::shared_ptr<Firmware> NewFirmwareOnMachine(std::shared_ptr<const winsim::Machine> machine) {
  return std::make_shared<simFirmware>(std::move(machine));
}

std::shared_ptr<Firmware> SystemFirmware() { return NewFirmwareOnMachine(winsim::Machine::Default()); }

}  // namespace kelvo::agent::util::uefi
