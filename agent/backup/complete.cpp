// Stage 9, "Wait for backup complete signal": the agent has sent every byte;
// the device's verdict on the whole backup decides whether stage 10 makes it
// the new base of change tracking. Failures here go through no failure
// processing: the device already knows (it gave the verdict or stopped
// answering), so no code, no failure event and no second transfer-complete.
#include "agent/backup/stages.h"
#include "common/api/api.h"
#include "common/api/client.h"
#include "devicepb/agent/v1/device_agent.pb.h"

namespace kelvo::agent::backup {

errs::Status sendTransferCompleteAndWaitForBackupCompleteRequest(Backup& b, const sync::Context& ctx) {
  namespace api = common::api;
  b.logger().Debug(
      "In sendTransferCompleteAndWaitForBackupCompleteRequest stage of backup task. Blocking waiting for signal from "
      "box to confirm the backup completed on the box side.");
  b.setBackupStatus(cbk::BackupStatusSucceeded);

  devicepb::agent::v1::BackupTransferCompleteRequest req;
  req.set_success(true);
  devicepb::agent::v1::BackupTransferCompleteResponse resp;
  if (auto st = b.device().RequestCtx(ctx, req, resp,
                                      {api::WithPurpose(api::PurposeBackupData),
                                       api::WithRetryBackOffs(retryBackOffs()), api::WithClock(b.clock())});
      !st) {
    return std::unexpected(
        errs::WrapMessage("error sending transfer complete success request, we will fail this backup", st.error()));
  }
  // The device gave the backup up: the task's cancellation rolls it back and
  // it ends "canceled" without finalization.
  if (resp.backup_status() == cbk::BackupStatusCanceling) {
    b.Cancel();
    return {};
  }

  b.logger().Debug("Waiting for signal from box that backup is complete");
  auto verdict = b.waitForBackupCompleteVerdict(requestTimeout);
  if (!verdict) {
    b.setBackupStatus(cbk::BackupStatusFailing);
    return std::unexpected(errs::New("timed out waiting for device to send handleBackupCompleteRequest", b.BackupID()));
  }
  b.logger().Debug("Received box backup complete message", "success", *verdict);
  if (!*verdict) {
    b.setBackupStatus(cbk::BackupStatusFailing);
    return std::unexpected(
        errs::New("received signal from box that backup failed, rolling back agent backup", b.BackupID()));
  }
  return {};
}

}  // namespace kelvo::agent::backup
