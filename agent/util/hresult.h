// COM and VSS result codes as values and as errors.
//
// An HRESULT is the code a COM call (or a Win32 library, whose error numbers
// travel in the same word) returned. It is a Failure, so it can stand in an
// error chain: wrap it with errs::WrapMessage(msg, hr.ToErr()) and a caller
// further up still finds the code with HasHRESULT or errs::As<HRESULT>. It is
// also a Fielder: passing hr.ToErr() to logging or error construction merges
// "hresult_code", "hresult_error" and "hresult_error_code".
//
// The catalogue names 72 codes with a message each; codes outside it print
// in an unknown form that still shows the number.
//
// No constants named after the codes are declared here: the Windows headers
// define those names as macros, which would rewrite any C++ name spelled the
// same in a source that includes both.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/errs/errors.h"

namespace kelvo::agent::util {

struct HRESULTInfo;

class HRESULT final : public common::errs::Failure, public common::errs::Fielder {
 public:
  using Code = std::uintptr_t;

  HRESULT() = default;
  // A signed 32-bit code, as COM declares its results, is zero-extended: the
  // word holds the 32-bit pattern, never a sign-extended one, so that
  // 0x80042316 looks the same whether it came from a COM call or a table.
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  constexpr HRESULT(T code)  // NOLINT(google-explicit-constructor): codes are numbers
      : code_(std::is_signed_v<T> && sizeof(T) <= sizeof(std::uint32_t)
                  ? static_cast<Code>(static_cast<std::make_unsigned_t<T>>(code))
                  : static_cast<Code>(code)) {}

  Code value() const { return code_; }

  // The catalogue's entry for the code, and whether there is one.
  std::pair<HRESULTInfo, bool> Info() const;
  // "NAME - message", "NAME" for an entry without message, else
  // "UNKNOWN error with code: <decimal>".
  std::string String() const override;
  // The name, or "0x%08X" for a code outside the catalogue.
  std::string CodeString() const;
  // The error text: the same as String.
  std::string Error() const { return String(); }
  // "hresult_code" ("0x%08X"), "hresult_error" (String) and
  // "hresult_error_code" (CodeString).
  common::errs::FieldMap Fields() const override;

  std::string Text() const override { return String(); }
  // The code as a shared failure, to wrap or to pass as a field source.
  common::errs::Err ToErr() const;

  friend bool operator==(const HRESULT& a, const HRESULT& b) { return a.code_ == b.code_; }

 private:
  Code code_ = 0;
};

struct HRESULTInfo {
  HRESULT ErrorCode;
  std::string_view ErrorCodeString;
  // One or more sentences; empty for a handful of well-known codes.
  std::string_view ErrorMessage;
};

// The whole catalogue in its fixed order (72 entries).
std::span<const HRESULTInfo> Catalogue();

// True when an HRESULT equal to code stands anywhere in the cause chain of
// err, so that a wrapped library result such as 223 can be told apart.
bool HasHRESULT(const common::errs::Err& err, HRESULT code);

}  // namespace kelvo::agent::util
