#include "common/task/limiter.h"

#include <algorithm>
#include <limits>
#include <string>

namespace kelvo::common::task {

Limiter::Limiter(errs::Duration period, int burst, util::TimeProvider& clock)
    : period_(period), burst_(burst), clock_(clock), full_(clock.Now()) {}

errs::Status Limiter::Wait(const sync::Context& ctx) {
  if (Unlimited()) return {};
  if (burst_ < 1) {
    return std::unexpected(errs::New("wait for 1 token exceeds the limiter's bucket size " + std::to_string(burst_)));
  }
  errs::TimePoint due;
  {
    std::lock_guard lock(mu_);
    const errs::TimePoint now = clock_.Now();
    // Taking a token pushes the full time one period on; the token is there
    // once that time lies at most a whole bucket ahead of the clock.
    full_ = std::max(full_, now) + period_;
    // A whole bucket's worth of time, saturated (a huge bucket never waits).
    const errs::Duration bucket = period_.count() > std::numeric_limits<errs::Duration::rep>::max() / burst_
                                      ? errs::Duration::max()
                                      : period_ * burst_;
    if (full_ - now <= bucket) return {};
    due = full_ - bucket;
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
