// The narrow automation surface the WMI layer is written against: objects
// called by name (property get, property put, method call), enumeration of
// a collection, and a portable variant of the automation types WMI hands
// back. On Windows these are IDispatch, VARIANT and SAFEARRAY
// (automation_windows.cpp); on the simulated machine the objects of
// WbemScripting answer from the machine's CIM repository
// (automation_posix.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/errs/errors.h"

namespace kelvo::agent::platform::windows::hyperv {

namespace errs = common::errs;

class Dispatch;
// A reference to an automation object; the last reference releases it.
using DispRef = std::shared_ptr<Dispatch>;

// VT_NULL (VT_EMPTY is std::monostate).
struct VNull {
  bool operator==(const VNull&) const = default;
};

// The automation types the layer reads: empty, null, the integer kinds,
// Boolean, text, text arrays and objects.
using Variant = std::variant<std::monostate, VNull, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t,
                             std::uint32_t, std::int64_t, std::uint64_t, bool, std::string, std::vector<std::string>,
                             DispRef>;

class Dispatch {
 public:
  virtual ~Dispatch() = default;
  virtual errs::Result<Variant> Get(std::string_view name) = 0;
  virtual errs::Status Put(std::string_view name, const Variant& value) = 0;
  virtual errs::Result<Variant> Call(std::string_view name, const std::vector<Variant>& args) = 0;
  // Calls fn with each element of a collection, in order; the first error
  // (of the enumeration or of fn) ends it and is returned.
  virtual errs::Status ForEach(const std::function<errs::Status(Variant&)>& fn) = 0;
};

// Creates an automation object by its program ID ("WbemScripting.SWbemLocator").
using ObjectFactory = std::function<errs::Result<DispRef>(std::string_view progID)>;

// The factory of this process: COM on Windows, the simulated machine's
// repository (Machine::Default, on the machine's clock) on Linux.
ObjectFactory DefaultObjectFactory();

}  // namespace kelvo::agent::platform::windows::hyperv
