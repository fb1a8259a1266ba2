// Waiting for asynchronous VSS operations, and the two error forms of the
// VSS layer. The components layer, the snapshot-set and the writer code all
// wait through these, whichever components layer handed out the operation.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "agent/platform/windows/vss/components.h"
#include "agent/platform/windows/vss/components_api.h"
#include "common/util/clock.h"

namespace kelvo::agent::platform::windows::vss::internal {

// "VSS error" with "vss_error" (text), "hresult_error" and
// "vss_error_hresult" (the result's text) and "vss_error_hresult_code" (its
// name, or 0x%08X).
errs::ErrorPtr newVSSError(std::string_view text, HRESULT result);
// "VSS error: <text>" without fields.
errs::ErrorPtr newVSSTextError(std::string_view text);

// Waits up to timeout (whole milliseconds) and reads the outcome: finished
// (or 0) is success; still pending cancels the operation and fails with
// "async operation pending"; cancelled fails with "async operation
// cancelled"; any other state fails with "async operation failed" naming it.
// A failing Wait or QueryStatus call cancels and fails with "Wait() failed"
// or "QueryStatus() failed".
errs::Status WaitUntilAsyncFinished(AsyncApi& async, errs::Duration timeout);

// Starts an operation and waits for it until deadline on clock. The async
// object is released on every path. When no time is left once the operation
// has started, it fails with "<name>() deadline exceeded" without waiting or
// cancelling.
errs::Status callAsyncFunctionAndWait(const std::function<errs::Result<AsyncOpPtr>()>& fn, std::string_view name,
                                      errs::TimePoint deadline, common::util::TimeProvider& clock);

// The narrow asynchronous-operation interface over the components layer's
// own Async: owning, or (asyncView) borrowing one that stays alive longer.
AsyncOpPtr asyncOver(AsyncPtr async);
AsyncOpPtr asyncView(Async& async);

}  // namespace kelvo::agent::platform::windows::vss::internal
