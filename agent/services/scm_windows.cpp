// The service control manager through the Win32 calls. Each query starts
// with a buffer that fits nearly every service and grows it to the size the
// call reports (234 for the enumeration, 122 for the configuration).
#include <windows.h>

#include <cstring>
#include <cwchar>

#include "agent/services/scm.h"
#include "common/fs/utf16.h"
#include "common/os/wide_windows.h"

namespace kelvo::agent::services {

namespace {

constexpr DWORD kMoreData = 234;          // ERROR_MORE_DATA
constexpr DWORD kInsufficientBuffer = 122;  // ERROR_INSUFFICIENT_BUFFER
constexpr DWORD kFirstBuffer = 1024;

std::string narrow(const wchar_t* s) {
  if (!s) return {};
  return common::fs::FromUTF16Replacing(std::u16string_view(reinterpret_cast<const char16_t*>(s), ::wcslen(s)));
}

errs::Err systemError(std::string_view op, DWORD code) {
  return std::make_shared<errs::SysError>(static_cast<int>(code), std::string(op),
                                          "system error " + std::to_string(code));
}

struct scHandle {
  SC_HANDLE h = nullptr;
  ~scHandle() {
    if (h) ::CloseServiceHandle(h);
  }
};

// QueryServiceConfig2W at one level, grown while the call asks for more.
errs::Result<std::vector<BYTE>> queryExtendedConfigData(SC_HANDLE svc, DWORD level) {
  std::vector<BYTE> buf(kFirstBuffer);
  for (;;) {
    DWORD needed = 0;
    if (::QueryServiceConfig2W(svc, level, buf.data(), static_cast<DWORD>(buf.size()), &needed)) return buf;
    DWORD err = ::GetLastError();
    if (err != kInsufficientBuffer || needed <= buf.size()) {
      return std::unexpected(errs::WrapMessage("failed to query service config2", systemError("QueryServiceConfig2", err)));
    }
    buf.resize(needed);
  }
}

class winHandle final : public ServiceHandle {
 public:
  explicit winHandle(SC_HANDLE h) { h_.h = h; }
  errs::Result<Config> QueryConfig() override {
    std::vector<BYTE> buf(kFirstBuffer);
    for (;;) {
      DWORD needed = 0;
      auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
      if (::QueryServiceConfigW(h_.h, cfg, static_cast<DWORD>(buf.size()), &needed)) {
        return Config{.startType = cfg->dwStartType, .errorControl = cfg->dwErrorControl};
      }
      DWORD err = ::GetLastError();
      if (err != kInsufficientBuffer || needed <= buf.size()) {
        return std::unexpected(systemError("QueryServiceConfig", err));
      }
      buf.resize(needed);
    }
  }
  errs::Result<bool> DelayedAutoStart() override {
    auto buf = queryExtendedConfigData(h_.h, SERVICE_CONFIG_DELAYED_AUTO_START_INFO);
    if (!buf) return std::unexpected(buf.error());
    std::uint32_t flag = 0;
    std::memcpy(&flag, buf->data(), sizeof flag);
    return flag != 0;
  }
  errs::Result<std::string> Description() override {
    auto buf = queryExtendedConfigData(h_.h, SERVICE_CONFIG_DESCRIPTION);
    if (!buf) return std::unexpected(buf.error());
    const auto* d = reinterpret_cast<const SERVICE_DESCRIPTIONW*>(buf->data());
    return narrow(d->lpDescription);
  }

 private:
  scHandle h_;
};

class winManager final : public Manager {
 public:
  explicit winManager(SC_HANDLE h) { h_.h = h; }
  errs::Result<std::vector<EnumEntry>> List() override {
    std::vector<BYTE> buf;
    DWORD count = 0;
    for (;;) {
      DWORD needed = 0, resume = 0;
      count = 0;
      if (::EnumServicesStatusExW(h_.h, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL,
                                  buf.empty() ? nullptr : buf.data(), static_cast<DWORD>(buf.size()), &needed, &count,
                                  &resume, nullptr)) {
        break;
      }
      DWORD err = ::GetLastError();
      if (err != kMoreData || needed <= buf.size()) {
        return std::unexpected(
            errs::WrapMessage("failed to list services", systemError("EnumServicesStatusEx", err)));
      }
      buf.resize(needed);
    }
    std::vector<EnumEntry> out;
    const auto* e = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buf.data());
    for (DWORD i = 0; i < count; ++i) {
      out.push_back({.name = narrow(e[i].lpServiceName),
                     .displayName = narrow(e[i].lpDisplayName),
                     .serviceType = e[i].ServiceStatusProcess.dwServiceType,
                     .currentState = e[i].ServiceStatusProcess.dwCurrentState});
    }
    return out;
  }
  errs::Result<std::unique_ptr<ServiceHandle>> Open(const std::string& name) override {
    std::wstring w = common::os::Wide(name);
    SC_HANDLE svc = ::OpenServiceW(h_.h, w.c_str(), SERVICE_QUERY_CONFIG);
    if (!svc) return std::unexpected(systemError("OpenService", ::GetLastError()));
    return std::make_unique<winHandle>(svc);
  }

 private:
  scHandle h_;
};

class winPlatform final : public Platform {
 public:
  errs::Result<std::unique_ptr<Manager>> Connect() override {
    SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
    if (!scm) return std::unexpected(systemError("OpenSCManager", ::GetLastError()));
    return std::make_unique<winManager>(scm);
  }
  std::string ErrorText(std::uint32_t code) override {
    wchar_t* text = nullptr;
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    if (n == 0 || !text) return "winapi error #" + std::to_string(code);
    std::string s = narrow(text);
    ::LocalFree(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
};

}  // namespace

std::shared_ptr<Platform> DefaultPlatform() { return std::make_shared<winPlatform>(); }

}  // namespace kelvo::agent::services
