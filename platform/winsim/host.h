// Host facts of the simulated machine (<root>/machine.json) and the Windows
// calls that answer from them. Each call consults the fault table under the
// name of the Windows call it stands for:
//   GetFirmwareType, GetTickCount64, OpenProcessToken,
//   SHGetKnownFolderPath (object: the folder's name, such as ProgramFilesX64),
//   ExecQuery (object: the WMI class of the query).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/errs/errors.h"
#include "platform/winsim/machine.h"

namespace kelvo::platform::winsim {

namespace errs = common::errs;

// The facts as stored (an object; missing file: ENOENT).
errs::Result<nlohmann::json> ReadFacts(const Machine& m);
// Sets one top-level fact (a dotted name reaches into an object:
// "known_folders.System").
errs::Status SetFact(const Machine& m, std::string_view name, const nlohmann::json& value);

// The machine's name ("host_name").
std::optional<std::string> HostName(const Machine& m);

// GetFirmwareType: the stored number (1 BIOS, 2 UEFI, or anything else).
errs::Result<std::uint32_t> GetFirmwareType(const Machine& m);

struct OsVersion {
  std::uint32_t major = 0, minor = 0, build = 0;
};
// RtlGetVersion: "os_version" ("10.0.19045"); never fails (zeros when unknown).
OsVersion RtlGetVersion(const Machine& m);

// GetTickCount64 at the moment nowMs (milliseconds since the Unix epoch):
// the milliseconds since "boot_time".
errs::Result<std::uint64_t> GetTickCount64(const Machine& m, std::int64_t nowMs);

// Whether the process token is elevated: "elevation" is "elevated",
// "limited", or "auto" (the default: elevated when the effective user is root).
errs::Result<bool> TokenElevated(const Machine& m);

// SHGetKnownFolderPath by folder name ("ProgramFilesX64", "ProgramData",
// "System", "Windows"): the Windows path text from "known_folders"; a folder
// that the machine lacks fails with HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND).
errs::Result<std::string> KnownFolderPath(const Machine& m, std::string_view folder);

// One WMI query, answered by the machine's CIM repository (cim.h), in which
// root\cimv2's Win32_ComputerSystem and Win32_Volume derive from the facts.
// Rows map property names to texts (cim::RowTexts).
using WmiRow = std::map<std::string, std::string>;
errs::Result<std::vector<WmiRow>> ExecQuery(const Machine& m, std::string_view ns, std::string_view query);

}  // namespace kelvo::platform::winsim
