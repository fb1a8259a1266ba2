#include <windows.h>

#include <mutex>

#include "agent/server/interrupt.h"

namespace kelvo::agent::server {

namespace {

// Runs on a thread the system starts for the event. Returning FALSE hands
// the event to the next handler, the default one that ends the process.
BOOL WINAPI onConsoleEvent(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  auto fn = TakeInterruptListener();
  if (!fn) return FALSE;
  fn();
  return TRUE;
}

}  // namespace

void StartInterruptSource() {
  static std::once_flag once;
  std::call_once(once, [] { ::SetConsoleCtrlHandler(onConsoleEvent, TRUE); });
}

int CurrentProcessID() { return static_cast<int>(::GetCurrentProcessId()); }

}  // namespace kelvo::agent::server
