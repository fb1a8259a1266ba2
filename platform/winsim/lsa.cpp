/*
 * Keeps the lengths of secrets in lsa.json under the machine's root and answers with Windows error
 * numbers. The open and retrieve calls ask the fault table first, so an injected fault wins over
 * whatever the file holds. The set and delete calls skip that table and change the file through
 * StateFile's Update.
 */
#include "platform/winsim/lsa.h"

#include <cerrno>

#include <nlohmann/json.hpp>

#include "platform/winsim/state_file.h"
#include "platform/winsim/win32_errors.h"

namespace kelvo::platform::winsim {

namespace {
using nlohmann::json;
}

errs::Status LsaOpenPolicy(const Machine& m) {
  if (auto f = m.Faults().Check("LsaOpenPolicy", "*")) return std::unexpected(f->AsError());
  return {};
}

errs::Result<std::uint64_t> LsaRetrievePrivateData(const Machine& m, std::string_view name) {
  if (auto f = m.Faults().Check("LsaRetrievePrivateData", name)) return std::unexpected(f->AsError());
  auto j = StateFile(m.File("lsa.json")).Read();
  if (!j) {
    // A machine without an lsa.json has no secrets, so ENOENT becomes error 2; other read errors
    // pass through unchanged.
    if (auto se = errs::As<errs::SysError>(j.error()); se && se->code() == ENOENT) {
      return std::unexpected(Win32Error(kErrorFileNotFound));
    }
    return std::unexpected(j.error());
  }
  if (!j->is_object() || !j->contains("secrets") || !(*j)["secrets"].is_object()) {
    return std::unexpected(Win32Error(kErrorFileNotFound));
  }
  const json& secrets = (*j)["secrets"];
  auto it = secrets.find(std::string(name));
  // A length stored as text, a negative number or a fraction counts as no secret at all.
  if (it == secrets.end() || !it->is_number_unsigned()) return std::unexpected(Win32Error(kErrorFileNotFound));
  return it->get<std::uint64_t>();
}

errs::Status LsaSetSecret(const Machine& m, std::string_view name, std::uint64_t length) {
  return StateFile(m.File("lsa.json")).Update([&](json& j) -> errs::Status {
    // Indexing an array or a text by key throws in nlohmann::json, so a value of the wrong shape
    // is replaced first.
    if (!j.is_object()) j = json::object();
    if (!j.contains("secrets") || !j["secrets"].is_object()) j["secrets"] = json::object();
    j["secrets"][std::string(name)] = length;
    return errs::Ok();
  });
}

errs::Status LsaDeleteSecret(const Machine& m, std::string_view name) {
  return StateFile(m.File("lsa.json")).Update([&](json& j) -> errs::Status {
    if (!j.is_object() || !j.contains("secrets") || !j["secrets"].contains(std::string(name))) {
      return std::unexpected(Win32Error(kErrorFileNotFound));
    }
    j["secrets"].erase(std::string(name));
    return errs::Ok();
  });
}

}  // namespace kelvo::platform::winsim
