#include "platform/winsim/init.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/winsim/codesign.h"
#include "platform/winsim/faults.h"
#include "platform/winsim/firmware.h"
#include "platform/winsim/pe_image.h"
#include "platform/winsim/registry.h"
#include "platform/winsim/services.h"
#include "platform/winsim/state_file.h"

namespace kelvo::platform::winsim {

namespace {

using nlohmann::json;

constexpr std::string_view kKernel32Version = "10.0.19041.3636";

std::string randomGuid() {
  std::uint8_t b[16] = {};
  for (size_t got = 0; got < sizeof b;) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

// The system tools are started by absolute path; on this machine they are
// small scripts that answer the way the agent's callers need.
constexpr std::string_view kVssadmin = R"(#!/bin/sh
# vssadmin on the simulated machine: no shadow copies exist yet.
echo "vssadmin 1.1 - Volume Shadow Copy Service administrative command-line tool"
echo "(C) Copyright 2001-2013 Microsoft Corp."
echo
case "$1 $2" in
  "list shadows") echo "No items found that satisfy the query." ;;
  "list shadowstorage") echo "No items found that satisfy the query." ;;
  *) echo "Error: Invalid command." >&2; exit 1 ;;
esac
)";
// powershell.exe answers Confirm-SecureBootUEFI from the facts firmware_type
// and secure_boot, as Windows does (a BIOS machine's cmdlet fails), and
// honours faults on the operation "Confirm-SecureBootUEFI": error (the cmdlet
// fails), timeout (it never answers), empty (it prints nothing). A shell
// script cannot keep the fault table's call counts, so "call" is ignored
// here.
//
// The data-deduplication cmdlets answer from the facts dedup_feature
// ("installed", "available" on a server without the feature, anything else
// a client where Get-WindowsFeature does not exist) and dedup_volumes (the
// GUIDs, without braces and separated by ";", of the volumes deduplication
// is enabled on); a fault on "Set-DedupVolume" of kind error makes that
// cmdlet fail. The arguments after the command text are the script
// block's parameters. Every call is recorded in powershell.log at the
// machine's root: the command text and each parameter, separated by tabs.
// Any other command runs nothing and succeeds.
constexpr std::string_view kPowershell = R"SH(#!/bin/sh
root=$(cd "$(dirname "$0")/../../../.." && pwd)
cmd=""
params=""
param1=""
while [ $# -gt 0 ]; do
  case "$1" in
    -Command|-command)
      shift; cmd="$1"
      [ $# -gt 0 ] && shift
      [ $# -gt 0 ] && param1="$1"
      for p in "$@"; do params="$params	$p"; done
      break ;;
  esac
  [ $# -gt 0 ] && shift
done
printf '%s%s\n' "$cmd" "$params" >> "$root/powershell.log"
# The facts and the fault table are read once: every program started costs
# tens of milliseconds, and the agent asks at every backup start.
set -f
facts=$(tr -d ' \n\t\r' < "$root/machine.json")
# The value of the fact $1 as its JSON text, nothing when it is not set.
fact() {
  case "$facts" in
    *"\"$1\":"*)
      v=${facts##*"\"$1\":"}
      v=${v%%,*}
      printf '%s\n' "${v%%\}*}" ;;
  esac
}
# The fault table's entries, one a line, in lower case.
faults=""
[ -f "$root/faults.json" ] && faults=$(tr -d ' \n\t\r' < "$root/faults.json" | tr '{A-Z' '\na-z')
# Whether a fault of the kind $2 is set on the operation $1 (in lower case).
fault() {
  old_ifs=$IFS
  IFS='
'
  for entry in $faults; do
    case "$entry" in
      *"\"op\":\"$1\""*)
        case "$entry" in *"\"$2\""*) IFS=$old_ifs; return 0 ;; esac ;;
    esac
  done
  IFS=$old_ifs
  return 1
}
# Whether deduplication is on for the volume GUID path given.
dedup_on() {
  guid=$(printf '%s' "$1" | sed -n 's/^.*Volume{\([0-9a-fA-F-]*\)}.*$/\1/p' | tr 'A-F' 'a-f')
  [ -n "$guid" ] || return 1
  printf '%s' "$(fact dedup_volumes)" | tr -d '"' | tr 'A-F' 'a-f' | tr ';' '\n' | grep -qx "$guid"
}
case "$cmd" in
  Confirm-SecureBootUEFI)
    fault confirm-securebootuefi timeout && exec sleep 3600
    if fault confirm-securebootuefi error; then
      echo "Confirm-SecureBootUEFI : Access was denied or the required privileges are not held." >&2
      exit 1
    fi
    fault confirm-securebootuefi empty && exit 0
    if [ "$(fact firmware_type)" != 2 ]; then
      echo "Confirm-SecureBootUEFI : Cmdlet not supported on this platform: 0xC0000002" >&2
      exit 1
    fi
    if [ "$(fact secure_boot)" = true ]; then echo True; else echo False; fi
    ;;
  *Get-WindowsFeature*FS-Data-Deduplication*)
    case "$(fact dedup_feature)" in
      '"installed"') echo True ;;
      '"available"') echo False ;;
      *)
        echo "Get-WindowsFeature : The term 'Get-WindowsFeature' is not recognized as the name of a cmdlet." >&2
        exit 1 ;;
    esac
    ;;
  *Get-DedupVolume*)
    if dedup_on "$param1"; then echo True; else echo False; fi
    ;;
  *Set-DedupVolume*)
    if fault set-dedupvolume error; then
      echo "Set-DedupVolume : The specified volume is not enabled for deduplication." >&2
      exit 1
    fi
    if ! dedup_on "$param1"; then
      echo "Set-DedupVolume : The specified volume is not enabled for deduplication." >&2
      exit 1
    fi
    ;;
esac
exit 0
)SH";

errs::Status writeScript(const Machine& m, std::string_view windowsPath, std::string_view text) {
  auto path = m.MapPath(windowsPath);
  if (!path) return std::unexpected(path.error());
  return WriteFileAtomic(*path, text, 0755);
}

}  // namespace

errs::Status WriteVersionedImage(const Machine& m, std::string_view windowsPath, std::string_view version,
                                 std::string_view description) {
  auto v = ParseFourPartVersion(version);
  if (!v) return std::unexpected(errs::Plain("bad file version " + std::string(version)));
  auto path = m.MapPath(windowsPath);
  if (!path) return std::unexpected(path.error());
  VersionResource res;
  res.fileVersion = *v;
  res.productVersion = *v;
  std::string name(windowsPath.substr(windowsPath.rfind('\\') + 1));
  res.strings = {{"CompanyName", "Kelvo Simulated Windows"},
                 {"FileDescription", std::string(description)},
                 {"FileVersion", std::string(version)},
                 {"OriginalFilename", name},
                 {"ProductVersion", std::string(version)}};
  return WriteFileAtomic(*path, BuildPEImage(BuildVersionBlock(res)));
}

errs::Status InitMachine(const std::string& root) {
  auto m = std::make_shared<const Machine>(root);
  struct stat st{};
  if (::stat(m->File("machine.json").c_str(), &st) == 0) {
    return std::unexpected(errs::Plain("a machine exists already at " + m->Root()));
  }
  for (std::string_view dir : {"ProgramData", "Program Files", "Windows/System32/drivers",
                               "Windows/System32/WindowsPowerShell/v1.0", "Windows/Temp",
                               "drives/C", "pipes"}) {
    std::error_code ec;
    std::filesystem::create_directories(m->File(dir), ec);
    if (ec) return std::unexpected(errs::Errno(ec.value(), "mkdir " + m->File(dir)));
  }
  // As on Windows, every account may make a folder in ProgramData, which
  // is then its own, and none may rename or remove another's (the sticky
  // bit): the agent's vendor folder may be a user's before it first runs.
  if (::chmod(m->File("ProgramData").c_str(), 01777) != 0) {
    return std::unexpected(errs::Errno(errno, "chmod " + m->File("ProgramData")));
  }

  auto now = std::chrono::system_clock::now();
  json facts{
      {"host_name", "KELVO-SIM"},
      {"os_version", "10.0.19045"},
      {"edition", "workstation"},
      {"firmware_type", 2},
      {"secure_boot", true},
      {"time_zone", "UTC"},
      {"manufacturer", "Kelvo Simulation"},
      {"model", "Simulated Machine"},
      {"boot_time", std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()},
      {"system_volume", "\\\\?\\Volume{" + randomGuid() + "}\\"},
      {"elevation", "auto"},
      {"known_folders",
       {{"ProgramData", "C:\\ProgramData"},
        {"ProgramFilesX64", "C:\\Program Files"},
        {"System", "C:\\Windows\\System32"},
        {"Windows", "C:\\Windows"}}},
  };
  if (auto s = StateFile(m->File("machine.json")).Write(facts); !s) return s;
  if (auto s = StateFile(m->File("faults.json")).Write(json{{"faults", json::array()}}); !s) return s;

  Registry reg(m);
  const std::string cv = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  struct Seed {
    std::string key, name;
    RegValue value;
  };
  auto sz = [](std::string s) { return RegValue{RegType::Sz, std::move(s), {}, {}, 0}; };
  auto dword = [](std::uint64_t n) { return RegValue{RegType::Dword, {}, {}, {}, n}; };
  const Seed seeds[] = {
      {cv, "ProductName", sz("Windows 10 Pro")},
      {cv, "EditionID", sz("Professional")},
      {cv, "InstallationType", sz("Client")},
      {cv, "CurrentBuildNumber", sz("19045")},
      {cv, "CurrentBuild", sz("19045")},
      {cv, "DisplayVersion", sz("22H2")},
      {cv, "CurrentMajorVersionNumber", dword(10)},
      {cv, "CurrentMinorVersionNumber", dword(0)},
      {cv, "UBR", dword(3636)},
      {"HKLM\\SOFTWARE\\Microsoft\\Cryptography", "MachineGuid", sz(randomGuid())},
      {"HKLM\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", "ComputerName", sz("KELVO-SIM")},
  };
  for (const auto& s : seeds) {
    if (auto st2 = reg.Set(s.key, s.name, s.value); !st2) return st2;
  }

  ServiceManager scm(m);
  const ServiceRecord services[] = {
      {"EventLog", "Windows Event Log", 2, 4, "NT AUTHORITY\\LocalService",
       "C:\\Windows\\System32\\svchost.exe -k LocalServiceNetworkRestricted -p"},
      {"VSS", "Volume Shadow Copy", 3, 1, "LocalSystem", "C:\\Windows\\system32\\vssvc.exe"},
      {"Winmgmt", "Windows Management Instrumentation", 2, 4, "localSystem",
       "C:\\Windows\\system32\\svchost.exe -k netsvcs -p"},
  };
  for (const auto& s : services) {
    if (auto st2 = scm.Put(s); !st2) return st2;
  }

  if (auto s = InstallWrimeta(*m); !s) return s;
  if (auto s = codesign::InstallRoot(*m, codesign::DefaultAuthorityDir()); !s) return s;
  if (auto s = WriteVersionedImage(*m, "C:\\Windows\\System32\\kernel32.dll", kKernel32Version,
                                   "Windows NT BASE API Client DLL");
      !s) {
    return s;
  }
  // A few firmware variables, as a UEFI machine has them (Secure Boot on).
  const EFIVar vars[] = {
      {"SecureBoot", "8be4df61-93ca-11d2-aa0d-00e098032b8c", 0x06, {0x01}},
      {"SetupMode", "8be4df61-93ca-11d2-aa0d-00e098032b8c", 0x06, {0x00}},
      {"BootOrder", "8be4df61-93ca-11d2-aa0d-00e098032b8c", 0x07, {0x00, 0x00}},
      {"BootCurrent", "8be4df61-93ca-11d2-aa0d-00e098032b8c", 0x06, {0x00, 0x00}},
      {"db", "d719b2cb-3d3a-4596-a3bc-dad00e67656f", 0x27, {0x30, 0x82, 0x01, 0x0a}},
      {"VendorConfig", "3d4a5b6c-7e8f-4a0b-9c1d-2e3f4a5b6c7d", 0x07, {0xaa}},
  };
  for (const auto& v : vars) {
    if (auto s = SetEFIVar(*m, v); !s) return s;
  }
  if (auto s = writeScript(*m, "C:\\Windows\\System32\\vssadmin.exe", kVssadmin); !s) return s;
  return writeScript(*m, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", kPowershell);
}

}  // namespace kelvo::platform::winsim
