// Write holds at the bottom of a volume's stack: a snapshot provider flushes
// a volume and holds every later write until it releases the volume, so that
// the copy it takes sees one instant. A hold is bounded: past the bound the
// held writes go on and the release answers that the hold ran out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace kelvo::platform::simkernel {

// ERROR_BUSY: a volume already held.
inline constexpr std::uint32_t kErrBusy = 170;

class WriteHolds {
 public:
  static constexpr std::chrono::milliseconds kDefaultBound{60000};

  void SetBound(std::chrono::milliseconds bound);

  // A write reaching the bottom waits while its volume is held (at most
  // until the bound runs out), then counts as in flight until Leave.
  void Enter(const std::string& volume);
  void Leave(const std::string& volume);

  // Waits until the writes in flight finished, then holds later ones.
  // ERROR_BUSY when the volume is held already.
  std::uint32_t Hold(const std::string& volume);
  // Lets held writes go on: 0, or ERROR_TIMEOUT when the bound ran out
  // before (the writes went on already), or ERROR_INVALID_PARAMETER when the
  // volume was not held.
  std::uint32_t Release(const std::string& volume);

 private:
  struct Gate {
    bool held = false;
    bool expired = false;
    std::chrono::steady_clock::time_point deadline;
    std::uint64_t inflight = 0;
  };
  // Ends a hold whose bound ran out; under mu_.
  void expireLocked(Gate& g);

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Gate> gates_;
  std::chrono::milliseconds bound_ = kDefaultBound;
};

}  // namespace kelvo::platform::simkernel
