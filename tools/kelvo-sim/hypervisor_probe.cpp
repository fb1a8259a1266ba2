// A test program that prints what hypervisor detection sees on the machine
// it runs on (found as the agent's programs find it) as one JSON object,
// with the Hyper-V service's inventory of the host when the role is there.
// "hvprobe snapshot VMID" instead takes a recovery snapshot of the machine
// through the service and prints it with its disks and configuration files.
#include <iostream>

#include <nlohmann/json.hpp>

#include "agent/platform/windows/hyperv/inventory.h"
#include "agent/platform/windows/hyperv/snapshot.h"
#include "agent/util/hypervisor/hypervisor.h"

namespace hv = kelvo::agent::util::hypervisor;
namespace hyperv = kelvo::agent::platform::windows::hyperv;
using nlohmann::json;

namespace {

// The program prints one JSON object in either of two modes. With "snapshot" and a machine's ID it
// starts the Hyper-V service and submits one job that takes the snapshot, lists its disks and
// reads its configuration. Otherwise it runs the detection, asks whether the vmms service is
// installed and, only if the detection found the role, submits a job that lists the machines.
// Failures become "error" entries in the output and do not change the exit code.
json snapshotOf(const std::string& vmID) {
  auto svc = hyperv::NewService(kelvo::common::slog::Default());
  if (!svc) return {{"error", svc.error()->Text()}};
  auto r = (*svc)->submit<json>(kelvo::common::sync::Context::Background(), [&](hyperv::services& s)
                                    -> kelvo::common::errs::Result<json> {
    // The snapshot must exist before its disks and configuration can be asked for by its ID. It is
    // not removed afterwards: the test counts it in a later listing.
    auto snap = hyperv::createRecoverySnapshot(s, hyperv::VMID(vmID), hyperv::ConsistencyCrash);
    if (!snap) return std::unexpected(snap.error());
    json out{{"id", snap->ID.Str()},
             {"name", snap->ElementName},
             {"notes", *snap->Notes},
             {"ownership", hyperv::Ownership(*snap)},
             {"consistency", snap->ConsistencyLevel}};
    auto disks = hyperv::listSnapshotDisks(s, snap->ID);
    if (!disks) return std::unexpected(disks.error());
    out["disks"] = json::array();
    for (const auto& d : *disks) out["disks"].push_back({{"path", d.Path}, {"id", d.DiskID.Str()}});
    auto config = hyperv::snapshotConfig(s, snap->ID);
    if (!config) return std::unexpected(config.error());
    out["config"] = json::array();
    // The file's bytes go out as a string so that the test can search them for the snapshot's ID.
    for (const auto& f : *config) out["config"].push_back({{"name", f.Name}, {"data", std::string(f.Data.begin(), f.Data.end())}});
    return out;
  });
  if (!r) return {{"error", r.error()->Text()}};
  return *r;
}

}  // namespace

int main(int argc, char** argv) {
  // The exit code is 0 even when the snapshot failed; a caller has to look for the "error" key.
  if (argc == 3 && std::string(argv[1]) == "snapshot") {
    std::cout << snapshotOf(argv[2]).dump(2) << "\n";
    return 0;
  }
  json out;
  if (auto d = hv::Detect()) {
    out["detect"] = {{"present", d->Present},
                     {"cluster_id", d->ClusterID},
                     {"node_count", d->NodeCount},
                     {"guest_count", d->GuestCount}};
  } else {
    out["detect"] = {{"error", d.error()->Text()}};
  }
  // This is asked whatever the detection said, because the two differ: a machine can have the
  // role's classes and no vmms service.
  if (auto v = hv::VmmsServiceInstalled()) {
    out["vmms_installed"] = *v;
  } else {
    out["vmms_installed"] = {{"error", v.error()->Text()}};
  }
  // A failed detection left an object with no "present" key; the default of false then skips the
  // inventory, as on a host without the role.
  if (out["detect"].value("present", false)) {
    auto svc = hyperv::NewService(kelvo::common::slog::Default());
    if (!svc) {
      out["vms"] = {{"error", svc.error()->Text()}};
    } else {
      auto vms = (*svc)->submit<std::vector<hyperv::VM>>(kelvo::common::sync::Context::Background(),
                                                          [](hyperv::services& s) { return hyperv::listVMs(s); });
      if (!vms) {
        out["vms"] = {{"error", vms.error()->Text()}};
      } else {
        // The array is made before the loop, so a host with no machines prints an empty list and
        // not a missing key.
        out["vms"] = json::array();
        for (const auto& vm : *vms) {
          json disks = json::array();
          for (const auto& d : vm.Disks) {
            disks.push_back({{"path", d.Path}, {"id", d.DiskID.Str()}, {"size", d.SizeBytes}, {"cbt", d.CBTAvailable}});
          }
          out["vms"].push_back({{"id", vm.ID.Str()},
                                {"name", vm.Name},
                                {"state", hyperv::VMStateString(vm.State)},
                                {"firmware", vm.FirmwareType},
                                {"os_type", hyperv::GuestOSType(vm.GuestOS)},
                                {"macs", vm.MACAddresses},
                                {"disks", disks}});
        }
      }
    }
  }
  std::cout << out.dump(2) << "\n";
  return 0;
}
