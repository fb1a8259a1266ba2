// The server object in the process: its guards, the order of the device's
// addresses, the remembered addresses, the tray broadcasts over a real pipe
// and the unpair clean-up of Stop.
#include "agent/server/server.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/model/model.h"
#include "agent/server/checkin.h"
#include "agentpb/cli/v1/agent_cli.pb.h"
#include "cloudpb/agent/v1/cloud_agent.pb.h"
#include "common/task/queue.h"
#include "agentpb/gui/v1/agent_gui.pb.h"
#include "apipb/v1/api.pb.h"
#include "common/api/messages.h"
#include "common/api/pipe.h"
#include "common/api/testing/fakes.h"
#include "common/db/sql.h"
#include "common/sync/sync.h"
#include "common/util/random.h"

namespace kelvo::agent::server {
namespace {

namespace fs = std::filesystem;
namespace guipb = agentpb::gui::v1;
using namespace std::chrono_literals;

constexpr const char* kAgentID = "a_000000000001";

// A connection of which only the identities matter.
class identityConn final : public api::Conn {
 public:
  identityConn(std::string own, std::string remote) : own_(std::move(own)), remote_(std::move(remote)) {}
  void Close() override {}
  api::ConnID ConnectionID() const override { return remote_; }
  const sync::Context& Context() const override { return ctx_; }
  api::EndpointID EndpointID() const override { return own_; }
  api::Metadata Metadata() const override { return std::nullopt; }
  std::string RemoteEndpointAddress() const override { return "127.0.0.1:1"; }
  common::capability::Capabilities RemoteEndpointCapabilities() const override { return {}; }
  api::EndpointID RemoteEndpointID() const override { return remote_; }
  std::string RemoteEndpointVersion() const override { return ""; }
  errs::Status Request(const google::protobuf::Message&, google::protobuf::Message&,
                       const std::vector<api::RequestOption>&) override {
    return {};
  }
  errs::Status RequestCtx(const sync::Context&, const google::protobuf::Message&, google::protobuf::Message&,
                          const std::vector<api::RequestOption>&) override {
    return {};
  }
  errs::Status Respond(const apipb::v1::Message&, const google::protobuf::Message&) override { return {}; }
  errs::Status Send(const google::protobuf::Message&) override { return {}; }

 private:
  std::string own_, remote_;
  sync::Context ctx_ = sync::Context::Background();
};

// The error's own message, without its fields.
std::string messageOf(const errs::Err& err) {
  auto e = errs::Nearest(err);
  return e ? e->Message() : err->Text();
}

TEST(Guards, AdmitTheirPeerAndRefuseAnother) {
  using Guard = errs::Status (*)(const sync::Context&, api::Conn&, const apipb::v1::Message&);
  struct Case {
    const char* name;
    Guard guard;
    std::string own, remote, refusal;  // empty refusal: admitted
  } cases[] = {
      {"cli, the agent's own identity", requireCLICtx, kAgentID, kAgentID, ""},
      {"cli, another identity", requireCLICtx, kAgentID, "a_000000000002", "authentication failed"},
      {"cli, no own identity", requireCLICtx, "", "", "authentication failed"},
      {"device", requireValidDeviceCtx, kAgentID, "d_abcdef123456", ""},
      {"device, not a device ID", requireValidDeviceCtx, kAgentID, "cloud", "invalid device ID: cloud"},
      {"cloud", requireCloudCtx, kAgentID, "cloud", ""},
      {"cloud, a device", requireCloudCtx, kAgentID, "d_abcdef123456", "unauthenticated"},
  };
  apipb::v1::Message msg;
  for (const auto& c : cases) {
    identityConn conn(c.own, c.remote);
    auto st = c.guard(sync::Context::Background(), conn, msg);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error()->Text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(messageOf(st.error()), c.refusal) << c.name;
    }
  }
}

TEST(OSFeatureVersion, OnlyTheEnginesChangeCodeCounts) {
  auto bus = event::NewBus();
  fs::path file = fs::temp_directory_path() / ("kelvo-osfv-" + std::to_string(::getpid()) + ".db");
  auto store = db::DB::New(file.string(), bus);
  ASSERT_TRUE(store);
  struct Case {
    const char* name;
    std::function<errs::Status(db::DB&)> check;
    bool changed;
  } cases[] = {
      {"no engine", nullptr, false},
      {"unchanged", [](db::DB&) { return errs::Ok(); }, false},
      {"changed", [](db::DB&) -> errs::Status {
         return std::unexpected(errs::NewCode(errCodeOSFeatureVersionChanged, "os feature version changed"));
       }, true},
      {"check failed", [](db::DB&) -> errs::Status { return std::unexpected(errs::New("no version")); }, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkOSFeatureVersionChanged(slog::With("tag", "test"), **store, c.check), c.changed) << c.name;
  }
  (void)(*store)->Close();
  for (const char* suffix : {"", "-shm", "-wal"}) fs::remove(file.string() + suffix);
}

TEST(OutboundIP, IsTheLocalAddressTowardsThePeer) {
  auto ip = getOutboundIP("127.0.0.1:4433");
  ASSERT_TRUE(ip) << ip.error()->Text();
  EXPECT_EQ(*ip, "127.0.0.1");
  auto bad = getOutboundIP("no.such.host.invalid:1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error()->Text().rfind("failed to dial server address", 0), 0u) << bad.error()->Text();
}

TEST(CheckinInterval, AnswersAreHeldBetweenAMinuteAndAnHour) {
  const std::pair<std::uint32_t, int> cases[] = {{0, 60}, {30, 60}, {60, 60}, {900, 900}, {3600, 3600}, {7200, 3600}};
  for (auto [answer, want] : cases) {
    EXPECT_EQ(clampCheckinInterval(answer), std::chrono::seconds(want)) << answer;
  }
}

// A provider whose report waits until released, counting the reports.
class heldProvider final : public CheckinProvider {
 public:
  errs::Status ApplyCheckinResponse(const sync::Context&, const cloudpb::agent::v1::AgentCheckinResponse&) override {
    return {};
  }
  errs::Status BuildCheckinRequest(const sync::Context&, cloudpb::agent::v1::AgentCheckinRequest&) override {
    ++built;
    started.Fire();
    release.Wait();
    return {};
  }
  std::atomic<int> built{0};
  sync::Event started, release;
};

class recordingCheckin final : public CheckinService {
 public:
  errs::Status Run(const sync::Context& ctx) override {
    ctx.Wait();
    return {};
  }
  void QueueCheckin() override { ++queued; }
  std::atomic<int> queued{0};
};

class noSnapshotSets final : public snap::SnapshotSetMaker {
 public:
  void ClearSnapshotSets(const slog::Logger&) override {}
  errs::Status DeleteSnapshotSet(const slog::Logger&, const std::string&) override { return {}; }
  snap::NewSetResult NewSnapshotSet(const slog::Logger&, const common::id::SnapshotID&, common::fs::FS*,
                                    const std::vector<common::backup::VolumeInfoWithID>&, errs::Duration,
                                    const std::vector<common::backup::VSSWriterConfig>&, snap::SnapshotTracker&,
                                    common::command::Runner&, agent::util::GatherWriterMetadataProvider&) override {
    return {};
  }
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> seq{0};
    dir_ = fs::temp_directory_path() / ("kelvo-srv-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
    fs::create_directories(dir_);
    api::SetPipeMachineRoot(dir_.string());
    auto ca = api::testing::TestAuthority::New(dir_.string());
    ASSERT_TRUE(ca);
    ca_ = std::move(*ca);
    auto issued = ca_->Issue(kAgentID, "endpoint");
    ASSERT_TRUE(issued);
    agent_ = *issued;
    bus_ = event::NewBus();
    auto store = db::DB::New((dir_ / "agent.db").string(), bus_);
    ASSERT_TRUE(store) << store.error()->Text();
    store_ = std::move(*store);
    cfg_ = std::make_shared<config::Config>();
    cfg_->ListenUnix = std::string(api::PipeAddressPrefix) + "kelvo-server-test";
    cfg_->CertFile = agent_.cert_file;
    cfg_->KeyFile = agent_.key_file;
    cfg_->CADirectory = ca_->CADir();
    cfg_->DatabaseFile = (dir_ / "agent.db").string();
    cfg_->CloudAddress = "127.0.0.1:1";
  }
  void TearDown() override {
    for (auto& c : clients_) c->Stop();
    clients_.clear();
    if (srv_) {
      srv_->pipeServer().Stop();
      listening_.Wait();
    }
    srv_.reset();
    api::SetPipeMachineRoot("");
    fs::remove_all(dir_);
  }

  void build() {
    auto s = Server::New(sync::Context::Background(), cfg_, kAgentID, store_, bus_, [this] { ++cancelled_; },
                         {.checkin = checkin_, .snapshotSetMaker = std::make_shared<noSnapshotSets>(),
                          .clock = &clock_});
    ASSERT_TRUE(s) << s.error()->Text();
    srv_ = *s;
  }
  void listen() {
    listening_.Go([this] { (void)srv_->pipeServer().ListenAndServe(); });
    ASSERT_TRUE(srv_->pipeServer().WaitListening(sync::Context::Background()));
  }

  // A local client with the agent's identity, recording the tray messages.
  struct Received {
    std::mutex mu;
    std::vector<std::string> types;
    guipb::MenuUpdateRequest menu;
    guipb::ToastNotificationRequest toast;
    size_t count() {
      std::lock_guard lock(mu);
      return types.size();
    }
  };
  // withKey false: a tray program, which presents no certificate.
  void connectClient(Received& got, bool withKey = true) {
    api::Config c;
    c.CertFile = agent_.cert_file;
    c.KeyFile = agent_.key_file;
    c.CADirectory = ca_->CADir();
    c.Usage = common::util::RandomStringPrefix("cli_", api::CLIUsageLength);
    auto cl = withKey ? api::NewClient(c) : api::NewUnauthenticatedClient(c);
    ASSERT_TRUE(cl);
    auto record = [&got](const sync::Context&, api::Conn&, const apipb::v1::Message& m) -> errs::Status {
      std::lock_guard lock(got.mu);
      got.types.push_back(std::string(api::MessageName(m.payload().type_url())));
      m.payload().UnpackTo(&got.menu);
      m.payload().UnpackTo(&got.toast);
      return {};
    };
    (*cl)->HandleCtx(guipb::MenuUpdateRequest{}, record);
    (*cl)->HandleCtx(guipb::ToastNotificationRequest{}, record);
    (*cl)->HandleCtx(guipb::ShutdownRequest{}, record);
    ASSERT_TRUE((*cl)->DialBackgroundAndWait(20s, kAgentID, {cfg_->ListenUnix}));
    clients_.push_back(std::move(*cl));
    ASSERT_TRUE(api::testing::Eventually([&] { return srv_->pipeServer().ConnectedCLI(kAgentID); }));
  }
  // Runs Stop on a thread of its own; its result once it ends.
  std::shared_ptr<sync::Event> stopInBackground(errs::Status& result) {
    auto done = std::make_shared<sync::Event>();
    sync::Go([this, &result, done] {
      result = srv_->Stop();
      done->Fire();
    });
    return done;
  }

  fs::path dir_;
  std::unique_ptr<api::testing::TestAuthority> ca_;
  api::testing::TestAuthority::Issued agent_;
  std::shared_ptr<event::Bus> bus_;
  std::shared_ptr<db::DB> store_;
  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<recordingCheckin> checkin_ = std::make_shared<recordingCheckin>();
  common::util::ManualClock clock_;
  std::atomic<int> cancelled_{0};
  std::shared_ptr<Server> srv_;
  sync::WaitGroup listening_;
  std::vector<std::unique_ptr<api::Client>> clients_;
};

std::shared_ptr<api::ConnStateChangeEvent> stateEvent(std::string state, std::vector<std::string> addresses) {
  auto e = std::make_shared<api::ConnStateChangeEvent>();
  e->State = std::move(state);
  e->RemoteEndpointID = "d_abcdef123456";
  e->RemoteEndpointAddresses = std::move(addresses);
  return e;
}

TEST_F(ServerTest, TheLastGoodAddressIsDialledFirst) {
  build();
  const std::vector<std::string> abc{"10.0.0.1:443", "10.0.0.2:443", "127.0.0.1:443"};
  struct Case {
    const char* name;
    std::vector<std::string> connected;  // the addresses of a "connected" event; none: no event
    std::vector<std::string> want;
  } cases[] = {
      {"nothing known yet", {}, abc},
      {"the last address worked", {"127.0.0.1:443"}, {"127.0.0.1:443", "10.0.0.1:443", "10.0.0.2:443"}},
      {"the middle one worked", {"10.0.0.2:443", "x"}, {"10.0.0.2:443", "10.0.0.1:443", "127.0.0.1:443"}},
      {"an address of another peer", {"192.168.1.1:443"}, abc},
  };
  for (const auto& c : cases) {
    if (!c.connected.empty()) {
      ASSERT_TRUE(srv_->handleDeviceConnStateEvent(stateEvent("connected", c.connected)));
    }
    auto got = abc;
    srv_->sortAddresses(got);
    EXPECT_EQ(got, c.want) << c.name;
  }

  // Only a "connected" event with an address changes what is remembered.
  ASSERT_TRUE(srv_->handleDeviceConnStateEvent(stateEvent("connected", {"127.0.0.1:443"})));
  EXPECT_EQ(srv_->lastAgentAddress(), "127.0.0.1");
  ASSERT_TRUE(srv_->handleDeviceConnStateEvent(stateEvent("connected", {})));
  ASSERT_TRUE(srv_->handleDeviceConnStateEvent(stateEvent("disconnected", {"10.0.0.1:443"})));
  EXPECT_EQ(srv_->lastDeviceAddress(), "127.0.0.1:443");
  EXPECT_EQ(srv_->lastAgentAddress(), "127.0.0.1");
  auto wrong = srv_->handleDeviceConnStateEvent(std::make_shared<model::BoxDeviceIDChangedEvent>());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(messageOf(wrong.error()), "invalid device client state change event data");

  // A check-in answer's device is stored in that order; a new device
  // queues a check-in.
  ASSERT_TRUE(srv_->maybeRedialDevice("d_abcdef123456", abc));
  auto dev = store_->Device();
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->Addresses, (std::vector<std::string>{"127.0.0.1:443", "10.0.0.1:443", "10.0.0.2:443"}));
  ASSERT_TRUE(srv_->handleBoxDeviceIDChangedEvent(std::make_shared<model::BoxDeviceIDChangedEvent>(dev->ID)));
  EXPECT_EQ(checkin_->queued, 1);
  EXPECT_FALSE(srv_->maybeRedialDevice("box", abc));
  EXPECT_TRUE(srv_->maybeRedialDevice("", abc));
}

TEST_F(ServerTest, WithoutAClientTheMenuIsDroppedAndStopDoesNotPause) {
  build();
  listen();
  // Nobody connected: the menu is dropped and Stop does not pause.
  ASSERT_TRUE(srv_->UpdateMenu("dropped"));
  {
    errs::Status st;
    auto done = stopInBackground(st);
    ASSERT_TRUE(done->WaitFor(20s));  // the clock never moved
    EXPECT_TRUE(st);
  }
}

TEST_F(ServerTest, BroadcastsReachAConnectedClient) {
  build();
  listen();
  Received got;
  connectClient(got);
  ASSERT_TRUE(srv_->UpdateMenu("<menu/>"));
  ASSERT_TRUE(api::testing::Eventually([&] { return got.count() == 1; }));
  Notification n{.AppID = "kelvo", .Title = "Backup", .Message = "done", .IconFilePath = "C:\\icon.ico",
                 .Actions = {{"protocol", "Open", "kelvo://open"}, {"dismiss", "Close", ""}}};
  ASSERT_TRUE(srv_->SendToastNotification(n));
  ASSERT_TRUE(api::testing::Eventually([&] { return got.count() == 2; }));
  {
    std::lock_guard lock(got.mu);
    EXPECT_EQ(got.types, (std::vector<std::string>{"agentpb.gui.v1.MenuUpdateRequest",
                                                   "agentpb.gui.v1.ToastNotificationRequest"}));
    EXPECT_EQ(got.menu.data(), "<menu/>");
    EXPECT_EQ(got.toast.title(), "Backup");
    EXPECT_EQ(got.toast.icon_file_path(), "C:\\icon.ico");
    ASSERT_EQ(got.toast.actions_size(), 2);
    EXPECT_EQ(got.toast.actions(0).arguments(), "kelvo://open");
    EXPECT_EQ(got.toast.actions(1).label(), "Close");
  }
  // Stop: the order to quit, then the grace period on the server's clock.
  errs::Status st;
  auto done = stopInBackground(st);
  ASSERT_TRUE(api::testing::Eventually([&] { return got.count() == 3; }));
  {
    std::lock_guard lock(got.mu);
    EXPECT_EQ(got.types.back(), "agentpb.gui.v1.ShutdownRequest");
  }
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  EXPECT_FALSE(done->Fired());
  clock_.Advance(shutdownGUIGrace);
  ASSERT_TRUE(done->WaitFor(20s));
  EXPECT_TRUE(st);
}

// A tray program without the agent's key is admitted by its OS identity:
// it receives the broadcasts (its local requests are refused, below).
TEST_F(ServerTest, ATrayWithoutTheKeyReceivesBroadcasts) {
  build();
  listen();
  Received got;
  connectClient(got, false);
  ASSERT_TRUE(srv_->UpdateMenu("{}"));
  ASSERT_TRUE(api::testing::Eventually([&] { return got.count() == 1; }));
}

TEST_F(ServerTest, WithoutTrayProgramsNothingIsBroadcast) {
  cfg_->GUIEnabled = false;
  build();
  listen();
  Received got;
  connectClient(got);
  ASSERT_TRUE(srv_->UpdateMenu("<menu/>"));
  ASSERT_TRUE(srv_->SendToastNotification({.Title = "t"}));
  errs::Status st;
  auto done = stopInBackground(st);
  ASSERT_TRUE(done->WaitFor(20s));
  EXPECT_TRUE(st);
  EXPECT_EQ(got.count(), 0u);
}

// After an unpair the store is closed and deleted with the identity; loops
// that still use the store get its closed error.
// A pipe client with the certificate of cn (none when cn is empty), dialled
// to the service with one attempt.
std::unique_ptr<api::Client> dialPipe(api::testing::TestAuthority& ca, const std::string& cn,
                                      const std::string& address) {
  api::Config c;
  c.CADirectory = ca.CADir();
  c.Usage = common::util::RandomStringPrefix("cli_", api::CLIUsageLength);
  errs::Result<std::unique_ptr<api::Client>> cl = std::unexpected(errs::Plain("unset"));
  if (cn.empty()) {
    cl = api::NewUnauthenticatedClient(c);
  } else {
    auto issued = ca.Issue(cn, "client-" + cn);
    if (!issued) return nullptr;
    c.CertFile = issued->cert_file;
    c.KeyFile = issued->key_file;
    cl = api::NewClient(c);
  }
  if (!cl || !(*cl)->Dial(kAgentID, address)) return nullptr;
  return std::move(*cl);
}

TEST_F(ServerTest, LocalRequestsNeedTheAgentsOwnIdentity) {
  build();
  srv_->registerHandlers();
  listen();
  // Another identity, though its authority is trusted, is refused by the
  // transport itself; a peer without a certificate (a tray program) gets as
  // far as the guard, which refuses every local request.
  EXPECT_FALSE(dialPipe(*ca_, "a_000000000002", cfg_->ListenUnix));
  auto other = dialPipe(*ca_, "", cfg_->ListenUnix);
  ASSERT_TRUE(other);
  auto own = dialPipe(*ca_, kAgentID, cfg_->ListenUnix);
  ASSERT_TRUE(own);
  namespace clipb = agentpb::cli::v1;
  struct exchange {
    std::shared_ptr<google::protobuf::Message> request, response;
  };
  const std::vector<exchange> table = {
      {std::make_shared<clipb::StatusRequest>(), std::make_shared<clipb::StatusResponse>()},
      {std::make_shared<clipb::InfoRequest>(), std::make_shared<clipb::InfoResponse>()},
      {std::make_shared<clipb::CheckinRequest>(), std::make_shared<clipb::CheckinResponse>()},
      {std::make_shared<clipb::WatchcatRequest>(), std::make_shared<clipb::WatchcatResponse>()},
      {std::make_shared<clipb::DisksRequest>(), std::make_shared<clipb::DisksResponse>()},
      {std::make_shared<clipb::AgentUnpairRequest>(), std::make_shared<clipb::AgentUnpairResponse>()},
      {std::make_shared<clipb::CBTStateListRequest>(), std::make_shared<clipb::CBTStateListResponse>()},
      {std::make_shared<clipb::CBTTrackingInfoListRequest>(), std::make_shared<clipb::CBTTrackingInfoListResponse>()},
      {std::make_shared<clipb::CBTDeleteTrackingRequest>(), std::make_shared<clipb::CBTDeleteTrackingResponse>()},
      {std::make_shared<clipb::CBTDisableRequest>(), std::make_shared<clipb::CBTDisableResponse>()},
      {std::make_shared<clipb::CBTDisableShutdownTrackingRequest>(),
       std::make_shared<clipb::CBTDisableShutdownTrackingResponse>()},
      {std::make_shared<clipb::CBTTChangeFileInfoRequest>(), std::make_shared<clipb::CBTTChangeFileInfoResponse>()},
  };
  for (const auto& x : table) {
    SCOPED_TRACE(x.request->GetTypeName());
    auto st = other->Request(*x.request, *x.response);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error()->Text(), ::testing::HasSubstr("authentication failed"));
  }
  // Nothing the refused requests asked for happened.
  EXPECT_EQ(checkin_->queued, 0);
  EXPECT_EQ(cancelled_, 0);

  // The agent's own identity gets its answers.
  clipb::StatusResponse status;
  ASSERT_TRUE(own->Request(clipb::StatusRequest{}, status));
  EXPECT_EQ(std::tuple(status.cpu_available(), status.cpu_used(), status.memory()), std::tuple(1u, 2u, 3u));
  clipb::CheckinResponse checkin;
  ASSERT_TRUE(own->Request(clipb::CheckinRequest{}, checkin));
  EXPECT_EQ(checkin_->queued, 1);
  // Neither a short code nor a device nor a generation is stored yet.
  clipb::InfoResponse info;
  ASSERT_TRUE(own->Request(clipb::InfoRequest{}, info));
  EXPECT_EQ(info.agent_id(), kAgentID);
  EXPECT_EQ(info.pairing_code(), "Unknown");
  EXPECT_EQ(info.device_id(), "Unpaired");
  EXPECT_FALSE(info.cloud_connected());
  EXPECT_FALSE(info.device_connected());
  ASSERT_TRUE(store_->SetShortCode("abc123"));
  ASSERT_TRUE(store_->SetDevice(common::id::DeviceID("d_abcdef123456"), {"127.0.0.1:1"}));
  ASSERT_TRUE(own->Request(clipb::InfoRequest{}, info));
  EXPECT_EQ(info.pairing_code(), "abc123");
  EXPECT_EQ(info.device_id(), "d_abcdef123456");

  // The handlers check what the commands check, for a client that does not.
  struct bad {
    std::string volumeID, trackingID, want;
  };
  for (const auto& b : std::vector<bad>{
           {"V_X", "", "invalid volume ID: V_X"},
           {"v_abcdefabcdef", "", "error getting volume GUID"},
       }) {
    clipb::CBTDisableRequest req;
    req.set_volume_id(b.volumeID);
    clipb::CBTDisableResponse resp;
    auto st = own->Request(req, resp);
    ASSERT_FALSE(st) << b.volumeID;
    EXPECT_THAT(st.error()->Text(), ::testing::HasSubstr(b.want));
  }

  // Unpair answers the agent ID before the run is cancelled.
  clipb::AgentUnpairResponse unpaired;
  ASSERT_TRUE(own->Request(clipb::AgentUnpairRequest{}, unpaired));
  EXPECT_EQ(unpaired.agent_id(), kAgentID);
  // The stop follows once the client hangs up.
  other->Stop();
  own->Stop();
  EXPECT_TRUE(api::testing::Eventually([&] { return cancelled_ == 1; }));
}

TEST_F(ServerTest, UnpairDeletesStoreAndIdentity) {
  build();
  listen();
  ASSERT_TRUE(store_->SetShortCode("abc123"));
  for (const char* extra : {"agent.db-shm", "agent.db-wal"}) std::ofstream(dir_ / extra) << "x";
  srv_->RequestUnpair();
  EXPECT_EQ(cancelled_, 1);
  auto st = srv_->Stop();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::Is(st.error(), ErrUnpaired()));
  for (const auto& f : {dir_ / "agent.db", dir_ / "agent.db-shm", dir_ / "agent.db-wal", fs::path(agent_.cert_file),
                        fs::path(agent_.key_file)}) {
    EXPECT_FALSE(fs::exists(f)) << f;
  }
  auto later = store_->ShortCode();
  ASSERT_FALSE(later);
  EXPECT_NE(later.error()->Text().find(common::db::ErrDBClosed()->Text()), std::string::npos) << later.error()->Text();
  auto dev = store_->SetDevice(common::id::DeviceID("d_abcdef123456"), {"127.0.0.1:1"});
  ASSERT_FALSE(dev);
}

// While one check-in runs, asks beyond the one waiting place are dropped;
// a failed check-in keeps the interval drawn at construction.
TEST_F(ServerTest, CheckinsBeyondOneRunningAndOneWaitingAreDropped) {
  api::Config c;
  c.CertFile = agent_.cert_file;
  c.KeyFile = agent_.key_file;
  c.CADirectory = ca_->CADir();
  auto cloud = api::NewClient(c);
  ASSERT_TRUE(cloud) << cloud.error()->Text();
  auto tasks = common::task::NewService({common::task::NewRateLimitedQueue("checkin", 1, 2, -1, errs::Duration{0})});
  heldProvider provider;
  common::util::ManualClock clock;
  auto svc = std::make_shared<checkinService>(**cloud, tasks, slog::With("tag", "test"), provider, clock);
  const errs::Duration drawn = svc->interval();
  EXPECT_GE(drawn, std::chrono::seconds(210));
  EXPECT_LT(drawn, std::chrono::seconds(390));
  svc->QueueCheckin();
  provider.started.Wait();
  for (int i = 0; i < 3; ++i) svc->QueueCheckin();
  provider.release.Fire();
  ASSERT_TRUE(api::testing::Eventually([&] { return tasks->List().empty(); }));
  EXPECT_EQ(provider.built, 2);
  // Both failed at the cloud, which was never dialled.
  EXPECT_EQ(svc->interval(), drawn);
  (void)tasks->Stop(sync::Context::Background());
}

}  // namespace
}  // namespace kelvo::agent::server
