// The agent service object: builds the pipe server for local clients, the
// device and cloud clients and the services, registers the request
// handlers, makes sure the pairing short code is known, keeps the paired
// device's connection and broadcasts to the tray programs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/backup/service.h"
#include "agent/db/db.h"
#include "agent/feature/feature.h"
#include "agent/push/push.h"
#include "agent/server/agentless.h"
#include "agent/magicpairing/magicpairing.h"
#include "agent/server/config/config.h"
#include "agent/server/outbound.h"
#include "agent/util/hypervisor/hypervisor.h"
#include "agent/util/wrimeta.h"
#include "agent/server/run.h"
#include "agent/services/services.h"
#include "agent/update/update.h"
#include "agent/snap/snap.h"
#include "common/api/client.h"
#include "common/api/server.h"
#include "common/backup/model.h"
#include "common/net/net.h"
#include "common/os/os.h"
#include "common/event/event.h"
#include "common/id/id.h"
#include "common/slog/slog.h"
#include "common/task/service.h"
#include "common/transfer/service.h"

namespace cloudpb::agent::v1 {
class AgentCheckinRequest;
class AgentCheckinResponse;
}  // namespace cloudpb::agent::v1

namespace kelvo::agent::server {

namespace api = common::api;
namespace event = common::event;
namespace slog = common::slog;

// The check-in loop as the server drives it.
class CheckinService {
 public:
  virtual ~CheckinService() = default;
  // Runs the loop until ctx ends.
  virtual errs::Status Run(const sync::Context& ctx) = 0;
  // Asks for a check-in as soon as possible.
  virtual void QueueCheckin() = 0;
};

// Builds the check-in reports and applies the answers (the server object).
class CheckinProvider {
 public:
  virtual ~CheckinProvider() = default;
  virtual errs::Status ApplyCheckinResponse(const sync::Context& ctx,
                                            const cloudpb::agent::v1::AgentCheckinResponse& resp) = 0;
  virtual errs::Status BuildCheckinRequest(const sync::Context& ctx, cloudpb::agent::v1::AgentCheckinRequest& req) = 0;
};

// File-restore push as the device's push requests reach it: one push per
// checked push ID, its chunks written into a temporary file of the restore
// folder and published under the restored file's name at Complete. The
// methods are those of the push service, which the server adapts.
class FileRestorePushService {
 public:
  virtual ~FileRestorePushService() = default;
  virtual errs::Status Init(const common::id::FileRestorePushID& id, const std::string& destination,
                            std::int64_t totalBytes) = 0;
  virtual errs::Status PushData(const common::id::FileRestorePushID& id, std::string_view data,
                                std::int64_t offset) = 0;
  // The restored file's full path.
  virtual errs::Result<std::string> Complete(const common::id::FileRestorePushID& id, const std::string& sourcePath,
                                             push::SnapshotTime snapshotTime) = 0;
  // Unknown IDs succeed.
  virtual errs::Status Cancel(const common::id::FileRestorePushID& id) = 0;
  // Unknown IDs fail.
  virtual errs::Status Cleanup(const common::id::FileRestorePushID& id) = 0;
  // The server is stopping: open pushes are discarded, new ones refused.
  virtual void Stop() = 0;
};

// The facts a check-in reports that the host supplies; each absent one is
// the system's own. Tests put fixed sources in.
struct CheckinSources {
  std::function<errs::Result<std::string>()> hostname;
  std::shared_ptr<common::net::InterfaceSource> interfaces;
  // The backup-set and the full inventory (the disk-ID maker over the store
  // when absent).
  std::function<errs::Result<std::pair<common::backup::VolumesAndDisks, common::backup::VolumesAndDisks>>()>
      inventories;
  // Hyper-V detection (hypervisor::Detect when absent).
  std::function<errs::Result<agent::util::hypervisor::Detection>()> detectHyperV;
  // The writers with their states (ParseVSSWriterInformation over the
  // shadow-copy service when absent); the provider is the server's.
  std::function<errs::Result<std::vector<common::backup::VSSWriter>>(
      const slog::Logger&, const std::string& vssProviderID, agent::util::GatherWriterMetadataProvider&)>
      vssWriters;
};

// The facts cached between check-ins.
class checkinDataCache final : public push::MountPointProvider {
 public:
  // Every mount point of the full inventory, in inventory order; empty
  // before the first refresh. The push service reads it at every Init.
  std::vector<std::string> MountPoints() override;

  std::shared_mutex checkinMu;
  std::optional<common::backup::VolumesAndDisks> volumesAndDisks;     // under checkinMu
  std::optional<common::backup::VolumesAndDisks> allVolumesAndDisks;  // under checkinMu
  std::string driverVersion;                                          // under checkinMu
  bool driverLoaded = false;                                          // under checkinMu
  // The rest is touched by the one running check-in only.
  std::optional<std::vector<common::backup::VSSWriter>> vssWriters;
  std::string firmwareType;
  std::optional<common::os::HostInfo> hostInfo;
  std::optional<bool> hyperVPresent;

  // Read once, then kept for the process's life; failures are not kept.
  errs::Result<std::string> firmwareTypeValue();
  errs::Result<common::os::HostInfo> hostInfoValue();
  // Once a detection found Hyper-V absent it is not asked again; a present
  // Hyper-V is detected afresh every time (its counts change).
  errs::Result<agent::util::hypervisor::Detection> hyperVDetectionValue(
      const std::function<errs::Result<agent::util::hypervisor::Detection>()>& detect);
};

// A notification for the tray programs.
struct NotificationAction {
  std::string Type, Label, Arguments;
};
struct Notification {
  std::string AppID, Title, Message, IconFilePath;
  std::vector<NotificationAction> Actions;
};

// The services New takes from outside. An absent one is built by New: the
// snapshot-set maker over shadow copies; a check-in service that only waits
// (the real loop joins with its package).
struct Services {
  std::shared_ptr<CheckinService> checkin;
  std::shared_ptr<snap::SnapshotSetMaker> snapshotSetMaker;
  // The check of the Windows feature version against the stored one; none:
  // the backup engine's.
  std::function<errs::Status(db::DB&)> checkOSFeatureVersion;
  CheckinSources checkinSources;
  // File-restore push; none: every push request is refused.
  std::shared_ptr<FileRestorePushService> push;
  // The backup service's stage bodies; none: the engine's own.
  std::optional<backup::StageBodies> backupStageBodies;
  // The firmware type and the Secure Boot state a device's backup start
  // reports; none: the machine's.
  std::function<errs::Result<std::string>()> firmwareType;
  std::function<errs::Result<bool>()> secureBootEnabled;
  // Whether a backup runs now: the check-in then keeps the inventories and
  // writer reports it has. Absent until the backup service joins: never.
  std::function<bool()> hasRunningBackup;
  // The writer-metadata provider of the writer reports; the agent's own
  // library when null.
  std::shared_ptr<agent::util::GatherWriterMetadataProvider> gatherProvider;
  // The clock of the server's waits; the machine clock when null.
  util::TimeProvider* clock = nullptr;
  // The Hyper-V proxy: the host the detection asks (the machine's when
  // null), the Hyper-V service (built over the machine's WMI when absent)
  // and the agentless service over it (the Hyper-V agentless service when absent).
  std::shared_ptr<agent::util::hypervisor::Platform> hypervisorPlatform;
  std::function<errs::Result<std::shared_ptr<platform::windows::hyperv::Service>>(slog::Logger)> newHyperV;
  agentless::NewServiceFunc newAgentless;
};

inline constexpr int retryMenuUpdateAttempts = 4;
inline constexpr auto retryMenuUpdatesInitialBackoff = std::chrono::milliseconds(500);
inline constexpr auto retryMenuUpdatesMaxBackoff = std::chrono::seconds(1);
inline constexpr auto shutdownGUIGrace = std::chrono::milliseconds(500);
inline constexpr auto verifyConnectDeviceTimeout = std::chrono::seconds(20);
inline constexpr auto readHeaderTimeout = std::chrono::seconds(10);
// How long the server object's end waits for running tasks (backups
// cancelled first); well inside the forced exit of the service's stop.
inline constexpr auto taskShutdownWait = std::chrono::seconds(1);
// How long a local unpair waits for the command to hang up before it stops.
inline constexpr auto unpairAnswerGrace = std::chrono::seconds(2);
// The start-up clean-up of recovery snapshots left behind.
inline constexpr int hyperVCleanupAttempts = 4;
inline constexpr auto hyperVCleanupInitialBackoff = std::chrono::seconds(30);
inline constexpr auto hyperVCleanupMaxBackoff = std::chrono::seconds(600);

// "agentless hypervisor not connected": the Hyper-V proxy is not set up.
const errs::Err& errAgentlessNotConnected();

// "unauthenticated"
const errs::Err& ErrUnauthenticated();

// Guards of the three kinds of peer.
errs::Status requireCLICtx(const sync::Context& ctx, api::Conn& conn, const apipb::v1::Message& msg);
errs::Status requireValidDeviceCtx(const sync::Context& ctx, api::Conn& conn, const apipb::v1::Message& msg);
errs::Status requireCloudCtx(const sync::Context& ctx, api::Conn& conn, const apipb::v1::Message& msg);


inline constexpr std::string_view errCodeOSFeatureVersionChanged = "e_agent_cbt_os_feature_version_changed";

// Whether the Windows feature version changed since the last backup, by the
// backup engine's check (absent: no change); other failures count as none.
// The check reads the system's files, which can be slow: it is left (as a
// failure) when ctx ends first, so a stop during the start-up is not held.
bool checkOSFeatureVersionChanged(const sync::Context& ctx, const slog::Logger& logger,
                                  std::shared_ptr<db::DB> store, const std::function<errs::Status(db::DB&)>& check);

// Serves the profiling endpoints under "/debug/pprof/" on a loopback
// address until ctx ends; returns the listen failure.
errs::Status serveProfiling(const sync::Context& ctx, const std::string& address, const slog::Logger& logger);

// What the agent does when the cloud refuses its certificate with an alert
// about it (certificate_expired or bad_certificate).
enum class CertRefusal {
  Ignore,            // this machine's clock finds it valid: not for its dates
  EnrolAgain,        // out of its dates: set aside, and the run enrols again
  WaitUntilValid,    // obtained in this process, not valid yet: it becomes so
  IssuedPastItsEnd,  // obtained in this process past its end: the clocks disagree
  Disputed,          // found expired by the cloud, valid by this machine's clock
};
// The rule, from the alert, the certificate's dates, this machine's time
// and, for a certificate enrolment obtained in this process, this machine's
// time then.
CertRefusal judgeCertRefusal(bool expiredAlert, errs::TimePoint notBefore, errs::TimePoint notAfter,
                             errs::TimePoint now, std::optional<errs::TimePoint> obtainedAt);

class Server final : public RunnableServer, public CheckinProvider, public std::enable_shared_from_this<Server> {
 public:
  static errs::Result<std::shared_ptr<Server>> New(const sync::Context& ctx, std::shared_ptr<config::Config> cfg,
                                                   const std::string& agentID, std::shared_ptr<db::DB> store,
                                                   std::shared_ptr<event::Bus> bus, sync::CancelFunc cancel,
                                                   Services services = {});
  ~Server() override;

  errs::Status Run(const sync::Context& ctx) override;
  // Tells tray programs to quit, stops the pipe server and, after an unpair
  // request, deletes the store and the agent's identity (ErrUnpaired).
  errs::Status Stop();

  // The tray supervisor's menu updater and notifier.
  errs::Status UpdateMenu(const std::string& data);
  errs::Status SendToastNotification(const Notification& n);

  // What every unpair trigger does: marks the unpair and ends the run.
  void RequestUnpair();
  // The device's and the cloud's asks for a check-in: queued (or dropped
  // by a full queue), answered at once.
  errs::Status handleDeviceAskCheckinRequest(const sync::Context& ctx, api::Conn& conn,
                                             const apipb::v1::Message& msg);
  errs::Status handleCloudAskCheckinRequest(const sync::Context& ctx, api::Conn& conn,
                                            const apipb::v1::Message& msg);
  // The cloud's unpair request (its own agent ID or none): marks the unpair, answers and ends the run.
  errs::Status handleCloudAgentUnpairRequest(const sync::Context& ctx, api::Conn& conn,
                                             const apipb::v1::Message& msg);
  // The cloud's ask for the services report: one reconcile (or none while
  // one runs), then the answer.
  errs::Status handleCloudAskReconcileServicesRequest(const sync::Context& ctx, api::Conn& conn,
                                                      const apipb::v1::Message& msg);
  // The local client commands' requests (behind requireCLICtx).
  errs::Status handleCLIStatusRequest(const sync::Context& ctx, api::Conn& conn, const apipb::v1::Message& msg);
  errs::Status handleCLIInfoRequest(const sync::Context& ctx, api::Conn& conn, const apipb::v1::Message& msg);
  errs::Status handleCLICheckinRequest(const sync::Context& ctx, api::Conn& conn, const apipb::v1::Message& msg);
  errs::Status handleCLIAgentUnpairRequest(const sync::Context& ctx, api::Conn& conn,
                                           const apipb::v1::Message& msg);
  errs::Status handleCLIWatchcatRequest(const sync::Context& ctx, api::Conn& conn, const apipb::v1::Message& msg);
  errs::Status handleCLIFeatureCacheInvalidateRequest(const sync::Context& ctx, api::Conn& conn,
                                                      const apipb::v1::Message& msg);
  errs::Status handleCLIDisksRequest(const sync::Context& ctx, api::Conn& conn, const apipb::v1::Message& msg);
  errs::Status handleCLICBTStateListRequest(const sync::Context& ctx, api::Conn& conn,
                                            const apipb::v1::Message& msg);
  errs::Status handleCLICBTTrackingInfoListRequest(const sync::Context& ctx, api::Conn& conn,
                                                   const apipb::v1::Message& msg);
  errs::Status handleCLICBTDeleteTrackingInfoRequest(const sync::Context& ctx, api::Conn& conn,
                                                     const apipb::v1::Message& msg);
  errs::Status handleCLICBTDisableRequest(const sync::Context& ctx, api::Conn& conn, const apipb::v1::Message& msg);
  errs::Status handleCLICBTDisableShutdownTrackingRequest(const sync::Context& ctx, api::Conn& conn,
                                                          const apipb::v1::Message& msg);
  errs::Status handleCLICBTChangeFileInfoResponse(const sync::Context& ctx, api::Conn& conn,
                                                  const apipb::v1::Message& msg);
  // A check-in answer's device: stores and dials it.
  errs::Status maybeRedialDevice(const std::string& deviceID, std::vector<std::string> addresses);

  // The local client commands' backup requests (behind requireCLICtx).
  errs::Status handleCLIBackupListRequest(const sync::Context& ctx, api::Conn& conn, const apipb::v1::Message& msg);
  errs::Status handleCLIBackupStartRequest(const sync::Context& ctx, api::Conn& conn, const apipb::v1::Message& msg);
  errs::Status handleCLIBackupCancelRequest(const sync::Context& ctx, api::Conn& conn,
                                            const apipb::v1::Message& msg);
  errs::Status handleCLIBackupStatusRequest(const sync::Context& ctx, api::Conn& conn,
                                            const apipb::v1::Message& msg);
  // The device's backup and status requests (behind requireValidDeviceCtx).
  errs::Status handleBoxBackupListRequest(const sync::Context& ctx, api::Conn& conn, const apipb::v1::Message& msg);
  errs::Status handleBoxBackupStartRequest(const sync::Context& ctx, api::Conn& conn, const apipb::v1::Message& msg);
  errs::Status handleBoxBackupStartSendDataRequest(const sync::Context& ctx, api::Conn& conn,
                                                   const apipb::v1::Message& msg);
  errs::Status handleBoxBackupCompleteRequest(const sync::Context& ctx, api::Conn& conn,
                                              const apipb::v1::Message& msg);
  errs::Status handleBoxBackupCancelRequest(const sync::Context& ctx, api::Conn& conn, const apipb::v1::Message& msg);
  errs::Status handleBoxStatusRequest(const sync::Context& ctx, api::Conn& conn, const apipb::v1::Message& msg);
  errs::Status handleBoxBackupStatusRequest(const sync::Context& ctx, api::Conn& conn, const apipb::v1::Message& msg);
  // The device's file-restore push requests.
  errs::Status handleBoxFileRestorePushInitRequest(const sync::Context& ctx, api::Conn& conn,
                                                   const apipb::v1::Message& msg);
  errs::Status handleBoxFileRestorePushSendChunkRequest(const sync::Context& ctx, api::Conn& conn,
                                                        const apipb::v1::Message& msg);
  errs::Status handleBoxFileRestorePushCompleteRequest(const sync::Context& ctx, api::Conn& conn,
                                                       const apipb::v1::Message& msg);
  errs::Status handleBoxFileRestorePushDeleteRequest(const sync::Context& ctx, api::Conn& conn,
                                                     const apipb::v1::Message& msg);
  errs::Status handleBoxFileRestorePushCleanupRequest(const sync::Context& ctx, api::Conn& conn,
                                                      const apipb::v1::Message& msg);
  // The device's Hyper-V requests (behind requireValidDeviceCtx).
  errs::Status handleBoxHypervisorInfoRequest(const sync::Context& ctx, api::Conn& conn,
                                              const apipb::v1::Message& msg);
  errs::Status handleBoxVMListRequest(const sync::Context& ctx, api::Conn& conn, const apipb::v1::Message& msg);
  errs::Status handleBoxSnapshotCreateRequest(const sync::Context& ctx, api::Conn& conn,
                                              const apipb::v1::Message& msg);
  errs::Status handleBoxSnapshotSealRequest(const sync::Context& ctx, api::Conn& conn, const apipb::v1::Message& msg);
  errs::Status handleBoxSnapshotReleaseRequest(const sync::Context& ctx, api::Conn& conn,
                                               const apipb::v1::Message& msg);
  errs::Status handleBoxSnapshotListRequest(const sync::Context& ctx, api::Conn& conn, const apipb::v1::Message& msg);
  errs::Status handleBoxVMConfigRequest(const sync::Context& ctx, api::Conn& conn, const apipb::v1::Message& msg);

  // The Hyper-V proxy: decided once per run in the background; the
  // agentless service, once set, stays for the run.
  bool setupHypervisorProxy(const sync::Context& ctx);
  void closeHypervisorProxy();
  void cleanupHyperVSnapshots(const sync::Context& ctx);
  std::shared_ptr<agentless::Service> getAgentless();
  void setAgentless(std::shared_ptr<agentless::Service> svc);

  // The Secure Boot state of a backup start's answer: none on a firmware
  // other than UEFI or when either question fails; read afresh every time.
  std::optional<bool> secureBootPB();
  backup::Service& backupService() { return *backupService_; }

  // The check-in's provider side: the report and the answer.
  errs::Status ApplyCheckinResponse(const sync::Context& ctx,
                                    const cloudpb::agent::v1::AgentCheckinResponse& resp) override;
  errs::Status BuildCheckinRequest(const sync::Context& ctx, cloudpb::agent::v1::AgentCheckinRequest& req) override;
  errs::Status maybeRefreshSystemInfo();
  bool checkBackupInProgress();
  std::pair<std::string, bool> gatherDriverState(const common::backup::VolumesAndDisks& vd);
  errs::Status maybeRefreshVSSWriters();
  // Writes the two backup-set settings, only when either changed.
  errs::Status storeAgentConfigSettings(bool skipEmptyDisks, bool skipNonVolumePartitions);
  // Asks the check-in service for a check-in.
  void queueCheckin() { checkin_->QueueCheckin(); }
  checkinDataCache& checkinCache() { return cache_; }
  feature::Service& featureService() { return *feature_; }

  // Internals the package's tests reach.
  bool isGUIClientConnected();
  errs::Status maybeShutdownGUI();
  void sortAddresses(std::vector<std::string>& addresses);
  errs::Status handleDeviceConnStateEvent(const event::EventPtr& e);
  errs::Status handleCloudConnStateEvent(const event::EventPtr& e);
  errs::Status handleBoxDeviceIDChangedEvent(const event::EventPtr& e);
  void maybeDialDevice();
  std::string lastDeviceAddress();
  std::string lastAgentAddress();
  api::Server& pipeServer() { return *server_; }
  void registerHandlers();
  api::Client& deviceClient() { return *device_; }

 private:
  Server() = default;
  errs::Status run(const sync::Context& ctx);
  errs::Status runVerify(const sync::Context& ctx);
  std::vector<api::DialOption> deviceDialOptions(std::vector<std::string> addresses);
  api::Metadata generationConnMetadata();
  errs::Status broadcastWithRetry(const google::protobuf::Message& msg);
  errs::Status maybeUnpair();
  errs::Status maybeEnrolAgain();
  // The moment the cloud connection is ended for the certificate's end;
  // nothing when it has passed already.
  std::optional<errs::TimePoint> certificateEnd();
  void reconnectAtCertificateEnd(const sync::Context& ctx, errs::TimePoint end);
  void removeDatabaseFile();
  void removeEndpointCertAndKey();
  errs::Result<std::string> cliVolumePath(const std::string& volumeID);

  std::shared_ptr<config::Config> config_;
  std::unique_ptr<api::Server> server_;
  std::unique_ptr<api::Client> device_;
  std::unique_ptr<api::Client> cloud_;
  common::task::ServicePtr taskService_;
  common::transfer::ServicePtr transferService_;
  // Built after the clients, the task service and the snapshot-set maker
  // it uses; shut down with the server object.
  std::shared_ptr<backup::Service> backupService_;
  std::shared_ptr<snap::SnapshotSetMaker> snapshotSetMaker_;
  std::shared_ptr<cbt::Tracker> tracker_;
  std::shared_ptr<snap::SnapshotTracker> snapshotTracker_;
  std::shared_ptr<common::command::Runner> runner_;
  std::shared_ptr<db::DB> db_;
  std::shared_ptr<event::Bus> bus_;
  std::string agentID_;
  // For the backup service once it joins.
  bool osFeatureVersionChanged_ = false;
  common::capability::Capabilities capabilities_;
  sync::CancelFunc cancel_;
  std::shared_ptr<CheckinService> checkin_;
  std::shared_ptr<services::Service> winServices_;
  std::shared_ptr<update::Service> updater_;
  std::shared_ptr<magicpairing::Service> magicPairing_;
  util::TimeProvider* clock_ = nullptr;
  CheckinSources sources_;
  std::shared_ptr<FileRestorePushService> pushService_;
  std::function<errs::Result<std::string>()> firmwareType_;
  std::function<errs::Result<bool>()> secureBootEnabled_;
  std::function<bool()> hasRunningBackup_;
  std::shared_ptr<agent::util::GatherWriterMetadataProvider> gatherProvider_;
  checkinDataCache cache_;
  std::shared_ptr<feature::Service> feature_;
  slog::Logger logger_;
  std::shared_ptr<agent::util::hypervisor::Platform> hypervisorPlatform_;
  std::function<errs::Result<std::shared_ptr<platform::windows::hyperv::Service>>(slog::Logger)> newHyperV_;
  agentless::NewServiceFunc newAgentless_;

  std::shared_mutex agentlessMu_;
  std::shared_ptr<agentless::Service> agentless_;  // under agentlessMu_

  std::shared_mutex mu_;
  std::string lastAgentAddress_;   // under mu_
  std::string lastDeviceAddress_;  // under mu_
  bool unpairRequested_ = false;   // under mu_
  bool enrolAgain_ = false;        // under mu_
  unsigned refusalsSaid_ = 0;      // under mu_: bits of the CertRefusal values warned of
};

}  // namespace kelvo::agent::server
