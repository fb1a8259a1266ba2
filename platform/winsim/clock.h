// The machine's clock. Real time, unless frozen with "kelvo-sim clock
// manual"; then it stands still until "kelvo-sim clock advance DURATION"
// moves it, and every program of the machine sees the new time and fires the
// timers it passed. State: <root>/clock.json, {"manual": true, "now_ns": N}
// (nanoseconds since 1970); absent or "manual": false is real time.
//
// A program takes the clock's mode once, when it makes its clock: freeze the
// clock before starting the programs that should follow it.
#pragma once

#include <memory>

#include "common/errs/errors.h"
#include "common/util/clock.h"
#include "platform/winsim/machine.h"

namespace kelvo::platform::winsim {

struct ClockState {
  bool manual = false;
  errs::TimePoint now;  // manual only
};

errs::Result<ClockState> ReadClock(const Machine& m);
// Freezes the clock at the current real time (a frozen clock stays where it is).
errs::Status SetClockManual(const Machine& m);
// Back to real time.
errs::Status SetClockReal(const Machine& m);
// Moves a frozen clock forward by d and returns the new time.
errs::Result<errs::TimePoint> AdvanceClock(const Machine& m, errs::Duration d);

// The time provider of a program on the machine: the system clock, or, when
// the machine's clock was frozen as the provider was made, a clock that
// follows clock.json (looked at every 10 ms) and fires its timers in time
// order as the clock moves.
std::shared_ptr<common::util::TimeProvider> NewMachineClock(std::shared_ptr<const Machine> m);

}  // namespace kelvo::platform::winsim
