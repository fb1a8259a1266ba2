#include "agent/server/server.h"

#include <algorithm>
#include <climits>

#include "agent/agentless/sender.h"
#include "agent/magicpairing/magicpairing.h"
#include "agent/model/model.h"
#include "agent/platform/windows/vss/snapshot_set.h"
#include "agent/server/checkin.h"
#include "agent/server/enrol.h"
#include "agent/server/interrupt.h"
#include "agent/snap/maker.h"
#include "agent/snap/tracker.h"
#include "agent/util/secureboot/secureboot.h"
#include "agent/verify/verify.h"
#include "agentpb/cli/v1/agent_cli.pb.h"
#include "agentpb/cloud/v1/agent_cloud.pb.h"
#include "agentpb/device/v1/agent_device.pb.h"
#include "agentpb/gui/v1/agent_gui.pb.h"
#include "apipb/v1/api.pb.h"
#include "cloudpb/agent/v1/cloud_agent.pb.h"
#include "common/cert/cert.h"
#include "common/command/command.h"
#include "common/db/sql.h"
#include "common/fs/fs.h"
#include "common/id/id.h"
#include "common/os/datafile.h"
#include "common/os/os.h"
#include "common/sync/sync.h"
#include "common/task/queue.h"
#include "common/util/retry.h"
#include "common/watchcat/watchcat.h"

namespace kelvo::agent::server {

namespace task = common::task;
namespace transfer = common::transfer;
namespace id = common::id;
namespace guipb = agentpb::gui::v1;

namespace {

// The push package's service behind the interface the device's push
// requests are handed to.
class restorePush final : public FileRestorePushService {
 public:
  explicit restorePush(std::unique_ptr<push::Service> s) : s_(std::move(s)) {}
  errs::Status Init(const id::FileRestorePushID& pushID, const std::string& destination,
                    std::int64_t totalBytes) override {
    return s_->Init(pushID, destination, totalBytes);
  }
  errs::Status PushData(const id::FileRestorePushID& pushID, std::string_view data, std::int64_t offset) override {
    return s_->PushData(pushID, data, offset);
  }
  errs::Result<std::string> Complete(const id::FileRestorePushID& pushID, const std::string& sourcePath,
                                     push::SnapshotTime snapshotTime) override {
    return s_->Complete(pushID, sourcePath, snapshotTime);
  }
  errs::Status Cancel(const id::FileRestorePushID& pushID) override { return s_->Cancel(pushID); }
  errs::Status Cleanup(const id::FileRestorePushID& pushID) override { return s_->Cleanup(pushID); }
  void Stop() override { s_->Stop(); }

 private:
  std::unique_ptr<push::Service> s_;
};

}  // namespace

const errs::Err& ErrUnauthenticated() {
  static const errs::Err e = errs::Plain("unauthenticated");
  return e;
}

bool checkOSFeatureVersionChanged(const sync::Context& ctx, const slog::Logger& logger,
                                  std::shared_ptr<db::DB> store, const std::function<errs::Status(db::DB&)>& check) {
  if (!check) return false;
  auto st = sync::CallCtx<void>(ctx, [store, check] { return check(*store); });
  if (st) return false;
  if (errs::HasCode(st.error(), errCodeOSFeatureVersionChanged)) {
    logger.Info("Windows OS feature version changed", st.error());
    return true;
  }
  logger.Warn("Failed to check Windows OS feature version", st.error());
  return false;
}

errs::Status requireCLICtx(const sync::Context&, api::Conn& conn, const apipb::v1::Message&) {
  const std::string own = conn.EndpointID();
  if (own.empty() || conn.RemoteEndpointID() != own) return std::unexpected(errs::New("authentication failed"));
  // A tray program holds no key: it is admitted by who runs it and may only
  // receive the tray's messages.
  if (auto md = conn.Metadata(); md && md->contains(std::string(api::LocalIdentityMetadataKey))) {
    return std::unexpected(errs::New("authentication failed"));
  }
  return {};
}

errs::Status requireValidDeviceCtx(const sync::Context&, api::Conn& conn, const apipb::v1::Message&) {
  auto parsed = id::ParseDeviceID(conn.RemoteEndpointID());
  if (!parsed) return std::unexpected(parsed.error());
  return {};
}

errs::Status requireCloudCtx(const sync::Context&, api::Conn& conn, const apipb::v1::Message&) {
  if (conn.RemoteEndpointID() != "cloud") return std::unexpected(ErrUnauthenticated());
  return {};
}

namespace {

// The transfer service's handler registry on a client.
class clientHandlers final : public transfer::MessageHandler {
 public:
  explicit clientHandlers(api::Client& c) : c_(c) {}
  void HandleCtx(const google::protobuf::Message& prototype, api::HandlerFunc handler, api::AuthFunc auth) override {
    c_.HandleCtx(prototype, std::move(handler), std::move(auth));
  }

 private:
  api::Client& c_;
};

errs::Result<std::string> native(const std::string& path) { return common::os::NativePath(path); }

}  // namespace

errs::Result<std::shared_ptr<Server>> Server::New(const sync::Context& ctx, std::shared_ptr<config::Config> cfg,
                                                  const std::string& agentID, std::shared_ptr<db::DB> store,
                                                  std::shared_ptr<event::Bus> bus, sync::CancelFunc cancel,
                                                  Services services) {
  std::shared_ptr<Server> s(new Server());
  s->clock_ = services.clock ? services.clock : &common::os::MachineTime();

  // The key pair is read by the transport from the host's file system.
  auto certFile = native(cfg->CertFile);
  if (!certFile) return std::unexpected(certFile.error());
  auto keyFile = native(cfg->KeyFile);
  if (!keyFile) return std::unexpected(keyFile.error());
  api::Config base;
  base.CertFile = *certFile;
  base.KeyFile = *keyFile;
  base.CASet = cfg->CASet;
  base.CADirectory = cfg->CADirectory;
  base.Events = bus;
  base.Capabilities = std::make_shared<common::capability::Capabilities>(cfg->Capabilities);
  base.Version = cfg->Version;

  api::Config pipeCfg = base.Clone();
  pipeCfg.ListenUnix = cfg->ListenUnix;
  // The tray programs connect without the agent's key (Run starts them).
  pipeCfg.AdmitLocalClientsByIdentity = cfg->GUIEnabled;
  auto pipe = api::NewServer(pipeCfg, {.clock = s->clock_});
  if (!pipe) return std::unexpected(pipe.error());
  s->server_ = std::move(*pipe);

  api::Config deviceCfg = base.Clone();
  deviceCfg.CompressorName = cfg->Compression;
  auto device = api::NewClient(deviceCfg, {.clock = s->clock_});
  if (!device) return std::unexpected(device.error());
  s->device_ = std::move(*device);

  auto cloud = api::NewClient(base, {.clock = s->clock_});
  if (!cloud) return std::unexpected(cloud.error());
  s->cloud_ = std::move(*cloud);

  s->taskService_ = task::NewService({
      task::NewRateLimitedQueue("checkin", 1, 2, -1, errs::Duration{0}),
      task::NewRateLimitedQueue(std::string(agent::agentless::senderTaskType), INT_MAX, INT_MAX, -1, errs::Duration{0}),
  });
  s->transferService_ = transfer::NewService(s->taskService_, *s->clock_);
  s->snapshotSetMaker_ = services.snapshotSetMaker;
  if (!s->snapshotSetMaker_) {
    s->snapshotSetMaker_ = std::make_shared<snap::VSSSnapshotSetMaker>(
        store.get(), cfg->VSSProviderID, platform::windows::vss::Environment{.clock = s->clock_});
  }
  s->logger_ = slog::With("tag", "server", "agent_id", agentID);
  auto checkOSFeature = services.checkOSFeatureVersion;
  if (!checkOSFeature) checkOSFeature = [](db::DB& d) { return backup::CheckOSFeatureVersion(d); };
  s->osFeatureVersionChanged_ = checkOSFeatureVersionChanged(ctx, s->logger_, store, checkOSFeature);
  s->gatherProvider_ = services.gatherProvider ? std::move(services.gatherProvider)
                                               : agent::util::NewWrimeta(s->logger_);
  // What each backup's snapshot stage and finalization use: the change
  // tracker and the shadow-copy set maker's tracker over it, the command
  // runner of the writers' scripts and the writer-metadata provider. The
  // quiescence scripts have no runner on this platform.
  s->tracker_ = cbt::NewKelvoCBT(s->logger_);
  s->snapshotTracker_ = std::make_shared<snap::CBTSnapshotTracker>(s->tracker_);
  s->runner_ = common::command::NewRunner();
  s->backupService_ = backup::NewService({.device = s->device_.get(),
                                          .db = store.get(),
                                          .tasks = s->taskService_,
                                          .clock = s->clock_,
                                          .snapshotSetMaker = s->snapshotSetMaker_.get(),
                                          .agentID = id::AgentID(agentID),
                                          .osFeatureVersionChanged = s->osFeatureVersionChanged_,
                                          .bodies = std::move(services.backupStageBodies),
                                          .logger = s->logger_,
                                          .snapshot = {.fileSystem = common::fs::NewFS(),
                                                       .snapshotTracker = s->snapshotTracker_.get(),
                                                       .runner = s->runner_.get(),
                                                       .gatherProvider = s->gatherProvider_.get(),
                                                       .tracker = s->tracker_},
                                          // The run's context: a stopping service says nothing more to the
                                          // device, and no backup's message outlives the parts it uses.
                                          .stop = ctx});
  s->pushService_ = std::move(services.push);
  if (!s->pushService_) {
    // The cache lives in the server, as long as the push service.
    s->pushService_ = std::make_shared<restorePush>(std::make_unique<push::Service>(
        slog::With("tag", "push"), std::shared_ptr<push::MountPointProvider>(std::shared_ptr<void>(), &s->cache_),
        push::Service::Options{.idleClock = s->clock_}));
  }
  s->firmwareType_ = services.firmwareType ? std::move(services.firmwareType)
                                           : std::function<errs::Result<std::string>()>(common::os::FirmwareType);
  s->secureBootEnabled_ = services.secureBootEnabled
                              ? std::move(services.secureBootEnabled)
                              : std::function<errs::Result<bool>()>(agent::util::secureboot::Enabled);
  api::Client* cloudClient = s->cloud_.get();
  s->feature_ = feature::New(
      [cloudClient](const sync::Context& c, const cloudpb::agent::v1::FeatureCheckRequest& req) -> errs::Result<bool> {
        cloudpb::agent::v1::FeatureCheckResponse resp;
        if (auto st = cloudClient->RequestCtx(c, req, resp); !st) return std::unexpected(st.error());
        return resp.enabled();
      },
      feature::NewCache(ctx, *s->clock_));
  s->config_ = std::move(cfg);
  s->db_ = std::move(store);
  s->bus_ = std::move(bus);
  s->agentID_ = agentID;
  s->capabilities_ = s->config_->Capabilities;
  s->cancel_ = std::move(cancel);
  s->sources_ = std::move(services.checkinSources);
  s->hypervisorPlatform_ = std::move(services.hypervisorPlatform);
  s->newHyperV_ = std::move(services.newHyperV);
  s->newAgentless_ = std::move(services.newAgentless);
  s->hasRunningBackup_ = std::move(services.hasRunningBackup);
  if (!s->hasRunningBackup_) {
    s->hasRunningBackup_ = [b = s->backupService_] { return b->HasRunningBackup(); };
  }
  s->winServices_ = agent::services::NewService(s->cloud_.get(), agentID, s->taskService_, s->bus_,
                                               {.clock = s->clock_});
  s->updater_ = agent::update::New({
      .request = [c = s->cloud_.get()](const google::protobuf::Message& req, google::protobuf::Message& resp) {
        return c->Request(req, resp);
      },
      .activeBackups = [b = s->backupService_]() -> errs::Result<std::vector<std::string>> {
        std::vector<std::string> ids;
        for (const auto& backupID : b->List().second) ids.push_back(backupID.Text());
        return ids;
      },
      .tasks = s->taskService_,
      .runner = common::command::NewRunner(),
      .pathNameFunc = nullptr,
      .platform = nullptr,
      .files = nullptr,
      .clock = s->clock_,
  });
  s->magicPairing_ = agent::magicpairing::Service::New(
      ctx, {.request = [c = s->cloud_.get()](const sync::Context& rctx, const google::protobuf::Message& req,
                                             google::protobuf::Message& resp) { return c->RequestCtx(rctx, req, resp); },
            .newProbeClient = [probe = base.Clone()]() -> errs::Result<std::unique_ptr<api::Client>> {
              api::Config c = probe.Clone();
              c.CompressorName.clear();
              return api::NewClient(c);
            },
            .storedDeviceID = [db = s->db_]() -> errs::Result<std::string> {
              auto dev = db->Device();
              if (!dev) {
                if (errs::Is(dev.error(), common::db::ErrNoRows())) return std::string();
                return std::unexpected(dev.error());
              }
              return dev->ID.Text();
            },
            .clock = s->clock_,
            .logger = slog::With("tag", "magic_pairing", "agent_id", agentID)});
  s->checkin_ = services.checkin;
  if (!s->checkin_) {
    s->checkin_ = std::make_shared<checkinService>(*s->cloud_, s->taskService_, s->logger_,
                                                   std::weak_ptr<CheckinProvider>(s), *s->clock_);
  }
  return s;
}

Server::~Server() {
  // The services inventory sends through the cloud client, which goes with
  // this object.
  if (winServices_) winServices_->Close();
  // Running backups reach the device client, the store and the snapshot-set
  // maker of this object: they are cancelled and their tasks given a short
  // while to end. What outlives that keeps those parts: they are left to
  // the end of the process rather than freed under a running task.
  if (backupService_) {
    for (const auto& backupID : backupService_->List().second) (void)backupService_->Cancel(backupID);
  }
  if (!taskService_) return;
  auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), taskShutdownWait);
  auto st = taskService_->Stop(ctx);
  cancel();
  if (st) return;
  logger_.Warn("Tasks still running at shutdown, keeping what they use", st.error());
  static std::mutex keptMu;
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  std::lock_guard lock(keptMu);
  kept->push_back(std::shared_ptr<api::Client>(std::move(device_)));
  kept->push_back(std::shared_ptr<api::Client>(std::move(cloud_)));
  kept->insert(kept->end(), {db_, snapshotSetMaker_, backupService_, taskService_, snapshotTracker_, runner_,
                             gatherProvider_});
}

errs::Status Server::Run(const sync::Context& ctx) {
  if (config_->Verify) return runVerify(ctx);
  return run(ctx);
}

api::Metadata Server::generationConnMetadata() {
  auto gen = db_->GenerationID();
  if (!gen) {
    logger_.Error("Failed to get generation ID for connection metadata", gen.error());
    return api::MetadataMap{{"generation_id", ""}};
  }
  return api::MetadataMap{{"generation_id", gen->Text()}};
}

namespace {

// One route: a message type and the method of the server that handles it.
struct route {
  std::shared_ptr<const google::protobuf::Message> prototype;
  errs::Status (Server::*handler)(const sync::Context&, api::Conn&, const apipb::v1::Message&);
};

// The route tables of the three kinds of peer, in the order they are
// registered.
std::vector<route> cliRoutes() {
  namespace clipb = agentpb::cli::v1;
  return {
      {std::make_shared<clipb::BackupListRequest>(), &Server::handleCLIBackupListRequest},
      {std::make_shared<clipb::BackupStartRequest>(), &Server::handleCLIBackupStartRequest},
      {std::make_shared<clipb::BackupCancelRequest>(), &Server::handleCLIBackupCancelRequest},
      {std::make_shared<clipb::StatusRequest>(), &Server::handleCLIStatusRequest},
      {std::make_shared<clipb::InfoRequest>(), &Server::handleCLIInfoRequest},
      {std::make_shared<clipb::CheckinRequest>(), &Server::handleCLICheckinRequest},
      {std::make_shared<clipb::BackupStatusRequest>(), &Server::handleCLIBackupStatusRequest},
      {std::make_shared<clipb::DisksRequest>(), &Server::handleCLIDisksRequest},
      {std::make_shared<clipb::AgentUnpairRequest>(), &Server::handleCLIAgentUnpairRequest},
      {std::make_shared<clipb::CBTStateListRequest>(), &Server::handleCLICBTStateListRequest},
      {std::make_shared<clipb::CBTTrackingInfoListRequest>(), &Server::handleCLICBTTrackingInfoListRequest},
      {std::make_shared<clipb::CBTDeleteTrackingRequest>(), &Server::handleCLICBTDeleteTrackingInfoRequest},
      {std::make_shared<clipb::CBTDisableRequest>(), &Server::handleCLICBTDisableRequest},
      {std::make_shared<clipb::CBTDisableShutdownTrackingRequest>(),
       &Server::handleCLICBTDisableShutdownTrackingRequest},
      {std::make_shared<clipb::CBTTChangeFileInfoRequest>(), &Server::handleCLICBTChangeFileInfoResponse},
      {std::make_shared<clipb::WatchcatRequest>(), &Server::handleCLIWatchcatRequest},
      {std::make_shared<clipb::FeatureCacheInvalidateRequest>(), &Server::handleCLIFeatureCacheInvalidateRequest},
  };
}
std::vector<route> deviceRoutes() {
  namespace devpb = agentpb::device::v1;
  return {
      {std::make_shared<devpb::BackupListRequest>(), &Server::handleBoxBackupListRequest},
      {std::make_shared<devpb::BackupStartRequest>(), &Server::handleBoxBackupStartRequest},
      {std::make_shared<devpb::BackupStartSendDataRequest>(), &Server::handleBoxBackupStartSendDataRequest},
      {std::make_shared<devpb::BackupCompleteRequest>(), &Server::handleBoxBackupCompleteRequest},
      {std::make_shared<devpb::BackupCancelRequest>(), &Server::handleBoxBackupCancelRequest},
      {std::make_shared<devpb::StatusRequest>(), &Server::handleBoxStatusRequest},
      {std::make_shared<devpb::BackupStatusRequest>(), &Server::handleBoxBackupStatusRequest},
      {std::make_shared<devpb::AskCheckinRequest>(), &Server::handleDeviceAskCheckinRequest},
      {std::make_shared<devpb::FileRestorePushInitRequest>(), &Server::handleBoxFileRestorePushInitRequest},
      {std::make_shared<devpb::FileRestorePushSendChunkRequest>(), &Server::handleBoxFileRestorePushSendChunkRequest},
      {std::make_shared<devpb::FileRestorePushCompleteRequest>(), &Server::handleBoxFileRestorePushCompleteRequest},
      {std::make_shared<devpb::FileRestorePushDeleteRequest>(), &Server::handleBoxFileRestorePushDeleteRequest},
      {std::make_shared<devpb::FileRestorePushCleanupRequest>(), &Server::handleBoxFileRestorePushCleanupRequest},
      {std::make_shared<devpb::HypervisorInfoRequest>(), &Server::handleBoxHypervisorInfoRequest},
      {std::make_shared<devpb::VMListRequest>(), &Server::handleBoxVMListRequest},
      {std::make_shared<devpb::SnapshotCreateRequest>(), &Server::handleBoxSnapshotCreateRequest},
      {std::make_shared<devpb::SnapshotSealRequest>(), &Server::handleBoxSnapshotSealRequest},
      {std::make_shared<devpb::SnapshotReleaseRequest>(), &Server::handleBoxSnapshotReleaseRequest},
      {std::make_shared<devpb::SnapshotListRequest>(), &Server::handleBoxSnapshotListRequest},
      {std::make_shared<devpb::VMConfigRequest>(), &Server::handleBoxVMConfigRequest},
  };
}
std::vector<route> cloudRoutes() {
  return {
      {std::make_shared<agentpb::cloud::v1::AskCheckinRequest>(), &Server::handleCloudAskCheckinRequest},
      {std::make_shared<agentpb::cloud::v1::AgentUnpairRequest>(), &Server::handleCloudAgentUnpairRequest},
      {std::make_shared<agentpb::cloud::v1::AskReconcileServicesRequest>(),
       &Server::handleCloudAskReconcileServicesRequest},
  };
}

}  // namespace

void Server::registerHandlers() {
  std::weak_ptr<Server> weak = weak_from_this();
  auto bind = [weak](const route& r) -> api::HandlerFunc {
    return [weak, h = r.handler](const sync::Context& ctx, api::Conn& conn,
                                 const apipb::v1::Message& msg) -> errs::Status {
      auto self = weak.lock();
      if (!self) return {};
      return ((*self).*h)(ctx, conn, msg);
    };
  };
  for (const auto& r : cliRoutes()) server_->HandleCtx(*r.prototype, bind(r), requireCLICtx);
  for (const auto& r : deviceRoutes()) device_->HandleCtx(*r.prototype, bind(r), requireValidDeviceCtx);
  clientHandlers deviceHandlers(*device_);
  transferService_->AddMessageHandlersForSender(deviceHandlers, requireValidDeviceCtx);
  for (const auto& r : cloudRoutes()) cloud_->HandleCtx(*r.prototype, bind(r), requireCloudCtx);
}

errs::Status Server::handleCloudAskCheckinRequest(const sync::Context&, api::Conn& conn,
                                                  const apipb::v1::Message& msg) {
  // Answered even when the check-in could not be queued: the queue's
  // refusal is only logged.
  queueCheckin();
  return conn.Respond(msg, agentpb::cloud::v1::AskCheckinResponse{});
}

errs::Status Server::handleDeviceAskCheckinRequest(const sync::Context&, api::Conn& conn,
                                                   const apipb::v1::Message& msg) {
  queueCheckin();
  return conn.Respond(msg, agentpb::device::v1::AskCheckinResponse{});
}

errs::Status Server::handleCloudAgentUnpairRequest(const sync::Context&, api::Conn& conn,
                                                   const apipb::v1::Message& msg) {
  agentpb::cloud::v1::AgentUnpairRequest req;
  if (!msg.payload().UnpackTo(&req)) return std::unexpected(errs::New("failed to unpack unpair request"));
  // Deleting the store and the identity cannot be undone: a request meant
  // for another agent must not reach this one's files.
  if (!req.agent_id().empty() && req.agent_id() != agentID_) {
    return std::unexpected(
        errs::New("unpair request names another agent", "agent_id", agentID_, "requested_agent_id", req.agent_id()));
  }
  {
    std::unique_lock lock(mu_);
    unpairRequested_ = true;
  }
  if (auto st = conn.Respond(msg, agentpb::cloud::v1::AgentUnpairResponse{}); !st) {
    logger_.Warn("Failed to respond to cloud", st.error());
  }
  cancel_();
  return {};
}

errs::Status Server::handleCloudAskReconcileServicesRequest(const sync::Context&, api::Conn& conn,
                                                            const apipb::v1::Message& msg) {
  // A context of its own: the cloud's request time-out does not cut the
  // reconcile short.
  if (auto st = winServices_->MaybeReconcileServices(sync::Context::Background()); !st) return st;
  return conn.Respond(msg, agentpb::cloud::v1::AskReconcileServicesResponse{});
}

errs::Status Server::run(const sync::Context& ctx) {
  registerHandlers();

  // Every step before the group ends with the run: a stop while the start-up
  // is slow (shadow copies to delete, a cloud that does not answer, no
  // short code yet) ends the run at once, through Stop as a stop later does,
  // so that an unpair the cloud asked for meanwhile is still carried out.
  auto stoppedEarly = [this] {
    logger_.Info("Server context canceled, shutting down server");
    return Stop();
  };

  logger_.Info("Deleting any tracking snapshots that were left behind from previous backups");
  // The shadow-copy calls take no cancellation: a stop leaves them to finish
  // on their own thread, which keeps this object.
  (void)sync::CallCtx<void>(ctx, [self = shared_from_this()]() -> errs::Status {
    self->snapshotSetMaker_->ClearSnapshotSets(self->logger_);
    return {};
  });
  if (ctx.Done()) return stoppedEarly();

  std::weak_ptr<Server> weak = weak_from_this();
  // From the first dial on: a certificate the cloud refuses for its dates
  // is refused on every connection.
  bus_->Observe(api::ConnStateChangeEvent{}, [weak](const event::EventPtr& e) -> errs::Status {
    auto self = weak.lock();
    return self ? self->handleCloudConnStateEvent(e) : errs::Ok();
  });
  const std::optional<errs::TimePoint> certEnd = certificateEnd();
  logger_.Info("Connecting to cloud", "cloud_address", config_->CloudAddress);
  if (auto st = cloud_->DialBackgroundAndWaitCtx(
          ctx, config_->RequestTimeout, "cloud",
          {api::WithAddresses({config_->CloudAddress}), api::WithConnMetadata(generationConnMetadata())});
      !st && !ctx.Done()) {
    logger_.Warn("Unable to connect to cloud within wait period", "request_timeout", config_->RequestTimeout);
  }

  // Nothing starts before the short code is known, not even the pipe
  // listener.
  while (!ctx.Done() && !shortAndQRCodeCheck(ctx, logger_, *cloud_, *db_)) {
    if (ctx.Done()) break;
    logger_.Warn("Unable to get short code and QR code from cloud or database, will keep trying...");
    (void)common::util::SleepCtx(*clock_, ctx, config_->RequestTimeout);
  }
  if (ctx.Done()) return stoppedEarly();

  bus_->Observe(api::ConnStateChangeEvent{}, [weak](const event::EventPtr& e) -> errs::Status {
    auto self = weak.lock();
    return self ? self->handleDeviceConnStateEvent(e) : errs::Ok();
  });
  bus_->Observe(model::BoxDeviceIDChangedEvent{}, [weak](const event::EventPtr& e) -> errs::Status {
    auto self = weak.lock();
    return self ? self->handleBoxDeviceIDChangedEvent(e) : errs::Ok();
  });
  maybeDialDevice();

  sync::ErrGroup group(ctx);
  const sync::Context& serverCtx = group.ctx();
  group.Go([this, serverCtx]() { return checkin_->Run(serverCtx); });
  // The diagnostics loop ends with the server context and never ends the
  // group.
  common::watchcat::New(serverCtx, *clock_);
  if (!config_->ListenProfileHTTP.empty()) {
    group.Go([this, serverCtx]() { return serveProfiling(serverCtx, config_->ListenProfileHTTP, logger_); });
  }
  group.Go([this]() { return server_->ListenAndServe(); });
  if (certEnd) {
    group.Go([this, serverCtx, end = *certEnd]() -> errs::Status {
      reconnectAtCertificateEnd(serverCtx, end);
      return {};
    });
  }
  // The Hyper-V proxy decides in the background and never ends the group;
  // its service is closed on every way out of the run.
  const bool proxyMember = capabilities_.Has(common::capability::Capability(common::capability::AgentHyperVProxy));
  if (proxyMember) {
    group.Go([this, serverCtx]() -> errs::Status {
      if (setupHypervisorProxy(serverCtx)) cleanupHyperVSnapshots(serverCtx);
      return {};
    });
  }
  group.Go([this, serverCtx]() -> errs::Status {
    serverCtx.Wait();
    logger_.Info("Server context canceled, shutting down server");
    return Stop();
  });

  // The logger carries the tag "server".
  logger_.Info("Server started", "version", config_->Version, "listen_unix", config_->ListenUnix,
               "pid", static_cast<std::int64_t>(CurrentProcessID()));

  auto st = group.Wait();
  if (proxyMember) closeHypervisorProxy();
  if (!st && (errs::Is(st.error(), ErrUnpaired()) || errs::Is(st.error(), ErrEnrolAgain()))) return st;
  if (!st) return std::unexpected(errs::WrapMessage("error from server wait", st.error()));
  logger_.Info("Server exiting cleanly", "version", config_->Version);
  return {};
}

errs::Status Server::runVerify(const sync::Context& ctx) {
  logger_.Info("Running boot verification");
  if (config_->VerifyAddress.empty()) {
    logger_.Info("Skipping dialing device for boot verification, verify address is empty");
  } else {
    auto dev = db_->Device();
    if (!dev || dev->ID.Text().empty()) return std::unexpected(errs::New("no device ID in DB, cannot dial device"));
    logger_.Info("Dialing device for boot verification", "device_id", dev->ID.Text(), "verify_address",
                 config_->VerifyAddress);
    auto st = device_->DialBackgroundAndWaitWithOptions(
        verifyConnectDeviceTimeout, dev->ID.Text(),
        {api::WithAddresses({config_->VerifyAddress}), api::WithUsage("verify_boot"),
         api::WithConnMetadata(generationConnMetadata())});
    if (!st) return std::unexpected(errs::New("unable to reach device", "verify_address", config_->VerifyAddress));
  }
  // Without a device nothing would receive the reports or ever end the
  // probing, so the run ends here (the console's quick start-up check).
  if (config_->VerifyAddress.empty()) return {};
  agent::verify::Sources sources{
      .request = [this](const google::protobuf::Message& req, google::protobuf::Message& resp) {
        return device_->Request(req, resp);
      },
      .methods = config_->VerifyMethods,
      .queryServices = [svc = winServices_](const sync::Context& c) { return svc->QueryAllServices(c); },
      .events = nullptr,
      .processes = nullptr,
      .bootTime = nullptr,
      .autologon = nullptr,
      .clock = clock_,
  };
  if (auto st = agent::verify::Verify(ctx, std::move(sources)); !st) {
    return std::unexpected(errs::WrapMessage("error from boot verification", st.error()));
  }
  return {};
}

errs::Status Server::Stop() {
  logger_.Debug("Server shutting down");
  // Check-ins hold this object while they run: they are ended now, not left
  // to finish with the process.
  for (const auto& t : taskService_->List()) {
    if (t->Type() == "checkin") taskService_->Cancel(t->TaskID());
  }
  if (auto st = maybeShutdownGUI(); !st) logger_.Error("Couldn't shutdown GUI processes", st.error());
  server_->Stop();
  // The device may still send requests until its connection goes with
  // this object: a push it opens or holds now would leave its temporary
  // file behind, so the pushes end here.
  if (pushService_) pushService_->Stop();
  if (auto st = maybeUnpair(); !st) return st;
  return maybeEnrolAgain();
}

CertRefusal judgeCertRefusal(bool expiredAlert, errs::TimePoint notBefore, errs::TimePoint notAfter,
                             errs::TimePoint now, std::optional<errs::TimePoint> obtainedAt) {
  const bool early = now < notBefore, late = now > notAfter;
  if (obtainedAt && early) return CertRefusal::WaitUntilValid;
  if (obtainedAt && late && *obtainedAt > notAfter) return CertRefusal::IssuedPastItsEnd;
  if (early || late) return CertRefusal::EnrolAgain;
  return expiredAlert ? CertRefusal::Disputed : CertRefusal::Ignore;
}

// The cloud refuses a certificate out of its validity period on every
// connection, so an agent whose certificate expired (the cloud issues them
// for a year) would stay offline for good. The cloud's TLS alert says it
// refuses the certificate itself: certificate_expired, or bad_certificate,
// which stacks answer for a certificate past its end or not yet valid and
// for other faults. judgeCertRefusal decides with this machine's clock:
// the run enrols again, the key kept, when the clock finds the certificate
// out of its dates; never on the alert alone (a new certificate could be
// refused the same way, and each enrolment makes the cloud a new agent).
// A certificate enrolment obtained in this process is the cloud's own of
// a moment ago: not yet valid here, it becomes valid by itself and is
// waited for; already past its end here, the clocks disagree. Each of
// these is said once.
errs::Status Server::handleCloudConnStateEvent(const event::EventPtr& e) {
  const auto& ev = static_cast<const api::ConnStateChangeEvent&>(*e);
  if (ev.RemoteEndpointID != "cloud" || ev.State != api::ConnStateWaitingToReconnect || !ev.Cause) return {};
  const bool expiredAlert = errs::Is(ev.Cause, api::grpc::ErrPeerCertificateExpired());
  const bool badAlert = errs::Is(ev.Cause, api::grpc::ErrPeerBadCertificate());
  if (!expiredAlert && !badAlert) return {};
  auto pem = common::os::ReadDataFile(config_->CertFile);
  if (!pem) return {};
  auto cert = common::cert::ParseCertificate(*pem);
  if (!cert) return {};
  const auto now = clock_->Now();
  const CertRefusal verdict =
      judgeCertRefusal(expiredAlert, cert->NotBefore(), cert->NotAfter(), now, certificateObtainedAt(*cert));
  if (verdict == CertRefusal::Ignore) return {};
  {
    std::unique_lock lock(mu_);
    const unsigned bit = 1u << static_cast<unsigned>(verdict);
    if (enrolAgain_ || (refusalsSaid_ & bit)) return {};
    refusalsSaid_ |= bit;
    enrolAgain_ = verdict == CertRefusal::EnrolAgain;
  }
  const char* said = nullptr;
  switch (verdict) {
    case CertRefusal::EnrolAgain:
      said = "Cloud refuses the certificate for its dates, enrolling again";
      break;
    case CertRefusal::WaitUntilValid:
      said = "Cloud refuses the new certificate, which is not valid yet, waiting for it to become valid";
      break;
    case CertRefusal::IssuedPastItsEnd:
      said = "Cloud refuses the new certificate, which this machine's clock finds past its end already, not "
             "enrolling again";
      break;
    case CertRefusal::Disputed:
    case CertRefusal::Ignore:
      said = "Cloud refuses the certificate for its dates, which this machine's clock finds valid, not enrolling "
             "again";
      break;
  }
  logger_.Warn(said, ev.Cause, "not_before", cert->NotBefore(), "not_after", cert->NotAfter(), "now", now);
  if (verdict == CertRefusal::EnrolAgain) cancel_();
  return {};
}

// A connection lasts whatever its certificate's dates: the cloud judges
// them at the handshake only. At the certificate's end (a second past it,
// when the cloud's check first fails) the cloud connection is ended, so
// that the next handshake meets the cloud's verdict and a refusal is acted
// on then, not at whatever cut comes next. A certificate this machine finds
// past its end already when the run starts is judged at the connection the
// run makes: nothing to wait for.
std::optional<errs::TimePoint> Server::certificateEnd() {
  auto pem = common::os::ReadDataFile(config_->CertFile);
  if (!pem) return std::nullopt;
  auto cert = common::cert::ParseCertificate(*pem);
  if (!cert) return std::nullopt;
  const auto end = cert->NotAfter() + std::chrono::seconds(1);
  if (clock_->Now() >= end) return std::nullopt;
  return end;
}

void Server::reconnectAtCertificateEnd(const sync::Context& ctx, errs::TimePoint end) {
  if (!common::util::SleepCtx(*clock_, ctx, end - clock_->Now())) return;
  logger_.Info("Certificate has reached its end, connecting to cloud again", "not_after",
               end - std::chrono::seconds(1));
  if (auto conn = cloud_->Conn()) (*conn)->Close();
}

errs::Status Server::maybeEnrolAgain() {
  {
    std::shared_lock lock(mu_);
    if (!enrolAgain_) return {};
  }
  // Kept for an administrator to look at, as every identity file the agent
  // cannot use is; the key stays and enrols again.
  if (auto st = common::os::SetAside(config_->CertFile); !st && !common::fs::IsNotExist(st.error())) {
    return std::unexpected(
        errs::WrapMessage("error setting aside refused certificate", st.error(), "cert_file", config_->CertFile));
  }
  return std::unexpected(ErrEnrolAgain());
}

void Server::RequestUnpair() {
  {
    std::unique_lock lock(mu_);
    unpairRequested_ = true;
  }
  cancel_();
}

errs::Status Server::maybeUnpair() {
  {
    std::shared_lock lock(mu_);
    if (!unpairRequested_) return {};
  }
  logger_.Info("Agent unpairing");
  removeDatabaseFile();
  removeEndpointCertAndKey();
  return std::unexpected(ErrUnpaired());
}

void Server::removeDatabaseFile() {
  if (auto st = db_->Close(); !st) {
    logger_.Warn("Failed to close database, deleting database files will likely fail", st.error());
  }
  auto fs = common::fs::NewFS();
  const std::string& file = config_->DatabaseFile;
  const std::pair<std::string, const char*> files[] = {{file, "Failed to remove database file"},
                                                       {file + "-shm", "Failed to remove database shm file"},
                                                       {file + "-wal", "Failed to remove database wal file"}};
  for (const auto& [path, msg] : files) {
    auto st = fs->Remove(path);
    if (!st && !common::fs::IsNotExist(st.error())) logger_.Warn(msg, st.error(), "database_file", path);
  }
}

void Server::removeEndpointCertAndKey() {
  auto fs = common::fs::NewFS();
  if (auto st = fs->Remove(config_->CertFile); !st) {
    logger_.Warn("Failed to remove endpoint cert", st.error(), "cert_file", config_->CertFile);
  }
  if (auto st = fs->Remove(config_->KeyFile); !st) {
    logger_.Warn("Failed to remove endpoint key", st.error(), "key_file", config_->KeyFile);
  }
}

// ---------------------------------------------------------------------------
// Device connection

std::vector<api::DialOption> Server::deviceDialOptions(std::vector<std::string> addresses) {
  return {api::WithAddresses(std::move(addresses)),
          api::WithStreams({api::NewDialOptionStream(api::PurposeBackupData, 1)}),
          api::WithConnMetadata(generationConnMetadata())};
}

void Server::maybeDialDevice() {
  auto dev = db_->Device();
  if (dev && !dev->ID.Text().empty() && !dev->Addresses.empty()) {
    sortAddresses(dev->Addresses);
    device_->DialBackgroundWithOptions(dev->ID.Text(), deviceDialOptions(dev->Addresses));
    return;
  }
  if (dev) {
    logger_.Error("No device ID/addresses in DB, cannot dial device");
  } else {
    logger_.Error("No device ID/addresses in DB, cannot dial device", dev.error());
  }
}

errs::Status Server::maybeRedialDevice(const std::string& deviceID, std::vector<std::string> addresses) {
  if (deviceID.empty() || addresses.empty()) {
    logger_.Debug("No device ID/addresses in response, cannot dial device");
    return {};
  }
  auto parsed = id::ParseDeviceID(deviceID);
  if (!parsed) return std::unexpected(parsed.error());
  sortAddresses(addresses);
  if (auto st = db_->SetDevice(*parsed, addresses); !st) return st;
  device_->DialBackgroundWithOptions(deviceID, deviceDialOptions(addresses));
  return {};
}

void Server::sortAddresses(std::vector<std::string>& addresses) {
  std::shared_lock lock(mu_);
  const std::string& last = lastDeviceAddress_;
  std::stable_partition(addresses.begin(), addresses.end(), [&](const std::string& a) { return a == last; });
}

errs::Status Server::handleDeviceConnStateEvent(const event::EventPtr& e) {
  auto ev = std::dynamic_pointer_cast<const api::ConnStateChangeEvent>(e);
  if (!ev) return std::unexpected(errs::New("invalid device client state change event data"));
  logger_.Info("Client state change", "state", ev->State, "remote_endpoint_id", ev->RemoteEndpointID,
               "remote_endpoint_addresses", ev->RemoteEndpointAddresses);
  if (ev->State != api::ConnStateConnected || ev->RemoteEndpointAddresses.empty()) return {};
  const std::string first = ev->RemoteEndpointAddresses.front();
  {
    std::unique_lock lock(mu_);
    lastDeviceAddress_ = first;
  }
  auto ip = getOutboundIP(first);
  if (!ip) {
    logger_.Debug("Failed to get outbound IP", ip.error());
    return {};
  }
  std::unique_lock lock(mu_);
  lastAgentAddress_ = *ip;
  return {};
}

errs::Status Server::handleBoxDeviceIDChangedEvent(const event::EventPtr& e) {
  auto ev = std::dynamic_pointer_cast<const model::BoxDeviceIDChangedEvent>(e);
  if (!ev) return std::unexpected(errs::New("invalid box device ID changed event data"));
  logger_.Info("Box device ID changed", "device_id", ev->DeviceID.Text());
  checkin_->QueueCheckin();
  return {};
}

std::string Server::lastDeviceAddress() {
  std::shared_lock lock(mu_);
  return lastDeviceAddress_;
}

std::string Server::lastAgentAddress() {
  std::shared_lock lock(mu_);
  return lastAgentAddress_;
}

// ---------------------------------------------------------------------------
// Tray broadcasts

bool Server::isGUIClientConnected() {
  if (!config_->GUIEnabled) return false;
  return server_->ConnectedCLI(server_->ID());
}

errs::Status Server::broadcastWithRetry(const google::protobuf::Message& msg) {
  common::util::RetryPolicy policy;
  policy.MaxRetries = retryMenuUpdateAttempts;
  policy.InitialBackoff = retryMenuUpdatesInitialBackoff;
  policy.MaxBackoff = retryMenuUpdatesMaxBackoff;
  policy.Clock = clock_;
  return common::util::RetryWithBackoffPolicy(
      sync::Context::Background(), [&]() { return server_->BroadcastCLI(server_->ID(), msg); }, policy);
}

errs::Status Server::UpdateMenu(const std::string& data) {
  if (!isGUIClientConnected()) return {};
  guipb::MenuUpdateRequest req;
  req.set_data(data);
  if (auto st = broadcastWithRetry(req); !st) {
    return std::unexpected(errs::WrapMessage("failed to update menu, even after retrying", st.error()));
  }
  return {};
}

errs::Status Server::SendToastNotification(const Notification& n) {
  if (!isGUIClientConnected()) return {};
  guipb::ToastNotificationRequest req;
  req.set_app_id(n.AppID);
  req.set_title(n.Title);
  req.set_message(n.Message);
  req.set_icon_file_path(n.IconFilePath);
  for (const auto& a : n.Actions) {
    auto* act = req.add_actions();
    act->set_type(a.Type);
    act->set_label(a.Label);
    act->set_arguments(a.Arguments);
  }
  if (auto st = broadcastWithRetry(req); !st) {
    return std::unexpected(errs::WrapMessage("failed to send toast notification, even after retrying", st.error()));
  }
  return {};
}

errs::Status Server::maybeShutdownGUI() {
  if (!isGUIClientConnected()) return {};
  if (auto st = server_->BroadcastCLI(server_->ID(), guipb::ShutdownRequest{}); !st) return st;
  clock_->Sleep(shutdownGUIGrace);
  return {};
}

}  // namespace kelvo::agent::server
