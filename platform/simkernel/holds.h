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
  // A write handed down now, to reach the bottom later on another path:
  // when the volume is not held it counts as in flight from this moment
  // (a hold waits for it) and true is returned; the bottom then lets it
  // pass without Enter. When held, false: it waits in Enter.
  bool Admit(const std::string& volume);
  void Leave(const std::string& volume);

  // Waits until the writes in flight finished, then holds later ones.
  // ERROR_BUSY when the volume is held already.
  std::uint32_t Hold(const std::string& volume);
  // Lets held writes go on: 0, or ERROR_TIMEOUT when the bound ran out
  // before (the writes went on already), or ERROR_INVALID_PARAMETER when the
  // volume was not held.
  std::uint32_t Release(const std::string& volume);
  // The writes waiting at the volume's hold now.
  std::uint64_t Waiting(const std::string& volume);

 private:
  struct Gate {
    bool held = false;
    bool expired = false;
    std::chrono::steady_clock::time_point deadline;
    std::uint64_t inflight = 0;
    // Each hold's number, and the writes still waiting that a hold of that
    // number stopped: a later hold waits for them too, since they were
    // handed down (and counted by the filters above) before it.
    std::uint64_t generation = 0;
    std::map<std::uint64_t, std::uint64_t> blocked;
  };
  // Ends a hold whose bound ran out; under mu_.
  void expireLocked(Gate& g);

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Gate> gates_;
  std::chrono::milliseconds bound_ = kDefaultBound;
};

}  // namespace kelvo::platform::simkernel
