// Capability names: what a peer announces it can do when a stream opens, and
// the service's own list with the administrator's "+name"/"-name" overrides.
#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <vector>

#include "common/errs/errors.h"

namespace kelvo::common::capability {

class Capability {
 public:
  Capability() = default;
  // Implicit: the named constants below and peers' texts are capabilities.
  Capability(std::string text) : text_(std::move(text)) {}
  Capability(std::string_view text) : text_(text) {}
  Capability(const char* text) : text_(text) {}

  const std::string& String() const noexcept { return text_; }

  friend bool operator==(const Capability&, const Capability&) = default;
  friend std::strong_ordering operator<=>(const Capability&, const Capability&) = default;

 private:
  std::string text_;
};

// An ordered list; duplicates are kept and the order is preserved. An empty
// list is also the absent one.
class Capabilities : public std::vector<Capability>, public errs::Fielder {
 public:
  using std::vector<Capability>::vector;

  bool Has(const Capability& c) const;
  std::vector<std::string> Strings() const;
  // Same names the same number of times, order ignored.
  bool Equals(const Capabilities& other) const;
  // {"capabilities": the texts}.
  errs::FieldMap Fields() const override;
};

// The names that overrides may name, in the order of All().
inline constexpr std::string_view DeviceBackupEnvelopeData = "device_backup_envelope_data";
inline constexpr std::string_view DeviceStaticIP = "device_static_ip";
inline constexpr std::string_view DeviceLocalVNCWS = "device_local_vnc_ws";
inline constexpr std::string_view DeviceImageExportNFS = "device_image_export_nfs";
inline constexpr std::string_view DeviceImageExportQCOW2 = "device_image_export_qcow2";
inline constexpr std::string_view DeviceImageExportISCSI = "device_image_export_iscsi";
inline constexpr std::string_view DeviceAccessControl = "device_access_control";
inline constexpr std::string_view DeviceShutdown = "device_shutdown";
inline constexpr std::string_view DeviceConnectivityStatus = "device_connectivity_status";
inline constexpr std::string_view DeviceVirtNetworkUpdate = "device_virt_network_update";
inline constexpr std::string_view DeviceVirtReconcile = "device_virt_reconcile";
inline constexpr std::string_view DeviceFileReconcile = "device_file_reconcile";
inline constexpr std::string_view DeviceImageReconcile = "device_image_reconcile";
inline constexpr std::string_view DeviceUserPassphrase = "device_user_passphrase";
inline constexpr std::string_view DeviceVSSWriterConfig = "device_vss_writer_config";
inline constexpr std::string_view DevicePushFileRestores = "device_push_file_restores";
inline constexpr std::string_view DeviceReplicationThrottlingSchedule = "device_replication_throttling_schedule";
inline constexpr std::string_view DeviceReplicationScheduledPause = "device_replication_scheduled_pause";
inline constexpr std::string_view DeviceFileIndex = "device_file_index";
inline constexpr std::string_view DeviceVolumesV2 = "device_volumes_v2";
inline constexpr std::string_view AgentVolumesV2 = "agent_volumes_v2";
inline constexpr std::string_view DeviceBackupNextType = "device_backup_next_type";
inline constexpr std::string_view DeviceVNCToggle = "device_vnc_toggle";
inline constexpr std::string_view AgentPushFileRestores = "agent_push_file_restores";
inline constexpr std::string_view DeviceVLAN = "device_vlan";
inline constexpr std::string_view DeviceLocalBridgeVLAN = "local_bridge_vlan";
inline constexpr std::string_view DeviceNotifyUserActivity = "device_notify_user_activity";
inline constexpr std::string_view DeviceForceBootMenu = "device_force_boot_menu";
inline constexpr std::string_view DeviceDisasterNetworkBridgeVLAN = "device_disaster_network_bridge_vlan";
inline constexpr std::string_view AgentServiceVerification = "agent_service_verification";
inline constexpr std::string_view DeviceServiceVerification = "device_service_verification";
inline constexpr std::string_view DeviceNASAgent = "device_nas_agent";
inline constexpr std::string_view DeviceVirtPurposeUpdate = "virt_purpose_update";
inline constexpr std::string_view DeviceLinuxVirt = "device_linux_virt";
inline constexpr std::string_view DeviceLinuxFileIndex = "device_linux_file_index";
inline constexpr std::string_view DeviceDisasterVirtAgentEnabled = "device_disaster_virt_agent_enabled";
inline constexpr std::string_view DeviceAgentlessHyperV = "device_agentless_hyperv";
inline constexpr std::string_view AgentHyperVProxy = "agent_hyperv_proxy";
inline constexpr std::string_view AgentGenerations = "agent_generations";
inline constexpr std::string_view AgentBackupOffset = "agent_backup_offset";
inline constexpr std::string_view DeviceWireGuardMTUOverride = "device_wireguard_mtu_override";
inline constexpr std::string_view DeviceNoSamba = "device_no_samba";
inline constexpr std::string_view DeviceNoVerifyBootService = "device_no_verify_boot_service";
inline constexpr std::string_view DeviceNoGateway = "device_no_gateway";
inline constexpr std::string_view DeviceNoApplyHostname = "device_no_apply_hostname";
inline constexpr std::string_view DeviceNoApplyFirewall = "device_no_apply_firewall";
inline constexpr std::string_view DeviceNoPreparePoolPartition = "device_no_prepare_pool_partition";
inline constexpr std::string_view DeviceNoUpgradeOnBurnIn = "device_no_upgrade_on_burn_in";
inline constexpr std::string_view DeviceNoCheckinLoop = "device_no_checkin_loop";

// Always announced by the service; not in All(), so no override can name it.
inline constexpr std::string_view AgentGracefulDisconnect = "agent_graceful_disconnect";

// The 49 names that overrides may add or remove, in their fixed order.
const Capabilities& All();

// The service's list before overrides.
Capabilities DefaultAgentCapabilities();

// Applies the comma-separated "+name"/"-name" items of overrides, in order,
// to list. A blank overrides text gives list unchanged. Any bad item fails
// the whole call: nothing is applied.
errs::Result<Capabilities> ParseOverrides(const Capabilities& list, std::string_view overrides);

}  // namespace kelvo::common::capability
