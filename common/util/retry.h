// The retry loop with doubling back-off shared by every component that talks
// to something that may be briefly unavailable.
#pragma once

#include <functional>
#include <vector>

#include "common/errs/errors.h"
#include "common/sync/context.h"
#include "common/util/clock.h"

namespace kelvo::common::util {

// One failed call of a retried operation: its 1-based number and its error.
// The text is the error's text and the error is its cause.
class RetryError final : public errs::Failure, public errs::Fielder {
 public:
  RetryError(int attempt, errs::Err err) : Attempt(attempt), Err(std::move(err)) {}

  std::string Text() const override;
  errs::Err Unwrap() const override { return Err; }
  // {"retry_attempt": Attempt, "retry_error": text of Err}
  errs::FieldMap Fields() const override;
  std::string String() const override { return Text(); }

  int Attempt;
  errs::Err Err;
};

// The failed calls of one retry loop, in call order.
// JSON form: {"retry_errors": [each element's JSON form]}.
class RetryErrors final : public std::vector<RetryError>, public errs::Fielder {
 public:
  using std::vector<RetryError>::vector;
  errs::FieldMap Fields() const override;
};

// False stops retrying after that failure.
using ConditionFunc = std::function<bool(const errs::Err&)>;
// Receives the failed attempts once the loop ended, success or not.
using ReportErrorsFunc = std::function<errs::Err(const RetryErrors&)>;

struct RetryPolicy : errs::Fielder {
  int MaxRetries = 0;               // maximum number of calls
  errs::Duration InitialBackoff{};  // wait after the first failed call
  errs::Duration MaxBackoff{};      // upper bound of every wait
  ConditionFunc Condition;          // absent: always retry
  ReportErrorsFunc ReportErrors;    // absent: no report
  // The clock the waits run on; tests substitute a ManualClock. Not a field.
  TimeProvider* Clock = &SystemTime();

  // "policy_max_retries", "policy_initial_backoff", "policy_max_backoff".
  errs::FieldMap Fields() const override;
};

// Calls fn up to maxRetries times, waiting initialBackoff after the first
// failure and twice as long after each further one (at most maxBackoff). A
// wait follows every failed call, the last one included. Returns success at
// the first successful call, else the last call's error; maxRetries <= 0
// never calls fn and succeeds.
errs::Status RetryWithBackoff(const std::function<errs::Status()>& fn, int maxRetries, errs::Duration initialBackoff,
                              errs::Duration maxBackoff);
// The same, ending early with the context's error when ctx ends during a wait.
errs::Status RetryWithBackoffCtx(const sync::Context& ctx, const std::function<errs::Status(const sync::Context&)>& fn,
                                 int maxRetries, errs::Duration initialBackoff, errs::Duration maxBackoff);
// The loop with a full policy. When the policy has ReportErrors, it is called
// with the failed attempts; its error is joined after the loop's own error
// when the loop failed, and ignored otherwise.
errs::Status RetryWithBackoffPolicy(const sync::Context& ctx, const std::function<errs::Status()>& fn,
                                    const RetryPolicy& policy);
errs::Status RetryWithBackoffPolicyCtx(const sync::Context& ctx,
                                       const std::function<errs::Status(const sync::Context&)>& fn,
                                       const RetryPolicy& policy);

}  // namespace kelvo::common::util
