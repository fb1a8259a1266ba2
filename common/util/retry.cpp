#include "common/util/retry.h"

namespace kelvo::common::util {

namespace {

// A list of objects is not one of the field value kinds: this wraps the list
// so that it prints as a JSON array.
class retryErrorList final : public errs::Fielder {
 public:
  explicit retryErrorList(std::vector<RetryError> list) : list_(std::move(list)) {}
  errs::FieldMap Fields() const override { return {}; }
  std::string String() const override {
    std::string out = "[";
    for (size_t i = 0; i < list_.size(); ++i) {
      if (i) out += ' ';
      out += list_[i].Text();
    }
    return out + "]";
  }
  void AppendJSON(std::string& out) const override {
    out += '[';
    for (size_t i = 0; i < list_.size(); ++i) {
      if (i) out += ',';
      list_[i].AppendJSON(out);
    }
    out += ']';
  }

 private:
  std::vector<RetryError> list_;
};

}  // namespace

std::string RetryError::Text() const { return Err ? Err->Text() : "<nil>"; }

errs::FieldMap RetryError::Fields() const { return {{"retry_attempt", Attempt}, {"retry_error", Text()}}; }

errs::FieldMap RetryErrors::Fields() const {
  return {{"retry_errors", errs::Value::FielderRef(std::make_shared<retryErrorList>(*this))}};
}

errs::FieldMap RetryPolicy::Fields() const {
  return {{"policy_max_retries", MaxRetries},
          {"policy_initial_backoff", InitialBackoff},
          {"policy_max_backoff", MaxBackoff}};
}

errs::Status RetryWithBackoffPolicyCtx(const sync::Context& ctx,
                                       const std::function<errs::Status(const sync::Context&)>& fn,
                                       const RetryPolicy& policy) {
  TimeProvider& clock = policy.Clock ? *policy.Clock : SystemTime();
  RetryErrors failures;
  errs::Err last;
  auto finish = [&](errs::Err err) -> errs::Status {
    errs::Err reported = policy.ReportErrors ? policy.ReportErrors(failures) : nullptr;
    if (!err) return {};
    return std::unexpected(errs::Join({err, reported}));
  };

  int attempt = 0;
  errs::Duration wait = policy.InitialBackoff;
  while (attempt < policy.MaxRetries) {
    errs::Status st = fn(ctx);
    if (st) return finish(nullptr);
    last = st.error();
    ++attempt;
    failures.emplace_back(attempt, last);
    if (policy.Condition && !policy.Condition(last)) break;
    errs::Duration current = wait;
    // min(MaxBackoff, 2 x current) without overflowing a long wait.
    wait = current > policy.MaxBackoff / 2 ? policy.MaxBackoff : 2 * current;
    if (auto slept = SleepCtx(clock, ctx, current); !slept) {
      failures.emplace_back(attempt, slept.error());
      return finish(slept.error());
    }
  }
  return finish(last);
}

errs::Status RetryWithBackoffPolicy(const sync::Context& ctx, const std::function<errs::Status()>& fn,
                                    const RetryPolicy& policy) {
  return RetryWithBackoffPolicyCtx(
      ctx, [&fn](const sync::Context&) { return fn(); }, policy);
}

errs::Status RetryWithBackoffCtx(const sync::Context& ctx, const std::function<errs::Status(const sync::Context&)>& fn,
                                 int maxRetries, errs::Duration initialBackoff, errs::Duration maxBackoff) {
  RetryPolicy policy;
  policy.MaxRetries = maxRetries;
  policy.InitialBackoff = initialBackoff;
  policy.MaxBackoff = maxBackoff;
  return RetryWithBackoffPolicyCtx(ctx, fn, policy);
}

errs::Status RetryWithBackoff(const std::function<errs::Status()>& fn, int maxRetries, errs::Duration initialBackoff,
                              errs::Duration maxBackoff) {
  return RetryWithBackoffCtx(
      sync::Context::Background(), [&fn](const sync::Context&) { return fn(); }, maxRetries, initialBackoff,
      maxBackoff);
}

}  // namespace kelvo::common::util
