// The answers to the local client commands that reach the service over the
// pipe. Each handler sits behind requireCLICtx, so only a peer holding the
// agent's own certificate gets here; the handlers keep no state.
#include "agent/cbt/tracker.h"
#include "agent/idmaker/idmaker.h"
#include "agent/util/strings.h"
#include "agent/server/server.h"
#include "agentpb/cli/v1/agent_cli.pb.h"
#include "apipb/v1/api.pb.h"
#include "common/api/messages.h"
#include "common/api/conv/backup.h"
#include "common/id/id.h"
#include "common/sync/sync.h"
#include "common/watchcat/watchcat.h"

namespace kelvo::agent::server {

namespace clipb = agentpb::cli::v1;

// The GUID path of a volume the store knows, from an ID checked for its form.
errs::Result<std::string> Server::cliVolumePath(const std::string& volumeID) {
  auto vid = common::id::ParseVolumeID(volumeID);
  if (!vid) return std::unexpected(vid.error());
  auto guid = db_->VolumeGUIDByID(*vid);
  if (!guid) return std::unexpected(errs::WrapMessage("error getting volume GUID", guid.error(), "volume_id", volumeID));
  return kelvo::agent::util::VolumeGUIDPath(*guid);
}

errs::Status Server::handleCLIStatusRequest(const sync::Context&, api::Conn& conn, const apipb::v1::Message& msg) {
  clipb::StatusRequest req;
  if (auto st = api::UnpackPayload(msg, req); !st) return st;
  logger_.Debug("Querying agent status");
  // Fixed figures: the command only proves that the service answers.
  clipb::StatusResponse resp;
  resp.set_cpu_available(1);
  resp.set_cpu_used(2);
  resp.set_memory(3);
  return conn.Respond(msg, resp);
}

errs::Status Server::handleCLIInfoRequest(const sync::Context&, api::Conn& conn, const apipb::v1::Message& msg) {
  clipb::InfoRequest req;
  if (auto st = api::UnpackPayload(msg, req); !st) return st;
  logger_.Debug("Received info request");

  clipb::InfoResponse resp;
  auto tracker = cbt::NewKelvoCBT(logger_);
  if (auto v = tracker->DriverVersion()) {
    resp.set_driver_version(*v);
  } else {
    logger_.Debug("Unable to get driver version", v.error());
  }

  auto code = db_->ShortCode();
  if (!code || code->empty()) {
    if (!code) {
      logger_.Warn("Unable to get short code data from database", code.error());
    } else {
      logger_.Warn("Unable to get short code data from database");
    }
    resp.set_pairing_code("Unknown");
  } else {
    resp.set_pairing_code(*code);
  }

  // A missing device is the normal state of an unpaired agent: not logged.
  auto device = db_->Device();
  resp.set_device_id(device && !device->ID.Text().empty() ? device->ID.Text() : "Unpaired");

  auto gen = db_->GenerationID();
  if (gen) {
    resp.set_generation_id(gen->Text());
  } else {
    logger_.Debug("Unable to get generation id from database", gen.error());
  }

  resp.set_agent_id(server_->ID());
  resp.set_version(config_->Version);
  resp.set_cloud_connected(cloud_->Connected());
  resp.set_device_connected(device_->Connected());
  return conn.Respond(msg, resp);
}

errs::Status Server::handleCLICheckinRequest(const sync::Context&, api::Conn& conn, const apipb::v1::Message& msg) {
  logger_.Debug("Received checkin request");
  // The answer does not wait for the check-in itself.
  checkin_->QueueCheckin();
  return conn.Respond(msg, clipb::CheckinResponse{});
}

errs::Status Server::handleCLIAgentUnpairRequest(const sync::Context&, api::Conn& conn,
                                                 const apipb::v1::Message& msg) {
  {
    std::unique_lock lock(mu_);
    unpairRequested_ = true;
  }
  clipb::AgentUnpairResponse resp;
  resp.set_agent_id(server_->ID());
  if (auto st = conn.Respond(msg, resp); !st) {
    logger_.Warn("Failed to respond to CLI", st.error());
    cancel_();
    return {};
  }
  // The answer is sent in the background, and the stop closes the pipe: a
  // stop at once could close the connection before the answer left. The
  // command hangs up once it has the answer; the stop waits for that, at
  // most unpairAnswerGrace.
  sync::Go([connCtx = conn.Context(), cancel = cancel_] {
    (void)connCtx.WaitFor(unpairAnswerGrace);
    cancel();
  });
  return {};
}

errs::Status Server::handleCLIWatchcatRequest(const sync::Context&, api::Conn& conn, const apipb::v1::Message& msg) {
  clipb::WatchcatRequest req;
  if (auto st = api::UnpackPayload(msg, req); !st) return st;
  logger_.Debug("Received watchcat request", "memory_only", req.memory_only(), "stack_only", req.stack_only());
  auto wc = common::watchcat::NewService(*clock_);
  bool memory = req.memory_only(), stack = req.stack_only();
  if (!memory && !stack) memory = stack = true;
  if (memory) wc.LogMemStats();
  if (stack) wc.LogStackStace();
  return conn.Respond(msg, clipb::WatchcatResponse{});
}

errs::Status Server::handleCLICBTStateListRequest(const sync::Context&, api::Conn& conn,
                                                  const apipb::v1::Message& msg) {
  clipb::CBTStateListRequest req;
  if (auto st = api::UnpackPayload(msg, req); !st) return st;
  // Every volume of the host, not only those a backup can take.
  auto inv = idmaker::DiskIDMaker(*db_, logger_).AllHolisticVolumesPartitionsAndDisks();
  if (!inv) return std::unexpected(errs::WrapMessage("unable to get volume information", inv.error()));
  auto tracker = cbt::NewKelvoCBT(logger_);
  clipb::CBTStateListResponse resp;
  // One volume's failure is logged and leaves its fields empty; the list
  // goes on.
  for (const auto& v : inv->Volumes) {
    auto* state = resp.add_states();
    state->set_volume_id(v.VolumeID.Text());
    state->set_root_path(v->RootPath);
    auto path = kelvo::agent::util::VolumeGUIDPath(v->GUID);
    if (!path) {
      logger_.Warn("Failed to get CBT state", "volume_id", v.VolumeID.Text(), path.error());
      continue;
    }
    if (auto st = tracker->State(*path)) {
      // What the service's own tracker knows of shutdown tracking goes with
      // the state: whether the volume's changes survive a reboot.
      state->set_volume_state(tracker_ ? cbt::kelvoCBT::StateWithShutdownTracking(*st, tracker_->ShutdownTracking(*path))
                                       : *st);
    } else {
      logger_.Warn("Failed to get CBT state", "volume_id", v.VolumeID.Text(), st.error());
    }
    if (auto dv = tracker->DriverVersion()) {
      state->set_driver_version(*dv);
    } else {
      logger_.Debug("Unable to get driver version", dv.error());
    }
    auto [loaded, err] = tracker->IsDriverLoaded(*path);
    if (err) logger_.Debug("Unable to get driver loaded state of volume", err);
    state->set_driver_loaded(!err && loaded);
  }
  return conn.Respond(msg, resp);
}

errs::Status Server::handleCLICBTTrackingInfoListRequest(const sync::Context&, api::Conn& conn,
                                                         const apipb::v1::Message& msg) {
  clipb::CBTTrackingInfoListRequest req;
  if (auto st = api::UnpackPayload(msg, req); !st) return st;
  auto inv = idmaker::DiskIDMaker(*db_, logger_).HolisticVolumesPartitionsAndDisks();
  if (!inv) return std::unexpected(errs::WrapMessage("unable to get volume information", inv.error()));
  auto tracker = cbt::NewKelvoCBT(logger_);
  clipb::CBTTrackingInfoListResponse resp;
  for (const auto& v : inv->Volumes) {
    auto path = kelvo::agent::util::VolumeGUIDPath(v->GUID);
    if (!path) {
      logger_.Warn("Failed to get tracking IDs", "volume_id", v.VolumeID.Text(), path.error());
      continue;
    }
    auto ids = tracker->TrackingIDs(*path);
    if (!ids) {
      logger_.Warn("Failed to get tracking IDs", "volume_id", v.VolumeID.Text(), ids.error());
      continue;
    }
    for (const auto& tid : *ids) {
      // A record that cannot be read is listed with all-zero IDs, so the
      // tracking ID's existence still shows.
      cbt::TrackingRecord rec;
      if (auto r = tracker->TrackingInfo(*path, tid)) {
        rec = *r;
      } else {
        logger_.Warn("Failed to get tracking info", "volume_id", v.VolumeID.Text(), "tracking_id", tid.String(),
                     r.error());
      }
      auto* info = resp.add_tracking_infos();
      info->set_volume_id(v.VolumeID.Text());
      info->set_tracking_id(rec.ID.String());
      info->set_snapshot_set_id(rec.SnapshotID.String());
      info->set_next_tracking_id(rec.NextTrackingID.String());
      info->set_root_path(v->RootPath);
    }
  }
  return conn.Respond(msg, resp);
}

errs::Status Server::handleCLIDisksRequest(const sync::Context&, api::Conn& conn, const apipb::v1::Message& msg) {
  // Built afresh: the answer shows the machine as it is now.
  auto inv = idmaker::DiskIDMaker(*db_, logger_).HolisticVolumesPartitionsAndDisks();
  if (!inv) return std::unexpected(errs::WrapMessage("unable to get disk information", inv.error()));
  clipb::DisksResponse resp;
  *resp.mutable_volumes_and_disks() = common::api::conv::VolumesAndDisksToProto(*inv);
  return conn.Respond(msg, resp);
}

errs::Status Server::handleCLICBTDeleteTrackingInfoRequest(const sync::Context&, api::Conn& conn,
                                                           const apipb::v1::Message& msg) {
  clipb::CBTDeleteTrackingRequest req;
  if (auto st = api::UnpackPayload(msg, req); !st) return st;
  auto path = cliVolumePath(req.volume_id());
  if (!path) return std::unexpected(path.error());
  auto tid = cbt::NewTrackingID(req.tracking_id());
  if (!tid) {
    return std::unexpected(
        errs::WrapMessage("error converting volume tracking ID", tid.error(), "volume_id", req.volume_id()));
  }
  if (auto st = cbt::NewKelvoCBT(logger_)->DeleteTrackingID(*path, *tid); !st) return st;
  return conn.Respond(msg, clipb::CBTDeleteTrackingResponse{});
}

errs::Status Server::handleCLICBTDisableRequest(const sync::Context&, api::Conn& conn, const apipb::v1::Message& msg) {
  clipb::CBTDisableRequest req;
  if (auto st = api::UnpackPayload(msg, req); !st) return st;
  auto path = cliVolumePath(req.volume_id());
  if (!path) return std::unexpected(path.error());
  if (auto st = cbt::NewKelvoCBT(logger_)->Disable(*path); !st) return st;
  return conn.Respond(msg, clipb::CBTDisableResponse{});
}

errs::Status Server::handleCLICBTDisableShutdownTrackingRequest(const sync::Context&, api::Conn& conn,
                                                                const apipb::v1::Message& msg) {
  clipb::CBTDisableShutdownTrackingRequest req;
  if (auto st = api::UnpackPayload(msg, req); !st) return st;
  auto path = cliVolumePath(req.volume_id());
  if (!path) return std::unexpected(path.error());
  if (auto st = cbt::NewKelvoCBT(logger_)->DisableShutdownTracking(*path); !st) return st;
  return conn.Respond(msg, clipb::CBTDisableShutdownTrackingResponse{});
}

errs::Status Server::handleCLICBTChangeFileInfoResponse(const sync::Context&, api::Conn& conn,
                                                        const apipb::v1::Message& msg) {
  clipb::CBTTChangeFileInfoRequest req;
  if (auto st = api::UnpackPayload(msg, req); !st) return st;
  auto d = cbt::NewKelvoCBT(logger_)->ChangeFileInfo(req.file_path());
  if (!d) return std::unexpected(d.error());
  clipb::CBTTChangeFileInfoResponse resp;
  auto* info = resp.mutable_change_file_info();
  info->set_tracking_id(d->TrackingID);
  info->set_snapshot_set_id(d->SnapshotSetID);
  info->set_next_tracking_id(d->NextTrackingID);
  info->set_file_type(d->FileType);
  return conn.Respond(msg, resp);
}

}  // namespace kelvo::agent::server
