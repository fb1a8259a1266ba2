// The host facts' platform on Windows: the Win32 calls, the registry, the
// service control manager, WMI over COM, known folders and version.dll.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// Order matters below windows.h.
#include <knownfolders.h>
#include <psapi.h>
#include <sddl.h>
#include <shlobj.h>
#include <wbemidl.h>

#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/fs/utf16.h"
#include "common/fs/win32_windows.h"
#include "common/os/host_facts.h"

namespace kelvo::common::os {

namespace {

namespace w32 = fs::win32;

// Owns one kernel handle. Null and INVALID_HANDLE_VALUE both count as holding nothing, because
// Win32 calls differ in which of the two they return on failure.
struct HandleCloser {
  HANDLE h = nullptr;
  ~HandleCloser() {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

// Handles from the service control manager must go to CloseServiceHandle, not CloseHandle, hence a
// second owner type.
struct ScHandle {
  SC_HANDLE h = nullptr;
  ~ScHandle() {
    if (h) ::CloseServiceHandle(h);
  }
};

// Holds one COM reference and gives it back on destruction. It takes over the reference a call
// hands out and adds none of its own.
template <typename T>
struct ComPtr {
  T* p = nullptr;
  ~ComPtr() {
    if (p) p->Release();
  }
  // Gives calls the raw slot to fill, without releasing what is already in it, so each instance is
  // filled only once. It also means that & on a ComPtr never yields the address of the ComPtr
  // itself.
  T** operator&() { return &p; }
  T* operator->() const { return p; }
};

// UTF-16 to 8-bit text that keeps an unpaired surrogate (as its 3-byte
// form), so that a caller can tell such a text from a valid one.
std::string narrow(std::wstring_view w) {
  return fs::FromUTF16Lossless(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

// FILETIME counts 100 ns ticks from 1601; the constant is the tick count at the start of 1970. For
// example, 116444736010000000 leaves 10000000 ticks, which is 1000 ms. Times before 1970 come out
// negative.
std::int64_t unixMs(FILETIME ft) {
  std::int64_t t = static_cast<std::int64_t>((std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime);
  return (t - 116444736000000000LL) / 10000;
}

// For a FILETIME that holds a duration rather than a date, so no epoch is taken off: 15000000
// ticks give 1.5.
double seconds(FILETIME ft) {
  return static_cast<double>((std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime) / 1e7;
}

// Finds an export in a module that is already loaded; it loads nothing and takes no reference on
// the module. A missing module or export gives null, which callers must test before calling.
template <typename F>
F bind(const wchar_t* module, const char* name) {
  HMODULE m = ::GetModuleHandleW(module);
  return m ? reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(m, name))) : nullptr;
}

// No value means the command line could not be read; an empty string means the query worked but
// gave no text.
std::optional<std::string> commandLineOf(HANDLE h) {
  using NtQueryInformationProcessFn = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  static const auto query = bind<NtQueryInformationProcessFn>(L"ntdll.dll", "NtQueryInformationProcess");
  if (!query) return std::nullopt;
  constexpr ULONG kProcessCommandLineInformation = 60;
  // The layout the query writes at the start of the buffer. Length counts bytes, not characters,
  // and Buffer points at text further on in the same buffer.
  struct UnicodeString {
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
  };
  ULONG need = 0;
  std::vector<std::uint8_t> buf(512);
  LONG status = query(h, kProcessCommandLineInformation, buf.data(), static_cast<ULONG>(buf.size()), &need);
  // A command line too long for the first 512 bytes is asked for once more with the size the
  // system reported. If the second call fails as well, the answer is no value.
  if (status != 0 && need > buf.size()) {
    buf.resize(need);
    status = query(h, kProcessCommandLineInformation, buf.data(), static_cast<ULONG>(buf.size()), &need);
  }
  if (status != 0) return std::nullopt;
  UnicodeString us;
  std::memcpy(&us, buf.data(), sizeof us);
  if (!us.Buffer) return std::string();
  // The text need not end in a null, so its length comes from the structure: 26 bytes are 13
  // characters. It is copied here while buf, which holds it, still exists.
  return narrow(std::wstring_view(us.Buffer, us.Length / sizeof(wchar_t)));
}

// The TOKEN_USER of a process's token, in its own buffer.
errs::Result<std::vector<std::uint8_t>> tokenUser(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return std::unexpected(w32::LastError("OpenProcessToken"));
  HandleCloser closer{token};
  DWORD need = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &need);
  // The call above only learns the size. If it fails without giving one, need stays 0, the vector
  // still has a byte to point at, and the second call reports the error.
  std::vector<std::uint8_t> buf(need ? need : 1);
  if (!::GetTokenInformation(token, TokenUser, buf.data(), need, &need)) {
    return std::unexpected(w32::LastError("GetTokenInformation"));
  }
  // The SID pointer inside TOKEN_USER points into this same buffer. Moving the vector keeps that
  // pointer good; a copy would still point into the first buffer.
  return buf;
}

// Gives the account as DOMAIN\name. A token that cannot be read, or a SID that maps to no account,
// gives no value instead of an error.
std::optional<std::string> ownerOf(HANDLE h) {
  auto buf = tokenUser(h);
  if (!buf) return std::nullopt;
  auto* user = reinterpret_cast<TOKEN_USER*>(buf->data());
  wchar_t name[256], domain[256];
  DWORD nameLen = 256, domainLen = 256;
  SID_NAME_USE use;
  if (!::LookupAccountSidW(nullptr, user->User.Sid, name, &nameLen, domain, &domainLen, &use)) return std::nullopt;
  return narrow(domain) + "\\" + narrow(name);
}

class WinService final : public ScmService {
 public:
  // Takes over the handle, which is closed with this object.
  explicit WinService(SC_HANDLE h) { h_.h = h; }
  errs::Result<RawServiceConfig> Config() override {
    DWORD need = 0;
    ::QueryServiceConfigW(h_.h, nullptr, 0, &need);
    // The structure and its strings share one block, so the size must be asked for first. Without
    // a size, the fallback still lets the second call run and report the real error.
    std::vector<std::uint8_t> buf(need ? need : sizeof(QUERY_SERVICE_CONFIGW));
    auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!::QueryServiceConfigW(h_.h, cfg, static_cast<DWORD>(buf.size()), &need)) {
      return std::unexpected(w32::LastError());
    }
    RawServiceConfig out;
    // The string pointers lead into buf, so each text is copied out before the method returns; a
    // null pointer becomes empty text.
    out.displayName = cfg->lpDisplayName ? narrow(cfg->lpDisplayName) : "";
    out.user = cfg->lpServiceStartName ? narrow(cfg->lpServiceStartName) : "";
    out.path = cfg->lpBinaryPathName ? narrow(cfg->lpBinaryPathName) : "";
    out.startType = cfg->dwStartType;
    return out;
  }
  errs::Result<std::uint32_t> State() override {
    SERVICE_STATUS_PROCESS st{};
    DWORD need = 0;
    if (!::QueryServiceStatusEx(h_.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st), sizeof st, &need)) {
      return std::unexpected(w32::LastError());
    }
    return std::uint32_t{st.dwCurrentState};
  }

 private:
  ScHandle h_;
};

class WinSession final : public ScmSession {
 public:
  explicit WinSession(SC_HANDLE h) { h_.h = h; }
  errs::Result<std::vector<std::string>> List() override {
    std::vector<std::string> names;
    // The manager keeps its place in the list here between calls. It must start at 0 and stay
    // untouched until the loop ends.
    DWORD resume = 0;
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      DWORD need = 0, count = 0;
      BOOL ok = ::EnumServicesStatusExW(h_.h, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, buf.data(),
                                        static_cast<DWORD>(buf.size()), &need, &count, &resume, nullptr);
      DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
      // ERROR_MORE_DATA is no failure: the buffer holds count good entries, and the next call goes
      // on after them.
      if (!ok && err != ERROR_MORE_DATA) return std::unexpected(w32::Error(err));
      auto* entries = reinterpret_cast<ENUM_SERVICE_STATUS_PROCESSW*>(buf.data());
      for (DWORD i = 0; i < count; ++i) names.push_back(narrow(entries[i].lpServiceName));
      if (ok) break;
      // need is the room the remaining entries take. With the 65536-byte buffer, 90000 left makes
      // it grow, while 20000 left fits as it is. Growing comes after the names are copied, since
      // the entries point into the buffer.
      if (need > buf.size()) buf.resize(need);
    }
    return names;
  }
  errs::Result<std::unique_ptr<ScmService>> Open(const std::string& name) override {
    auto w = w32::Wide(name);
    if (!w) return std::unexpected(w32::Error(ERROR_INVALID_NAME));
    SC_HANDLE s = ::OpenServiceW(h_.h, w->c_str(), SERVICE_ALL_ACCESS);
    if (!s) return std::unexpected(w32::LastError());
    return std::unique_ptr<ScmService>(std::make_unique<WinService>(s));
  }

 private:
  ScHandle h_;
};

// One WMI query on a thread of its own, so that the caller's COM state (an
// apartment of another kind, or none) does not matter.
errs::Result<std::vector<WmiRow>> wmiQuery(const std::wstring& query) {
  // Starts as an empty list so that rows can be appended; a failure replaces it, dropping rows
  // already read. The worker writes it without a lock because the caller reads it only after the
  // join.
  errs::Result<std::vector<WmiRow>> result = std::vector<WmiRow>{};
  std::thread worker([&] {
    auto fail = [&](HRESULT hr) { result = std::unexpected(w32::Error(static_cast<std::uint32_t>(hr))); };
    HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) return fail(hr);
    // Declared before the interface pointers and so destroyed after them: every interface is
    // released while the thread is still in its apartment. It comes after the check above because
    // a failed CoInitializeEx must not be balanced.
    struct Uninit {
      ~Uninit() { ::CoUninitialize(); }
    } uninit;
    // The process's COM security is the service's, set once at its start
    // (InitializeCOM); a query never sets it.
    ComPtr<IWbemLocator> locator;
    hr = ::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                            reinterpret_cast<void**>(&locator));
    if (FAILED(hr)) return fail(hr);
    ComPtr<IWbemServices> services;
    BSTR ns = ::SysAllocString(L"ROOT\\CIMV2");
    hr = locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
    ::SysFreeString(ns);
    if (FAILED(hr)) return fail(hr);
    // Sets the security of calls made through this one proxy. Impersonation level lets WMI act
    // with the caller's identity when it gathers the data.
    hr = ::CoSetProxyBlanket(services.p, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                             RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    if (FAILED(hr)) return fail(hr);
    ComPtr<IEnumWbemClassObject> rows;
    BSTR lang = ::SysAllocString(L"WQL");
    BSTR text = ::SysAllocString(query.c_str());
    // With these flags the call returns before the query has finished, so a failure of the query
    // may only show up in Next below.
    hr = services->ExecQuery(lang, text, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, &rows);
    ::SysFreeString(lang);
    ::SysFreeString(text);
    if (FAILED(hr)) return fail(hr);
    for (;;) {
      // A fresh pointer for each row, so the previous object is released before the next one is
      // fetched.
      ComPtr<IWbemClassObject> obj;
      ULONG got = 0;
      hr = rows->Next(WBEM_INFINITE, 1, &obj, &got);
      if (FAILED(hr)) return fail(hr);
      // The end of the rows is a success code with nothing returned, so the count decides, not
      // FAILED.
      if (got == 0) break;
      WmiRow row;
      obj->BeginEnumeration(WBEM_FLAG_NONSYSTEM_ONLY);
      BSTR name = nullptr;
      VARIANT value;
      ::VariantInit(&value);
      while (obj->Next(0, &name, &value, nullptr, nullptr) == WBEM_S_NO_ERROR) {
        // Only non-null strings enter the row. Numbers of up to 32 bits, booleans, arrays and
        // nulls are left out, so callers must expect missing names; WMI delivers 64-bit integers
        // as strings, so those are kept.
        if (value.vt == VT_BSTR && value.bstrVal) row[narrow(name)] = narrow(value.bstrVal);
        ::SysFreeString(name);
        ::VariantClear(&value);
      }
      obj->EndEnumeration();
      result->push_back(std::move(row));
    }
  });
  worker.join();
  return result;
}

class WinPlatform final : public Platform {
 public:
  errs::Result<std::vector<std::uint32_t>> ProcessIDs() override {
    std::vector<DWORD> ids(1024);
    for (;;) {
      DWORD bytes = 0;
      if (!::EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes)) {
        return std::unexpected(w32::LastError());
      }
      // EnumProcesses does not say when the list was cut, so only a buffer with room left proves
      // it complete. 300 processes fill 1200 of 4096 bytes and are accepted; exactly 4096 bytes
      // leads to another try with 2048 entries.
      if (bytes < ids.size() * sizeof(DWORD)) {
        ids.resize(bytes / sizeof(DWORD));
        break;
      }
      ids.resize(ids.size() * 2);  // the list may have been cut: ask again with room to spare
    }
    return std::vector<std::uint32_t>(ids.begin(), ids.end());
  }

  // Reports no error: each fact that cannot be read stays unset, and a process that cannot be
  // opened comes back with only its pid.
  RawProcess QueryProcess(std::uint32_t pid) override {
    RawProcess r;
    r.pid = pid;
    HandleCloser h{::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, pid)};
    // Some processes refuse the right to read memory. The narrower request still yields the facts
    // that do not need it.
    if (!h.h) h.h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h.h) return r;
    wchar_t image[MAX_PATH * 4];
    DWORD len = MAX_PATH * 4;
    if (::QueryFullProcessImageNameW(h.h, 0, image, &len)) r.imagePath = narrow(std::wstring_view(image, len));
    r.commandLine = commandLineOf(h.h);
    FILETIME created, exited, kernel, user;
    if (::GetProcessTimes(h.h, &created, &exited, &kernel, &user)) {
      r.createdMs = unixMs(created);
      // Processor time summed over the process's threads, so on several cores it can exceed the
      // time since its creation.
      r.cpuSeconds = seconds(kernel) + seconds(user);
    }
    r.user = ownerOf(h.h);
    PROCESS_MEMORY_COUNTERS pmc{};
    if (::GetProcessMemoryInfo(h.h, &pmc, sizeof pmc)) r.workingSet = pmc.WorkingSetSize;
    return r;
  }

  errs::Result<std::unique_ptr<ScmSession>> ConnectSCM() override {
    SC_HANDLE h = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!h) return std::unexpected(w32::LastError());
    return std::unique_ptr<ScmSession>(std::make_unique<WinSession>(h));
  }

  errs::Result<std::uint32_t> GetFirmwareType() override {
    using Fn = BOOL(WINAPI*)(FIRMWARE_TYPE*);
    static const auto fn = bind<Fn>(L"kernel32.dll", "GetFirmwareType");
    if (!fn) return std::unexpected(errs::Plain("GetFirmwareType is not available on this system"));
    FIRMWARE_TYPE t = FirmwareTypeUnknown;
    if (!fn(&t)) return std::unexpected(w32::LastError());
    return static_cast<std::uint32_t>(t);
  }

  // Asks ntdll because the answer of the documented GetVersionEx depends on the program's
  // manifest. All zeros mean that the version could not be read.
  std::array<std::uint32_t, 3> RtlGetVersion() override {
    using Fn = LONG(WINAPI*)(OSVERSIONINFOW*);
    static const auto fn = bind<Fn>(L"ntdll.dll", "RtlGetVersion");
    OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
    if (!fn || fn(&v) != 0) return {0, 0, 0};
    return {v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber};
  }

  errs::Result<std::uint64_t> TickCount(std::int64_t) override {
    using Fn = ULONGLONG(WINAPI*)();
    static const auto fn = bind<Fn>(L"kernel32.dll", "GetTickCount64");
    if (fn) return std::uint64_t{fn()};
    // The 32-bit counter wraps to 0 after 2^32 ms, about 49.7 days, so it serves only where the
    // 64-bit one is missing.
    return std::uint64_t{::GetTickCount()};
  }

  errs::Result<std::string> RegString(const std::string& key, const std::string& name) override {
    auto wk = w32::Wide(key), wn = w32::Wide(name);
    if (!wk || !wn) return std::unexpected(w32::Error(ERROR_INVALID_PARAMETER));
    // Accepts text only, so a DWORD value is an error. The 64-bit view of the registry is read
    // even from a 32-bit process.
    const DWORD flags = RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY;
    DWORD bytes = 0;
    LSTATUS st = ::RegGetValueW(HKEY_LOCAL_MACHINE, wk->c_str(), wn->c_str(), flags, nullptr, nullptr, &bytes);
    if (st != ERROR_SUCCESS) return std::unexpected(w32::Error(static_cast<std::uint32_t>(st)));
    // The size is in bytes and the buffer in characters, with one to spare: 12 bytes give 7
    // characters, offered to the second call as 14 bytes.
    std::wstring buf(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    st = ::RegGetValueW(HKEY_LOCAL_MACHINE, wk->c_str(), wn->c_str(), flags, nullptr, buf.data(), &bytes);
    if (st != ERROR_SUCCESS) return std::unexpected(w32::Error(static_cast<std::uint32_t>(st)));
    // Cuts at the first null, which drops the terminator and the spare character.
    buf.resize(wcsnlen(buf.c_str(), buf.size()));
    return narrow(buf);
  }

  errs::Result<std::vector<WmiRow>> WmiQuery(const std::string& query) override {
    auto w = w32::Wide(query);
    if (!w) return std::unexpected(w32::Error(ERROR_INVALID_PARAMETER));
    return wmiQuery(*w);
  }

  errs::Result<std::string> KnownFolder(const std::string& name) override {
    const KNOWNFOLDERID* id = nullptr;
    if (name == "ProgramFilesX64") id = &FOLDERID_ProgramFilesX64;
    if (name == "System") id = &FOLDERID_System;
    if (name == "ProgramData") id = &FOLDERID_ProgramData;
    if (name == "Windows") id = &FOLDERID_Windows;
    // Names are matched exactly, including case; any other name ends here without a system call.
    if (!id) return std::unexpected(w32::Error(static_cast<std::uint32_t>(E_INVALIDARG)));
    PWSTR path = nullptr;
    HRESULT hr = ::SHGetKnownFolderPath(*id, 0, nullptr, &path);
    // The path buffer is the caller's to free even when the call fails; freeing null does nothing.
    if (FAILED(hr)) {
      ::CoTaskMemFree(path);
      return std::unexpected(w32::Error(static_cast<std::uint32_t>(hr)));
    }
    std::string out = narrow(path);
    ::CoTaskMemFree(path);
    return out;
  }

  errs::Result<bool> TokenElevated() override {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return std::unexpected(w32::LastError());
    HandleCloser closer{token};
    TOKEN_ELEVATION e{};
    DWORD got = 0;
    if (!::GetTokenInformation(token, TokenElevation, &e, sizeof e, &got)) return std::unexpected(w32::LastError());
    return e.TokenIsElevated != 0;
  }

  errs::Result<fileversion::Info> FileVersionInfo(const std::string& path) override { return fileversion::New(path); }
};

}  // namespace

// One platform object for the process, made on first use; initialisation of the static is
// thread-safe.
std::shared_ptr<Platform> DefaultPlatform() {
  static const std::shared_ptr<Platform> p = std::make_shared<WinPlatform>();
  return p;
}

errs::Result<std::string> Hostname() {
  wchar_t buf[256] = {};
  DWORD n = 256;
  // n goes in as the buffer's capacity and comes back as the length without the terminator.
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return std::unexpected(w32::LastError());
  return fs::FromUTF16Replacing(std::u16string_view(reinterpret_cast<const char16_t*>(buf), n));
}

// Gives the SID in its text form, such as S-1-5-18 for the local system account, which stays the
// same when an account is renamed.
errs::Result<std::string> CurrentUserID() {
  auto buf = tokenUser(::GetCurrentProcess());
  if (!buf) return std::unexpected(buf.error());
  wchar_t* sid = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf->data())->User.Sid, &sid)) {
    return std::unexpected(w32::LastError("ConvertSidToStringSidW"));
  }
  std::string out = narrow(sid);
  ::LocalFree(sid);
  return out;
}

errs::Result<std::string> NativePath(std::string_view path) { return std::string(path); }

util::TimeProvider& MachineTime() { return util::SystemTime(); }

errs::Result<std::string> Executable() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::unexpected(w32::LastError());
    // A path that does not fit is cut and the returned length equals the buffer size, so only a
    // smaller length proves it whole. 260 characters are followed by 520, and so on.
    if (n < buf.size()) {
      return fs::FromUTF16Replacing(std::u16string_view(reinterpret_cast<const char16_t*>(buf.data()), n));
    }
    buf.resize(buf.size() * 2);
  }
}

namespace {

// The keeper's state: the count and the thread that holds the apartment.
struct COMKeeper {
  // Guards all the fields below.
  std::mutex mu;
  // Shared by callers waiting for a start, callers waiting for an old thread to leave, and the
  // keeper thread waiting for the last release, so every signal wakes all of them.
  std::condition_variable cv;
  std::int64_t refs = 0;
  bool running = false;  // the apartment's thread is in the apartment
  HRESULT started = S_OK;
};

COMKeeper& keeper() {
  static auto* k = new COMKeeper;  // never destroyed: threads may still release at exit
  return *k;
}

}  // namespace

// Each success must be matched by one ReleaseCOM; a failure owes none.
errs::Status AcquireCOM() {
  COMKeeper& k = keeper();
  std::unique_lock lock(k.mu);
  // A thread from an earlier count that is still leaving the apartment.
  k.cv.wait(lock, [&] { return k.refs > 0 || !k.running; });
  // Only the call that raises the count from 0 to 1 goes on to start the thread; one that raises
  // it from 2 to 3 returns here.
  if (k.refs++ > 0) return errs::Ok();
  // The detached thread writes this local by reference. That holds because this function does not
  // return before ready is set, and the thread does not touch it afterwards.
  bool ready = false;
  std::thread([&k, &ready] {
    HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::unique_lock lock(k.mu);
    k.started = hr;
    k.running = SUCCEEDED(hr);
    ready = true;
    k.cv.notify_all();
    if (FAILED(hr)) return;
    // The thread does no work here: a multithreaded apartment lasts while some thread is in it,
    // and this one stays until the last release.
    k.cv.wait(lock, [&] { return k.refs == 0; });
    // Leaving COM may take time, so the lock is not held meanwhile. running is still true, which
    // keeps a new AcquireCOM waiting until the old apartment has been left.
    lock.unlock();
    ::CoUninitialize();
    lock.lock();
    k.running = false;
    k.cv.notify_all();
  }).detach();
  k.cv.wait(lock, [&] { return ready; });
  if (FAILED(k.started)) {
    // Takes back the count raised above, so that a later call tries again from the start.
    k.refs = 0;
    return std::unexpected(errs::WrapMessage("failed to initialize COM", w32::Error(static_cast<std::uint32_t>(k.started))));
  }
  return errs::Ok();
}

void ReleaseCOM() {
  COMKeeper& k = keeper();
  std::lock_guard lock(k.mu);
  // A release too many is ignored. The last one only wakes the keeper thread and does not wait for
  // it to leave the apartment.
  if (k.refs > 0 && --k.refs == 0) k.cv.notify_all();
}

errs::Status InitializeCOM() {
  // Runs once per process; later calls get the same status, a failure included, with no new
  // attempt. The status is never freed, so it can still be read during exit.
  static const errs::Status* result = [] {
    // COM security belongs to the process and lasts as long as COM stays
    // initialised in it: the keeper's reference, never released, keeps the
    // apartment; a short thread joins it and sets the security from inside.
    auto* done = new errs::Status;
    if (auto st = AcquireCOM(); !st) {
      *done = std::unexpected(errs::WrapMessage("failed to initialize COM security", st.error()));
      return done;
    }
    std::thread([done] {
      HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      if (SUCCEEDED(hr)) {
        // COM accepts this once per process and refuses it after security has been set, even
        // implicitly, so it has to come before other COM work. The -1 leaves the choice of
        // authentication services to COM.
        HRESULT sec = ::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_INTEGRITY,
                                             RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_STATIC_CLOAKING, nullptr);
        ::CoUninitialize();
        // Carries the outcome past CoUninitialize, so that a failed start and a failed security
        // call share the check below.
        hr = sec;
      }
      if (FAILED(hr)) {
        *done = std::unexpected(errs::WrapMessage("failed to initialize COM security",
                                                  w32::Error(static_cast<std::uint32_t>(hr))));
      }
    }).join();
    return done;
  }();
  return *result;
}

}  // namespace kelvo::common::os
