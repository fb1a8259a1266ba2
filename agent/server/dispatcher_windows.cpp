// The real service control manager: StartServiceCtrlDispatcherW runs the
// service's main function on a thread of its own and returns once the
// service has reported SERVICE_STOPPED, which may be before that thread has
// left its last call: everything the thread touches lives as long as the
// process, and the stop is reported once, as the thread's last act.
#include <windows.h>

#include <mutex>
#include <string>

#include "agent/server/service.h"
#include "common/fs/utf16.h"
#include "common/fs/win32_windows.h"

namespace kelvo::agent::server {

namespace {

namespace w32 = common::fs::win32;

struct dispatch {
  std::wstring name;
  ServiceHandler* handler = nullptr;
  SERVICE_STATUS_HANDLE status = nullptr;
  std::mutex mu;
  ServiceStatus last;  // under mu
  ChangeRequests requests;
};

// The one service of this process, never destroyed: the manager's control
// handler and the service's thread may still use it after the dispatcher
// has returned.
dispatch& current() {
  static dispatch* d = new dispatch;
  return *d;
}

void setStatus(dispatch& d, const ServiceStatus& s, DWORD exitCode) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = s.State;
  st.dwControlsAccepted = s.Accepts;
  st.dwWin32ExitCode = exitCode;
  st.dwCheckPoint = s.CheckPoint;
  st.dwWaitHint = s.WaitHint;
  ::SetServiceStatus(d.status, &st);
}

DWORD WINAPI onControl(DWORD control, DWORD, LPVOID, LPVOID ctx) {
  auto* d = static_cast<dispatch*>(ctx);
  ChangeRequest r;
  r.Cmd = control;
  {
    std::lock_guard lock(d->mu);
    r.CurrentStatus = d->last;
  }
  d->requests.Push(r);
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  dispatch& d = current();
  d.status = ::RegisterServiceCtrlHandlerExW(d.name.c_str(), onControl, &d);
  if (!d.status) return;
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) {
    std::wstring_view w(argv[i]);
    args.push_back(common::fs::FromUTF16Replacing(
        std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size())));
  }
  StatusReporter report = [&d](const ServiceStatus& s) {
    std::lock_guard lock(d.mu);
    d.last = s;
    setStatus(d, s, NO_ERROR);
  };
  auto [specific, code] = d.handler->Execute(args, d.requests, report);
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = SERVICE_STOPPED;
  st.dwWin32ExitCode = specific ? ERROR_SERVICE_SPECIFIC_ERROR : code;
  st.dwServiceSpecificExitCode = specific ? code : 0;
  {
    std::lock_guard lock(d.mu);
    d.last = ServiceStatus{.State = SERVICE_STOPPED};
  }
  // Nothing after it: the manager may end the process once it has this.
  ::SetServiceStatus(d.status, &st);
}

}  // namespace

errs::Status RunServiceDispatcher(std::string_view name, ServiceHandler& handler) {
  auto wide = common::fs::ToUTF16(name);
  if (!wide) return std::unexpected(errs::New("service name is not valid UTF-8"));
  dispatch& d = current();
  d.name.assign(wide->begin(), wide->end());
  d.handler = &handler;
  SERVICE_TABLE_ENTRYW table[] = {{d.name.data(), serviceMain}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) return std::unexpected(w32::LastError());
  return {};
}

}  // namespace kelvo::agent::server
