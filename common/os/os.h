// Facts about the machine and the installation: processes, services,
// firmware, Windows version, boot time, host identity and model, the system
// volume, file versions, elevation and the fixed directories. Plain calls
// without state of their own, safe from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errs/errors.h"
#include "common/util/clock.h"

namespace kelvo::common::os {

struct ProcessInfo {
  std::int32_t PID = 0;
  std::string Name;
  std::string CommandLine;
  std::optional<errs::TimePoint> StartTime;  // none (the zero time) when unknown
  std::string User;
  std::uint64_t PeakMemoryResidentBytes = 0;
  std::uint32_t CPUUsagePercent = 0;
};

struct ServiceInfo {
  std::string Name, DisplayName, Status, StartType, User, Path, Error;
};

struct HostInfo : errs::Fielder {
  std::string OS, Platform, HostID, Manufacturer, SystemModel;
  errs::FieldMap Fields() const override;
};

errs::Result<std::vector<ProcessInfo>> ProcessList();
// Per-service failures are reported in the entries, never as the result.
errs::Result<std::vector<ServiceInfo>> ServiceList();
// "BIOS" or "UEFI".
errs::Result<std::string> FirmwareType();
// "10.0.19045"; computed once per process, never fails.
std::string Version();
// kernel32.dll's file version without its last part ("10.0.19041").
errs::Result<std::string> OSFeatureVersion();
// "10.0.19041.3636".
errs::Result<std::string> FileVersion(const std::string& path);
errs::Result<errs::TimePoint> BootTime();
errs::Result<HostInfo> Host();
errs::Result<std::string> SystemVolume();
bool IsSuperUser();
// The ProgramData known folder ("C:\ProgramData").
errs::Result<std::string> ProgramDataFolder();
// The machine's host name.
errs::Result<std::string> Hostname();
// The identifier of the user the process runs as: on Windows the security
// identifier's text ("S-1-5-21-..."), on the simulated machine the account's
// number.
errs::Result<std::string> CurrentUserID();
// The path to hand to the file calls of this process's C++ library for a
// path text of the application: Windows takes it as it is; on the simulated
// machine a Windows path is mapped onto the machine's root.
errs::Result<std::string> NativePath(std::string_view path);
// The path of the running program, as the application names paths (on the
// simulated machine the Windows path of a program inside the machine).
errs::Result<std::string> Executable();
// The machine's clock, one for the process: the system clock on Windows; on
// the simulated machine the system clock, or the machine's frozen clock when
// it was frozen as the process first asked (see kelvo-sim clock).
util::TimeProvider& MachineTime();

// The process's COM set-up on Windows, for the service to call first, before
// anything talks to COM or WMI: keeps COM initialised for the life of the
// process and sets the process-wide COM security (packet integrity,
// impersonation, static cloaking), which COM accepts only once per process.
// A failure is "failed to initialize COM security" wrapping the cause; later
// calls return the first call's result. Nothing to do elsewhere.
errs::Status InitializeCOM();

// The process-wide COM keeper: a count of references to the multithreaded
// apartment. The first reference starts a thread of its own that joins the
// apartment and stays in it until the count falls back to zero, so a thread
// that relies on the apartment (the Hyper-V worker) never initialises COM
// itself. InitializeCOM holds one reference for the life of the process.
// On Linux there is no COM and the count only counts.
errs::Status AcquireCOM();
void ReleaseCOM();

// <Program Files>\kelvo\<app>; the vendor directory is determined once.
std::string AppVendorDir(std::string_view app);
// <Program Files>\kelvo\<app>\<file> (file first).
std::string BinaryDir(std::string_view file, std::string_view app);
// <System32>\drivers\<file>.
std::string DriversDir(std::string_view file);
// The System folder, at every call; "C:\Windows\System32" when unknown.
std::string System32Dir();
// The absolute path of a Windows system tool (System32Dir joined with the
// tool's name, such as "vssadmin.exe" or
// "WindowsPowerShell\v1.0\powershell.exe"). The service runs as SYSTEM and
// must never find such a tool through PATH, where anyone who can write to a
// folder early in PATH could put a program of the same name.
std::string SystemToolPath(std::string_view tool);

// Joins Windows path parts and cleans the result: one backslash between
// parts, "." and ".." resolved, a drive root kept (C:\ + kelvo = C:\kelvo).
std::string Join(std::initializer_list<std::string_view> parts);

}  // namespace kelvo::common::os
