/*
 * Reads a Hyper-V host over WMI and builds the host facts and the list of virtual machines.
 * listVMs collects rows from separate queries into maps keyed by machine ID and joins them onto
 * the machines at the end, so every key must be in the same canonical form. Disk files take a path
 * of their own: queryDiskSettingData asks the image service about one file, resolveDiskChain
 * repeats that up the parent paths, and stableDiskIdentities chooses from the finished chains the
 * file whose path and ID a disk reports. getVM searches the same list.
 */
#include "agent/platform/windows/hyperv/inventory.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <set>

#include <fmt/format.h>

namespace kelvo::agent::platform::windows::hyperv {

namespace {

// Bytes are cast to unsigned char first because std::isspace is undefined for negative values,
// which a non-ASCII byte can be where char is signed. The result is a copy, so it may outlive the
// viewed text.
std::string trimmedText(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Folds one byte at a time, which is enough for the ASCII names and table keys the result is
// compared with.
std::string lowered(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Accepts a plain decimal number that fills the whole string. Empty text, surrounding blanks, a
// trailing unit, a minus sign on an unsigned type and a value too large for T all give 0, so a
// caller can't tell those from a real 0.
template <typename T>
T decimalOrZero(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops quietly at the first character that is no digit: "512 KB" parses as 512 with
  // p at the blank. Comparing p with the end turns that into 0.
  if (ec != std::errc() || p != s.data() + s.size()) return T{};
  return v;
}

// Builds the query for the parts of one settings object that belong to resultClass. The ID lands
// inside a quoted WQL string and is escaped for that; resultClass goes in unescaped, so pass a
// fixed class name. The doubled braces are how fmt writes literal ones.
std::string componentQuery(std::string_view settingsID, std::string_view resultClass) {
  return fmt::format(
      "ASSOCIATORS OF {{Msvm_VirtualSystemSettingData.InstanceID='{}'}} WHERE "
      "AssocClass=Msvm_VirtualSystemSettingDataComponent ResultClass={}",
      escapeWQL(settingsID), resultClass);
}

// Zero in either field also stands for a value that could not be read.
struct vmHardware {
  std::int32_t CPUCount = 0;
  std::int64_t MemoryBytes = 0;
};

// Runs two independent queries: if one fails it is logged and its field keeps what it had, while
// the other still runs. Should a query return several rows, the last one wins.
vmHardware queryVMHardware(services& s, const std::string& settingsID) {
  vmHardware hw;
  auto st = s.query(componentQuery(settingsID, "Msvm_ProcessorSettingData"), [&](const DispRef& o) -> errs::Status {
    hw.CPUCount = static_cast<std::int32_t>(uint64Prop(o, "VirtualQuantity").value_or(0));
    return errs::Ok();
  });
  if (!st) s.logger().Warn("HyperV processor setting query failed", st.error(), "setting_id", settingsID);
  st = s.query(componentQuery(settingsID, "Msvm_MemorySettingData"), [&](const DispRef& o) -> errs::Status {
    // The setting counts in units of 1048576 bytes, so 2048 becomes 2147483648. The cast comes
    // before the multiplication to keep the product in 64 bits.
    hw.MemoryBytes = static_cast<std::int64_t>(uint64Prop(o, "VirtualQuantity").value_or(0)) * 1048576;
    return errs::Ok();
  });
  if (!st) s.logger().Warn("HyperV memory setting query failed", st.error(), "setting_id", settingsID);
  return hw;
}

// Returns the addresses in row order. One that normalizeMAC rejects is left out without a log
// line, and a failed query yields whatever was gathered up to then, possibly nothing.
std::vector<std::string> queryVMNetworkAdapters(services& s, const std::string& settingsID) {
  std::vector<std::string> macs;
  auto st = s.query(componentQuery(settingsID, "Msvm_SyntheticEthernetPortSettingData"),
                    [&](const DispRef& o) -> errs::Status {
                      if (auto m = normalizeMAC(strProp(o, "Address").value_or(""))) macs.push_back(*m);
                      return errs::Ok();
                    });
  if (!st) s.logger().Warn("HyperV network adapter query failed", st.error(), "setting_id", settingsID);
  return macs;
}

// What listVMs keeps of a machine's active settings row. settingsID is the InstanceID that the
// component queries start from; it is not the machine ID, which serves as the map key.
struct realized {
  std::string settingsID, version, firmware;
  bool secureBoot = false;
};

}  // namespace

// Two states have two codes each, and both must map alike. A code not listed, such as 4, becomes
// unknown, as does the 0 that listVMs passes when the property can't be read.
VMState newVMState(std::uint32_t enabledState) {
  switch (enabledState) {
    case 2: return VMStateRunning;
    case 3: return VMStateStopped;
    case 6:
    case 32769: return VMStateSaved;
    case 9:
    case 32768: return VMStatePaused;
    case 10: return VMStateStarting;
    default: return VMStateUnknown;
  }
}

std::string VMStateString(VMState s) {
  // Indexed by the numeric value of VMState, so the order must follow the enum. A new state needs
  // an entry here and a higher bound in the check below.
  static const char* const names[] = {"unknown", "running", "stopped", "paused", "saved",
                                      "starting", "stopping", "pausing", "critical"};
  // Anything outside 1 to 8 takes the fallback instead of reading past the array.
  return s >= 1 && s <= 8 ? names[s] : "unknown";
}

// Folds the finer states into three. A starting machine counts as running and a pausing one as
// paused; saved, stopping, critical and unknown all end up as stopped.
std::string VMPowerState(VMState s) {
  if (s == VMStateRunning || s == VMStateStarting) return "running";
  if (s == VMStatePaused || s == VMStatePausing) return "paused";
  return "stopped";
}

// Gathers the items into a map by name before filling the struct, so their order does not matter.
// If a name occurs twice, the later item wins; an item without a name is dropped.
GuestOS newGuestOS(const std::vector<std::string>& items) {
  std::map<std::string, std::string> kv;
  for (const auto& item : items) {
    auto props = parseCIMInstanceProps(item);
    if (!props) continue;
    std::string key = trimmedText((*props)["Name"]);
    if (!key.empty()) kv[key] = trimmedText((*props)["Data"]);
  }
  GuestOS g;
  // operator[] gives an empty string for a name no item carried, so a missing fact ends up as an
  // empty field here and below.
  g.OSName = kv["OSName"];
  g.OSVersion = kv["OSVersion"];
  g.BuildNumber = kv["OSBuildNumber"];
  g.OSPlatformID = kv["OSPlatformId"];
  g.ProcessorArchitecture = kv["ProcessorArchitecture"];
  g.ProductType = kv["ProductType"];
  g.FullyQualifiedDomainName = kv["FullyQualifiedDomainName"];
  g.IntegrationServicesVersion = kv["IntegrationServicesVersion"];
  return g;
}

// Inferred from the data: a guest that has reported neither a name nor a version counts as having
// no tools.
bool GuestToolsPresent(const GuestOS& g) { return !g.OSName.empty() || !g.OSVersion.empty(); }

// The tests run in order and the last line is a catch-all: "Windows Server 2019" gives "windows",
// "FreeBSD 13" gives "other", and any other name, such as "Ubuntu", gives "linux". No name gives
// an empty type.
std::string GuestOSType(const GuestOS& g) {
  if (g.OSName.empty()) return "";
  std::string n = lowered(g.OSName);
  if (n.find("windows") != std::string::npos) return "windows";
  if (n.find("bsd") != std::string::npos) return "other";
  return "linux";
}

// Looks the value up in lower case, under either a numeric code or a name, so "9" and " AMD64 "
// both give "x86_64". A value not in the table comes back trimmed but with its own case: " Sparc "
// gives "Sparc".
std::string GuestArch(const GuestOS& g) {
  std::string raw = trimmedText(g.ProcessorArchitecture);
  std::string v = lowered(raw);
  static const std::map<std::string, std::string> table{
      {"0", "x86"},   {"x86", "x86"},     {"i386", "x86"},     {"i486", "x86"},   {"i586", "x86"},
      {"i686", "x86"}, {"5", "arm"},      {"arm", "arm"},      {"armv7l", "arm"}, {"6", "ia64"},
      {"ia64", "ia64"}, {"9", "x86_64"},  {"amd64", "x86_64"}, {"x86_64", "x86_64"}, {"12", "arm64"},
      {"arm64", "arm64"}, {"aarch64", "arm64"}};
  auto it = table.find(v);
  return it == table.end() ? raw : it->second;
}

// Compares exact text, which works because newGuestOS has trimmed the value. Other codes and a
// missing one give an empty name.
std::string GuestProductTypeName(const GuestOS& g) {
  if (g.ProductType == "1") return "Workstation";
  if (g.ProductType == "2") return "Domain Controller";
  if (g.ProductType == "3") return "Server";
  return "";
}

// The length test has to come first: for a shorter string size() - 2 would wrap around and substr
// would throw. An empty sub type therefore reads as "BIOS".
std::string firmwareTypeFromSubType(std::string_view subType) {
  return subType.size() >= 2 && subType.substr(subType.size() - 2) == ":2" ? "UEFI" : "BIOS";
}

// A property that is absent reads as empty text, so its number becomes 0, its string stays empty,
// and a missing Format means the file is not treated as VHDX.
diskSettingData diskSettingDataFromProps(const std::map<std::string, std::string>& props) {
  auto get = [&](const char* k) {
    auto it = props.find(k);
    return it == props.end() ? std::string() : it->second;
  };
  diskSettingData d;
  d.sizeBytes = decimalOrZero<std::uint64_t>(get("MaxInternalSize"));
  d.logicalSectorSize = decimalOrZero<std::uint32_t>(get("LogicalSectorSize"));
  d.physicalSectorSize = decimalOrZero<std::uint32_t>(get("PhysicalSectorSize"));
  // Stored in normalized form because stableDiskIdentities compares these IDs directly between
  // files.
  d.diskID = normalizeDiskID(VMDiskID(get("VirtualDiskId")));
  d.parentPath = get("ParentPath");
  d.isVHDX = decimalOrZero<std::uint32_t>(get("Format")) == diskFormatVHDX;
  return d;
}

// Asks the image service about a single file and does not follow its parent. Each step can fail on
// its own: the call, the out-parameters, reading the text and parsing it.
errs::Result<diskSettingData> queryDiskSettingData(services& s, const DispRef& imageService, std::string_view path) {
  auto out = callMethodOut(s, imageService, "GetVirtualHardDiskSettingData", {{"Path", std::string(path)}});
  if (!out) return std::unexpected(out.error());
  // The call can succeed and still hand back an empty reference, so the result and the reference
  // inside it are tested separately.
  if (!*out) return std::unexpected(errs::New("GetVirtualHardDiskSettingData returned no out-parameters"));
  auto text = strProp(*out, "SettingData");
  if (!text) return std::unexpected(text.error());
  auto props = parseCIMInstanceProps(*text);
  if (!props) return std::unexpected(props.error());
  return diskSettingDataFromProps(*props);
}

// Starts with the leaf, whose settings the caller has already read, then makes one image service
// call per parent. If any parent can't be read the whole walk fails; a partial chain is not
// returned.
errs::Result<std::vector<baseDisk>> resolveDiskChain(services& s, const DispRef& imageService, std::string_view leafPath,
                                                     const diskSettingData& leaf) {
  std::vector<baseDisk> chain{{std::string(leafPath), leaf}};
  // A loop never reaches a base disk, so the bound catches it as well.
  for (int parents = 0; !chain.back().settings.parentPath.empty(); ++parents) {
    // Reached only while the last file still names a parent. A disk with exactly 64 parents leaves
    // the loop before this test, and one with 65 fails here after 64 parents have been read.
    if (parents == maxDiskChainParents) {
      return std::unexpected(errs::Plain(fmt::format("disk chain exceeds {} parents: {}", maxDiskChainParents, leafPath)));
    }
    std::string parent = chain.back().settings.parentPath;
    auto d = queryDiskSettingData(s, imageService, parent);
    if (!d) return std::unexpected(d.error());
    chain.push_back({parent, *d});
  }
  return chain;
}

// back() is valid because the chain holds at least the leaf. For a disk without a parent, that
// leaf is the base.
errs::Result<baseDisk> resolveBaseDisk(services& s, const DispRef& imageService, std::string_view leafPath,
                                       const diskSettingData& leaf) {
  auto chain = resolveDiskChain(s, imageService, leafPath, leaf);
  if (!chain) return std::unexpected(chain.error());
  return chain->back();
}

// Entry i of the result belongs to chains[i], and listVMs relies on that. Chains must not be
// empty, since back() is read unchecked. Example: for the chains a1, base and b1, base the base is
// in both, so the disks take a1 and b1; a lone chain a1, base takes base.
errs::Result<std::vector<baseDisk>> stableDiskIdentities(const std::vector<std::vector<baseDisk>>& chains) {
  std::vector<baseDisk> out;
  for (size_t i = 0; i < chains.size(); ++i) {
    const auto& chain = chains[i];
    // Gives the index of the first other chain that holds id, so the error can name that disk.
    // Files are matched by identifier and not by path.
    auto sharedWith = [&](const VMDiskID& id) -> std::optional<size_t> {
      for (size_t j = 0; j < chains.size(); ++j) {
        if (j == i) continue;
        for (const auto& e : chains[j]) {
          if (e.settings.diskID == id) return j;
        }
      }
      return std::nullopt;
    };
    // The base's identity, unless another disk of the same machine shares
    // it: then the file nearest the base that no other disk's chain holds,
    // which stays the same from snapshot to snapshot as the base does.
    const baseDisk* pick = &chain.back();
    std::optional<size_t> clash = sharedWith(pick->settings.diskID);
    // Walks from the base towards the attached file and stops at the first identifier no other
    // chain holds.
    if (clash) {
      pick = nullptr;
      for (auto it = chain.rbegin(); it != chain.rend() && !pick; ++it) {
        if (!sharedWith(it->settings.diskID)) pick = &*it;
      }
    }
    // pick can be null only after a clash was found, so clash has a value here.
    if (!pick) {
      return std::unexpected(errs::Plain(fmt::format("disks {} and {} share the virtual disk identifier {}", chain.front().path,
                                                     chains[*clash].front().path, chain.back().settings.diskID.Str())));
    }
    out.push_back(*pick);
  }
  return out;
}

// Yields one VMDisk per path in HostResource, so an attachment with two paths gives two disks with
// the same InstanceID. The error comes beside the list because rows read before a failure are
// still in it; check the error before using the disks.
std::pair<std::vector<VMDisk>, errs::Err> queryVMDisks(services& s, std::string_view settingsInstanceID) {
  std::vector<VMDisk> disks;
  auto st = s.query(componentQuery(settingsInstanceID, "Msvm_StorageAllocationSettingData"),
                    [&](const DispRef& o) -> errs::Status {
                      // Storage of another kind is skipped, and so is a row whose sub type can't
                      // be read.
                      if (strProp(o, "ResourceSubType").value_or("") != "Microsoft:Hyper-V:Virtual Hard Disk") {
                        return errs::Ok();
                      }
                      auto id = strProp(o, "InstanceID");
                      // A virtual hard disk without a readable ID or path list is an error, not a
                      // row to skip, so a disk does not silently drop out of the inventory.
                      if (!id) return std::unexpected(errs::WrapMessage("disk InstanceID", id.error()));
                      auto res = strSliceProp(o, "HostResource");
                      if (!res) {
                        return std::unexpected(errs::WrapMessage("disk HostResource", res.error(), "instance_id", *id));
                      }
                      auto access = static_cast<std::uint16_t>(uint32Prop(o, "Access").value_or(0));
                      for (const auto& p : *res) {
                        VMDisk d;
                        d.InstanceID = *id;
                        d.Path = p;
                        d.Access = access;
                        disks.push_back(std::move(d));
                      }
                      return errs::Ok();
                    });
  return {std::move(disks), st ? errs::Err() : st.error()};
}

// Uses only the factory, logger and clock of s; the queries run over connections opened here to
// other namespaces. The operating system and computer system queries must succeed, while cluster
// failures leave the cluster fields unset.
errs::Result<HypervisorInfo> getHypervisorInfo(services& s) {
  auto fail = [](std::string_view what, const errs::Err& e) {
    return std::unexpected(NewError("GetHypervisorInfo", errs::WrapMessage(std::string(what), e)));
  };
  HypervisorInfo info;
  auto cimv2 = connectWMI(s.factory(), "root\\cimv2", s.logger(), s.clock());
  if (!cimv2) return fail("connect root\\cimv2", cimv2.error());
  auto& c = **cimv2;
  auto st = c.query("SELECT Caption, Version, BuildNumber, ProductType FROM Win32_OperatingSystem",
                    [&](const DispRef& o) -> errs::Status {
                      std::string caption = trimmedText(strProp(o, "Caption").value_or(""));
                      // Ten is the length of the prefix with its blank. Trimming must come first,
                      // or a caption with a leading blank would keep the prefix.
                      if (caption.starts_with("Microsoft ")) caption.erase(0, 10);
                      info.Platform = caption;
                      info.PlatformVersion = strProp(o, "Version").value_or("");
                      std::string build;
                      for (char ch : strProp(o, "BuildNumber").value_or("")) {
                        if (!std::isspace(static_cast<unsigned char>(ch))) build += ch;
                      }
                      std::uint32_t n = 0;
                      auto [p, ec] = std::from_chars(build.data(), build.data() + build.size(), n);
                      // Stored only when all of the text is a number; otherwise BuildNumber keeps
                      // its initial value, which the Incremental flag below then judges.
                      if (ec == std::errc() && p == build.data() + build.size() && !build.empty()) info.BuildNumber = n;
                      // An unreadable product type arrives as 0 and so counts as a server.
                      info.IsServer = uint32Prop(o, "ProductType").value_or(0) != 1;
                      return errs::Ok();
                    });
  if (!st) return fail("query Win32_OperatingSystem", st.error());
  if (!info.PlatformVersion.empty()) info.HypervisorVersion = "Hyper-V " + info.PlatformVersion;
  st = c.query("SELECT TotalPhysicalMemory, NumberOfLogicalProcessors FROM Win32_ComputerSystem",
               [&](const DispRef& o) -> errs::Status {
                 info.TotalMemoryBytes = static_cast<std::int64_t>(uint64Prop(o, "TotalPhysicalMemory").value_or(0));
                 info.CPUCount = static_cast<std::int32_t>(uint32Prop(o, "NumberOfLogicalProcessors").value_or(0));
                 return errs::Ok();
               });
  // Released before st is examined, so the connection is closed on the failure path of this query
  // too.
  c.Release();
  if (!st) return fail("query Win32_ComputerSystem", st.error());
  // A host outside a cluster is one node. The count below replaces this only if at least one node
  // row arrives.
  info.NodeCount = 1;

  // Cluster facts are best effort: a host outside a cluster has no such namespace.
  if (auto cl = connectWMI(s.factory(), "root\\MSCluster", s.logger(), s.clock())) {
    auto& k = **cl;
    auto q = k.query("SELECT Name FROM MSCluster_Cluster", [&](const DispRef& o) -> errs::Status {
      info.ClusterName = strProp(o, "Name").value_or("");
      return errs::Ok();
    });
    if (!q) s.logger().Warn("HyperV MSCluster_Cluster query failed", q.error());
    q = k.query("SELECT ElementName FROM MSCluster_ClusterService", [&](const DispRef& o) -> errs::Status {
      info.ClusterID = strProp(o, "ElementName").value_or("");
      return errs::Ok();
    });
    if (!q) s.logger().Warn("HyperV MSCluster_ClusterService query failed", q.error());
    std::int32_t nodes = 0;
    q = k.query("SELECT Name FROM MSCluster_Node", [&](const DispRef&) -> errs::Status {
      ++nodes;
      return errs::Ok();
    });
    if (!q) s.logger().Warn("HyperV MSCluster_Node query failed", q.error());
    if (nodes > 0) info.NodeCount = nodes;
    k.Release();
  }
  info.Capabilities.AppConsistent = true;
  info.Capabilities.Incremental = info.BuildNumber >= minServerBuild;
  info.Capabilities.ClusterScope = false;
  return info;
}

// Issues four component queries per settings row and one image service call per disk file, parents
// included. Failing to read machines, settings, the image service, disk attachments or a parent
// disk ends the listing; hardware, adapter, guest and TPM failures are logged and leave their
// fields unset.
errs::Result<std::vector<VM>> listVMs(services& s) {
  // Read once, so the boot times of all machines are measured from the same instant.
  const auto now = s.clock().Now();
  std::vector<VM> vms;
  auto st = s.query(
      "SELECT Name, ElementName, EnabledState, InstallDate, TimeOfLastStateChange, ProcessID, OnTimeInMilliseconds "
      "FROM Msvm_ComputerSystem WHERE Caption = 'Virtual Machine'",
      [&](const DispRef& o) -> errs::Status {
        VM vm;
        vm.ID = normalizeVMID(VMID(strProp(o, "Name").value_or("")));
        vm.Name = strProp(o, "ElementName").value_or("");
        vm.State = newVMState(uint32Prop(o, "EnabledState").value_or(0));
        vm.InstallDate = cimTimeProp(o, "InstallDate").value_or(errs::TimePoint{});
        vm.TimeOfLastStateChange = cimTimeProp(o, "TimeOfLastStateChange").value_or(errs::TimePoint{});
        vm.ProcessID = uint32Prop(o, "ProcessID").value_or(0);
        // Boot time is now minus the uptime: 60000 ms puts it one minute back. An uptime of 0 is
        // taken as not known, and like that of a machine that isn't running it leaves BootTime at
        // its default.
        if (vm.State == VMStateRunning) {
          auto up = uint64Prop(o, "OnTimeInMilliseconds");
          if (!up) {
            s.logger().Warn("Failed to read HyperV VM uptime", up.error(), "vm_id", vm.ID.Str());
          } else if (*up != 0) {
            vm.BootTime = now - std::chrono::milliseconds(*up);
          }
        }
        vms.push_back(std::move(vm));
        return errs::Ok();
      });
  if (!st) return std::unexpected(st.error());

  std::map<std::string, realized> settings;
  // The type filter picks the active configuration of each machine; checkpoints have rows in the
  // same class.
  st = s.query(
      "SELECT InstanceID, VirtualSystemIdentifier, Version, VirtualSystemSubType, SecureBootEnabled FROM "
      "Msvm_VirtualSystemSettingData WHERE VirtualSystemType = 'Microsoft:Hyper-V:System:Realized'",
      [&](const DispRef& o) -> errs::Status {
        std::string id = strProp(o, "InstanceID").value_or("");
        std::string vsi = strProp(o, "VirtualSystemIdentifier").value_or("");
        // Both are needed: one is the map key, the other the starting point of the component
        // queries.
        if (id.empty() || vsi.empty()) return errs::Ok();
        settings[canonicalGUID(vsi)] = {id, strProp(o, "Version").value_or(""),
                                        firmwareTypeFromSubType(strProp(o, "VirtualSystemSubType").value_or("")),
                                        boolProp(o, "SecureBootEnabled").value_or(false)};
        return errs::Ok();
      });
  if (!st) return std::unexpected(st.error());

  auto ims = singletonDisp(s, "Msvm_ImageManagementService");
  if (!ims) return std::unexpected(ims.error());

  std::map<std::string, vmHardware> hardware;
  std::map<std::string, std::vector<std::string>> macs;
  std::map<std::string, std::vector<VMDisk>> disks;
  for (const auto& [vmID, r] : settings) {
    hardware[vmID] = queryVMHardware(s, r.settingsID);
    macs[vmID] = queryVMNetworkAdapters(s, r.settingsID);
    // Unlike the two calls above, a failure here ends the listing, because a short disk list would
    // look just like a complete one.
    auto [list, err] = queryVMDisks(s, r.settingsID);
    if (err) return std::unexpected(err);
    bool cbt = cbtAvailable(r.version);
    // Entry i of resolved and of chains describe the same disk. resolved points into list, so list
    // must not grow or be moved until the paths and IDs are written back.
    std::vector<VMDisk*> resolved;
    std::vector<std::vector<baseDisk>> chains;
    for (auto& d : list) {
      auto ds = queryDiskSettingData(s, *ims, d.Path);
      // The disk stays in the list with its attached path, no ID and zero sizes. Skipping it
      // before both push_back calls keeps the two vectors aligned.
      if (!ds) {
        s.logger().Warn("HyperV disk setting data query failed", ds.error(), "path", d.Path);
        continue;
      }
      auto chain = resolveDiskChain(s, *ims, d.Path, *ds);
      if (!chain) return std::unexpected(chain.error());
      // Sizes and format come from the attached file, even though Path and DiskID may be replaced
      // below by those of a parent.
      d.SizeBytes = ds->sizeBytes;
      d.LogicalSectorSize = ds->logicalSectorSize;
      d.PhysicalSectorSize = ds->physicalSectorSize;
      d.CBTAvailable = cbt && ds->isVHDX;
      resolved.push_back(&d);
      chains.push_back(std::move(*chain));
    }
    // Disks that cannot be told apart keep the base's identity here; a
    // snapshot of their machine is refused (listSnapshotDisks).
    auto ids = stableDiskIdentities(chains);
    if (!ids) s.logger().Warn("HyperV machine disks cannot be told apart", ids.error(), "vm_id", vmID);
    // Runs after all chains are known, since an identity depends on the machine's other disks. If
    // no distinct set exists, every disk falls back to its own base.
    for (size_t i = 0; i < resolved.size(); ++i) {
      const baseDisk& b = ids ? (*ids)[i] : chains[i].back();
      resolved[i]->Path = b.path;
      resolved[i]->DiskID = b.settings.diskID;
    }
    disks[vmID] = std::move(list);
  }

  std::map<std::string, GuestOS> guests;
  st = s.query("SELECT SystemName, GuestIntrinsicExchangeItems FROM Msvm_KvpExchangeComponent",
               [&](const DispRef& o) -> errs::Status {
                 std::string name = strProp(o, "SystemName").value_or("");
                 if (name.empty()) return errs::Ok();
                 guests[canonicalGUID(name)] = newGuestOS(strSliceProp(o, "GuestIntrinsicExchangeItems").value_or(std::vector<std::string>{}));
                 return errs::Ok();
               });
  if (!st) s.logger().Warn("HyperV guest KVP query failed", st.error());

  // The two InstanceID lookups below are given these IDs to match against; a row they can't match
  // is logged and dropped.
  std::set<std::string> known;
  for (const auto& [id, r] : settings) known.insert(id);
  std::map<std::string, std::vector<std::string>> addresses;
  st = s.query("SELECT InstanceID, IPAddresses FROM Msvm_GuestNetworkAdapterConfiguration",
               [&](const DispRef& o) -> errs::Status {
                 auto id = vmGUIDFromInstanceID(strProp(o, "InstanceID").value_or(""), known);
                 if (!id) {
                   s.logger().Warn("HyperV guest network adapter InstanceID unmatched", id.error());
                   return errs::Ok();
                 }
                 auto ips = strSliceProp(o, "IPAddresses").value_or(std::vector<std::string>{});
                 // A machine may have several adapters, so each row appends to the list instead of
                 // replacing it.
                 auto& to = addresses[*id];
                 to.insert(to.end(), ips.begin(), ips.end());
                 return errs::Ok();
               });
  if (!st) s.logger().Warn("HyperV guest network query failed", st.error());

  std::set<std::string> tpm;
  st = s.query("SELECT InstanceID, TpmEnabled FROM Msvm_SecuritySettingData", [&](const DispRef& o) -> errs::Status {
    // Rows without a TPM leave before the lookup, so an unmatched ID is logged only for a row that
    // has one.
    if (!boolProp(o, "TpmEnabled").value_or(false)) return errs::Ok();
    auto id = vmGUIDFromInstanceID(strProp(o, "InstanceID").value_or(""), known);
    if (!id) {
      s.logger().Debug("HyperV security setting data InstanceID unmatched", id.error());
      return errs::Ok();
    }
    tpm.insert(*id);
    return errs::Ok();
  });
  if (!st) s.logger().Warn("HyperV security setting data query failed", st.error());

  // A machine missing from a map keeps its defaults for those fields. Entries for IDs that are not
  // in vms are ignored.
  for (auto& vm : vms) {
    const std::string& id = vm.ID.Str();
    if (auto it = disks.find(id); it != disks.end()) vm.Disks = it->second;
    if (auto it = guests.find(id); it != guests.end()) vm.GuestOS = it->second;
    // Must follow the line above, which replaces the whole GuestOS and would wipe the addresses.
    if (auto it = addresses.find(id); it != addresses.end()) vm.GuestOS.IPAddresses = it->second;
    vm.GuestToolsPresent = GuestToolsPresent(vm.GuestOS);
    if (auto it = settings.find(id); it != settings.end()) {
      vm.ConfigVersion = it->second.version;
      vm.FirmwareType = it->second.firmware;
      vm.SecureBoot = it->second.secureBoot;
    }
    if (auto it = hardware.find(id); it != hardware.end()) {
      vm.CPUCount = it->second.CPUCount;
      vm.MemoryBytes = it->second.MemoryBytes;
    }
    vm.TPMPresent = tpm.count(id) > 0;
    if (auto it = macs.find(id); it != macs.end()) vm.MACAddresses = it->second;
  }
  return vms;
}

// Builds the full inventory to find one machine, so it costs as much as listVMs and fails when
// that does, even over another machine's disks.
errs::Result<VM> getVM(services& s, const VMID& id) {
  auto vms = listVMs(s);
  if (!vms) return std::unexpected(vms.error());
  auto want = normalizeVMID(id);
  for (auto& vm : *vms) {
    if (vm.ID == want) return std::move(vm);
  }
  return std::unexpected(ErrNotFound());
}

}  // namespace kelvo::agent::platform::windows::hyperv
