/*
 * Answers service control manager queries from services.json on the simulated machine and edits
 * that inventory. The SCM-style calls consult the fault table first, so an injected fault decides
 * the answer before the inventory is looked at. Those that need the inventory then read it through
 * List, directly or by way of find. List reads the file afresh on each call, so changes made by
 * other processes show up at the next one. Put and Delete work on the raw JSON inside
 * StateFile::Update, which holds its lock across the whole read, change and write.
 */
#include "platform/winsim/services.h"


#include <cerrno>

#include <nlohmann/json.hpp>

#include "platform/winsim/state_file.h"
#include "platform/winsim/win32_errors.h"

namespace kelvo::platform::winsim {

namespace {

using nlohmann::json;

errs::Result<ServiceRecord> serviceFromJSON(const json& j) {
  // The key must be known to exist before it is indexed, because operator[] on a const json object
  // requires the key to be present.
  if (!j.is_object() || !j.contains("name") || !j["name"].is_string()) {
    return std::unexpected(errs::Plain("services.json: malformed service " + j.dump()));
  }
  ServiceRecord r;
  r.name = j["name"].get<std::string>();
  // An absent key falls back to the record's own default, so {"name": "x"} gives display name x,
  // start type 3 and state 1. r.name has to be set before this line uses it.
  r.displayName = j.value("display_name", r.name);
  r.startType = j.value("start_type", r.startType);
  r.state = j.value("state", r.state);
  r.user = j.value("user", r.user);
  r.path = j.value("path", std::string());
  r.serviceType = j.value("service_type", r.serviceType);
  r.delayedStart = j.value("delayed_start", r.delayedStart);
  r.errorControl = j.value("error_control", r.errorControl);
  r.description = j.value("description", std::string());
  r.descriptionMissing = j.value("description_missing", false);
  return r;
}

// Writes the same keys that serviceFromJSON reads, so a record survives the round trip; a new
// field has to be added to both.
json toJSON(const ServiceRecord& r) {
  return json{{"name", r.name},
              {"display_name", r.displayName},
              {"start_type", r.startType},
              {"state", r.state},
              {"user", r.user},
              {"path", r.path},
              {"service_type", r.serviceType},
              {"delayed_start", r.delayedStart},
              {"error_control", r.errorControl},
              {"description", r.description},
              {"description_missing", r.descriptionMissing}};
}

errs::Status checkShape(const json& j) {
  if (!j.is_object() || !j.contains("services") || !j["services"].is_array()) {
    return std::unexpected(errs::Plain("services.json: expected {\"services\": [...]}"));
  }
  return errs::Ok();
}

}  // namespace

ServiceManager::ServiceManager(std::shared_ptr<const Machine> machine) : machine_(std::move(machine)) {}

errs::Result<std::vector<ServiceRecord>> ServiceManager::List() const {
  auto j = StateFile(machine_->File("services.json")).Read();
  if (!j) {
    // A missing file means a machine without services, not an error. Any other failure, malformed
    // JSON included, is passed on.
    if (auto se = errs::As<errs::SysError>(j.error()); se && se->code() == ENOENT) {
      return std::vector<ServiceRecord>{};
    }
    return std::unexpected(j.error());
  }
  if (auto st = checkShape(*j); !st) return std::unexpected(st.error());
  std::vector<ServiceRecord> out;
  for (const auto& s : (*j)["services"]) {
    // One malformed entry fails the whole listing, and through find each lookup by name as well.
    auto r = serviceFromJSON(s);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

errs::Result<ServiceRecord> ServiceManager::find(std::string_view name) const {
  auto all = List();
  if (!all) return std::unexpected(all.error());
  for (auto& r : *all) {
    if (EqualFold(r.name, name)) return std::move(r);
  }
  return std::unexpected(Win32Error(kErrorServiceDoesNotExist));
}

errs::Status ServiceManager::OpenSCManager() const {
  if (auto f = machine_->Faults().Check("OpenSCManager", "*")) return std::unexpected(f->AsError());
  return {};
}

errs::Result<std::vector<std::string>> ServiceManager::EnumServices() const {
  if (auto f = machine_->Faults().Check("EnumServicesStatusEx", "*")) {
    // An Empty fault is a successful enumeration of no services; other kinds become errors. The
    // calls on a single service make no such distinction.
    if (f->kind == Fault::Kind::Empty) return std::vector<std::string>{};
    return std::unexpected(f->AsError());
  }
  auto all = List();
  if (!all) return std::unexpected(all.error());
  std::vector<std::string> names;
  for (auto& r : *all) names.push_back(std::move(r.name));
  return names;
}

errs::Result<std::vector<ServiceRecord>> ServiceManager::EnumServicesStatus() const {
  // Uses the same operation name and object as EnumServices, so one fault rule covers both forms
  // of the enumeration.
  if (auto f = machine_->Faults().Check("EnumServicesStatusEx", "*")) {
    if (f->kind == Fault::Kind::Empty) return std::vector<ServiceRecord>{};
    return std::unexpected(f->AsError());
  }
  return List();
}

errs::Status ServiceManager::OpenService(std::string_view name) const {
  if (auto f = machine_->Faults().Check("OpenService", name)) return std::unexpected(f->AsError());
  auto r = find(name);
  if (!r) return std::unexpected(r.error());
  return {};
}

errs::Result<ServiceRecord> ServiceManager::QueryServiceConfig(std::string_view name) const {
  if (auto f = machine_->Faults().Check("QueryServiceConfig", name)) return std::unexpected(f->AsError());
  return find(name);
}

errs::Result<ServiceRecord> ServiceManager::QueryServiceConfig2(std::string_view name, std::uint32_t level) const {
  if (auto f = machine_->Faults().Check("QueryServiceConfig2", name)) return std::unexpected(f->AsError());
  // The level is checked before the name, so a bad level on an unknown service answers
  // ERROR_INVALID_PARAMETER.
  if (level != kServiceConfigDescription && level != kServiceConfigDelayedAutoStartInfo) {
    return std::unexpected(Win32Error(kErrorInvalidParameter));
  }
  auto r = find(name);
  if (!r) return std::unexpected(r.error());
  // A missing text resource affects the description level alone; the delayed-start level still
  // returns the record.
  if (level == kServiceConfigDescription && r->descriptionMissing) {
    return std::unexpected(Win32Error(kErrorMUIFileNotFound));
  }
  return r;
}

errs::Result<std::uint32_t> ServiceManager::QueryServiceStatus(std::string_view name) const {
  if (auto f = machine_->Faults().Check("QueryServiceStatusEx", name)) return std::unexpected(f->AsError());
  auto r = find(name);
  if (!r) return std::unexpected(r.error());
  return r->state;
}

errs::Status ServiceManager::Put(const ServiceRecord& rec) const {
  return StateFile(machine_->File("services.json")).Update([&](json& j) -> errs::Status {
    // Null means that the file does not exist yet, so the first Put starts an empty inventory.
    if (j.is_null()) j = json{{"services", json::array()}};
    if (auto st = checkShape(j); !st) return st;
    for (auto& s : j["services"]) {
      // Replacing in place keeps the listing order. The match ignores case, but the stored name
      // takes the spelling in rec.
      if (s.is_object() && EqualFold(s.value("name", std::string()), rec.name)) {
        s = toJSON(rec);
        return errs::Ok();
      }
    }
    j["services"].push_back(toJSON(rec));
    return errs::Ok();
  });
}

errs::Status ServiceManager::Delete(std::string_view name) const {
  return StateFile(machine_->File("services.json")).Update([&](json& j) -> errs::Status {
    // Failing here also keeps Update from writing a file that was not there.
    if (j.is_null()) return std::unexpected(Win32Error(kErrorServiceDoesNotExist));
    if (auto st = checkShape(j); !st) return st;
    auto& arr = j["services"];
    for (auto it = arr.begin(); it != arr.end(); ++it) {
      if (it->is_object() && EqualFold(it->value("name", std::string()), name)) {
        // Erasing invalidates the iterator, so the loop has to end here.
        arr.erase(it);
        return errs::Ok();
      }
    }
    return std::unexpected(Win32Error(kErrorServiceDoesNotExist));
  });
}

}  // namespace kelvo::platform::winsim
