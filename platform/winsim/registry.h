// The registry of the simulated machine (<root>/registry.json): keys under
// HKLM with typed values. Reads answer as RegGetValue does: a missing key or
// value is ERROR_FILE_NOT_FOUND, a value of another type than asked for is
// ERROR_UNSUPPORTED_TYPE, and the fault table can deny access (ERROR_ACCESS_DENIED)
// or inject any other error on the operations "RegOpenKey" (object: the key
// path) and "RegQueryValue" (object: key path, "\", value name).
//
//   {"keys": {"HKLM\\SOFTWARE\\Microsoft\\Cryptography":
//               {"MachineGuid": {"type": "REG_SZ", "data": "..."}}}}
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/errs/errors.h"
#include "platform/winsim/machine.h"

namespace kelvo::platform::winsim {

namespace errs = common::errs;

enum class RegType : std::uint32_t {
  None = 0,
  Sz = 1,
  ExpandSz = 2,
  Binary = 3,
  Dword = 4,
  MultiSz = 7,
  Qword = 11,
};

std::string_view RegTypeName(RegType t);               // "REG_SZ"
std::optional<RegType> ParseRegType(std::string_view);  // "REG_SZ" or "sz"

struct RegValue {
  RegType type = RegType::None;
  std::string text;                  // REG_SZ, REG_EXPAND_SZ
  std::vector<std::string> strings;  // REG_MULTI_SZ
  std::vector<std::uint8_t> bytes;   // REG_BINARY
  std::uint64_t number = 0;          // REG_DWORD, REG_QWORD

  // A value from its type and command-line data (several texts for
  // REG_MULTI_SZ, hexadecimal for REG_BINARY, decimal or 0x for numbers).
  static errs::Result<RegValue> Parse(RegType type, const std::vector<std::string>& data);
  // The data as text (for listings).
  std::string Text() const;
};

class Registry {
 public:
  explicit Registry(std::shared_ptr<const Machine> machine);

  // Key paths start with HKLM\ (HKEY_LOCAL_MACHINE\ is accepted); names
  // compare without regard to case.
  errs::Result<RegValue> Query(std::string_view key, std::string_view name) const;
  // REG_SZ or REG_EXPAND_SZ (unexpanded).
  errs::Result<std::string> GetString(std::string_view key, std::string_view name) const;
  // REG_DWORD or REG_QWORD.
  errs::Result<std::uint64_t> GetInteger(std::string_view key, std::string_view name) const;

  // Creates the key when missing.
  errs::Status Set(std::string_view key, std::string_view name, const RegValue& value) const;
  errs::Status DeleteValue(std::string_view key, std::string_view name) const;
  // Deletes the key and every key below it.
  errs::Status DeleteKey(std::string_view key) const;
  // Every key with its values, for listings.
  errs::Result<std::vector<std::pair<std::string, std::vector<std::pair<std::string, RegValue>>>>> Dump() const;

 private:
  std::shared_ptr<const Machine> machine_;
};

}  // namespace kelvo::platform::winsim
