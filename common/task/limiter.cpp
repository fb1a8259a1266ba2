#include "common/task/limiter.h"

#include <algorithm>
#include <array>
#include <string>

namespace kelvo::common::task {

Limiter::Limiter(errs::Duration period, int burst, util::TimeProvider& clock)
    : period_(period), burst_(burst), clock_(clock), full_(clock.Now()) {}

errs::Status Limiter::Wait(const sync::Context& ctx) {
  if (Unlimited()) return {};
  if (burst_ < 1) {
    return std::unexpected(
        errs::New("wait for 1 token exceeds the limiter's bucket size " + std::to_string(burst_)));
  }
  errs::TimePoint due;
  {
    std::lock_guard lock(mu_);
    const errs::TimePoint now = clock_.Now();
    // Taking a token pushes the full time one period on; the token is there
    // once that time lies at most a whole bucket ahead of the clock.
    full_ = std::max(full_, now) + period_;
    due = full_ - period_ * burst_;
    if (due <= now) return {};
  }
  sync::EventRef ready = clock_.At(due);
  const sync::Event* events[] = {ready.get(), &ctx.DoneEvent()};
  if (sync::WaitAny(events) == 0u) return {};
  {
    std::lock_guard lock(mu_);
    full_ -= period_;  // the promised token goes back
  }
  return std::unexpected(ctx.Err());
}

}  // namespace kelvo::common::task
