/*
 * Waits for an asynchronous VSS operation within a deadline and turns its outcome into a status. A
 * start function hands over the operation, the time left on the caller's clock becomes a timeout
 * in milliseconds, and once Wait returns, QueryStatus tells finished, pending, cancelled and
 * failed apart. A small adapter lets the same wait serve operations that are owned and ones that
 * are only borrowed.
 */
#include "agent/platform/windows/vss/async_wait.h"

#include <chrono>

#include <fmt/format.h>

namespace kelvo::agent::platform::windows::vss::internal {

namespace {

// Calls go through a_, while owned_ only keeps the object alive. In a view owned_ is null, and the
// Async must outlive the adapter.
class AsyncOver final : public AsyncApi {
 public:
  AsyncOver(AsyncPtr owned, Async* a) : owned_(std::move(owned)), a_(a) {}
  HRESULT Cancel() override { return a_->Cancel(); }
  HRESULT Wait(std::uint32_t millis) override { return a_->Wait(millis); }
  std::pair<HRESULT, HRESULT> QueryStatus() override {
    auto [call, state] = a_->QueryStatus();
    return {HRESULT(call), HRESULT(state)};
  }
  void Close() override { a_->Close(); }

 private:
  AsyncPtr owned_;
  Async* a_;
};

}  // namespace

AsyncOpPtr asyncOver(AsyncPtr async) {
  Async* a = async.get();
  return std::make_unique<AsyncOver>(std::move(async), a);
}

AsyncOpPtr asyncView(Async& async) { return std::make_unique<AsyncOver>(nullptr, &async); }

errs::ErrorPtr newVSSError(std::string_view text, HRESULT result) {
  return errs::New("VSS error", "vss_error", std::string(text), "hresult_error", result.String(), "vss_error_hresult",
                   result.String(), "vss_error_hresult_code", result.CodeString());
}

errs::ErrorPtr newVSSTextError(std::string_view text) { return errs::New(fmt::format("VSS error: {}", text)); }

errs::Status WaitUntilAsyncFinished(AsyncApi& async, errs::Duration timeout) {
  // Fractions are cut off: 1.9 ms waits 1 and 0.4 ms waits 0. The cap below keeps a huge timeout
  // from reaching 0xFFFFFFFF, which Windows takes as an endless wait.
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  if (millis < 0) millis = 0;
  if (millis > 0xFFFFFFFE) millis = 0xFFFFFFFE;  // the largest finite wait
  if (HRESULT hr = async.Wait(static_cast<std::uint32_t>(millis)); hr.value() != 0) {
    async.Cancel();
    return std::unexpected(newVSSError("Wait() failed", hr));
  }
  // A Wait that returned 0 does not prove that the operation ended well, or at all, so its state
  // is asked for separately.
  auto [call, state] = async.QueryStatus();
  if (call.value() != 0) {
    async.Cancel();
    return std::unexpected(newVSSError("QueryStatus() failed", call));
  }
  switch (state.value()) {
    case 0:
    case vssAsyncFinished:
      return {};
    case vssAsyncPending:
      async.Cancel();
      return std::unexpected(newVSSTextError("async operation pending"));
    case vssAsyncCancelled:
      return std::unexpected(newVSSTextError("async operation cancelled"));
    default:
      return std::unexpected(newVSSError("async operation failed", state));
  }
}

errs::Status callAsyncFunctionAndWait(const std::function<errs::Result<AsyncOpPtr>()>& fn, std::string_view name,
                                      errs::TimePoint deadline, common::util::TimeProvider& clock) {
  auto async = fn();
  if (!async) return std::unexpected(errs::WrapMessage("async function call failed", async.error(), "function", std::string(name)));
  if (!*async) return std::unexpected(newVSSTextError(fmt::format("{}() returned nil", name)));
  AsyncOpPtr op = std::move(*async);
  errs::Status st;
  // Time spent inside fn() counts against the deadline: with 5 s left at the call and 2 s used for
  // starting, the wait gets 3 s.
  if (auto left = deadline - clock.Now(); left <= errs::Duration::zero()) {
    st = std::unexpected(newVSSTextError(fmt::format("{}() deadline exceeded", name)));
  } else {
    st = WaitUntilAsyncFinished(*op, left);
  }
  op->Close();
  return st;
}

}  // namespace kelvo::agent::platform::windows::vss::internal
