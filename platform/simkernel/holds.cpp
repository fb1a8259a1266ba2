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
  expireLocked(g);
  if (g.held) {
    // Stopped by this hold only: once it ends the write goes on, even when
    // the next hold began before this thread woke (that hold waits for it).
    const std::uint64_t by = g.generation;
    ++g.blocked[by];
    while (g.held && g.generation == by) {
      cv_.wait_until(lock, g.deadline);
      expireLocked(g);
    }
    if (--g.blocked[by] == 0) g.blocked.erase(by);
    cv_.notify_all();
  }
  ++g.inflight;
}

bool WriteHolds::Admit(const std::string& volume) {
  std::lock_guard lock(mu_);
  Gate& g = gates_[volume];
  expireLocked(g);
  if (g.held) return false;
  ++g.inflight;
  return true;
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
  const std::uint64_t mine = ++g.generation;
  // The flush: writes that passed the gate before the hold, and those an
  // earlier hold stopped, reach the disk before the hold is answered.
  cv_.wait(lock, [&] { return g.inflight == 0 && (g.blocked.empty() || g.blocked.begin()->first >= mine); });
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

std::uint64_t WriteHolds::Waiting(const std::string& volume) {
  std::lock_guard lock(mu_);
  std::uint64_t n = 0;
  for (const auto& [by, count] : gates_[volume].blocked) n += count;
  return n;
}

}  // namespace kelvo::platform::simkernel
