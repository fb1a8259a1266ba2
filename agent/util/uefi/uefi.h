// The UEFI firmware variables of two namespaces (the EFI global variables
// and the image-security databases), read through the firmware calls of the
// system (the Windows calls, or the simulated machine's on Linux).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/backup/efi.h"
#include "common/errs/errors.h"

namespace kelvo::agent::util::uefi {

namespace errs = common::errs;
namespace backup = common::backup;

inline constexpr std::uint32_t variableInformationNames = 1;
inline constexpr std::uint32_t statusSuccess = 0;
inline constexpr std::uint32_t statusBufferTooSmall = 0xC0000023;
inline constexpr std::uint32_t statusNotImplemented = 0xC0000002;
inline constexpr std::uint32_t maxVariableDataSize = 98304;
inline constexpr int enumerateVarNamesRetryCount = 4;

// "system not booted with UEFI" (compare with errs::Is).
const errs::Err& ErrNotUEFIBooted();

// The raw firmware calls.
class Firmware {
 public:
  virtual ~Firmware() = default;
  // Enables SeSystemEnvironmentPrivilege in the process token.
  virtual errs::Status EnablePrivilege() = 0;
  // NtEnumerateSystemEnvironmentValuesEx: an NTSTATUS; *len in: the
  // buffer's size, out: the bytes written or needed.
  virtual std::uint32_t EnumerateValues(std::uint32_t infoClass, std::uint8_t* buf, std::uint32_t* len) = 0;
  // GetFirmwareEnvironmentVariableExW: the bytes read, 0 on failure.
  virtual std::uint32_t GetVariable(const std::u16string& name, const std::u16string& guid, std::span<std::uint8_t> buf,
                                    std::uint32_t* attr) = 0;
};

// The firmware of this machine.
std::shared_ptr<Firmware> SystemFirmware();

// The variables of both namespaces in the order of the firmware's name list.
errs::Result<backup::EFIVariables> Variables();
errs::Result<backup::EFIVariables> VariablesFrom(Firmware& fw);

}  // namespace kelvo::agent::util::uefi
