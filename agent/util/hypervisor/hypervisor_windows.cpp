// The detection's host on Windows: WMI through IWbemLocator on the calling
// thread, and the service control manager.
#include <windows.h>

#include <objbase.h>
#include <wbemidl.h>

#include <cstdio>

#include "agent/util/hypervisor/hypervisor.h"
#include "common/fs/utf16.h"
#include "common/os/wide_windows.h"

namespace kelvo::agent::util::hypervisor {

namespace {

// The cast relies on wchar_t being a 16-bit UTF-16 unit on Windows. A null pointer gives the empty
// text.
std::string narrow(const wchar_t* s) {
  if (!s) return {};
  return common::fs::FromUTF16Replacing(std::u16string_view(reinterpret_cast<const char16_t*>(s), ::wcslen(s)));
}

// An HRESULT or system error number with its hexadecimal form in the text,
// so that a missing namespace (0x8004100e) can be told apart.
errs::Err hresultError(std::string_view op, HRESULT hr) {
  // The cast to 32 unsigned bits keeps a negative HRESULT at eight digits, giving the form
  // isInvalidNamespace searches for.
  char text[64];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(static_cast<std::uint32_t>(hr)));
  return std::make_shared<errs::SysError>(static_cast<int>(hr), std::string(op), text);
}

// Keeps the number as the error's code, which VmmsServiceInstalled compares with 1060.
errs::Err systemError(std::string_view op, DWORD code) {
  return std::make_shared<errs::SysError>(static_cast<int>(code), std::string(op),
                                          "system error " + std::to_string(code));
}

// Owns one COM reference. The address of p is handed to calls that fill it in, and a pointer still
// null after a failed call is left alone.
template <typename T>
struct Releaser {
  T* p = nullptr;
  ~Releaser() {
    if (p) p->Release();
  }
};

// A BSTR carries its length in front of the text, so COM calls need one allocated this way and not
// a plain wide string. Freeing a null one is allowed.
struct BSTRHolder {
  BSTR b;
  explicit BSTRHolder(std::string_view s) {
    std::wstring w = common::os::Wide(s);
    b = ::SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
  }
  ~BSTRHolder() { ::SysFreeString(b); }
};

class WinPlatform final : public Platform {
 public:
  // Connects to the namespace, runs the query and copies the rows out, so nothing returned refers
  // to COM objects. Each call sets up and tears down its own connection, and the holders clean up
  // on every early return.
  errs::Result<std::vector<Row>> Query(std::string_view ns, std::string_view wql) override {
    // Joins the multithreaded apartment on this thread, or works in the
    // apartment the thread already has.
    HRESULT init = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Declared before the COM pointers so that it is destroyed after them: they must be released
    // while COM is still initialised. A successful CoInitializeEx, including S_FALSE on a thread
    // already initialised, needs a matching CoUninitialize; RPC_E_CHANGED_MODE needs none.
    struct Uninit {
      bool on;
      ~Uninit() {
        if (on) ::CoUninitialize();
      }
    } uninit{SUCCEEDED(init)};
    if (FAILED(init) && init != RPC_E_CHANGED_MODE) return std::unexpected(hresultError("CoInitializeEx", init));
    Releaser<IWbemLocator> locator;
    HRESULT hr = ::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                    reinterpret_cast<void**>(&locator.p));
    if (FAILED(hr)) return std::unexpected(hresultError("CoCreateInstance", hr));
    Releaser<IWbemServices> services;
    BSTRHolder nsText(ns);
    hr = locator.p->ConnectServer(nsText.b, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services.p);
    if (FAILED(hr)) return std::unexpected(hresultError("ConnectServer", hr));
    // WMI does its work as the calling user, so the proxy has to allow impersonation.
    hr = ::CoSetProxyBlanket(services.p, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                             RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    if (FAILED(hr)) return std::unexpected(hresultError("CoSetProxyBlanket", hr));
    Releaser<IEnumWbemClassObject> rows;
    BSTRHolder lang("WQL"), text(wql);
    // Returns before the query has finished, so some of its failures first appear in Next below.
    // Forward-only lets rows be dropped once read.
    hr = services.p->ExecQuery(lang.b, text.b, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                               &rows.p);
    if (FAILED(hr)) return std::unexpected(hresultError("ExecQuery", hr));
    std::vector<Row> out;
    for (;;) {
      Releaser<IWbemClassObject> obj;
      ULONG got = 0;
      // Waits without limit for one row. The end of the rows is a success code, so it is
      // recognised by got being 0 and not by a failure.
      hr = rows.p->Next(static_cast<long>(WBEM_INFINITE), 1, &obj.p, &got);
      if (FAILED(hr)) return std::unexpected(hresultError("Next", hr));
      if (got == 0) break;
      Row row;
      // Leaves out the system properties, whose names begin with two underscores.
      obj.p->BeginEnumeration(WBEM_FLAG_NONSYSTEM_ONLY);
      BSTR name = nullptr;
      VARIANT value;
      ::VariantInit(&value);
      while (obj.p->Next(0, &name, &value, nullptr, nullptr) == WBEM_S_NO_ERROR) {
        // Only string values are kept. A null or numeric property is missing from the row, which
        // is why detectCluster looks ElementName up instead of assuming it.
        if (value.vt == VT_BSTR && value.bstrVal) row[narrow(name)] = narrow(value.bstrVal);
        ::SysFreeString(name);
        ::VariantClear(&value);
      }
      obj.p->EndEnumeration();
      // A row without string values is still added, because callers count rows.
      out.push_back(std::move(row));
    }
    return out;
  }

  errs::Status OpenSCManager() override {
    SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!scm) return std::unexpected(systemError("OpenSCManager", ::GetLastError()));
    ::CloseServiceHandle(scm);
    return errs::Ok();
  }

  errs::Status OpenService(std::string_view name) override {
    // Opens its own connection, since OpenSCManager closes the one it makes.
    SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!scm) return std::unexpected(systemError("OpenSCManager", ::GetLastError()));
    std::wstring w = common::os::Wide(name);
    if (w.empty() && !name.empty()) {
      ::CloseServiceHandle(scm);
      return std::unexpected(errs::New("failed to encode service name", "service", std::string(name)));
    }
    SC_HANDLE svc = ::OpenServiceW(scm, w.c_str(), SERVICE_QUERY_STATUS);
    // Read before the handles are closed, because those calls can overwrite the thread's last
    // error.
    DWORD err = svc ? 0 : ::GetLastError();
    if (svc) ::CloseServiceHandle(svc);
    ::CloseServiceHandle(scm);
    if (err) return std::unexpected(systemError("OpenService", err));
    return errs::Ok();
  }
};

}  // namespace

std::shared_ptr<Platform> DefaultPlatform() { return std::make_shared<WinPlatform>(); }

}  // namespace kelvo::agent::util::hypervisor
