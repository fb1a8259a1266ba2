/*
 * Builds the failures of this package from an operation name and an optional cause, and holds its
 * two shared sentinels.
 */
#include "agent/platform/windows/hyperv/errors.h"

namespace kelvo::agent::platform::windows::hyperv {

std::string Error::Text() const { return "hyperv " + Op + (Inner ? ": " + Inner->Text() : ""); }

errs::FieldMap Error::Fields() const {
  errs::FieldMap f{{"hyperv_op", errs::Value(Op)}};
  if (HRESULT) f["hresult"] = errs::Value(HRESULT);
  if (WMIError) f["wmi_error"] = errs::Value(WMIError);
  return f;
}

errs::Err NewError(std::string op, errs::Err inner, std::uint32_t wmiError, std::uint32_t hresult) {
  return std::make_shared<Error>(std::move(op), std::move(inner), wmiError, hresult);
}

// Allocated on first use and not deleted, so the reference stays valid even while other statics
// are destroyed at exit.
const errs::Err& ErrNotFound() {
  static const auto* e = new errs::Err(errs::Plain("hyperv object not found"));
  return *e;
}

const errs::Err& ErrClosed() {
  static const auto* e = new errs::Err(errs::Plain("hyperv service or image closed"));
  return *e;
}

}  // namespace kelvo::agent::platform::windows::hyperv
