// The device's Hyper-V requests: host facts, virtual machines, recovery
// snapshots (create, seal, release, list) and a snapshot's configuration
// files. They translate between the device's messages and the agentless
// service, which exists only while this host serves as the Hyper-V proxy.
// Identifiers from the device are checked here, before any of them can
// reach the host's management layer.
#include <cctype>

#include "agent/server/server.h"
#include "agentpb/device/v1/agent_device.pb.h"
#include "apipb/v1/api.pb.h"
#include "common/api/conv/timestamp.h"
#include "common/api/messages.h"

namespace kelvo::agent::server {

namespace devpb = agentpb::device::v1;

namespace {

const errs::Err& errInvalidVMID() {
  static const errs::Err& err = *new errs::Err(errs::Plain("invalid VM ID"));
  return err;
}
const errs::Err& errInvalidVMSnapshotID() {
  static const errs::Err& err = *new errs::Err(errs::Plain("invalid VM snapshot ID"));
  return err;
}
const errs::Err& errInvalidVMDiskID() {
  static const errs::Err& err = *new errs::Err(errs::Plain("invalid VM disk ID"));
  return err;
}

bool hyperVHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A GUID of 8-4-4-4-12 hexadecimal digits in either case, with or without
// one pair of braces: the forms the canonical GUID text is made from. The
// ID is the canonical text (upper case, no braces), the one the host names
// its machines by.
errs::Result<agentless::VMID> parseVMID(std::string_view text) {
  std::string_view g = text;
  if (g.size() == 38 && g.front() == '{' && g.back() == '}') g = g.substr(1, 36);
  bool ok = g.size() == 36;
  for (size_t i = 0; ok && i < g.size(); ++i) {
    ok = (i == 8 || i == 13 || i == 18 || i == 23) ? g[i] == '-' : hyperVHexDigit(g[i]);
  }
  if (!ok) return std::unexpected(errs::Annotate(errInvalidVMID(), text));
  std::string canonical(g);
  for (char& c : canonical) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return agentless::VMID(std::move(canonical));
}

// Snapshot and disk identifiers are the host's own texts: any non-empty
// text without control characters.
bool plainIdentifier(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

errs::Result<agentless::VMSnapshotID> parseVMSnapshotID(std::string_view text) {
  if (!plainIdentifier(text)) return std::unexpected(errs::Annotate(errInvalidVMSnapshotID(), text));
  return agentless::VMSnapshotID(std::string(text));
}

void guestInfoToProto(const agentless::GuestInfo& g, devpb::GuestInfo& out) {
  out.set_os_type(g.OSType);
  out.set_os_name(g.OSName);
  out.set_os_version(g.OSVersion);
  out.set_hostname(g.Hostname);
  for (const auto& ip : g.IPAddresses) out.add_ip_addresses(ip);
  out.set_architecture(g.Architecture);
}

devpb::VMInfo vmInfoToProto(const agentless::VM& vm) {
  devpb::VMInfo out;
  out.set_vm_id(vm.ID.Str());
  out.set_display_name(vm.Name);
  out.set_power_state(vm.PowerState.Str());
  out.set_guest_tools_present(vm.GuestToolsPresent);
  if (!vm.Guest.Empty()) guestInfoToProto(vm.Guest, *out.mutable_guest_info());
  for (const auto& d : vm.Disks) {
    auto* disk = out.add_disks();
    disk->set_disk_id(d.ID.Str());
    disk->set_disk_size_bytes(d.SizeBytes);
    disk->set_cbt_available(d.CBTAvailable);
    // A disk with change tracking has a valid change-tracking ID.
    disk->set_cbt_id_valid(d.CBTAvailable);
    disk->set_path(d.Path);
    disk->set_logical_block_size(d.LogicalBlockSize);
    disk->set_physical_block_size(d.PhysicalBlockSize);
  }
  out.set_firmware_type(vm.FirmwareType);
  out.set_secure_boot(vm.SecureBoot);
  out.set_tpm_present(vm.TPMPresent);
  out.set_cpu_count(vm.CPUCount);
  out.set_memory_bytes(vm.MemoryBytes);
  if (vm.BootTime != errs::TimePoint{}) common::api::conv::SetTimestamp(out.mutable_boot_time(), vm.BootTime);
  for (const auto& mac : vm.MACAddresses) out.add_mac_addresses(mac);
  return out;
}

}  // namespace

errs::Status Server::handleBoxHypervisorInfoRequest(const sync::Context& ctx, api::Conn& conn,
                                                    const apipb::v1::Message& msg) {
  devpb::HypervisorInfoRequest req;
  if (auto st = api::UnpackPayload(msg, req); !st) return st;
  auto svc = getAgentless();
  if (!svc) return std::unexpected(errAgentlessNotConnected());
  auto info = svc->HypervisorInfo(ctx);
  if (!info) return std::unexpected(info.error());
  devpb::HypervisorInfoResponse resp;
  resp.set_platform(info->Platform);
  resp.set_platform_version(info->PlatformVersion);
  resp.set_hypervisor_version(info->HypervisorVersion);
  resp.set_cluster_id(info->ClusterID);
  resp.set_node_count(info->NodeCount);
  resp.set_total_memory_bytes(info->TotalMemoryBytes);
  resp.set_cpu_count(info->CPUCount);
  auto* caps = resp.mutable_capabilities();
  caps->set_app_consistent(info->Capabilities.AppConsistent);
  caps->set_incremental(info->Capabilities.Incremental);
  caps->set_cluster_scope(info->Capabilities.ClusterScope);
  return conn.Respond(msg, resp);
}

errs::Status Server::handleBoxVMListRequest(const sync::Context& ctx, api::Conn& conn,
                                            const apipb::v1::Message& msg) {
  devpb::VMListRequest req;
  if (auto st = api::UnpackPayload(msg, req); !st) return st;
  auto svc = getAgentless();
  if (!svc) return std::unexpected(errAgentlessNotConnected());
  auto vms = svc->ListVMs(ctx);
  if (!vms) return std::unexpected(vms.error());
  devpb::VMListResponse resp;
  for (const auto& vm : *vms) *resp.add_vms() = vmInfoToProto(vm);
  return conn.Respond(msg, resp);
}

errs::Status Server::handleBoxSnapshotCreateRequest(const sync::Context& ctx, api::Conn& conn,
                                                    const apipb::v1::Message& msg) {
  devpb::SnapshotCreateRequest req;
  if (auto st = api::UnpackPayload(msg, req); !st) return st;
  auto vmID = parseVMID(req.vm_id());
  if (!vmID) return std::unexpected(vmID.error());
  auto svc = getAgentless();
  if (!svc) return std::unexpected(errAgentlessNotConnected());
  // The request's snapshot_id is not read: the answer names the snapshot made.
  auto snap = svc->CreateSnapshot(ctx, *vmID, agentless::SnapshotConsistency(req.consistency()));
  if (!snap) return std::unexpected(snap.error());
  devpb::SnapshotCreateResponse resp;
  resp.set_snapshot_id(snap->ID.Str());
  for (const auto& d : snap->Disks) resp.add_disks()->set_disk_id(d.ID.Str());
  resp.set_consistency(snap->Consistency.String());
  return conn.Respond(msg, resp);
}

errs::Status Server::handleBoxSnapshotSealRequest(const sync::Context& ctx, api::Conn& conn,
                                                  const apipb::v1::Message& msg) {
  devpb::SnapshotSealRequest req;
  if (auto st = api::UnpackPayload(msg, req); !st) return st;
  auto snapshotID = parseVMSnapshotID(req.snapshot_id());
  if (!snapshotID) return std::unexpected(snapshotID.error());
  agentless::CBTIDs previous;
  for (const auto& [disk, cbt] : req.prev_cbt_ids()) {
    if (!plainIdentifier(disk)) return std::unexpected(errs::Annotate(errInvalidVMDiskID(), disk));
    previous.emplace(agentless::VMDiskID(disk), agentless::VMDiskCBTID(cbt));
  }
  auto svc = getAgentless();
  if (!svc) return std::unexpected(errAgentlessNotConnected());
  auto sealed = svc->SealSnapshot(ctx, *snapshotID, previous);
  if (!sealed) return std::unexpected(sealed.error());
  devpb::SnapshotSealResponse resp;
  for (const auto& [disk, cbt] : *sealed) (*resp.mutable_cbt_ids())[disk.Str()] = cbt.Str();
  return conn.Respond(msg, resp);
}

errs::Status Server::handleBoxSnapshotReleaseRequest(const sync::Context& ctx, api::Conn& conn,
                                                     const apipb::v1::Message& msg) {
  devpb::SnapshotReleaseRequest req;
  if (auto st = api::UnpackPayload(msg, req); !st) return st;
  auto snapshotID = parseVMSnapshotID(req.snapshot_id());
  if (!snapshotID) return std::unexpected(snapshotID.error());
  auto svc = getAgentless();
  if (!svc) return std::unexpected(errAgentlessNotConnected());
  if (auto st = svc->ReleaseSnapshot(ctx, *snapshotID); !st) return st;
  return conn.Respond(msg, devpb::SnapshotReleaseResponse{});
}

errs::Status Server::handleBoxSnapshotListRequest(const sync::Context& ctx, api::Conn& conn,
                                                  const apipb::v1::Message& msg) {
  devpb::SnapshotListRequest req;
  if (auto st = api::UnpackPayload(msg, req); !st) return st;
  auto vmID = parseVMID(req.vm_id());
  if (!vmID) return std::unexpected(vmID.error());
  auto svc = getAgentless();
  if (!svc) return std::unexpected(errAgentlessNotConnected());
  auto snaps = svc->ListSnapshots(ctx, *vmID);
  if (!snaps) return std::unexpected(snaps.error());
  devpb::SnapshotListResponse resp;
  for (const auto& s : *snaps) {
    auto* info = resp.add_snapshots();
    info->set_vm_id(s.VMID.Str());
    info->set_snapshot_id(s.ID.Str());
    if (s.CreatedAt != errs::TimePoint{}) common::api::conv::SetTimestamp(info->mutable_created_at(), s.CreatedAt);
  }
  return conn.Respond(msg, resp);
}

errs::Status Server::handleBoxVMConfigRequest(const sync::Context& ctx, api::Conn& conn,
                                              const apipb::v1::Message& msg) {
  devpb::VMConfigRequest req;
  if (auto st = api::UnpackPayload(msg, req); !st) return st;
  // Only the snapshot counts: its files are those of its own machine.
  auto snapshotID = parseVMSnapshotID(req.snapshot_id());
  if (!snapshotID) return std::unexpected(snapshotID.error());
  auto svc = getAgentless();
  if (!svc) return std::unexpected(errAgentlessNotConnected());
  auto files = svc->VMConfig(ctx, *snapshotID);
  if (!files) return std::unexpected(files.error());
  devpb::VMConfigResponse resp;
  for (const auto& f : *files) {
    auto* file = resp.add_files();
    file->set_name(f.Name);
    file->set_data(std::string(f.Data.begin(), f.Data.end()));
  }
  return conn.Respond(msg, resp);
}

}  // namespace kelvo::agent::server
