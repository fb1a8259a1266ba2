// The Winlogon key through the registry calls, and the LSA's private data
// through the security library's functions, bound by name at first use.
#include <windows.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "agent/util/autologon/autologon.h"
#include "common/fs/utf16.h"
#include "common/os/wide_windows.h"

namespace kelvo::agent::util::autologon {

namespace {

constexpr DWORD errUnsupportedType = 1630;
// The access right LsaRetrievePrivateData needs on the policy handle; the policy is opened with
// nothing more.
constexpr ULONG policyGetPrivateInformation = 4;

// The Windows number travels as the SysError's code, so callers can tell an absent value (2) from
// other failures without reading the text.
errs::Err systemError(std::string_view op, DWORD code) {
  return std::make_shared<errs::SysError>(static_cast<int>(code), std::string(op),
                                          "system error " + std::to_string(code));
}

// The LSA structures as the interface lays them out.
struct lsaUnicodeString {
  // Both lengths count bytes, not characters.
  USHORT Length;
  USHORT MaximumLength;
  PWSTR Buffer;
};
// Passed by pointer to the security library, so the order and types of the fields must stay as
// they are.
struct lsaObjectAttributes {
  ULONG Length;
  HANDLE RootDirectory;
  lsaUnicodeString* ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
};

using lsaOpenPolicyFn = LONG(WINAPI*)(lsaUnicodeString*, lsaObjectAttributes*, ULONG, PVOID*);
using lsaRetrievePrivateDataFn = LONG(WINAPI*)(PVOID, lsaUnicodeString*, lsaUnicodeString**);
using lsaFreeMemoryFn = LONG(WINAPI*)(PVOID);
using lsaCloseFn = LONG(WINAPI*)(PVOID);
using lsaNtStatusToWinErrorFn = ULONG(WINAPI*)(LONG);

// Either loadError is 0 and all five pointers are set, or it is not 0 and none of them may be
// called.
struct lsaFunctions {
  lsaOpenPolicyFn open = nullptr;
  lsaRetrievePrivateDataFn retrieve = nullptr;
  lsaFreeMemoryFn free = nullptr;
  lsaCloseFn close = nullptr;
  lsaNtStatusToWinErrorFn toWinError = nullptr;
  DWORD loadError = 0;
};

// The cast is unchecked: F must match the exported function's signature and calling convention. A
// missing export gives null, which lsa() tests for.
template <typename F>
F bind(HMODULE lib, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(lib, name)));
}

// Binds once per process, also when several threads arrive together. A failure is kept as well and
// not tried again. The library is not released, so the pointers stay valid.
const lsaFunctions& lsa() {
  static lsaFunctions f;
  static std::once_flag once;
  std::call_once(once, [] {
    HMODULE lib = ::LoadLibraryW(L"advapi32.dll");
    if (!lib) {
      f.loadError = ::GetLastError();
      return;
    }
    f.open = bind<lsaOpenPolicyFn>(lib, "LsaOpenPolicy");
    f.retrieve = bind<lsaRetrievePrivateDataFn>(lib, "LsaRetrievePrivateData");
    f.free = bind<lsaFreeMemoryFn>(lib, "LsaFreeMemory");
    f.close = bind<lsaCloseFn>(lib, "LsaClose");
    f.toWinError = bind<lsaNtStatusToWinErrorFn>(lib, "LsaNtStatusToWinError");
    // One missing function makes the whole table unusable, so PrivateDataLength has a single field
    // to test.
    if (!f.open || !f.retrieve || !f.free || !f.close || !f.toWinError) f.loadError = ERROR_PROC_NOT_FOUND;
  });
  return f;
}

// Owns the handle it is given and closes it when destroyed.
class winKey final : public Platform::Key {
 public:
  explicit winKey(HKEY k) : k_(k) {}
  ~winKey() override { ::RegCloseKey(k_); }

  errs::Result<std::string> GetStringValue(const std::string& name) override {
    auto v = query(name);
    if (!v) return std::unexpected(v.error());
    // An expandable string is returned as stored, with its %NAME% parts unexpanded.
    if (v->first != REG_SZ && v->first != REG_EXPAND_SZ) return std::unexpected(systemError("RegQueryValueEx", errUnsupportedType));
    const auto* w = reinterpret_cast<const char16_t*>(v->second.data());
    // The stored data may or may not end in a terminator, so trailing zeros are trimmed. The text
    // "1" stored with its terminator is 4 bytes, so n starts at 2 and ends at 1. An odd last byte
    // is dropped by the division.
    size_t n = v->second.size() / 2;
    while (n > 0 && w[n - 1] == 0) --n;
    return common::fs::FromUTF16Replacing(std::u16string_view(w, n));
  }
  errs::Result<std::uint64_t> GetIntegerValue(const std::string& name) override {
    auto v = query(name);
    if (!v) return std::unexpected(v.error());
    // The size is checked before the copy, since the registry does not tie a value's type to its
    // length. Data too short for its type falls through to the unsupported-type error.
    if (v->first == REG_DWORD && v->second.size() >= 4) {
      std::uint32_t x = 0;
      std::memcpy(&x, v->second.data(), 4);
      return x;
    }
    if (v->first == REG_QWORD && v->second.size() >= 8) {
      std::uint64_t x = 0;
      std::memcpy(&x, v->second.data(), 8);
      return x;
    }
    return std::unexpected(systemError("RegQueryValueEx", errUnsupportedType));
  }

 private:
  // Returns the value's type and raw bytes; the two getters decide which types they accept.
  errs::Result<std::pair<DWORD, std::vector<BYTE>>> query(const std::string& name) {
    std::wstring w = common::os::Wide(name);
    DWORD type = 0, size = 0;
    // Without a buffer the call only reports the size. The second call fills a buffer of that
    // size, and a value that has grown meanwhile fails there.
    LONG rc = ::RegQueryValueExW(k_, w.c_str(), nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return std::unexpected(systemError("RegQueryValueEx", static_cast<DWORD>(rc)));
    std::vector<BYTE> data(size);
    rc = ::RegQueryValueExW(k_, w.c_str(), nullptr, &type, data.data(), &size);
    if (rc != ERROR_SUCCESS) return std::unexpected(systemError("RegQueryValueEx", static_cast<DWORD>(rc)));
    // The second call sets size to the bytes it wrote, which can be fewer than were first
    // reported.
    data.resize(size);
    return std::make_pair(type, std::move(data));
  }
  HKEY k_;
};

class winPlatform final : public Platform {
 public:
  errs::Result<std::unique_ptr<Key>> OpenWinlogonKey() override {
    HKEY k = nullptr;
    LONG rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", 0,
                              KEY_QUERY_VALUE, &k);
    if (rc != ERROR_SUCCESS) return std::unexpected(systemError("RegOpenKeyEx", static_cast<DWORD>(rc)));
    return std::make_unique<winKey>(k);
  }

  errs::Result<std::optional<std::uint64_t>> PrivateDataLength(const std::string& name) override {
    const lsaFunctions& f = lsa();
    // A library that cannot be loaded or bound is reported under the same message as a refused
    // open; the wrapped error keeps the difference.
    if (f.loadError != 0) return std::unexpected(errs::WrapMessage("lsaOpenPolicy failed", systemError("LoadLibrary", f.loadError)));
    lsaObjectAttributes attrs{};
    PVOID policy = nullptr;
    // The LSA functions return NTSTATUS values, so each is converted to a Windows error before it
    // is tested. The null system name means the local machine.
    ULONG err = f.toWinError(f.open(nullptr, &attrs, policyGetPrivateInformation, &policy));
    if (err != 0) return std::unexpected(errs::WrapMessage("lsaOpenPolicy failed", systemError("LsaOpenPolicy", err)));

    // All of retrieve's exits come back here, so the policy handle is closed whether or not the
    // secret was read.
    auto result = retrieve(f, policy, name);
    ULONG closeErr = f.toWinError(f.close(policy));
    // A close failure is reported only when the retrieval succeeded; otherwise the earlier error
    // is the one returned.
    if (closeErr != 0 && result) {
      return std::unexpected(errs::WrapMessage("lsaClose failed", systemError("LsaClose", closeErr)));
    }
    return result;
  }

 private:
  static errs::Result<std::optional<std::uint64_t>> retrieve(const lsaFunctions& f, PVOID policy,
                                                            const std::string& name) {
    // The counted name: its length in bytes without the terminator, its
    // capacity with it.
    std::wstring w = common::os::Wide(name);
    // For "DefaultPassword", 15 characters of 2 bytes, this gives 30 and 32. The buffer belongs to
    // w, which must live until the call returns.
    lsaUnicodeString key{static_cast<USHORT>(w.size() * sizeof(wchar_t)),
                         static_cast<USHORT>((w.size() + 1) * sizeof(wchar_t)), w.data()};
    lsaUnicodeString* data = nullptr;
    ULONG err = f.toWinError(f.retrieve(policy, &key, &data));
    // An absent secret is an answer, not a failure: an empty optional.
    if (err == ERROR_FILE_NOT_FOUND) return std::optional<std::uint64_t>();
    if (err != 0) {
      return std::unexpected(errs::WrapMessage("lsaRetrievePrivateData failed", systemError("LsaRetrievePrivateData", err)));
    }
    // Success without data counts as a secret that exists with length 0, and there is nothing to
    // free.
    if (!data) return std::optional<std::uint64_t>(0);
    // Only the length is kept; the secret's bytes are released unread.
    const std::uint64_t length = data->Length;
    // The length was copied out first because data must not be touched after this call.
    ULONG freeErr = f.toWinError(f.free(data));
    if (freeErr != 0) return std::unexpected(errs::WrapMessage("lsaFreeMemory failed", systemError("LsaFreeMemory", freeErr)));
    return std::optional<std::uint64_t>(length);
  }
};

}  // namespace

std::shared_ptr<Platform> DefaultPlatform() { return std::make_shared<winPlatform>(); }

}  // namespace kelvo::agent::util::autologon
