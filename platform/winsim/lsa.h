// The local security authority's private data on the simulated machine
// (<root>/lsa.json): only each secret's name and length are held, never a
// value, which is all the agent may learn of a secret.
//
//   {"secrets": {"DefaultPassword": 12}}
//
// Faults: "LsaOpenPolicy" and "LsaRetrievePrivateData" (object: the
// secret's name), with Windows error numbers (the NTSTATUS already mapped).
#pragma once

#include <cstdint>
#include <string_view>

#include "common/errs/errors.h"
#include "platform/winsim/machine.h"

namespace kelvo::platform::winsim {

errs::Status LsaOpenPolicy(const Machine& m);
// The secret's length; ERROR_FILE_NOT_FOUND (2) when there is none.
errs::Result<std::uint64_t> LsaRetrievePrivateData(const Machine& m, std::string_view name);

errs::Status LsaSetSecret(const Machine& m, std::string_view name, std::uint64_t length);
errs::Status LsaDeleteSecret(const Machine& m, std::string_view name);

}  // namespace kelvo::platform::winsim
