/*
 * Builds the Hyper-V part of the simulated machine's CIM state and carries out the role's methods
 * on it. The install functions define classes and fixed rows, AddVM and DeclareDisks fill in
 * machines and disk files, and the registered handlers edit the same JSON. A snapshot is made by
 * putSnapshot and ends in dropSnapshot, either destroyed or turned into a reference point that
 * keeps its instance ID. Rows are tied together by path texts in association rows, which the
 * lookups parse and follow. Lookups return raw pointers into the instances array, so whatever is
 * needed later must be copied before rows are appended or removed. AddSnapshot, DeclareDisks and
 * VMDiskPath fail while the virtualization namespace is absent.
 */
#include "platform/winsim/hyperv_role.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <pugixml.hpp>

#include <fmt/format.h>

#include "platform/winsim/cim.h"
#include "platform/winsim/host.h"
#include "platform/winsim/rct_journal.h"
#include "platform/winsim/state_file.h"
#include "platform/winsim/win32_errors.h"

namespace kelvo::platform::winsim {

namespace {

using cim::ClassDef;
using nlohmann::json;

// The classes of the role. Later work adds its classes and methods here
// (and method handlers through cim::RegisterMethod).
std::vector<ClassDef> roleClasses() {
  // Shape shared by the service classes: CreationClassName and Name together form the key.
  // InstallHyperVRole writes exactly these four properties for each service.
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
  // Shape shared by the classes keyed by InstanceID alone. The two common properties are put in
  // front of the class's own, so callers list just what is special to the class.
  auto settings = [](std::string name, std::string super, std::vector<std::pair<std::string, cim::Type>> props) {
    props.insert(props.begin(), {{"InstanceID", "string"}, {"ElementName", "string"}});
    return ClassDef{std::move(name), std::move(super), {"InstanceID"}, std::move(props), {}};
  };
  ClassDef imageService = service("Msvm_ImageManagementService", "CIM_Service");
  ClassDef snapshotService = service("Msvm_VirtualSystemSnapshotService", "CIM_VirtualSystemSnapshotService");
  // Each method is its name, its in-parameters and its out-parameters. The names must agree with
  // those given to cim::RegisterMethod below, and the in-parameter names with what the handlers
  // read from c.in.
  snapshotService.methods = {
      {"CreateSnapshot",
       {{"AffectedSystem", "ref"}, {"SnapshotSettings", "string"}, {"SnapshotType", "uint16"}},
       {{"ResultingSnapshot", "ref"}, {"Job", "ref"}}},
      {"ConvertToReferencePoint", {{"AffectedSnapshot", "ref"}}, {{"ResultingReferencePoint", "ref"}, {"Job", "ref"}}},
      {"DestroySnapshot", {{"AffectedSnapshot", "ref"}}, {{"Job", "ref"}}}};
  ClassDef managementService = service("Msvm_VirtualSystemManagementService", "CIM_VirtualSystemManagementService");
  managementService.methods = {{"ModifySystemSettings", {{"SystemSettings", "string"}}, {{"Job", "ref"}}}};
  ClassDef referencePointService =
      service("Msvm_VirtualSystemReferencePointService", "CIM_VirtualSystemReferencePointService");
  referencePointService.methods = {{"DestroyReferencePoint", {{"AffectedReferencePoint", "ref"}}, {{"Job", "ref"}}}};
  // A link between two objects has no identity of its own: both references together are its key.
  auto association = [](std::string name, std::string super) {
    return ClassDef{std::move(name), std::move(super), {"Antecedent", "Dependent"},
                    {{"Antecedent", "ref"}, {"Dependent", "ref"}}, {}};
  };
  // This has to come before the list below, which copies imageService; a method added later would
  // not reach the defined class.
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
      managementService,
      snapshotService,
      referencePointService,
      imageService,
      settings("Msvm_VirtualSystemSettingData", "CIM_VirtualSystemSettingData",
               {{"VirtualSystemIdentifier", "string"},
                {"VirtualSystemType", "string"},
                {"Version", "string"},
                {"VirtualSystemSubType", "string"},
                {"SecureBootEnabled", "boolean"},
                {"Notes", "string[]"},
                {"CreationTime", "datetime"},
                {"ConfigurationDataRoot", "string"},
                {"ConfigurationFile", "string"}}),
      settings("Msvm_VirtualSystemReferencePoint", "CIM_ManagedElement",
               {{"VirtualSystemIdentifier", "string"},
                {"ReferencePointType", "uint16"},
                {"ConsistencyLevel", "uint8"},
                {"HasAssociatedData", "boolean"},
                {"VirtualDiskIdentifiers", "string[]"},
                {"ResilientChangeTrackingIdentifiers", "string[]"}}),
      association("Msvm_SnapshotOfVirtualSystem", "CIM_ElementSettingData"),
      association("Msvm_ReferencePointOfVirtualSystem", "CIM_Dependency"),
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
  // The job classes join the role's own, so InstallHyperVRole defines them in the same namespace.
  for (auto& c : cim::JobClasses()) classes.push_back(std::move(c));
  return classes;
}

// Folds case byte by byte for comparing class names, IDs and paths. The cast to unsigned char is
// needed because std::tolower is undefined for negative values, which bytes above 127 have where
// char is signed.
std::string roleLower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An embedded instance in the form WMI's GetText gives (CIM DTD 2.0).
std::string embeddedInstance(std::string_view cls, const std::vector<std::pair<std::string, std::string>>& props) {
  // Every property is written as a string, numbers included, so callers convert first. Values are
  // escaped; the class and property names go in as given and must already be valid in an XML
  // attribute.
  std::string out = fmt::format("<INSTANCE CLASSNAME=\"{}\">", cls);
  for (const auto& [n, v] : props) {
    out += fmt::format("<PROPERTY NAME=\"{}\" TYPE=\"string\"><VALUE>{}</VALUE></PROPERTY>", n, XMLEscape(v));
  }
  return out + "</INSTANCE>";
}

// Finds the role's namespace without regard to case and returns a pointer into state, or null when
// the role is not installed. Callers turn null into an error instead of creating the namespace.
json* virtualizationNS(json& state) {
  auto& nss = state["namespaces"];
  if (!nss.is_object()) return nullptr;
  for (auto it = nss.begin(); it != nss.end(); ++it) {
    if (roleLower(it.key()) == roleLower(std::string(cim::kVirtualizationV2))) return &it.value();
  }
  return nullptr;
}

// Builds an object path with one key. Backslashes and quotes in the value are escaped, so
// Microsoft:X\Disk0\D is stored as Microsoft:X\\Disk0\\D between the quotes. Instance IDs of
// components contain backslashes, so a path put together without this would not name the same
// object once parsed.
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
  // Without a disk model the lookup runs over an empty object and ends in the file-not-found error
  // below. The reference keeps the chosen value alive for the whole function, which d relies on as
  // it points into it.
  const json& disks = c.state.contains("disks") ? c.state["disks"] : json::object();
  const json* d = nullptr;
  for (auto it = disks.begin(); it != disks.end(); ++it) {
    if (roleLower(it.key()) == roleLower(path)) d = &it.value();
  }
  // Only the model is consulted: a file that exists on the machine but was not declared is
  // reported as not found.
  if (!d) return std::unexpected(Win32Error(kErrorFileNotFound, "GetVirtualHardDiskSettingData " + path));
  cim::MethodOutcome o;
  // Fields the entry lacks fall back to defaults, such as 512-byte logical and 4096-byte physical
  // sectors. Path repeats the caller's spelling, not the one stored in the model.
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


// Recovery snapshots and reference points. A snapshot is a settings object
// of a snapshot type tied to its machine by Msvm_SnapshotOfVirtualSystem,
// with its own disk attachments; its disk files are frozen copies declared
// in the disk model (same virtual disk identifier, same parent), each
// remembering the machine's file and attachment it was taken from. A
// reference point takes the snapshot's instance ID and records, per disk,
// the change-tracking ID its source file had; the file then gets a new one.
constexpr std::string_view kRecoveryType = "Microsoft:Hyper-V:Snapshot:Recovery";
// The snapshot kind follows this prefix: AddSnapshot appends its type to it, and
// recoverySnapshotAt uses it to tell snapshots from a machine's live settings, whose type begins
// "Microsoft:Hyper-V:System:".
constexpr std::string_view kSnapshotTypePrefix = "Microsoft:Hyper-V:Snapshot:";
// Handed back as a method's return value inside a normal outcome, so bad arguments reach the
// client as a completed call and not as an error of the call itself.
constexpr std::uint32_t kReturnInvalidParameter = 32773;

// Gives the namespace's rows, replacing a missing or wrongly typed value with an empty array so
// that callers can iterate and append at once. Appending may move the rows and so invalidates
// pointers that roleFind returned.
json& roleInstances(json& ns) {
  if (!ns["instances"].is_array()) ns["instances"] = json::array();
  return ns["instances"];
}

// Reads a property as text. A missing property, a number or a null all read as "", so callers can
// compare without checking types first.
std::string roleText(const json& props, const char* name) {
  auto it = props.find(name);
  return it != props.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The instance of the class whose property equals value (without case).
json* roleFind(json& ns, std::string_view cls, const char* prop, std::string_view value) {
  // The first matching row wins. The pointer returned leads into the instances array and holds
  // only until a row is added or the array is replaced.
  std::string want = roleLower(std::string(value)), wantCls = roleLower(std::string(cls));
  for (auto& inst : roleInstances(ns)) {
    if (!inst.is_object() || roleLower(inst.value("class", std::string())) != wantCls) continue;
    if (roleLower(roleText(inst["props"], prop)) == want) return &inst;
  }
  return nullptr;
}

// Whether a reference (an object path text) names the object of the class
// with that key value.
bool roleRefersTo(const json& ref, std::string_view cls, std::string_view key, std::string_view value) {
  // One matching key is enough and other keys in the path are ignored, so a machine path with both
  // CreationClassName and Name can be tested by Name alone. Class, key name and value are compared
  // without case.
  if (!ref.is_string()) return false;
  auto p = cim::ParsePathKeys(ref.get<std::string>());
  if (!p || roleLower(p->cls) != roleLower(std::string(cls))) return false;
  for (const auto& [k, v] : p->keys) {
    if (roleLower(k) == roleLower(std::string(key))) return roleLower(v) == roleLower(std::string(value));
  }
  return false;
}

// The key value of a path in-parameter ("" when absent or no path).
std::string rolePathKey(const json& in, const char* param, std::string_view key) {
  // Only the named key is taken; the class in the path is not checked here. The callers look the
  // value up within a fixed class, so a path to another kind of object has to match by its key
  // value there.
  auto p = cim::ParsePathKeys(in.value(param, std::string()));
  if (!p) return "";
  for (const auto& [k, v] : p->keys) {
    if (roleLower(k) == roleLower(std::string(key))) return v;
  }
  return "";
}

// Machines have a two-part key, so roleRef, which writes a single key, cannot name them. The ID is
// inserted without escaping and must hold no quote or backslash.
std::string vmRef(std::string_view vmID) {
  return fmt::format("Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"{}\"", vmID);
}

// Makes a repeatable GUID from a counter: the upper 32 bits of n, the kind, fixed middle groups,
// then the lower 48 bits. With n = 1 and kind 0x5A50 it is 00000000-5A50-4000-8000-000000000001.
// The kind keeps snapshot IDs apart from change-tracking IDs made with the same counter value.
std::string roleGUID(std::uint64_t n, std::uint16_t kind) {
  return fmt::format("{:08X}-{:04X}-4000-8000-{:012X}", static_cast<std::uint32_t>(n >> 32), kind,
                     n & 0xFFFFFFFFFFFFull);
}

// Hands out a number and stores the following one: the first call on a state without "next_id"
// returns 1 and leaves 2. The counter sits in the whole state, not in a namespace, so callers must
// pass the root object.
std::uint64_t roleNextID(json& state) {
  std::uint64_t n = state.value("next_id", std::uint64_t{1});
  state["next_id"] = n + 1;
  return n;
}

std::string cimDatetime(errs::TimePoint t) {
  // Rounding down, rather than towards zero, keeps the microseconds between 0 and 999999 even for
  // times before 1970.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::system_clock::time_point(secs));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // UTC is written, hence the +000 offset. A quarter second past 14:07:09 on 5 March 2024 becomes
  // 20240305140709.250000+000.
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}.{:06}+000", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

// Hyper-V's own name for a snapshot: "<machine> - (M/D/YYYY - h:mm:ss AM)".
std::string hyperVSnapshotName(std::string_view vmName, errs::TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(
      std::chrono::system_clock::time_point(std::chrono::floor<std::chrono::seconds>(t)));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // Hours 0 and 12 both show as 12, with AM and PM telling them apart: 00:05 is 12:05 AM and 14:07
  // is 2:07 PM. The time is UTC, so the name does not depend on the host's time zone.
  int h12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  return fmt::format("{} - ({}/{}/{} - {}:{:02}:{:02} {})", vmName, tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900, h12,
                     tm.tm_min, tm.tm_sec, tm.tm_hour < 12 ? "AM" : "PM");
}

// The disk attachments (Msvm_StorageAllocationSettingData) of a settings object.
std::vector<json*> roleDiskAttachments(json& ns, std::string_view settingsID) {
  // First collects the instance IDs that the component links name, then looks up the attachments
  // themselves. An attachment is found only through its link, so a row without one is invisible
  // here, to snapshots and to VMDiskPath.
  std::vector<std::string> ids;
  for (auto& inst : roleInstances(ns)) {
    if (!inst.is_object() || roleLower(inst.value("class", std::string())) != "msvm_virtualsystemsettingdatacomponent") {
      continue;
    }
    const json& props = inst["props"];
    if (!props.contains("GroupComponent") || !props.contains("PartComponent")) continue;
    if (!roleRefersTo(props["GroupComponent"], "Msvm_VirtualSystemSettingData", "InstanceID", settingsID)) continue;
    auto part = cim::ParsePathKeys(props["PartComponent"].is_string() ? props["PartComponent"].get<std::string>() : "");
    // Processor, memory and network parts hang on the same settings object through the same
    // association class; the class in the path sorts them out.
    if (!part || roleLower(part->cls) != "msvm_storageallocationsettingdata") continue;
    for (const auto& [k, v] : part->keys) ids.push_back(v);
  }
  std::vector<json*> out;
  for (const auto& id : ids) {
    // A link whose attachment no longer exists is passed over. The pointers share the limits of
    // roleFind: copy the rows before appending to the instances.
    if (json* d = roleFind(ns, "Msvm_StorageAllocationSettingData", "InstanceID", id)) out.push_back(d);
  }
  return out;
}

// The map from Windows path to the facts of a disk file, made empty when missing. Snapshot copies
// live in it beside the declared files and are marked by their "snapshot" field.
json& roleDiskModel(json& ns) {
  if (!ns["disks"].is_object()) ns["disks"] = json::object();
  return ns["disks"];
}

// Compares every key because the map itself is case-sensitive while Windows paths are not. Null
// means that the file was not declared.
json* roleDiskEntry(json& ns, std::string_view path) {
  json& disks = roleDiskModel(ns);
  for (auto it = disks.begin(); it != disks.end(); ++it) {
    if (roleLower(it.key()) == roleLower(std::string(path))) return &it.value();
  }
  return nullptr;
}

// What putSnapshot needs beyond the machine itself. The two callers fill it differently: the CIM
// method keeps the recovery type and may set a consistency level, while AddSnapshot sets the type
// and leaves the level at 0.
struct newSnapshot {
  std::string elementName;
  std::string type{kRecoveryType};
  std::optional<std::vector<std::string>> notes;  // none: no Notes property
  errs::TimePoint created;
  int consistencyLevel = 0;
};

// Adds a snapshot of the machine with copies of its disks; returns its instance ID.
// The snapshot's configuration files: a .vmcx, and a .vmgs for a
// generation-2 machine (its guest state), made on the machine's disk.
constexpr std::string_view kConfigRoot = "C:\\ProgramData\\Microsoft\\Windows\\Hyper-V";

errs::Status writeConfigFile(const Machine& m, const std::string& winPath, const std::string& content) {
  auto host = m.MapPath(winPath);
  if (!host) return std::unexpected(host.error());
  std::error_code ec;
  // The result is not looked at, because without the directory the stream fails to open and the
  // flush below reports it.
  std::filesystem::create_directories(std::filesystem::path(*host).parent_path(), ec);
  std::ofstream f(*host, std::ios::binary | std::ios::trunc);
  f << content;
  // Flushing before the check brings out errors that buffering would otherwise hide until the
  // stream is destroyed.
  if (!f.flush()) return std::unexpected(errs::Plain("write " + winPath));
  return errs::Ok();
}

void removeConfigFiles(const Machine& m, const std::string& guid) {
  // Both names are tried whatever the machine's generation. Removal of a file that is not there is
  // no error, so a generation-1 snapshot without a .vmgs needs no special case.
  for (const char* ext : {".vmcx", ".vmgs"}) {
    if (auto host = m.MapPath(fmt::format("{}\\Snapshots\\{}{}", kConfigRoot, guid, ext))) {
      std::error_code ec;
      std::filesystem::remove(*host, ec);
    }
  }
}

// A snapshot's copy of a machine's disk file, where the file exists on the
// machine: the bytes and the change journal as they are now (the copy's
// current change-tracking ID is the one a reference point reports); the
// live file goes on under a new ID, so later writes are told apart.
errs::Status freezeDiskFile(const Machine& m, const std::string& winPath, const std::string& copyWinPath) {
  auto src = m.MapPath(winPath);
  auto dst = m.MapPath(copyWinPath);
  std::error_code ec;
  // A disk that exists just as an entry in the model, or whose path does not map to the host,
  // counts as success: there are no bytes to freeze.
  if (!src || !dst || !std::filesystem::is_regular_file(*src, ec)) return errs::Ok();
  // Must come first: the journal is copied along with the data, and a file that had no journal yet
  // would make that copy fail.
  if (auto st = EnableJournal(*src); !st) return st;
  std::filesystem::create_directories(std::filesystem::path(*dst).parent_path(), ec);
  // Both copies must be done before RollJournal changes the source's ID; otherwise the copy would
  // carry the new ID, and changes since the snapshot could not be told from earlier ones. A
  // failure to create the directory surfaces here as a copy error.
  for (const auto& [from, to] : {std::pair{*src, *dst}, std::pair{JournalPath(*src), JournalPath(*dst)}}) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(errs::Errno(ec.value(), "copy " + from));
  }
  auto rolled = RollJournal(*src);
  if (!rolled) return std::unexpected(rolled.error());
  return errs::Ok();
}

void removeDiskFile(const Machine& m, const std::string& winPath) {
  if (auto host = m.MapPath(winPath)) {
    std::error_code ec;
    // Data and journal go together. Errors are dropped, so a copy that was never made, as for a
    // disk known only to the model, passes silently.
    std::filesystem::remove(*host, ec);
    std::filesystem::remove(JournalPath(*host), ec);
  }
}

// Writes the snapshot into ns and, when m is given, its files onto the machine; with a null m just
// the state changes. The caller supplies n, which must be unused because the snapshot's GUID comes
// from it alone. vm may point into the instances array: its ID is copied out before the first
// append.
errs::Result<std::string> putSnapshot(const Machine* m, json& ns, std::uint64_t n, const json& vm,
                                      const newSnapshot& snap) {
  const std::string vmID = roleText(vm.at("props"), "Name");
  const std::string guid = roleGUID(n, 0x5A50);
  const std::string snapID = "Microsoft:" + guid;
  // A machine's live settings carry its own ID after "Microsoft:", as AddVM writes them, so they
  // can be found without following a link.
  const std::string realizedID = "Microsoft:" + vmID;
  json* realized = roleFind(ns, "Msvm_VirtualSystemSettingData", "InstanceID", realizedID);
  json props{{"InstanceID", snapID},
             {"ElementName", snap.elementName},
             {"VirtualSystemIdentifier", vmID},
             {"VirtualSystemType", snap.type},
             {"CreationTime", cimDatetime(snap.created)},
             {"ConfigurationDataRoot", std::string(kConfigRoot)},
             {"ConfigurationFile", "Snapshots\\" + guid + ".vmcx"}};
  // An empty list still writes the property; only an absent one leaves it out.
  if (snap.notes) props["Notes"] = *snap.notes;
  if (realized) {
    props["Version"] = roleText((*realized)["props"], "Version");
    props["VirtualSystemSubType"] = roleText((*realized)["props"], "VirtualSystemSubType");
  }
  if (m) {
    const std::string base = fmt::format("{}\\Snapshots\\{}", kConfigRoot, guid);
    if (auto st = writeConfigFile(*m, base + ".vmcx", fmt::format("vmcx {} of {}\n", snapID, vmID)); !st) {
      return std::unexpected(st.error());
    }
    // AddVM ends the subtype with the generation, as in "Microsoft:Hyper-V:SubType:2". A machine
    // without live settings has no subtype here and gets no .vmgs.
    if (roleText(props, "VirtualSystemSubType").ends_with(":2")) {
      if (auto st = writeConfigFile(*m, base + ".vmgs", fmt::format("vmgs {} of {}\n", snapID, vmID)); !st) {
        return std::unexpected(st.error());
      }
    }
  }
  const std::string snapRef = roleRef("Msvm_VirtualSystemSettingData", "InstanceID", snapID);
  auto& instances = roleInstances(ns);
  // The consistency level stands beside "props", not in it, since the settings class declares no
  // such property. The conversion to a reference point reads it from there.
  instances.push_back({{"class", "Msvm_VirtualSystemSettingData"},
                       {"props", props},
                       {"_snapshot", {{"consistency_level", snap.consistencyLevel}}}});
  instances.push_back({{"class", "Msvm_SnapshotOfVirtualSystem"},
                       {"props", {{"Antecedent", vmRef(vmID)}, {"Dependent", snapRef}}}});
  // From here on realized is used only as a yes or no: the appends above may have moved the row it
  // pointed to. Without live settings there are no disks to copy and the snapshot is complete.
  if (!realized) return snapID;
  std::vector<json> attachments;
  // The rows are copied by value because the loop below appends to the same array, which would
  // leave these pointers dangling.
  for (json* d : roleDiskAttachments(ns, realizedID)) attachments.push_back(*d);
  for (const auto& src : attachments) {
    const json& sp = src.at("props");
    std::string srcID = roleText(sp, "InstanceID");
    // Keeps the part of the ID after the machine's: Microsoft:<vm>\Disk0\D gives \Disk0\D, and the
    // snapshot's attachment becomes Microsoft:<guid>\Disk0\D. An ID no longer than the machine's
    // gets \Disk.
    std::string suffix = srcID.size() > realizedID.size() ? srcID.substr(realizedID.size()) : "\\Disk";
    json copies = json::array();
    for (const auto& file : sp.value("HostResource", json::array())) {
      if (!file.is_string()) continue;
      std::string path = file.get<std::string>();
      auto slash = path.find_last_of('\\');
      std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
      // C:\VMs\a.vhdx is copied to C:\VMs\Snapshots\<guid>\a.vhdx. The GUID directory keeps
      // snapshots of one file apart; a path without a backslash starts directly at Snapshots.
      std::string copy = dir + "Snapshots\\" + guid + "\\" + path.substr(slash == std::string::npos ? 0 : slash + 1);
      // A file the model lacks has no copy the image service could read either.
      if (json* e = roleDiskEntry(ns, path)) {
        json c = *e;
        // The copy must not hold a change-tracking ID of its own in the model: the conversion
        // follows "source" to the live file and reads it there. "snapshot" is what dropSnapshot
        // later searches for.
        c.erase("rct_id");
        c["source"] = path;
        c["snapshot"] = snapID;
        roleDiskModel(ns)[copy] = c;
      }
      if (m) {
        // Runs whether or not the model knows the file, and its failure ends the snapshot with an
        // error.
        if (auto st = freezeDiskFile(*m, path, copy); !st) return std::unexpected(st.error());
      }
      copies.push_back(copy);
    }
    json dp = sp;
    dp["InstanceID"] = snapID + suffix;
    dp["HostResource"] = copies;
    // "_source_instance" remembers the live attachment, which a reference point reports as the
    // virtual disk identifier after the snapshot's own rows are gone.
    instances.push_back({{"class", "Msvm_StorageAllocationSettingData"}, {"props", dp}, {"_source_instance", srcID}});
    // Without this link roleDiskAttachments would not find the new attachment, and neither
    // conversion nor removal would reach it.
    instances.push_back({{"class", "Msvm_VirtualSystemSettingDataComponent"},
                         {"props",
                          {{"GroupComponent", snapRef},
                           {"PartComponent", roleRef("Msvm_StorageAllocationSettingData", "InstanceID",
                                                     dp["InstanceID"].get<std::string>())}}}});
  }
  return snapID;
}

// Removes a snapshot's settings, attachments, links and disk copies.
void dropSnapshot(const Machine* m, json& ns, const std::string& snapID) {
  // The configuration files are named by the bare GUID, so the ten characters of "Microsoft:" are
  // cut off.
  if (m && snapID.starts_with("Microsoft:")) removeConfigFiles(*m, snapID.substr(10));
  std::vector<std::string> attachments;
  // Has to be gathered before the rows are filtered: attachments are reached through the component
  // links, which the loop below moves away or drops.
  for (json* d : roleDiskAttachments(ns, snapID)) attachments.push_back(roleLower(roleText((*d)["props"], "InstanceID")));
  json kept = json::array();
  for (auto& inst : roleInstances(ns)) {
    std::string cls = inst.is_object() ? roleLower(inst.value("class", std::string())) : "";
    const json& props = inst.is_object() && inst.contains("props") ? inst["props"] : json::object();
    // Four kinds of row belong to a snapshot: its settings, its attachments, the links from
    // settings to attachments, and the link to its machine. Rows that match none of these are kept
    // in their order.
    bool drop =
        (cls == "msvm_virtualsystemsettingdata" && roleLower(roleText(props, "InstanceID")) == roleLower(snapID)) ||
        (cls == "msvm_storageallocationsettingdata" &&
         std::find(attachments.begin(), attachments.end(), roleLower(roleText(props, "InstanceID"))) !=
             attachments.end()) ||
        (cls == "msvm_virtualsystemsettingdatacomponent" && props.contains("GroupComponent") &&
         roleRefersTo(props["GroupComponent"], "Msvm_VirtualSystemSettingData", "InstanceID", snapID)) ||
        (cls == "msvm_snapshotofvirtualsystem" && props.contains("Dependent") &&
         roleRefersTo(props["Dependent"], "Msvm_VirtualSystemSettingData", "InstanceID", snapID));
    if (!drop) kept.push_back(std::move(inst));
  }
  // Replaces the whole array, so pointers obtained before the call, including the one to the
  // snapshot itself, are no longer usable.
  ns["instances"] = std::move(kept);
  json& disks = roleDiskModel(ns);
  for (auto it = disks.begin(); it != disks.end();) {
    // Only copies carry a "snapshot" field with this ID; the live file they came from has its own
    // entry and stays.
    if (it->is_object() && roleLower(it->value("snapshot", std::string())) == roleLower(snapID)) {
      // The path is the entry's key, so the file must go before the entry is erased.
      if (m) removeDiskFile(*m, it.key());
      it = disks.erase(it);
    } else {
      ++it;
    }
  }
}

cim::MethodOutcome invalidParameter() {
  cim::MethodOutcome o;
  o.returnValue = kReturnInvalidParameter;
  return o;
}

// "CreateSnapshot": a snapshot of the machine named by "AffectedSystem",
// answered with a job that affects the new settings object.
errs::Result<cim::MethodOutcome> createSnapshotMethod(cim::MethodCall& c) {
  // The host is also an Msvm_ComputerSystem row, and its caption is what sets it apart. A path to
  // the host is therefore answered with the invalid-parameter value, as is an unknown machine.
  json* vm = roleFind(c.state, "Msvm_ComputerSystem", "Name", rolePathKey(c.in, "AffectedSystem", "Name"));
  if (!vm || roleText((*vm)["props"], "Caption") != "Virtual Machine") return invalidParameter();
  newSnapshot snap;
  snap.created = c.clock.Now();
  snap.elementName = hyperVSnapshotName(roleText((*vm)["props"], "ElementName"), snap.created);
  // An empty list, not an absent one, so the settings object has a Notes property from the start.
  snap.notes = std::vector<std::string>{};
  // The consistency level asked for is kept with the snapshot (a reference
  // point made from it reports it).
  pugi::xml_document doc;
  // Settings that are missing or do not parse are not an error: the level then stays 0, as it also
  // does when the value is not a number.
  if (doc.load_string(c.in.value("SnapshotSettings", std::string()).c_str())) {
    for (auto p : doc.child("INSTANCE").children("PROPERTY")) {
      if (std::string_view(p.attribute("NAME").value()) == "ConsistencyLevel") {
        snap.consistencyLevel = p.child("VALUE").text().as_int();
      }
    }
  }
  // The ID counter comes from the call because c.state is the namespace and not the whole state
  // that AddSnapshot works on.
  auto id = putSnapshot(c.machine, c.state, c.nextID(), *vm, snap);
  if (!id) return std::unexpected(id.error());
  cim::MethodOutcome o;
  o.asJob = true;
  // The same path serves as the object the job affects and as the ResultingSnapshot out-parameter.
  o.affected = {roleRef("Msvm_VirtualSystemSettingData", "InstanceID", *id)};
  o.out["ResultingSnapshot"] = o.affected[0];
  return o;
}

// "ModifySystemSettings": the element name and notes of a settings object,
// from the embedded instance in "SystemSettings".
errs::Result<cim::MethodOutcome> modifySystemSettingsMethod(cim::MethodCall& c) {
  pugi::xml_document doc;
  // Here the embedded instance is required, since it names the object to change; text that does
  // not parse is an invalid parameter.
  if (!doc.load_string(c.in.value("SystemSettings", std::string()).c_str())) return invalidParameter();
  auto inst = doc.child("INSTANCE");
  // Optionals tell a property that was not sent from one sent empty: the first leaves the stored
  // value alone, the second clears it.
  std::optional<std::string> id, name;
  std::optional<std::vector<std::string>> notes;
  for (auto p : inst.children()) {
    std::string_view prop = p.attribute("NAME").value();
    if (std::string_view(p.name()) == "PROPERTY" && prop == "InstanceID") id = p.child("VALUE").text().get();
    if (std::string_view(p.name()) == "PROPERTY" && prop == "ElementName") name = p.child("VALUE").text().get();
    if (std::string_view(p.name()) == "PROPERTY.ARRAY" && prop == "Notes") {
      // Set before the values are read, so an array without values yields an empty list and
      // removes the existing notes.
      notes.emplace();
      for (auto v : p.child("VALUE.ARRAY").children("VALUE")) notes->push_back(v.text().get());
    }
  }
  // The target may be a machine's live settings or a snapshot, as both are rows of this class; the
  // type is not checked.
  json* target = id ? roleFind(c.state, "Msvm_VirtualSystemSettingData", "InstanceID", *id) : nullptr;
  if (!target) return invalidParameter();
  if (name) (*target)["props"]["ElementName"] = *name;
  if (notes) (*target)["props"]["Notes"] = *notes;
  return cim::MethodOutcome{};
}

// Resolves a path parameter to a snapshot of any type under the snapshot prefix. A path to a
// machine's live settings gives null, which keeps DestroySnapshot from removing them. The pointer
// dies with the next change to the instances.
json* recoverySnapshotAt(cim::MethodCall& c, const char* param) {
  json* snap = roleFind(c.state, "Msvm_VirtualSystemSettingData", "InstanceID", rolePathKey(c.in, param, "InstanceID"));
  if (!snap || !roleText((*snap)["props"], "VirtualSystemType").starts_with(kSnapshotTypePrefix)) return nullptr;
  return snap;
}

// "ConvertToReferencePoint": the recovery snapshot becomes a reference point
// with the same instance ID.
errs::Result<cim::MethodOutcome> convertToReferencePointMethod(cim::MethodCall& c) {
  json* snap = recoverySnapshotAt(c, "AffectedSnapshot");
  // Narrower than destroying, which takes any snapshot type: a conversion accepts recovery
  // snapshots alone.
  if (!snap || roleText((*snap)["props"], "VirtualSystemType") != kRecoveryType) return invalidParameter();
  // Copied, because dropSnapshot below removes the row while its name, machine and ID are still
  // needed for the reference point.
  const json props = (*snap)["props"];
  const std::string snapID = roleText(props, "InstanceID");
  const int level = snap->contains("_snapshot") ? (*snap)["_snapshot"].value("consistency_level", 0) : 0;
  // Parallel lists: each attachment adds one entry to both, so the same index speaks of the same
  // disk.
  json diskIDs = json::array(), rctIDs = json::array();
  for (json* d : roleDiskAttachments(c.state, snapID)) {
    diskIDs.push_back(d->value("_source_instance", roleText((*d)["props"], "InstanceID")));
    std::string rct;
    for (const auto& file : (*d)["props"].value("HostResource", json::array())) {
      json* copy = file.is_string() ? roleDiskEntry(c.state, file.get<std::string>()) : nullptr;
      // Goes from the attachment's file to the copy's entry, then by "source" to the live file's
      // entry. If either is missing the file adds nothing, and the disk may end with an empty
      // tracking ID.
      json* source = copy ? roleDiskEntry(c.state, copy->value("source", std::string())) : nullptr;
      if (!source) continue;
      // A file on the machine: the ID its journal had when the snapshot froze it.
      if (c.machine) {
        if (auto host = c.machine->MapPath(file.get<std::string>())) {
          // Reads the copy's journal, not the live file's, whose ID was already rolled when the
          // snapshot was taken. That is why this branch leaves the model's "rct_id" untouched.
          auto journal = LoadJournal(*host);
          if (!journal) return std::unexpected(journal.error());
          if (*journal) {
            rct = (*journal)->Current();
            continue;
          }
        }
      }
      // A declared file only: the ID the model had when the snapshot was
      // taken; the file moves on to a new one.
      rct = source->value("rct_id", std::string());
      // A file that was never tracked gets an ID now, and a second one is then stored as the
      // file's current ID. The point thus reports one ID while the live file continues under
      // another.
      if (rct.empty()) rct = "rctid:" + roleGUID(c.nextID(), 0x5C70);
      (*source)["rct_id"] = "rctid:" + roleGUID(c.nextID(), 0x5C70);
    }
    rctIDs.push_back(rct);
  }
  // Must follow the loop, which still needs the copies' entries and journals; this call deletes
  // both.
  dropSnapshot(c.machine, c.state, snapID);
  const std::string vmID = roleText(props, "VirtualSystemIdentifier");
  // The point takes over the snapshot's instance ID under another class, so the two paths differ
  // only in the class name.
  const std::string rpRef = roleRef("Msvm_VirtualSystemReferencePoint", "InstanceID", snapID);
  auto& instances = roleInstances(c.state);
  instances.push_back({{"class", "Msvm_VirtualSystemReferencePoint"},
                       {"props",
                        {{"InstanceID", snapID},
                         {"ElementName", roleText(props, "ElementName")},
                         {"VirtualSystemIdentifier", vmID},
                         {"ReferencePointType", 1},
                         {"ConsistencyLevel", level},
                         {"HasAssociatedData", false},
                         {"VirtualDiskIdentifiers", diskIDs},
                         {"ResilientChangeTrackingIdentifiers", rctIDs}}}});
  instances.push_back({{"class", "Msvm_ReferencePointOfVirtualSystem"},
                       {"props", {{"Antecedent", vmRef(vmID)}, {"Dependent", rpRef}}}});
  cim::MethodOutcome o;
  o.asJob = true;
  o.affected = {rpRef};
  o.out["ResultingReferencePoint"] = rpRef;
  return o;
}

errs::Result<cim::MethodOutcome> destroySnapshotMethod(cim::MethodCall& c) {
  json* snap = recoverySnapshotAt(c, "AffectedSnapshot");
  if (!snap) return invalidParameter();
  // The ID is handed over as a text of its own, not as a reference into the row that is about to
  // be removed.
  dropSnapshot(c.machine, c.state, roleText((*snap)["props"], "InstanceID"));
  cim::MethodOutcome o;
  o.asJob = true;
  return o;
}

// Removes the point and its link to the machine. No file is touched, since the disk copies went
// when the snapshot was converted.
errs::Result<cim::MethodOutcome> destroyReferencePointMethod(cim::MethodCall& c) {
  std::string id = rolePathKey(c.in, "AffectedReferencePoint", "InstanceID");
  // Checked before filtering, so an unknown ID is reported as an invalid parameter and does not
  // pass as a job that removed nothing.
  if (!roleFind(c.state, "Msvm_VirtualSystemReferencePoint", "InstanceID", id)) return invalidParameter();
  json kept = json::array();
  for (auto& inst : roleInstances(c.state)) {
    std::string cls = inst.is_object() ? roleLower(inst.value("class", std::string())) : "";
    const json& props = inst.is_object() && inst.contains("props") ? inst["props"] : json::object();
    bool drop = (cls == "msvm_virtualsystemreferencepoint" && roleLower(roleText(props, "InstanceID")) == roleLower(id)) ||
                (cls == "msvm_referencepointofvirtualsystem" && props.contains("Dependent") &&
                 roleRefersTo(props["Dependent"], "Msvm_VirtualSystemReferencePoint", "InstanceID", id));
    if (!drop) kept.push_back(std::move(inst));
  }
  c.state["instances"] = std::move(kept);
  cim::MethodOutcome o;
  o.asJob = true;
  return o;
}

}  // namespace

// Connects the methods declared in roleClasses to their handlers. Class and method names here must
// match those definitions.
void RegisterHyperVRoleMethods() {
  cim::RegisterMethod("Msvm_ImageManagementService", "GetVirtualHardDiskSettingData", getDiskSettings);
  cim::RegisterMethod("Msvm_VirtualSystemSnapshotService", "CreateSnapshot", createSnapshotMethod);
  cim::RegisterMethod("Msvm_VirtualSystemSnapshotService", "ConvertToReferencePoint", convertToReferencePointMethod);
  cim::RegisterMethod("Msvm_VirtualSystemSnapshotService", "DestroySnapshot", destroySnapshotMethod);
  cim::RegisterMethod("Msvm_VirtualSystemManagementService", "ModifySystemSettings", modifySystemSettingsMethod);
  cim::RegisterMethod("Msvm_VirtualSystemReferencePointService", "DestroyReferencePoint", destroyReferencePointMethod);
}

errs::Result<std::string> AddSnapshot(const Machine& m, const SnapshotFacts& f) {
  std::string id;
  // Lookup, numbering and insertion happen within one update, so they all work on the same state.
  // The new ID leaves the callback through the captured variable.
  auto st = cim::Repository(m, common::util::SystemTime()).Update([&](json& state) -> errs::Status {
    json* ns = virtualizationNS(state);
    if (!ns) return std::unexpected(errs::Plain("the Hyper-V role is not installed"));
    json* vm = roleFind(*ns, "Msvm_ComputerSystem", "Name", f.vmID);
    if (!vm || roleText((*vm)["props"], "Caption") != "Virtual Machine") {
      return std::unexpected(errs::Plain("no virtual machine " + f.vmID));
    }
    newSnapshot snap;
    snap.created = f.created;
    snap.elementName = f.name.empty() ? hyperVSnapshotName(roleText((*vm)["props"], "ElementName"), f.created) : f.name;
    // The type "Recovery" gives the one kind that ConvertToReferencePoint accepts; other types can
    // be added and destroyed but not converted.
    snap.type = std::string(kSnapshotTypePrefix) + f.type;
    snap.notes = f.notes;
    // The number is drawn from the root state while the rows go into the namespace.
    auto r = putSnapshot(&m, *ns, roleNextID(state), *vm, snap);
    if (!r) return std::unexpected(r.error());
    id = *r;
    return errs::Ok();
  });
  if (!st) return std::unexpected(st.error());
  return id;
}

errs::Status DeclareDisks(const Machine& m, const std::vector<VirtualDiskFacts>& disks) {
  return cim::Repository(m, common::util::SystemTime()).Update([&](json& state) -> errs::Status {
    json* ns = virtualizationNS(state);
    if (!ns) return std::unexpected(errs::Plain("the Hyper-V role is not installed"));
    // An existing entry under the same path is replaced whole, so a tracking ID stored there is
    // dropped with it.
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

// Writes a machine as separate rows: the computer system, its live settings, then processor,
// memory, network and disk parts with their links. The first row that fails ends the call, and
// nothing here takes back the rows already put.
errs::Status AddVM(const Machine& m, const VMSpec& vm) {
  cim::Repository repo(m, common::util::SystemTime());
  constexpr std::string_view ns = cim::kVirtualizationV2;
  auto put = [&](std::string_view cls, json props) -> errs::Result<std::string> {
    return repo.PutInstance(ns, cls, props);
  };
  // This form is relied on elsewhere: putSnapshot and VMDiskPath rebuild it from the machine's ID
  // to reach the live settings and disks.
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
  // The position is part of the ID, so two adapters with the same address remain separate rows.
  for (size_t i = 0; i < vm.macs.size(); ++i) {
    parts.push_back({"Msvm_SyntheticEthernetPortSettingData",
                     {{"InstanceID", fmt::format("{}\\NIC{}", settingsID, i)}, {"Address", vm.macs[i]}}});
  }
  // Disk 0 becomes Microsoft:<vm>\Disk0\D; putSnapshot carries the part after the machine's ID
  // over to the snapshot's attachment.
  for (size_t i = 0; i < vm.disks.size(); ++i) {
    parts.push_back({"Msvm_StorageAllocationSettingData",
                     {{"InstanceID", fmt::format("{}\\Disk{}\\D", settingsID, i)},
                      {"ResourceSubType", "Microsoft:Hyper-V:Virtual Hard Disk"},
                      {"HostResource", {vm.disks[i]}},
                      {"Access", 3}}});
  }
  // Without key-value data the component row is left out altogether, whereas an empty set writes a
  // row with an empty item list.
  if (vm.kvp) {
    json items = json::array();
    // Each pair becomes an embedded instance in XML text, because the property is an array of
    // strings.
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
  // Each part is put before its link, so a link is written only once the object it names has been
  // accepted. Without the link a disk would not count as the machine's.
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
  // The order matters: the namespace holds the classes, and the classes describe the rows put
  // afterwards.
  if (auto st = repo.AddNamespace(cim::kVirtualizationV2); !st) return st;
  for (const auto& c : roleClasses()) {
    if (auto st = repo.DefineClass(cim::kVirtualizationV2, c); !st) return st;
  }
  // A machine without a stored host name still needs one, as it is a key value of the host's row
  // and the SystemName of the services.
  std::string host = HostName(m).value_or("KELVO-SIM");
  auto put = [&](std::string_view cls, nlohmann::json props) -> errs::Status {
    auto p = repo.PutInstance(cim::kVirtualizationV2, cls, props);
    if (!p) return std::unexpected(p.error());
    return errs::Ok();
  };
  // The host shares the class of the virtual machines. Its caption is what later keeps it from
  // being taken for one in snapshot calls and disk lookups.
  if (auto st = put("Msvm_ComputerSystem", {{"CreationClassName", "Msvm_ComputerSystem"},
                                            {"Name", host},
                                            {"ElementName", host},
                                            {"Caption", "Hosting Computer System"},
                                            {"EnabledState", 2}});
      !st) {
    return st;
  }
  // One row per service, to give clients an object on which to call the methods. The class name
  // doubles as CreationClassName, half of the key.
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
  // Starting from an empty namespace makes the call replace the earlier cluster: nodes missing
  // from the new facts do not linger.
  if (auto st = repo.RemoveNamespace(cim::kMSCluster); !st) return st;
  if (auto st = repo.AddNamespace(cim::kMSCluster); !st) return st;
  for (const auto& def : std::vector<ClassDef>{
           {"MSCluster_Cluster", "", {"Name"}, {{"Name", "string"}}, {}},
           {"MSCluster_ClusterService", "", {"Name"}, {{"Name", "string"}, {"ElementName", "string"}}, {}},
           {"MSCluster_Node", "", {"Name"}, {{"Name", "string"}}, {}},
       }) {
    if (auto st = repo.DefineClass(cim::kMSCluster, def); !st) return st;
  }
  // The cluster's ID is stored as the ElementName of the service row, not with the cluster's name.
  std::vector<std::pair<std::string, nlohmann::json>> rows{
      {"MSCluster_Cluster", {{"Name", c.name}}},
      {"MSCluster_ClusterService", {{"Name", "ClusSvc"}, {"ElementName", c.id}}}};
  // One row per node, keyed by name, so the names should be distinct.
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

namespace kelvo::platform::winsim {

// Finds a disk file of a machine, given the machine's ID or name and either a disk path or a
// position. The path is returned as the attachment stores it.
errs::Result<std::string> VMDiskPath(const Machine& m, const std::string& vm, const std::string& disk) {
  std::string found;
  // The change is none: the update is the one whole read under the lock.
  auto st = cim::Repository(m, common::util::SystemTime()).Update([&](json& state) -> errs::Status {
    json* ns = virtualizationNS(state);
    if (!ns) return std::unexpected(errs::Plain("the Hyper-V role is not installed"));
    std::string id;
    for (auto& inst : roleInstances(*ns)) {
      if (!inst.is_object() || roleLower(inst.value("class", std::string())) != "msvm_computersystem") continue;
      const json& p = inst["props"];
      if (roleText(p, "Caption") != "Virtual Machine") continue;
      // The ID is compared without case but the display name exactly. Display names need not be
      // unique: when several machines match, the last one in the array is taken.
      if (roleLower(roleText(p, "Name")) == roleLower(vm) || roleText(p, "ElementName") == vm) id = roleText(p, "Name");
    }
    if (id.empty()) return std::unexpected(errs::Plain("no virtual machine " + vm));
    // Flattens the attachments, so a position counts files and not attachments when one of them
    // lists several.
    std::vector<std::string> files;
    for (json* d : roleDiskAttachments(*ns, "Microsoft:" + id)) {
      for (const auto& f : (*d)["props"].value("HostResource", json::array())) {
        if (f.is_string()) files.push_back(f.get<std::string>());
      }
    }
    for (const auto& f : files) {
      if (roleLower(f) == roleLower(disk)) found = f;
    }
    // Positions start at 0: with two files "1" selects the second and "2" is an error. A path
    // match goes first, so a file whose stored path is just digits is still found by it. The empty
    // check is needed because all_of is true for an empty text, and the limit of five digits keeps
    // std::stoul from overflowing.
    if (found.empty() && !disk.empty() && std::all_of(disk.begin(), disk.end(), ::isdigit) && disk.size() < 6 &&
        std::stoul(disk) < files.size()) {
      found = files[std::stoul(disk)];
    }
    if (found.empty()) return std::unexpected(errs::Plain(fmt::format("virtual machine {} has no disk {}", vm, disk)));
    return errs::Ok();
  });
  if (!st) return std::unexpected(st.error());
  return found;
}

}  // namespace kelvo::platform::winsim
