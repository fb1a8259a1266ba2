/*
 * Implements the capability list and the parsing of override text. ParseOverrides cuts the text at
 * commas, checks each item against All() and edits a copy of the given list, so All() decides
 * which names can be changed and the caller's list stays as it was.
 */
#include "common/capability/capability.h"

#include <algorithm>

namespace kelvo::common::capability {

namespace {

constexpr std::string_view kWhitespace = " \t\n\v\f\r";

// The result is a view into s, so it is valid only as long as the text behind s. A blank text
// gives an empty view.
std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(kWhitespace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kWhitespace);
  return s.substr(b, e - b + 1);
}

errs::Err badOverride(std::string_view item) {
  return errs::New("capability overrides must start with + or -, and must exist", "capability_override",
                   std::string(item));
}

}  // namespace

// A linear search for the whole name, with case counting.
bool Capabilities::Has(const Capability& c) const { return std::find(begin(), end(), c) != end(); }

std::vector<std::string> Capabilities::Strings() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (const auto& c : *this) out.push_back(c.String());
  return out;
}

bool Capabilities::Equals(const Capabilities& other) const {
  if (size() != other.size()) return false;
  // Strings() makes copies, so sorting leaves both lists in their own order. Sorting rather than
  // using sets keeps the copies countable: {a, a, b} differs from {a, b, b}.
  std::vector<std::string> a = Strings(), b = other.Strings();
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

errs::FieldMap Capabilities::Fields() const { return {{"capabilities", Strings()}}; }

const Capabilities& All() {
  // Built once, on the first call, and shared by all callers. The order is part of the contract,
  // so a name inserted in the middle shifts the later positions.
  static const Capabilities all = {
      DeviceBackupEnvelopeData,
      DeviceStaticIP,
      DeviceLocalVNCWS,
      DeviceImageExportNFS,
      DeviceImageExportQCOW2,
      DeviceImageExportISCSI,
      DeviceAccessControl,
      DeviceShutdown,
      DeviceConnectivityStatus,
      DeviceVirtNetworkUpdate,
      DeviceVirtReconcile,
      DeviceFileReconcile,
      DeviceImageReconcile,
      DeviceUserPassphrase,
      DeviceVSSWriterConfig,
      DevicePushFileRestores,
      DeviceReplicationThrottlingSchedule,
      DeviceReplicationScheduledPause,
      DeviceFileIndex,
      DeviceVolumesV2,
      AgentVolumesV2,
      DeviceBackupNextType,
      DeviceVNCToggle,
      AgentPushFileRestores,
      DeviceVLAN,
      DeviceLocalBridgeVLAN,
      DeviceNotifyUserActivity,
      DeviceForceBootMenu,
      DeviceDisasterNetworkBridgeVLAN,
      AgentServiceVerification,
      DeviceServiceVerification,
      DeviceNASAgent,
      DeviceVirtPurposeUpdate,
      DeviceLinuxVirt,
      DeviceLinuxFileIndex,
      DeviceDisasterVirtAgentEnabled,
      DeviceAgentlessHyperV,
      AgentHyperVProxy,
      AgentGenerations,
      AgentBackupOffset,
      DeviceWireGuardMTUOverride,
      DeviceNoSamba,
      DeviceNoVerifyBootService,
      DeviceNoGateway,
      DeviceNoApplyHostname,
      DeviceNoApplyFirewall,
      DeviceNoPreparePoolPartition,
      DeviceNoUpgradeOnBurnIn,
      DeviceNoCheckinLoop,
  };
  return all;
}

Capabilities DefaultAgentCapabilities() {
  return {AgentPushFileRestores, AgentServiceVerification, AgentVolumesV2,
          AgentGracefulDisconnect, AgentGenerations, AgentHyperVProxy};
}

errs::Result<Capabilities> ParseOverrides(const Capabilities& list, std::string_view overrides) {
  if (trim(overrides).empty()) return list;

  // Work on a copy so that a bad item leaves the caller with nothing applied.
  Capabilities current = list;
  size_t pos = 0;
  // The bound is inclusive because a trailing comma leaves pos equal to the size, which yields one
  // last empty item. After the final item pos is size + 1, and the loop ends.
  while (pos <= overrides.size()) {
    size_t comma = overrides.find(',', pos);
    if (comma == std::string_view::npos) comma = overrides.size();
    std::string_view item = trim(overrides.substr(pos, comma - pos));
    pos = comma + 1;
    if (item.empty()) continue;

    const char sign = item.front();
    // The name is not trimmed after the sign, so "+ device_vlan" is looked up with its leading
    // space and refused.
    const Capability name(item.substr(1));
    if (item.size() == 1 || (sign != '+' && sign != '-') || !All().Has(name)) {
      return std::unexpected(badOverride(item));
    }
    if (sign == '+') {
      // There is no check for a name already present: adding one again gives a second copy.
      current.push_back(name);
    } else {
      // Removes all copies; a known name that is not in the list is no error.
      std::erase(current, name);
    }
  }
  return current;
}

}  // namespace kelvo::common::capability
