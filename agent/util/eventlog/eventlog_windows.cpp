// The event-log calls on Windows: wevtapi.dll for queries, the event source
// calls of advapi32 for writing, and the registry under HKLM for the
// source's registration.
#include <windows.h>
#include <winevt.h>

#include "agent/util/eventlog/eventlog.h"
#include "common/fs/win32_windows.h"

namespace kelvo::agent::util::eventlog {

namespace {

namespace win32 = common::fs::win32;

// wchar_t has 16 bits on Windows, so the characters can be read in place. The pointer is good only
// while s lives and is unchanged.
LPCWSTR wide(const std::u16string& s) { return reinterpret_cast<LPCWSTR>(s.c_str()); }

errs::Result<std::wstring> wideText(const std::string& s) {
  auto w = win32::Wide(s);
  if (!w) return std::unexpected(errs::Plain("text is not valid UTF-8"));
  return *w;
}

// Keeps no state: a Handle is the system's own handle as an integer. Query and event handles go
// back through EvtClose, source handles through DeregisterEventSource. The leading :: on the calls
// matters, as the methods bear the same names as the functions they wrap.
class winApi final : public Api {
 public:
  errs::Result<Handle> EvtQuery(const std::u16string& path, const std::u16string& query, std::uint32_t flags) override {
    // The null session means the local machine. The flags pass through unchanged, so the constants
    // in eventlog.h must keep the values of winevt.h.
    EVT_HANDLE h = ::EvtQuery(nullptr, wide(path), wide(query), flags);
    if (!h) return std::unexpected(win32::LastError("EvtQuery"));
    return reinterpret_cast<Handle>(h);
  }

  bool EvtNext(Handle results, std::uint32_t count, Handle* events, std::uint32_t timeoutMillis,
               std::uint32_t* returned) override {
    std::vector<EVT_HANDLE> hs(count);
    DWORD n = 0;
    // A successful call may return fewer handles than asked for, so only the first n are copied.
    // On failure the caller's array is left untouched and the count is 0.
    BOOL ok = ::EvtNext(reinterpret_cast<EVT_HANDLE>(results), count, hs.data(), timeoutMillis, 0, &n);
    *returned = ok ? n : 0;
    for (DWORD i = 0; ok && i < n; ++i) events[i] = reinterpret_cast<Handle>(hs[i]);
    return ok != FALSE;
  }

  bool EvtRender(Handle event, std::uint32_t flags, std::uint32_t bufBytes, char16_t* buf,
                 std::uint32_t* used) override {
    DWORD u = 0, props = 0;
    // The size is in bytes, not characters. The system requires the property count, though nothing
    // here uses it.
    BOOL ok = ::EvtRender(nullptr, reinterpret_cast<EVT_HANDLE>(event), flags, bufBytes, buf, &u, &props);
    *used = u;
    return ok != FALSE;
  }

  void EvtClose(Handle h) override { ::EvtClose(reinterpret_cast<EVT_HANDLE>(h)); }

  errs::Status RegOpenKey(const std::string& key) override {
    auto k = wideText(key);
    if (!k) return std::unexpected(k.error());
    HKEY h = nullptr;
    // Serves as a test for existence, so it asks for read access only and closes the key again at
    // once.
    LSTATUS rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, k->c_str(), 0, KEY_QUERY_VALUE, &h);
    // Registry functions return their error code directly instead of setting the last error, hence
    // Error(rc) here and LastError for the event calls.
    if (rc != ERROR_SUCCESS) return std::unexpected(win32::Error(static_cast<std::uint32_t>(rc)));
    ::RegCloseKey(h);
    return errs::Ok();
  }

  errs::Result<bool> RegCreateKey(const std::string& parent, const std::string& sub) override {
    auto p = wideText(parent);
    auto s = wideText(sub);
    if (!p || !s) return std::unexpected(errs::Plain("registry key is not valid UTF-8"));
    HKEY ph = nullptr;
    // The parent must exist already; if it is missing, this fails instead of creating the whole
    // path.
    LSTATUS rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, p->c_str(), 0, KEY_CREATE_SUB_KEY, &ph);
    if (rc != ERROR_SUCCESS) return std::unexpected(win32::Error(static_cast<std::uint32_t>(rc)));
    HKEY h = nullptr;
    DWORD disposition = 0;
    rc = ::RegCreateKeyExW(ph, s->c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, &disposition);
    ::RegCloseKey(ph);
    if (rc != ERROR_SUCCESS) return std::unexpected(win32::Error(static_cast<std::uint32_t>(rc)));
    ::RegCloseKey(h);
    // RegCreateKeyExW also succeeds on a key that exists, and only the disposition tells the two
    // apart.
    return disposition == REG_OPENED_EXISTING_KEY;
  }

  errs::Status RegSetDWORD(const std::string& key, const std::string& name, std::uint32_t value) override {
    DWORD v = value;
    return set(key, name, REG_DWORD, &v, sizeof v);
  }

  errs::Status RegSetExpandString(const std::string& key, const std::string& name, const std::string& value) override {
    auto v = wideText(value);
    if (!v) return std::unexpected(v.error());
    // The registry wants the size in bytes with the closing NUL: a value of three characters is
    // stored as 8 bytes.
    return set(key, name, REG_EXPAND_SZ, v->c_str(), static_cast<DWORD>((v->size() + 1) * sizeof(wchar_t)));
  }

  errs::Result<Handle> RegisterEventSource(const std::string& source) override {
    auto s = wideText(source);
    if (!s) return std::unexpected(s.error());
    HANDLE h = ::RegisterEventSourceW(nullptr, s->c_str());
    if (!h) return std::unexpected(win32::LastError("RegisterEventSource"));
    return reinterpret_cast<Handle>(h);
  }

  errs::Status ReportEvent(Handle source, std::uint16_t type, std::uint32_t id, const std::string& message) override {
    auto m = wideText(message);
    if (!m) return std::unexpected(m.error());
    // Points into m, which therefore has to live until ReportEventW returns.
    LPCWSTR strings[] = {m->c_str()};
    // The 1 is the number of strings and the 0 after it the size of the binary data, of which
    // there is none.
    if (!::ReportEventW(reinterpret_cast<HANDLE>(source), type, 0, id, nullptr, 1, 0, strings, nullptr)) {
      return std::unexpected(win32::LastError("ReportEvent"));
    }
    return errs::Ok();
  }

  void DeregisterEventSource(Handle source) override { ::DeregisterEventSource(reinterpret_cast<HANDLE>(source)); }

 private:
  // Opens the key without creating it, so RegCreateKey has to come before the first value is set.
  // The size is in bytes and must match the type.
  errs::Status set(const std::string& key, const std::string& name, DWORD type, const void* data, DWORD size) {
    auto k = wideText(key);
    auto n = wideText(name);
    if (!k || !n) return std::unexpected(errs::Plain("registry name is not valid UTF-8"));
    HKEY h = nullptr;
    LSTATUS rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, k->c_str(), 0, KEY_SET_VALUE, &h);
    if (rc != ERROR_SUCCESS) return std::unexpected(win32::Error(static_cast<std::uint32_t>(rc)));
    rc = ::RegSetValueExW(h, n->c_str(), 0, type, static_cast<const BYTE*>(data), size);
    ::RegCloseKey(h);
    if (rc != ERROR_SUCCESS) return std::unexpected(win32::Error(static_cast<std::uint32_t>(rc)));
    return errs::Ok();
  }
};

}  // namespace

std::shared_ptr<Api> SystemApi() { return std::make_shared<winApi>(); }

}  // namespace kelvo::agent::util::eventlog
