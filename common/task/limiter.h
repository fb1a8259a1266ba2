// A token bucket on a replaceable clock: the start throttle of a task queue.
#pragma once

#include <mutex>

#include "common/errs/errors.h"
#include "common/sync/context.h"
#include "common/util/clock.h"

namespace kelvo::common::task {

class Limiter {
 public:
  // One token is added every `period` (none or less: no throttling at all)
  // to a bucket of `burst` tokens that starts full.
  Limiter(errs::Duration period, int burst, util::TimeProvider& clock);
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Takes one token, waiting on the clock until one is due. Fails at once
  // when the bucket can never hold a token (size 0 with a limited rate), or
  // with ctx's error when ctx ends first (the token is given back).
  errs::Status Wait(const sync::Context& ctx);

  bool Unlimited() const { return period_ <= errs::Duration::zero(); }

 private:
  const errs::Duration period_;
  const int burst_;
  util::TimeProvider& clock_;
  std::mutex mu_;
  // When the bucket would be full again if no more tokens were taken; each
  // token taken (or promised to a waiter) moves it one period later.
  errs::TimePoint full_;
};

}  // namespace kelvo::common::task
