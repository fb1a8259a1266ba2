// The Hyper-V package's error type and its sentinels.
#pragma once

#include <cstdint>
#include <string>

#include "common/errs/errors.h"

namespace kelvo::agent::platform::windows::hyperv {

namespace errs = common::errs;

// A failed operation or WMI method. The text is "hyperv " and Op, then ": "
// and the cause's text when there is one; HRESULT and WMIError show only in
// the fields ("hyperv_op" always, "hresult" and "wmi_error" when non-zero).
class Error final : public errs::Failure, public errs::Fielder {
 public:
  Error(std::string op, errs::Err inner, std::uint32_t wmiError = 0, std::uint32_t hresult = 0)
      : Op(std::move(op)), HRESULT(hresult), WMIError(wmiError), Inner(std::move(inner)) {}

  std::string Text() const override;
  errs::Err Unwrap() const override { return Inner; }
  errs::FieldMap Fields() const override;
  std::string String() const override { return Text(); }

  const std::string Op;
  const std::uint32_t HRESULT;
  const std::uint32_t WMIError;
  const errs::Err Inner;
};

errs::Err NewError(std::string op, errs::Err inner, std::uint32_t wmiError = 0, std::uint32_t hresult = 0);

// "hyperv object not found": the machine, snapshot or reference point named does not exist.
const errs::Err& ErrNotFound();
// "hyperv service or image closed".
const errs::Err& ErrClosed();

}  // namespace kelvo::agent::platform::windows::hyperv
