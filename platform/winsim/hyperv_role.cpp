#include "platform/winsim/hyperv_role.h"

#include <mutex>

#include <fmt/format.h>

#include "platform/winsim/cim.h"
#include "platform/winsim/host.h"
#include "platform/winsim/state_file.h"
#include "platform/winsim/win32_errors.h"

namespace kelvo::platform::winsim {

namespace {

using cim::ClassDef;
using nlohmann::json;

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
  auto settings = [](std::string name, std::string super, std::vector<std::pair<std::string, cim::Type>> props) {
    props.insert(props.begin(), {{"InstanceID", "string"}, {"ElementName", "string"}});
    return ClassDef{std::move(name), std::move(super), {"InstanceID"}, std::move(props), {}};
  };
  ClassDef imageService = service("Msvm_ImageManagementService", "CIM_Service");
  imageService.methods.push_back({"GetVirtualHardDiskSettingData", {{"Path", "string"}}, {{"SettingData", "object"}}});
  std::vector<ClassDef> classes{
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
      imageService,
      settings("Msvm_VirtualSystemSettingData", "CIM_VirtualSystemSettingData",
               {{"VirtualSystemIdentifier", "string"},
                {"VirtualSystemType", "string"},
                {"Version", "string"},
                {"VirtualSystemSubType", "string"},
                {"SecureBootEnabled", "boolean"},
                {"Notes", "string[]"},
                {"CreationTime", "datetime"}}),
      settings("Msvm_ProcessorSettingData", "CIM_ResourceAllocationSettingData", {{"VirtualQuantity", "uint64"}}),
      settings("Msvm_MemorySettingData", "CIM_ResourceAllocationSettingData", {{"VirtualQuantity", "uint64"}}),
      settings("Msvm_SyntheticEthernetPortSettingData", "CIM_EthernetPortAllocationSettingData",
               {{"Address", "string"}}),
      settings("Msvm_StorageAllocationSettingData", "CIM_ResourceAllocationSettingData",
               {{"ResourceSubType", "string"}, {"HostResource", "string[]"}, {"Access", "uint16"}}),
      settings("Msvm_GuestNetworkAdapterConfiguration", "CIM_IPConfiguration", {{"IPAddresses", "string[]"}}),
      settings("Msvm_SecuritySettingData", "CIM_SettingData", {{"TpmEnabled", "boolean"}}),
      ClassDef{"Msvm_VirtualSystemSettingDataComponent",
               "CIM_VirtualSystemSettingDataComponent",
               {"GroupComponent", "PartComponent"},
               {{"GroupComponent", "ref"}, {"PartComponent", "ref"}},
               {}},
      ClassDef{"Msvm_KvpExchangeComponent",
               "CIM_LogicalDevice",
               {"SystemName"},
               {{"SystemName", "string"}, {"GuestIntrinsicExchangeItems", "string[]"}},
               {}},
  };
  for (auto& c : cim::JobClasses()) classes.push_back(std::move(c));
  return classes;
}

std::string roleLower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An embedded instance in the form WMI's GetText gives (CIM DTD 2.0).
std::string embeddedInstance(std::string_view cls, const std::vector<std::pair<std::string, std::string>>& props) {
  std::string out = fmt::format("<INSTANCE CLASSNAME=\"{}\">", cls);
  for (const auto& [n, v] : props) {
    out += fmt::format("<PROPERTY NAME=\"{}\" TYPE=\"string\"><VALUE>{}</VALUE></PROPERTY>", n, XMLEscape(v));
  }
  return out + "</INSTANCE>";
}

json* virtualizationNS(json& state) {
  auto& nss = state["namespaces"];
  if (!nss.is_object()) return nullptr;
  for (auto it = nss.begin(); it != nss.end(); ++it) {
    if (roleLower(it.key()) == roleLower(std::string(cim::kVirtualizationV2))) return &it.value();
  }
  return nullptr;
}

std::string roleRef(std::string_view cls, std::string_view key, std::string_view value) {
  std::string v;
  for (char c : value) {
    if (c == '\\' || c == '"') v += '\\';
    v += c;
  }
  return fmt::format("{}.{}=\"{}\"", cls, key, v);
}

// "GetVirtualHardDiskSettingData": the disk model's entry for the path.
errs::Result<cim::MethodOutcome> getDiskSettings(cim::MethodCall& c) {
  std::string path = c.in.value("Path", std::string());
  const json& disks = c.state.contains("disks") ? c.state["disks"] : json::object();
  const json* d = nullptr;
  for (auto it = disks.begin(); it != disks.end(); ++it) {
    if (roleLower(it.key()) == roleLower(path)) d = &it.value();
  }
  if (!d) return std::unexpected(Win32Error(kErrorFileNotFound, "GetVirtualHardDiskSettingData " + path));
  cim::MethodOutcome o;
  o.out["SettingData"] = embeddedInstance(
      "Msvm_VirtualHardDiskSettingData",
      {{"Path", path},
       {"Format", std::to_string(d->value("format", 3))},
       {"MaxInternalSize", std::to_string(d->value("size", std::uint64_t{0}))},
       {"LogicalSectorSize", std::to_string(d->value("logical_sector_size", 512))},
       {"PhysicalSectorSize", std::to_string(d->value("physical_sector_size", 4096))},
       {"VirtualDiskId", d->value("disk_id", std::string())},
       {"ParentPath", d->value("parent", std::string())}});
  return o;
}

}  // namespace

void RegisterHyperVRoleMethods() {
  cim::RegisterMethod("Msvm_ImageManagementService", "GetVirtualHardDiskSettingData", getDiskSettings);
}

errs::Status DeclareDisks(const Machine& m, const std::vector<VirtualDiskFacts>& disks) {
  return cim::Repository(m, common::util::SystemTime()).Update([&](json& state) -> errs::Status {
    json* ns = virtualizationNS(state);
    if (!ns) return std::unexpected(errs::Plain("the Hyper-V role is not installed"));
    for (const auto& d : disks) {
      (*ns)["disks"][d.path] = {{"disk_id", d.diskID},
                              {"size", d.sizeBytes},
                              {"logical_sector_size", d.logicalSectorSize},
                              {"physical_sector_size", d.physicalSectorSize},
                              {"parent", d.parentPath},
                                {"format", d.format}};
    }
    return errs::Ok();
  });
}

errs::Status AddVM(const Machine& m, const VMSpec& vm) {
  cim::Repository repo(m, common::util::SystemTime());
  constexpr std::string_view ns = cim::kVirtualizationV2;
  auto put = [&](std::string_view cls, json props) -> errs::Result<std::string> {
    return repo.PutInstance(ns, cls, props);
  };
  const std::string settingsID = "Microsoft:" + vm.id;
  const std::string settingsRef = roleRef("Msvm_VirtualSystemSettingData", "InstanceID", settingsID);
  std::vector<std::pair<std::string, json>> rows{
      {"Msvm_ComputerSystem",
       {{"CreationClassName", "Msvm_ComputerSystem"},
        {"Name", vm.id},
        {"ElementName", vm.name},
        {"Caption", "Virtual Machine"},
        {"EnabledState", vm.enabledState},
        {"InstallDate", "20240101000000.000000+000"},
        {"TimeOfLastStateChange", "20240102000000.000000+000"},
        {"ProcessID", vm.enabledState == 2 ? 4000 : 0},
        {"OnTimeInMilliseconds", vm.uptimeMs}}},
      {"Msvm_VirtualSystemSettingData",
       {{"InstanceID", settingsID},
        {"ElementName", vm.name},
        {"VirtualSystemIdentifier", vm.id},
        {"VirtualSystemType", "Microsoft:Hyper-V:System:Realized"},
        {"Version", vm.configVersion},
        {"VirtualSystemSubType", fmt::format("Microsoft:Hyper-V:SubType:{}", vm.generation)},
        {"SecureBootEnabled", vm.secureBoot}}},
      {"Msvm_SecuritySettingData", {{"InstanceID", settingsID}, {"TpmEnabled", vm.tpm}}},
  };
  // The settings' components, each tied to the settings by an association.
  std::vector<std::pair<std::string, json>> parts{
      {"Msvm_ProcessorSettingData", {{"InstanceID", settingsID + "\\Processor"}, {"VirtualQuantity", vm.processors}}},
      {"Msvm_MemorySettingData", {{"InstanceID", settingsID + "\\Memory"}, {"VirtualQuantity", vm.memoryMB}}}};
  for (size_t i = 0; i < vm.macs.size(); ++i) {
    parts.push_back({"Msvm_SyntheticEthernetPortSettingData",
                     {{"InstanceID", fmt::format("{}\\NIC{}", settingsID, i)}, {"Address", vm.macs[i]}}});
  }
  for (size_t i = 0; i < vm.disks.size(); ++i) {
    parts.push_back({"Msvm_StorageAllocationSettingData",
                     {{"InstanceID", fmt::format("{}\\Disk{}\\D", settingsID, i)},
                      {"ResourceSubType", "Microsoft:Hyper-V:Virtual Hard Disk"},
                      {"HostResource", {vm.disks[i]}},
                      {"Access", 3}}});
  }
  if (vm.kvp) {
    json items = json::array();
    for (const auto& [k, v] : *vm.kvp) {
      items.push_back(embeddedInstance("Msvm_KvpExchangeDataItem", {{"Name", k}, {"Data", v}, {"Source", "2"}}));
    }
    rows.push_back({"Msvm_KvpExchangeComponent", {{"SystemName", vm.id}, {"GuestIntrinsicExchangeItems", items}}});
  }
  if (!vm.guestAddresses.empty()) {
    rows.push_back({"Msvm_GuestNetworkAdapterConfiguration",
                    {{"InstanceID", "Microsoft:GuestNetwork\\" + vm.id + "\\0"}, {"IPAddresses", vm.guestAddresses}}});
  }
  for (auto& [cls, props] : rows) {
    if (auto p = put(cls, props); !p) return std::unexpected(p.error());
  }
  for (auto& [cls, props] : parts) {
    if (auto p = put(cls, props); !p) return std::unexpected(p.error());
    json assoc{{"GroupComponent", settingsRef},
               {"PartComponent", roleRef(cls, "InstanceID", props["InstanceID"].get<std::string>())}};
    if (auto p = put("Msvm_VirtualSystemSettingDataComponent", assoc); !p) return std::unexpected(p.error());
  }
  return errs::Ok();
}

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
