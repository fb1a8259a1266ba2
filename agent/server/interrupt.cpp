#include "agent/server/interrupt.h"

#include <mutex>
#include <utility>

#include "agent/server/run.h"

namespace kelvo::agent::server {

namespace {

std::mutex mu;
std::function<void()> listener;  // under mu

}  // namespace

std::function<void()> TakeInterruptListener() {
  std::lock_guard lock(mu);
  return std::exchange(listener, nullptr);
}

void PrepareInterrupts() { StartInterruptSource(); }

InterruptListener::InterruptListener(std::function<void()> onInterrupt) {
  StartInterruptSource();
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
