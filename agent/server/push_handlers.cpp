// The device's file-restore push requests: each checks its push ID, hands
// the request to the push service and answers. Only the push ID selects a
// push; the destination paths that later requests repeat are not read.
#include "agent/server/server.h"
#include "agentpb/device/v1/agent_device.pb.h"
#include "apipb/v1/api.pb.h"
#include "common/api/messages.h"
#include "common/id/id.h"

namespace kelvo::agent::server {

namespace devpb = agentpb::device::v1;

namespace {

// The request unpacked and its push ID checked.
template <typename M>
errs::Result<common::id::FileRestorePushID> pushRequest(const apipb::v1::Message& msg, M& req) {
  if (auto st = api::UnpackPayload(msg, req); !st) return std::unexpected(st.error());
  return common::id::ParseFileRestorePushID(req.file_restore_push_id());
}

errs::Err pushUnavailable() { return errs::New("file restore push is not available"); }

// A missing creation time names the file after the Unix epoch. The names
// carry whole seconds: the seconds field is the time's floor (the nanos
// only ever add a fraction), and any value it holds fits.
push::SnapshotTime snapshotCreatedTime(const devpb::FileRestorePushCompleteRequest& req) {
  if (!req.has_snapshot_created()) return push::SnapshotTime{};
  return push::SnapshotTime{std::chrono::seconds(req.snapshot_created().seconds())};
}

}  // namespace

errs::Status Server::handleBoxFileRestorePushInitRequest(const sync::Context&, api::Conn& conn,
                                                         const apipb::v1::Message& msg) {
  devpb::FileRestorePushInitRequest req;
  auto pushID = pushRequest(msg, req);
  if (!pushID) return std::unexpected(pushID.error());
  if (!pushService_) return std::unexpected(pushUnavailable());
  if (auto st = pushService_->Init(*pushID, req.destination_path(), req.total_bytes()); !st) return st;
  return conn.Respond(msg, devpb::FileRestorePushInitResponse{});
}

errs::Status Server::handleBoxFileRestorePushSendChunkRequest(const sync::Context&, api::Conn& conn,
                                                              const apipb::v1::Message& msg) {
  devpb::FileRestorePushSendChunkRequest req;
  auto pushID = pushRequest(msg, req);
  if (!pushID) return std::unexpected(pushID.error());
  if (!pushService_) return std::unexpected(pushUnavailable());
  if (auto st = pushService_->PushData(*pushID, req.data(), req.offset()); !st) return st;
  return conn.Respond(msg, devpb::FileRestorePushSendChunkResponse{});
}

errs::Status Server::handleBoxFileRestorePushCompleteRequest(const sync::Context&, api::Conn& conn,
                                                             const apipb::v1::Message& msg) {
  devpb::FileRestorePushCompleteRequest req;
  auto pushID = pushRequest(msg, req);
  if (!pushID) return std::unexpected(pushID.error());
  if (!pushService_) return std::unexpected(pushUnavailable());
  auto restored = pushService_->Complete(*pushID, req.original_path(), snapshotCreatedTime(req));
  if (!restored) return std::unexpected(restored.error());
  devpb::FileRestorePushCompleteResponse resp;
  resp.set_restored_path(*restored);
  return conn.Respond(msg, resp);
}

errs::Status Server::handleBoxFileRestorePushDeleteRequest(const sync::Context&, api::Conn& conn,
                                                           const apipb::v1::Message& msg) {
  devpb::FileRestorePushDeleteRequest req;
  auto pushID = pushRequest(msg, req);
  if (!pushID) return std::unexpected(pushID.error());
  if (!pushService_) return std::unexpected(pushUnavailable());
  if (auto st = pushService_->Cancel(*pushID); !st) return st;
  return conn.Respond(msg, devpb::FileRestorePushDeleteResponse{});
}

errs::Status Server::handleBoxFileRestorePushCleanupRequest(const sync::Context&, api::Conn& conn,
                                                            const apipb::v1::Message& msg) {
  devpb::FileRestorePushCleanupRequest req;
  auto pushID = pushRequest(msg, req);
  if (!pushID) return std::unexpected(pushID.error());
  if (!pushService_) return std::unexpected(pushUnavailable());
  if (auto st = pushService_->Cleanup(*pushID); !st) return st;
  return conn.Respond(msg, devpb::FileRestorePushCleanupResponse{});
}

}  // namespace kelvo::agent::server
