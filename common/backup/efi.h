// The firmware variables the agent reports: EFIVariables holds the variables
// of the namespaces it reads, each with its attributes and value bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelvo::common::backup {

struct EFIVariable {
  std::string Name;
  std::string GUID;  // the namespace GUID, lower case, without braces
  std::uint32_t Attr = 0;
  std::string Data;  // the value's bytes as lower-case hexadecimal
};

struct EFIVariables {
  std::vector<std::shared_ptr<EFIVariable>> Variables;

  // {"variables":[{"name":...,"guid":...,"attr":N,"data":...},...]}; an
  // empty list is [], never null.
  std::string ToJSON() const;
};

}  // namespace kelvo::common::backup
