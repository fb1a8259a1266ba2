// The console interrupt (Ctrl-C; SIGINT and SIGTERM here) as the service
// process listens for it.
#pragma once

#include <functional>

namespace kelvo::agent::server {

// While listening, the first interrupt calls onInterrupt (on a thread of the
// platform's) instead of ending the process. Stop ends listening: a later
// interrupt ends the process as it would without a listener.
class InterruptListener {
 public:
  explicit InterruptListener(std::function<void()> onInterrupt);
  ~InterruptListener();
  InterruptListener(const InterruptListener&) = delete;
  InterruptListener& operator=(const InterruptListener&) = delete;
  void Stop();

 private:
  bool stopped_ = false;
};

// The platform side (interrupt_posix.cpp, interrupt_windows.cpp): makes
// sure, once, that the interrupt arrives on a thread of its own, which hands
// it to TakeInterruptListener's result or, when that is empty, ends the
// process as the interrupt would.
void StartInterruptSource();
// The listener, taken: the first interrupt calls it; later ones find none.
std::function<void()> TakeInterruptListener();

}  // namespace kelvo::agent::server

namespace kelvo::agent::server {

// The ID of this process.
int CurrentProcessID();

}  // namespace kelvo::agent::server
