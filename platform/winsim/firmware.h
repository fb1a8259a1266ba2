// The firmware variables of the simulated machine: <root>/efivars/<Name>-<guid>
// files in the Linux efivarfs format (4 bytes of attributes, little-endian,
// then the data), and the two Windows calls that read them, answering as
// Windows answers (NTSTATUS values and Win32 error numbers, the same binary
// name list, the buffer-too-small handshake). A machine whose firmware type
// is not UEFI answers as Windows on BIOS does: STATUS_NOT_IMPLEMENTED and
// ERROR_INVALID_FUNCTION.
//
// Faults: "AdjustTokenPrivileges" (object "SeSystemEnvironmentPrivilege"),
// "NtEnumerateSystemEnvironmentValuesEx" (error: the NTSTATUS returned),
// "GetFirmwareEnvironmentVariableEx" (object: the variable's name).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/errs/errors.h"
#include "platform/winsim/machine.h"

namespace kelvo::platform::winsim {

inline constexpr std::uint32_t kStatusSuccess = 0;
inline constexpr std::uint32_t kStatusNotImplemented = 0xC0000002;
inline constexpr std::uint32_t kStatusBufferTooSmall = 0xC0000023;
inline constexpr std::uint32_t kErrorInvalidFunction = 1;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorEnvvarNotFound = 203;
inline constexpr std::uint32_t kErrorNoSuchPrivilege = 1313;

struct EFIVar {
  std::string name;
  std::string guid;  // lower case, no braces
  std::uint32_t attr = 0;
  std::vector<std::uint8_t> data;
};

// The machine's variables, sorted by name then GUID.
errs::Result<std::vector<EFIVar>> ListEFIVars(const Machine& m);
errs::Status SetEFIVar(const Machine& m, const EFIVar& v);
errs::Status DeleteEFIVar(const Machine& m, std::string_view name, std::string_view guid);

// Enabling SeSystemEnvironmentPrivilege in the process token.
errs::Status EnableSystemEnvironmentPrivilege(const Machine& m);

// NtEnumerateSystemEnvironmentValuesEx: class 1 (names) writes the chain of
// name records (next-entry offset, vendor GUID, zero-terminated UTF-16
// name; records 4-byte aligned) into buf when *len is enough, else reports
// the length needed in *len with STATUS_BUFFER_TOO_SMALL.
std::uint32_t NtEnumerateSystemEnvironmentValuesEx(const Machine& m, std::uint32_t infoClass, std::uint8_t* buf,
                                                   std::uint32_t* len);

// GetFirmwareEnvironmentVariableExW: the bytes written (0 on failure, with
// the Win32 error in *lastError). guid is the braced text ("{8be4...}").
std::uint32_t GetFirmwareEnvironmentVariableEx(const Machine& m, std::u16string_view name, std::u16string_view guid,
                                               std::uint8_t* buf, std::uint32_t size, std::uint32_t* attr,
                                               std::uint32_t* lastError);

// The 16 bytes of a GUID text (with or without braces) in Windows' layout
// (first three fields little-endian), or none.
std::optional<std::vector<std::uint8_t>> GuidBytes(std::string_view text);

}  // namespace kelvo::platform::winsim
