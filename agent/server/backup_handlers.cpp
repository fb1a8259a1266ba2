// The backup requests of the two peers that may drive a backup: the local
// client commands (behind requireCLICtx) and the paired device (behind
// requireValidDeviceCtx). Both only translate between their messages and
// the backup service; identifiers are checked here, for peers that skip
// their own check.
#include "agent/backup/request.h"
#include "agent/backup/service.h"
#include "agent/idmaker/idmaker.h"
#include "agent/server/server.h"
#include "agentpb/cli/v1/agent_cli.pb.h"
#include "agentpb/device/v1/agent_device.pb.h"
#include "apipb/v1/api.pb.h"
#include "commonpb/v1/common.pb.h"
#include "common/api/messages.h"
#include "common/api/conv/backup.h"
#include "common/id/id.h"

namespace kelvo::agent::server {

namespace clipb = agentpb::cli::v1;
namespace devpb = agentpb::device::v1;

namespace {

// Both peers' list answers: one entry per active backup, the two lists of
// the service read side by side.
template <typename Response>
Response backupListResponse(backup::Service& svc) {
  Response resp;
  // Both lists come from one call and are matched by position: agents[i] is the agent of
  // backups[i].
  auto [agents, backups] = svc.List();
  // Bounded by the shorter list, so neither index can run past its end: 3 backups with 2 agents
  // would give 2 entries.
  for (size_t i = 0; i < backups.size() && i < agents.size(); ++i) {
    auto* b = resp.add_backups();
    b->set_backup_id(backups[i].Text());
    b->set_agent_id(agents[i].Text());
  }
  return resp;
}

// Both peers cancel a backup and ask for its status alike; only the message
// types differ.
template <typename Request, typename Response>
errs::Status cancelBackup(backup::Service& svc, const slog::Logger& logger, api::Conn& conn,
                          const apipb::v1::Message& msg) {
  Request req;
  if (auto st = api::UnpackPayload(msg, req); !st) return st;
  logger.Debug("Canceling backup", "backup_id", req.backup_id());
  // Parsed before the service is called, so a malformed ID ends the request with the parse error
  // and no backup is touched.
  auto backupID = common::id::ParseBackupID(req.backup_id());
  if (!backupID) return std::unexpected(backupID.error());
  if (auto st = svc.Cancel(*backupID); !st) return st;
  Response resp;
  // The reply carries the parsed ID's own text rather than the string that was received.
  resp.set_backup_id(backupID->Text());
  return conn.Respond(msg, resp);
}

// Only the request type is a parameter: both peers are answered with the same converted status
// message, where a cancel has a response type for each peer.
template <typename Request>
errs::Status reportBackupStatus(backup::Service& svc, const slog::Logger& logger, api::Conn& conn,
                                const apipb::v1::Message& msg) {
  Request req;
  if (auto st = api::UnpackPayload(msg, req); !st) return st;
  logger.Debug("Received backup status request", "backup_id", req.backup_id());
  auto backupID = common::id::ParseBackupID(req.backup_id());
  if (!backupID) return std::unexpected(backupID.error());
  auto status = svc.StatusRequest(*backupID);
  if (!status) return std::unexpected(status.error());
  return conn.Respond(msg, common::api::conv::BackupStatusInfoToProto(*status));
}

}  // namespace

// ---------------------------------------------------------------------------
// Local client commands

errs::Status Server::handleCLIBackupListRequest(const sync::Context&, api::Conn& conn,
                                                const apipb::v1::Message& msg) {
  // No field of the request is read, but it is still unpacked, so a payload that fails to unpack
  // gets an error instead of the list.
  clipb::BackupListRequest req;
  if (auto st = api::UnpackPayload(msg, req); !st) return st;
  logger_.Debug("Received backup list request");
  return conn.Respond(msg, backupListResponse<clipb::BackupListResponse>(*backupService_));
}

errs::Status Server::handleCLIBackupStartRequest(const sync::Context&, api::Conn& conn,
                                                 const apipb::v1::Message& msg) {
  clipb::BackupStartRequest req;
  if (auto st = api::UnpackPayload(msg, req); !st) return st;
  logger_.Debug("Starting backup", "backup_id", req.backup_id());
  // The inventory is read before the ID is parsed, so if both would fail, the caller sees the
  // inventory error. Nothing has been started at that point.
  auto inv = idmaker::DiskIDMaker(*db_, logger_).HolisticVolumesPartitionsAndDisks();
  if (!inv) return std::unexpected(inv.error());
  auto backupID = common::id::ParseBackupID(req.backup_id());
  if (!backupID) return std::unexpected(backupID.error());
  // The same inventory goes to Start and into the response, so the client is told of the very
  // disks and volumes the backup was started with. A second read for the reply could differ if a
  // disk came or went in between.
  if (auto started = backupService_->Start(*backupID, backup::FromCLIProto(req), *inv); !started) {
    return std::unexpected(started.error());
  }
  clipb::BackupStartResponse resp;
  resp.set_backup_id(backupID->Text());
  *resp.mutable_volumes_and_disks() = common::api::conv::VolumesAndDisksToProto(*inv);
  return conn.Respond(msg, resp);
}

errs::Status Server::handleCLIBackupCancelRequest(const sync::Context&, api::Conn& conn,
                                                  const apipb::v1::Message& msg) {
  return cancelBackup<clipb::BackupCancelRequest, clipb::BackupCancelResponse>(*backupService_, logger_, conn, msg);
}

errs::Status Server::handleCLIBackupStatusRequest(const sync::Context&, api::Conn& conn,
                                                  const apipb::v1::Message& msg) {
  return reportBackupStatus<clipb::BackupStatusRequest>(*backupService_, logger_, conn, msg);
}

// ---------------------------------------------------------------------------
// The paired device

errs::Status Server::handleBoxBackupListRequest(const sync::Context&, api::Conn& conn,
                                                const apipb::v1::Message& msg) {
  devpb::BackupListRequest req;
  if (auto st = api::UnpackPayload(msg, req); !st) return st;
  logger_.Debug("Received backup list request");
  return conn.Respond(msg, backupListResponse<devpb::BackupListResponse>(*backupService_));
}

// Differs from the local client's start in two ways: the request form selects the inventory, and
// the response can carry the secure boot state. The data transfer has a request of its own,
// handled by handleBoxBackupStartSendDataRequest.
errs::Status Server::handleBoxBackupStartRequest(const sync::Context&, api::Conn& conn,
                                                 const apipb::v1::Message& msg) {
  devpb::BackupStartRequest req;
  if (auto st = api::UnpackPayload(msg, req); !st) return st;
  logger_.Debug("Starting backup", "backup_id", req.backup_id());
  // The second form may name any disk of the machine: it is answered with
  // the full inventory, the first form with the backup set.
  idmaker::DiskIDMaker maker(*db_, logger_);
  // The choice reaches further than the reply, since Start is given the same inventory.
  auto inv = req.backup_request_v2() ? maker.AllHolisticVolumesPartitionsAndDisks()
                                     : maker.HolisticVolumesPartitionsAndDisks();
  if (!inv) return std::unexpected(inv.error());
  auto backupID = common::id::ParseBackupID(req.backup_id());
  if (!backupID) return std::unexpected(backupID.error());
  if (auto started = backupService_->Start(*backupID, backup::FromDeviceProto(req), *inv); !started) {
    return std::unexpected(started.error());
  }
  devpb::BackupStartResponse resp;
  resp.set_backup_id(backupID->Text());
  *resp.mutable_volumes_and_disks() = common::api::conv::VolumesAndDisksToProto(*inv);
  // Set only when the state is known. An unset field means it could not be determined or does not
  // apply, which the device can tell apart from a set field holding false. By now the backup has
  // started, so a failed lookup must not turn the answer into an error.
  if (auto secureBoot = secureBootPB()) resp.mutable_secure_boot()->set_value(*secureBoot);
  return conn.Respond(msg, resp);
}

// Has three outcomes: true or false on a UEFI machine whose setting could be read, and nullopt
// otherwise. Failed lookups are logged as warnings here and not passed on, so the caller needs no
// error handling.
std::optional<bool> Server::secureBootPB() {
  auto fw = firmwareType_();
  if (!fw) {
    logger_.Warn("Failed to determine firmware type for secure boot", fw.error());
    return std::nullopt;
  }
  // Other firmware is an ordinary case, so it returns without a warning and before the secure boot
  // query is made. The comparison is exact, so firmwareType_ has to return this spelling.
  if (*fw != "UEFI") return std::nullopt;
  auto enabled = secureBootEnabled_();
  if (!enabled) {
    logger_.Warn("Failed to determine whether secure boot is enabled", enabled.error());
    return std::nullopt;
  }
  return *enabled;
}

errs::Status Server::handleBoxBackupStartSendDataRequest(const sync::Context&, api::Conn& conn,
                                                         const apipb::v1::Message& msg) {
  devpb::BackupStartSendDataRequest req;
  if (auto st = api::UnpackPayload(msg, req); !st) return st;
  logger_.Debug("Starting backup data transfer", "backup_id", req.backup_id());
  auto backupID = common::id::ParseBackupID(req.backup_id());
  if (!backupID) return std::unexpected(backupID.error());
  // The device's non_blocking choice is passed on unchanged. The response is sent after this call
  // returns, so how long the device waits for it depends on the service.
  if (auto st = backupService_->StartDataTransfer(*backupID, req.non_blocking()); !st) return st;
  devpb::BackupStartSendDataResponse resp;
  resp.set_backup_id(backupID->Text());
  return conn.Respond(msg, resp);
}

errs::Status Server::handleBoxBackupCompleteRequest(const sync::Context&, api::Conn& conn,
                                                    const apipb::v1::Message& msg) {
  devpb::BackupCompleteRequest req;
  if (auto st = api::UnpackPayload(msg, req); !st) return st;
  logger_.Debug("Received backup complete request, moving to finalize stage", "backup_id", req.backup_id());
  // Checked before the hashes are looked at: a request with a malformed backup ID stores none of
  // them, even if its volume IDs are valid.
  auto backupID = common::id::ParseBackupID(req.backup_id());
  if (!backupID) return std::unexpected(backupID.error());
  // The hashes are stored before the verdict is handed on, and stay stored
  // whatever the verdict's fate: the next backup's differential decision
  // reads them. One bad entry never costs the others theirs.
  for (const auto& vh : req.volume_hashes()) {
    logger_.Debug("Updating volume last prefix hash", "volume_id", vh.volume_id(), "hash", vh.prefix_hash());
    // Each entry stands alone. With three entries and a malformed volume ID in the second, the
    // first and third are still stored, the second is logged, and the request goes on to the
    // verdict.
    auto volumeID = common::id::ParseVolumeID(vh.volume_id());
    if (!volumeID) {
      logger_.Warn("Skipping prefix hash of invalid volume ID", volumeID.error(), "volume_id", vh.volume_id());
      continue;
    }
    // A failed store is logged and the loop continues, so the device is not told of it in the
    // response. That volume's hash is then not updated by this request.
    if (auto st = db_->UpdateLastPrefixHashByVolumeID(*volumeID, vh.prefix_hash()); !st) {
      logger_.Error("Error updating last prefix hash", st.error(), "volume_id", vh.volume_id());
    }
  }
  // Called for a failed backup as well as a successful one, since success is an argument and not a
  // condition. An error from here goes back to the device in place of the response, with the
  // hashes already stored.
  if (auto st = backupService_->BackupCompleteMoveToFinalizeStage(*backupID, req.success()); !st) return st;
  return conn.Respond(msg, devpb::BackupCompleteResponse{});
}

errs::Status Server::handleBoxBackupCancelRequest(const sync::Context&, api::Conn& conn,
                                                  const apipb::v1::Message& msg) {
  return cancelBackup<devpb::BackupCancelRequest, devpb::BackupCancelResponse>(*backupService_, logger_, conn, msg);
}

// Asks neither the backup service nor the store, so a running backup does not change the answer.
// The state of a single backup is given by handleBoxBackupStatusRequest.
errs::Status Server::handleBoxStatusRequest(const sync::Context&, api::Conn& conn, const apipb::v1::Message& msg) {
  devpb::StatusRequest req;
  if (auto st = api::UnpackPayload(msg, req); !st) return st;
  logger_.Debug("Querying agent status");
  // Fixed figures, whatever the machine's state: the device only learns
  // that the agent answers.
  devpb::StatusResponse resp;
  resp.set_cpu_available(1);
  resp.set_cpu_used(2);
  resp.set_memory(3);
  return conn.Respond(msg, resp);
}

errs::Status Server::handleBoxBackupStatusRequest(const sync::Context&, api::Conn& conn,
                                                  const apipb::v1::Message& msg) {
  return reportBackupStatus<devpb::BackupStatusRequest>(*backupService_, logger_, conn, msg);
}

}  // namespace kelvo::agent::server
