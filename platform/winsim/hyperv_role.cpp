#include "platform/winsim/hyperv_role.h"

#include "platform/winsim/cim.h"
#include "platform/winsim/host.h"

namespace kelvo::platform::winsim {

namespace {

using cim::ClassDef;

// The classes of the role. Later work adds its classes and methods here
// (and method handlers through cim::RegisterMethod).
std::vector<ClassDef> roleClasses() {
  auto service = [](std::string name, std::string super) {
    return ClassDef{std::move(name),
                    std::move(super),
                    {"CreationClassName", "Name"},
                    {{"CreationClassName", "string"},
                     {"Name", "string"},
                     {"ElementName", "string"},
                     {"SystemName", "string"}},
                    {}};
  };
  return {
      ClassDef{"Msvm_ComputerSystem",
               "CIM_ComputerSystem",
               {"CreationClassName", "Name"},
               {{"CreationClassName", "string"},
                {"Name", "string"},
                {"ElementName", "string"},
                {"Caption", "string"},
                {"EnabledState", "uint16"},
                {"InstallDate", "datetime"},
                {"TimeOfLastStateChange", "datetime"},
                {"ProcessID", "uint32"},
                {"OnTimeInMilliseconds", "uint64"}},
               {}},
      service("Msvm_VirtualSystemManagementService", "CIM_VirtualSystemManagementService"),
      service("Msvm_VirtualSystemSnapshotService", "CIM_VirtualSystemSnapshotService"),
      service("Msvm_VirtualSystemReferencePointService", "CIM_VirtualSystemReferencePointService"),
      service("Msvm_ImageManagementService", "CIM_Service"),
      ClassDef{"Msvm_ConcreteJob",
               "CIM_ConcreteJob",
               {"InstanceID"},
               {{"InstanceID", "string"},
                {"ElementName", "string"},
                {"JobState", "uint16"},
                {"ErrorDescription", "string"},
                {"ErrorCode", "uint16"}},
               {}},
      ClassDef{"Msvm_AffectedJobElement",
               "CIM_AffectedJobElement",
               {"AffectedElement", "AffectingElement"},
               {{"AffectedElement", "ref"}, {"AffectingElement", "ref"}},
               {}},
  };
}

}  // namespace

errs::Status InstallHyperVRole(const Machine& m) {
  cim::Repository repo(m, common::util::SystemTime());
  if (auto st = repo.AddNamespace(cim::kVirtualizationV2); !st) return st;
  for (const auto& c : roleClasses()) {
    if (auto st = repo.DefineClass(cim::kVirtualizationV2, c); !st) return st;
  }
  std::string host = HostName(m).value_or("KELVO-SIM");
  auto put = [&](std::string_view cls, nlohmann::json props) -> errs::Status {
    auto p = repo.PutInstance(cim::kVirtualizationV2, cls, props);
    if (!p) return std::unexpected(p.error());
    return errs::Ok();
  };
  if (auto st = put("Msvm_ComputerSystem", {{"CreationClassName", "Msvm_ComputerSystem"},
                                            {"Name", host},
                                            {"ElementName", host},
                                            {"Caption", "Hosting Computer System"},
                                            {"EnabledState", 2}});
      !st) {
    return st;
  }
  for (const auto& [cls, name] : std::vector<std::pair<std::string, std::string>>{
           {"Msvm_VirtualSystemManagementService", "vmms"},
           {"Msvm_VirtualSystemSnapshotService", "vssnapsvc"},
           {"Msvm_VirtualSystemReferencePointService", "vsrefpointsvc"},
           {"Msvm_ImageManagementService", "vhdsvc"}}) {
    if (auto st = put(cls, {{"CreationClassName", cls}, {"Name", name}, {"ElementName", name}, {"SystemName", host}});
        !st) {
      return st;
    }
  }
  return errs::Ok();
}

errs::Status RemoveHyperVRole(const Machine& m) {
  return cim::Repository(m, common::util::SystemTime()).RemoveNamespace(cim::kVirtualizationV2);
}

errs::Status SetCluster(const Machine& m, const ClusterFacts& c) {
  cim::Repository repo(m, common::util::SystemTime());
  if (auto st = repo.RemoveNamespace(cim::kMSCluster); !st) return st;
  if (auto st = repo.AddNamespace(cim::kMSCluster); !st) return st;
  for (const auto& def : std::vector<ClassDef>{
           {"MSCluster_Cluster", "", {"Name"}, {{"Name", "string"}}, {}},
           {"MSCluster_ClusterService", "", {"Name"}, {{"Name", "string"}, {"ElementName", "string"}}, {}},
           {"MSCluster_Node", "", {"Name"}, {{"Name", "string"}}, {}},
       }) {
    if (auto st = repo.DefineClass(cim::kMSCluster, def); !st) return st;
  }
  std::vector<std::pair<std::string, nlohmann::json>> rows{
      {"MSCluster_Cluster", {{"Name", c.name}}},
      {"MSCluster_ClusterService", {{"Name", "ClusSvc"}, {"ElementName", c.id}}}};
  for (const auto& n : c.nodes) rows.push_back({"MSCluster_Node", {{"Name", n}}});
  for (const auto& [cls, props] : rows) {
    if (auto p = repo.PutInstance(cim::kMSCluster, cls, props); !p) return std::unexpected(p.error());
  }
  return errs::Ok();
}

errs::Status RemoveCluster(const Machine& m) {
  return cim::Repository(m, common::util::SystemTime()).RemoveNamespace(cim::kMSCluster);
}

}  // namespace kelvo::platform::winsim
