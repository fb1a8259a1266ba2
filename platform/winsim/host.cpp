/*
 * Answers the simulated Windows host calls from one JSON object of facts, machine.json. Most calls
 * first ask the fault table whether they must fail, then take a fresh copy of the facts, check
 * that the one they need is present with the right type, and convert it. Nothing is cached between
 * calls, so a change made through SetFact shows in the next answer. WMI queries go to the CIM
 * repository instead.
 */
#include "platform/winsim/host.h"

#include <unistd.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "platform/winsim/cim.h"
#include "platform/winsim/state_file.h"
#include "platform/winsim/win32_errors.h"

namespace kelvo::platform::winsim {

namespace {

using nlohmann::json;

// The facts, or an empty object when machine.json cannot be read: a call
// then answers as for a fact the machine lacks.
json facts(const Machine& m) {
  auto j = ReadFacts(m);
  return j && j->is_object() ? *j : json::object();
}

}  // namespace

// Passes a read failure on to the caller, unlike the internal facts(), which turns it into an
// empty object.
errs::Result<json> ReadFacts(const Machine& m) { return StateFile(m.File("machine.json")).Read(); }

errs::Status SetFact(const Machine& m, std::string_view name, const json& value) {
  return StateFile(m.File("machine.json")).Update([&](json& j) -> errs::Status {
    // A null document becomes an object here, so the first fact can be set on it.
    if (j.is_null()) j = json::object();
    json* at = &j;
    std::string_view rest = name;
    // Walks one object down per dot: "known_folders.System" steps into "known_folders", creating
    // it when absent, and leaves "System" as the name to assign. A name without dots skips the
    // loop.
    for (size_t dot; (dot = rest.find('.')) != std::string_view::npos; rest.remove_prefix(dot + 1)) {
      json& next = (*at)[std::string(rest.substr(0, dot))];
      if (next.is_null()) next = json::object();
      // A text or number in the middle of the path is refused rather than overwritten.
      if (!next.is_object()) return std::unexpected(errs::Plain("fact " + std::string(name) + ": not an object"));
      at = &next;
    }
    (*at)[std::string(rest)] = value;
    return errs::Ok();
  });
}

std::optional<std::string> HostName(const Machine& m) {
  json j = facts(m);
  if (j.contains("host_name") && j["host_name"].is_string()) return j["host_name"].get<std::string>();
  return std::nullopt;
}

errs::Result<std::uint32_t> GetFirmwareType(const Machine& m) {
  if (auto f = m.Faults().Check("GetFirmwareType", "*")) return std::unexpected(f->AsError());
  json j = facts(m);
  if (!j.contains("firmware_type") || !j["firmware_type"].is_number_unsigned()) {
    return std::unexpected(Win32Error(kErrorNotFound));
  }
  return j["firmware_type"].get<std::uint32_t>();
}

OsVersion RtlGetVersion(const Machine& m) {
  OsVersion v;
  json j = facts(m);
  if (j.contains("os_version") && j["os_version"].is_string()) {
    std::string s = j["os_version"].get<std::string>();
    unsigned a = 0, b = 0, c = 0;
    // All three numbers must parse: "10.0" yields two and leaves the version at zeros, while text
    // after the third number is ignored.
    if (std::sscanf(s.c_str(), "%u.%u.%u", &a, &b, &c) == 3) v = {a, b, c};
  }
  return v;
}

errs::Result<std::uint64_t> GetTickCount64(const Machine& m, std::int64_t nowMs) {
  if (auto f = m.Faults().Check("GetTickCount64", "*")) return std::unexpected(f->AsError());
  json j = facts(m);
  if (!j.contains("boot_time") || !j["boot_time"].is_number_integer()) {
    return std::unexpected(Win32Error(kErrorNotFound));
  }
  std::int64_t bootMs = j["boot_time"].get<std::int64_t>() * 1000;
  // boot_time is in seconds: with 1700000000 stored and nowMs 1700000060500 the answer is 60500. A
  // moment before the boot gives 0, as the unsigned result would otherwise wrap to a huge count.
  return static_cast<std::uint64_t>(nowMs > bootMs ? nowMs - bootMs : 0);
}

errs::Result<bool> TokenElevated(const Machine& m) {
  if (auto f = m.Faults().Check("OpenProcessToken", "*")) return std::unexpected(f->AsError());
  std::string mode = facts(m).value("elevation", std::string("auto"));
  if (mode == "elevated") return true;
  if (mode == "limited") return false;
  return ::geteuid() == 0;
}

errs::Result<std::string> KnownFolderPath(const Machine& m, std::string_view folder) {
  if (auto f = m.Faults().Check("SHGetKnownFolderPath", folder)) {
    return std::unexpected(f->AsError(HResultFromWin32(kErrorTimeout)));
  }
  json j = facts(m);
  if (j.contains("known_folders") && j["known_folders"].is_object()) {
    for (auto it = j["known_folders"].begin(); it != j["known_folders"].end(); ++it) {
      // The folder name matches without case; an entry that is not a text counts as a missing
      // folder.
      if (EqualFold(it.key(), folder) && it.value().is_string()) return it.value().get<std::string>();
    }
  }
  return std::unexpected(Win32Error(HResultFromWin32(kErrorFileNotFound)));
}

errs::Result<std::vector<WmiRow>> ExecQuery(const Machine& m, std::string_view ns, std::string_view query) {
  auto rows = cim::Repository(m, common::util::SystemTime()).Query(ns, query);
  if (!rows) return std::unexpected(rows.error());
  std::vector<WmiRow> out;
  for (const auto& o : *rows) out.push_back(cim::RowTexts(o));
  return out;
}

}  // namespace kelvo::platform::winsim
