#include "platform/simkernel/holds.h"

#include "platform/simkernel/kernel.h"

namespace kelvo::platform::simkernel {

void WriteHolds::SetBound(std::chrono::milliseconds bound) {
  std::lock_guard lock(mu_);
  bound_ = bound;
}

void WriteHolds::expireLocked(Gate& g) {
  if (g.held && std::chrono::steady_clock::now() >= g.deadline) {
    g.held = false;
    g.expired = true;
    cv_.notify_all();
  }
}

void WriteHolds::Enter(const std::string& volume) {
  std::unique_lock lock(mu_);
  Gate& g = gates_[volume];
  while (g.held) {
    expireLocked(g);
    if (!g.held) break;
    cv_.wait_until(lock, g.deadline);
  }
  ++g.inflight;
}

void WriteHolds::Leave(const std::string& volume) {
  std::lock_guard lock(mu_);
  Gate& g = gates_[volume];
  if (--g.inflight == 0) cv_.notify_all();
}

std::uint32_t WriteHolds::Hold(const std::string& volume) {
  std::unique_lock lock(mu_);
  Gate& g = gates_[volume];
  expireLocked(g);
  if (g.held) return kErrBusy;
  g.held = true;
  g.expired = false;
  g.deadline = std::chrono::steady_clock::now() + bound_;
  // The flush: writes that passed the gate before the hold reach the disk
  // before the hold is answered.
  cv_.wait(lock, [&] { return g.inflight == 0; });
  return 0;
}

std::uint32_t WriteHolds::Release(const std::string& volume) {
  std::lock_guard lock(mu_);
  Gate& g = gates_[volume];
  expireLocked(g);
  if (g.expired) {
    g.expired = false;
    return kErrTimeout;
  }
  if (!g.held) return kErrInvalidParameter;
  g.held = false;
  cv_.notify_all();
  return 0;
}

}  // namespace kelvo::platform::simkernel
