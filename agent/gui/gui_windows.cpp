#include <windows.h>
#include <tlhelp32.h>

#include "agent/gui/gui.h"

namespace kelvo::agent::gui {

// The parent process ID the process list records for this process.
std::int64_t ParentPID() {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  const DWORD self = ::GetCurrentProcessId();
  std::int64_t parent = 0;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  for (BOOL ok = ::Process32FirstW(snap, &pe); ok; ok = ::Process32NextW(snap, &pe)) {
    if (pe.th32ProcessID == self) {
      parent = pe.th32ParentProcessID;
      break;
    }
  }
  ::CloseHandle(snap);
  return parent;
}

}  // namespace kelvo::agent::gui
