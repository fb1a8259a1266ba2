#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "agent/server/interrupt.h"

namespace kelvo::agent::server {

namespace {

sigset_t interruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The one thread that takes the interrupt: every other thread has it
// blocked, so sigwait here is the only place it arrives. Without a listener
// it ends the process the way the signal would have.
void watch() {
  sigset_t set = interruptSignals();
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    if (auto fn = TakeInterruptListener()) {
      fn();
      continue;
    }
    ::signal(sig, SIG_DFL);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
  }
}

}  // namespace

void StartInterruptSource() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t set = interruptSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(watch).detach();
  });
}

int CurrentProcessID() { return static_cast<int>(::getpid()); }

}  // namespace kelvo::agent::server
