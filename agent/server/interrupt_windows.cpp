#include <windows.h>

#include <mutex>

#include "agent/server/interrupt.h"
#include "agent/server/run.h"

namespace kelvo::agent::server {

namespace {

std::mutex mu;
std::function<void()> listener;  // under mu

// Runs on a thread the system starts for the event. Returning FALSE hands
// the event to the next handler, the default one that ends the process.
BOOL WINAPI onConsoleEvent(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  std::function<void()> fn;
  {
    std::lock_guard lock(mu);
    fn = std::exchange(listener, nullptr);
  }
  if (!fn) return FALSE;
  fn();
  return TRUE;
}

void install() {
  static std::once_flag once;
  std::call_once(once, [] { ::SetConsoleCtrlHandler(onConsoleEvent, TRUE); });
}

}  // namespace

int CurrentProcessID() { return static_cast<int>(::GetCurrentProcessId()); }

void PrepareInterrupts() { install(); }

InterruptListener::InterruptListener(std::function<void()> onInterrupt) {
  install();
  std::lock_guard lock(mu);
  listener = std::move(onInterrupt);
}

InterruptListener::~InterruptListener() { Stop(); }

void InterruptListener::Stop() {
  std::lock_guard lock(mu);
  if (stopped_) return;
  stopped_ = true;
  listener = nullptr;
}

}  // namespace kelvo::agent::server
