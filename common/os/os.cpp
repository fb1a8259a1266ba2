#include "common/os/os.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "common/fs/utf16.h"
#include "common/os/host_facts.h"

namespace kelvo::common::os {

namespace {

bool isSep(char c) { return c == '\\' || c == '/'; }

std::string hexOf(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

std::string startTypeText(std::uint32_t t) {
  switch (t) {
    case 2:
      return "automatic";
    case 3:
      return "manual";
    case 4:
      return "disabled";
    default:
      return "unknown";
  }
}

std::string stateText(std::uint32_t s) {
  static constexpr std::string_view kStates[] = {"stopped",          "start_pending", "stop_pending", "running",
                                                 "continue_pending", "pause_pending", "paused"};
  return s >= 1 && s <= 7 ? std::string(kStates[s - 1]) : "unknown";
}

std::string trim(std::string s) {
  size_t b = s.find_first_not_of(' ');
  size_t e = s.find_last_not_of(' ');
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

bool sameCI(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A row's property by name without regard to case, as WMI fills records.
std::optional<std::string> prop(const WmiRow& row, std::string_view name) {
  for (const auto& [k, v] : row) {
    if (sameCI(k, name)) return v;
  }
  return std::nullopt;
}

HostFacts& defaultFacts() {
  static HostFacts facts(DefaultPlatform());
  return facts;
}

}  // namespace

errs::FieldMap HostInfo::Fields() const {
  return {{"os", OS}, {"platform", Platform}, {"host_id", HostID}, {"manufacturer", Manufacturer},
          {"system_model", SystemModel}};
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '\\';
    joined += p;
  }
  if (joined.empty()) return "";
  // Clean: keep the volume ("C:", "\\server\share") and whether the path is
  // rooted, resolve the elements.
  std::string_view s = joined;
  std::string vol;
  if (s.size() >= 2 && s[1] == ':') {
    vol = std::string(s.substr(0, 2));
  } else if (s.size() >= 2 && isSep(s[0]) && isSep(s[1])) {
    size_t host = s.find_first_of("\\/", 2);
    size_t share = host == std::string_view::npos ? std::string_view::npos : s.find_first_of("\\/", host + 1);
    vol = std::string(s.substr(0, share == std::string_view::npos ? s.size() : share));
    for (char& c : vol) {
      if (c == '/') c = '\\';
    }
  }
  s.remove_prefix(vol.size());
  bool rooted = !s.empty() && isSep(s[0]);
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSep(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !isSep(s[j])) ++j;
    std::string_view e = s.substr(i, j - i);
    i = j;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(e);
      }
      continue;
    }
    out.push_back(e);
  }
  std::string result = vol + (rooted ? "\\" : "");
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) result += '\\';
    result += out[k];
  }
  if (result.empty()) return ".";
  return result;
}

std::string WmiSelect(const std::vector<std::string>& fields, std::string_view cls, std::string_view where) {
  return fmt::format("SELECT {} FROM {} {}", fmt::join(fields, ", "), cls, where);
}

HostFacts::HostFacts(std::shared_ptr<Platform> p, slog::Logger logger, std::function<errs::TimePoint()> now)
    : p_(std::move(p)), logger_(std::move(logger)), now_(std::move(now)) {
  if (!now_) now_ = [] { return errs::TimePoint(std::chrono::system_clock::now().time_since_epoch()); };
}

errs::Result<std::vector<ProcessInfo>> HostFacts::ProcessList() {
  auto pids = p_->ProcessIDs();
  if (!pids) return std::unexpected(errs::WrapMessage("failed to get process list", pids.error()));
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch()).count();
  std::vector<ProcessInfo> out;
  out.reserve(pids->size());
  for (std::uint32_t pid : *pids) {
    RawProcess raw = p_->QueryProcess(pid);
    ProcessInfo pi;
    pi.PID = static_cast<std::int32_t>(pid);
    if (pid == 0) {
      pi.Name = "System Idle Process";
    } else if (pid == 4) {
      pi.Name = "System";
    } else if (raw.imagePath) {
      size_t cut = raw.imagePath->find_last_of("\\/");
      pi.Name = cut == std::string::npos ? *raw.imagePath : raw.imagePath->substr(cut + 1);
    } else {
      pi.Name = "unknown";
    }
    pi.CommandLine = raw.commandLine.value_or("");
    if (raw.createdMs) pi.StartTime = errs::TimePoint(std::chrono::seconds(*raw.createdMs / 1000));
    pi.User = raw.user.value_or("");
    pi.PeakMemoryResidentBytes = raw.workingSet.value_or(0);
    if (raw.cpuSeconds && raw.createdMs) {
      double lifetime = static_cast<double>(nowMs - *raw.createdMs) / 1000.0;
      // The average over the process's whole life; above 100 on several processors.
      if (lifetime > 0) pi.CPUUsagePercent = static_cast<std::uint32_t>(100.0 * *raw.cpuSeconds / lifetime);
    }
    out.push_back(std::move(pi));
  }
  return out;
}

errs::Result<std::vector<ServiceInfo>> HostFacts::ServiceList() {
  auto scm = p_->ConnectSCM();
  if (!scm) return std::unexpected(errs::WrapMessage("failed to connect to service manager", scm.error()));
  auto names = (*scm)->List();
  if (!names) return std::unexpected(errs::WrapMessage("failed to list services", names.error()));
  std::vector<ServiceInfo> out;
  out.reserve(names->size());
  for (const auto& name : *names) {
    ServiceInfo si;
    si.Name = name;
    auto svc = (*scm)->Open(name);
    if (!svc) {
      si.Error = svc.error()->Text();
      out.push_back(std::move(si));
      continue;
    }
    if (auto cfg = (*svc)->Config()) {
      si.DisplayName = cfg->displayName;
      si.User = cfg->user;
      si.Path = cfg->path;
      si.StartType = startTypeText(cfg->startType);
    } else {
      si.Error = cfg.error()->Text();
    }
    if (auto st = (*svc)->State()) {
      si.Status = stateText(*st);
    } else {
      si.Error = trim(si.Error + " " + st.error()->Text());
    }
    out.push_back(std::move(si));
  }
  return out;
}

errs::Result<std::string> HostFacts::FirmwareType() {
  auto t = p_->GetFirmwareType();
  if (!t) return std::unexpected(errs::Wrap(t.error()));
  if (*t == 1) return std::string("BIOS");
  if (*t == 2) return std::string("UEFI");
  return std::unexpected(errs::New("unknown firmware type", "firmware_type", *t));
}

std::string HostFacts::Version() {
  auto v = p_->RtlGetVersion();
  return fmt::format("{}.{}.{}", static_cast<std::uint8_t>(v[0]), static_cast<std::uint8_t>(v[1]),
                     static_cast<std::uint16_t>(v[2]));
}

errs::Result<std::string> HostFacts::OSFeatureVersion() {
  std::string path = Join({System32Dir(), "kernel32.dll"});
  auto info = p_->FileVersionInfo(path);
  if (!info) return std::unexpected(errs::WrapMessage("failed to get file version", info.error(), "path", path));
  auto f = info->FixedInfo();
  return fmt::format("{}.{}.{}", f.Major, f.Minor, f.Build);
}

errs::Result<std::string> HostFacts::FileVersion(const std::string& path) {
  auto info = p_->FileVersionInfo(path);
  if (!info) return std::unexpected(errs::WrapMessage("failed to get file version", info.error(), "path", path));
  auto f = info->FixedInfo();
  return fmt::format("{}.{}.{}.{}", f.Major, f.Minor, f.Build, f.Patch);
}

errs::Result<errs::TimePoint> HostFacts::BootTime() {
  auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch()).count();
  auto ticks = p_->TickCount(nowMs);
  if (!ticks) return std::unexpected(ticks.error());
  std::int64_t bootMs = nowMs - static_cast<std::int64_t>(*ticks);
  return errs::TimePoint(std::chrono::seconds(bootMs / 1000));
}

errs::Result<HostInfo> HostFacts::Host() {
  const std::string cv = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  HostInfo h;
  h.OS = "windows";
  auto product = p_->RegString(cv, "ProductName");
  if (!product) return std::unexpected(errs::WrapMessage("unknown host status", product.error()));
  h.Platform = *product;
  // Windows 11 still names itself "Windows 10" in ProductName; its builds
  // start at 22000.
  auto build = p_->RegString(cv, "CurrentBuildNumber");
  if (!build) return std::unexpected(errs::WrapMessage("unknown host status", build.error()));
  long n = 0;
  if (std::sscanf(build->c_str(), "%ld", &n) == 1 && n > 21999) {
    if (size_t at = h.Platform.find("Windows 10"); at != std::string::npos) {
      h.Platform.replace(at, 10, "Windows 11");
    }
  }
  if (!h.Platform.starts_with("Microsoft")) h.Platform = "Microsoft " + h.Platform;
  if (auto csd = p_->RegString(cv, "CSDVersion")) h.Platform += " " + *csd;

  auto guid = p_->RegString("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid");
  if (!guid) return std::unexpected(errs::WrapMessage("unknown host status", guid.error()));
  if (guid->size() != 36) {
    return std::unexpected(errs::WrapMessage(
        "unknown host status", errs::Plain(fmt::format("machine GUID has {} characters, not 36", guid->size()))));
  }
  h.HostID = *guid;
  std::transform(h.HostID.begin(), h.HostID.end(), h.HostID.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

  auto rows = p_->WmiQuery(WmiSelect({"Manufacturer", "Model"}, "win32_ComputerSystem", ""));
  if (!rows) {
    return std::unexpected(errs::WrapMessage(
        "unknown computer system info", errs::WrapMessage("failed to get computer system info", rows.error())));
  }
  if (rows->empty()) {
    return std::unexpected(
        errs::WrapMessage("unknown computer system info", errs::New("no computer system info found via WMI")));
  }
  h.Manufacturer = prop(rows->front(), "Manufacturer").value_or("");
  h.SystemModel = prop(rows->front(), "Model").value_or("");
  return h;
}

errs::Result<std::string> HostFacts::SystemVolume() {
  auto rows = p_->WmiQuery("SELECT DeviceId FROM Win32_Volume WHERE SystemVolume = true");
  if (!rows) return std::unexpected(errs::WrapMessage("failed to get system volume", rows.error()));
  if (rows->empty()) return std::unexpected(errs::New("no system volume found via WMI"));
  if (auto id = prop(rows->front(), "DeviceID")) return *id;
  return std::unexpected(errs::New("no system volume found via WMI"));
}

bool HostFacts::IsSuperUser() { return p_->TokenElevated().value_or(false); }

std::string HostFacts::ProgramFilesDir() {
  auto dir = p_->KnownFolder("ProgramFilesX64");
  if (!dir) {
    logger_.Error("Can not determine Program Files (x64) folder: ", dir.error());
    return "C:\\";
  }
  return *dir;
}

std::string HostFacts::System32Dir() {
  auto dir = p_->KnownFolder("System");
  if (!dir) {
    logger_.Error("Can not determine System32 folder: ", dir.error());
    return "C:\\Windows\\System32";
  }
  if (!fs::ValidUTF8(*dir)) {
    logger_.Error("System32 folder path is not valid UTF-8", "path_in_hex", hexOf(*dir));
    return "C:\\Windows\\System32";
  }
  return *dir;
}

std::string HostFacts::VendorDir() { return Join({ProgramFilesDir(), "kelvo"}); }

// The free functions: the process's own platform.

errs::Result<std::vector<ProcessInfo>> ProcessList() { return defaultFacts().ProcessList(); }
errs::Result<std::vector<ServiceInfo>> ServiceList() { return defaultFacts().ServiceList(); }
errs::Result<std::string> FirmwareType() { return defaultFacts().FirmwareType(); }

std::string Version() {
  static const std::string v = defaultFacts().Version();
  return v;
}

errs::Result<std::string> OSFeatureVersion() { return defaultFacts().OSFeatureVersion(); }
errs::Result<std::string> FileVersion(const std::string& path) { return defaultFacts().FileVersion(path); }
errs::Result<errs::TimePoint> BootTime() { return defaultFacts().BootTime(); }
errs::Result<HostInfo> Host() { return defaultFacts().Host(); }
errs::Result<std::string> SystemVolume() { return defaultFacts().SystemVolume(); }
bool IsSuperUser() { return defaultFacts().IsSuperUser(); }

errs::Result<std::string> ProgramDataFolder() { return DefaultPlatform()->KnownFolder("ProgramData"); }

namespace {
const std::string& vendorDir() {
  static const std::string dir = defaultFacts().VendorDir();
  return dir;
}
}  // namespace

std::string AppVendorDir(std::string_view app) { return Join({vendorDir(), app}); }
std::string BinaryDir(std::string_view file, std::string_view app) { return Join({vendorDir(), app, file}); }
std::string DriversDir(std::string_view file) { return Join({System32Dir(), "drivers", file}); }
std::string System32Dir() { return defaultFacts().System32Dir(); }
std::string SystemToolPath(std::string_view tool) { return Join({System32Dir(), tool}); }

}  // namespace kelvo::common::os
