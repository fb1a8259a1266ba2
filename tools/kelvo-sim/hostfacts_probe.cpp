// A test program that prints every host fact of the machine it runs on as
// one JSON object, the way the agent's own programs see them: it finds its
// machine as they do (kelvo-machine.conf beside the executable) and runs a
// system tool by its absolute path.
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/command/command.h"
#include "common/errs/value.h"
#include "common/os/os.h"

namespace os = kelvo::common::os;
namespace errs = kelvo::common::errs;
using nlohmann::json;

namespace {

// Each host fact is asked for once and stored under its own key of one JSON object, which is
// printed whole at the end. A fact that can fail comes back as a Result and goes through fact(),
// which shows the value or hands the error to failure(). A failed fact thus becomes an error
// object under its key and the facts after it are still gathered. Values that are not Results are
// stored as they come.
json failure(const errs::Err& e) {
  json j{{"error", e->Text()}};
  if (auto n = errs::Nearest(e)) {
    j["message"] = n->Message();
    for (const auto& [k, v] : n->Fields()) {
      // "fields" comes into being with the first field that passes this filter, so an error with
      // no other fields has no such key.
      if (k != "error" && k != "error_stack") j["fields"][k] = v.Text();
    }
  }
  return j;
}

// show is called only with a value, so the callers' lambdas need no error case.
template <typename T, typename F>
json fact(const errs::Result<T>& r, F&& show) {
  return r ? show(*r) : failure(r.error());
}

}  // namespace

int main() {
  json out;
  auto same = [](const auto& v) { return json(v); };
  out["firmware_type"] = fact(os::FirmwareType(), same);
  out["version"] = os::Version();
  out["os_feature_version"] = fact(os::OSFeatureVersion(), same);
  out["kernel32_file_version"] = fact(os::FileVersion(os::Join({os::System32Dir(), "kernel32.dll"})), same);
  out["boot_time"] = fact(os::BootTime(), [](errs::TimePoint t) { return json(errs::FormatTime(t)); });
  out["host"] = fact(os::Host(), [](const os::HostInfo& h) {
    return json{{"os", h.OS}, {"platform", h.Platform}, {"host_id", h.HostID}, {"manufacturer", h.Manufacturer},
                {"system_model", h.SystemModel}};
  });
  out["system_volume"] = fact(os::SystemVolume(), same);
  out["is_super_user"] = os::IsSuperUser();
  out["binary_dir"] = os::BinaryDir("KelvoCBT.dll", "agent");
  out["app_vendor_dir"] = os::AppVendorDir("agent");
  out["drivers_dir"] = os::DriversDir("KelvoCBT.sys");
  out["system32_dir"] = os::System32Dir();
  out["services"] = fact(os::ServiceList(), [](const std::vector<os::ServiceInfo>& list) {
    json a = json::array();
    for (const auto& s : list) {
      a.push_back({{"name", s.Name}, {"display_name", s.DisplayName}, {"status", s.Status},
                   {"start_type", s.StartType}, {"user", s.User}, {"path", s.Path}, {"error", s.Error}});
    }
    return a;
  });
  out["processes"] = fact(os::ProcessList(), [](const std::vector<os::ProcessInfo>& list) {
    json a = json::array();
    for (const auto& p : list) a.push_back({{"pid", p.PID}, {"name", p.Name}, {"command_line", p.CommandLine}});
    return a;
  });
  auto vss = kelvo::common::command::NewRunner()->RunWithOutput(os::SystemToolPath("vssadmin.exe"), {"list", "shadows"});
  out["vssadmin"] = vss ? json(vss.output) : failure(vss.err);
  // The indent puts the opening brace alone on its line; the test looks for that brace and line
  // break to find the object after any log lines.
  std::cout << out.dump(2) << std::endl;
  return 0;
}
