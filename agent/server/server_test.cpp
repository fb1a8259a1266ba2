// The server object in the process: its guards, the order of the device's
// addresses, the remembered addresses, the tray broadcasts over a real pipe
// and the unpair clean-up of Stop.
#include "agent/server/server.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/backup/backup.h"
#include "agent/blk/range.h"
#include "agent/cmd/cmd.h"
#include "agent/model/model.h"
#include "agent/server/checkin.h"
#include "agent/platform/windows/hyperv/automation_posix.h"
#include "agent/platform/windows/hyperv/service.h"
#include "agent/util/hypervisor/hypervisor_posix.h"
#include "platform/winsim/host.h"
#include "platform/winsim/hyperv_role.h"
#include "platform/winsim/init.h"
#include "platform/winsim/services.h"
#include "agentpb/cli/v1/agent_cli.pb.h"
#include "agentpb/cloud/v1/agent_cloud.pb.h"
#include "agentpb/device/v1/agent_device.pb.h"
#include "devicepb/agent/v1/device_agent.pb.h"
#include "cloudpb/agent/v1/cloud_agent.pb.h"
#include "common/task/queue.h"
#include "agentpb/gui/v1/agent_gui.pb.h"
#include "apipb/v1/api.pb.h"
#include "common/api/messages.h"
#include "common/api/pipe.h"
#include "common/api/testing/fakes.h"
#include "common/cert/cert.h"
#include "common/db/sql.h"
#include "common/sync/sync.h"
#include "common/util/random.h"
#include "commonpb/v1/common.pb.h"

namespace kelvo::agent::server {
namespace {

namespace fs = std::filesystem;
namespace guipb = agentpb::gui::v1;
namespace hyperv = agent::platform::windows::hyperv;
namespace winsim = ::kelvo::platform::winsim;
using namespace std::chrono_literals;

// Drives the agent's server object in process. Small helpers are checked through case tables, and
// a Server is built over a temporary directory that holds its own certificate authority, database
// and pipe root. SetUp of ServerTest makes those, build creates the server from them, listen opens
// the pipe, and connectClient or dialPipe reach it, while peer plays the cloud or a device over
// TCP. The server gets a manual clock, so a test first waits until the expected sleepers are on it
// and then advances it; what comes over real connections is polled instead. Two derived fixtures
// add a device with scripted backups and a simulated Hyper-V host.
constexpr const char* kAgentID = "a_000000000001";

// A connection of which only the identities matter.
class identityConn : public api::Conn {
 public:
  // remote answers both ConnectionID and RemoteEndpointID, and own answers EndpointID, so a case
  // sets everything an identity check can compare with two strings.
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
    // An empty Status is success, so a request through this connection appears to work while the
    // response message stays as the caller passed it.
    return {};
  }
  errs::Status RequestCtx(const sync::Context&, const google::protobuf::Message&, google::protobuf::Message&,
                          const std::vector<api::RequestOption>&) override {
    return {};
  }
  // The answer is dropped here; answerConn further down overrides this method to keep it.
  errs::Status Respond(const apipb::v1::Message&, const google::protobuf::Message&) override { return {}; }
  errs::Status Send(const google::protobuf::Message&) override { return {}; }

 private:
  std::string own_, remote_;
  // Held as a member because Context() hands out a reference, which has to stay valid as long as
  // the connection does.
  sync::Context ctx_ = sync::Context::Background();
};

// The error's own message, without its fields.
std::string messageOf(const errs::Err& err) {
  // Nearest may find nothing to return, and then the whole text is used, so a comparison still
  // shows what the error said instead of dereferencing nothing.
  auto e = errs::Nearest(err);
  return e ? e->Message() : err->Text();
}

// The guards share one signature, so one table covers them. The case with two empty identities
// matters most for the command-line guard: a bare comparison of own and remote would find them
// equal and admit the peer, yet a refusal is expected.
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
  // One empty message serves all the cases, so the outcomes can differ only through the guard and
  // the two identities.
  apipb::v1::Message msg;
  for (const auto& c : cases) {
    identityConn conn(c.own, c.remote);
    auto st = c.guard(sync::Context::Background(), conn, msg);
    // An empty refusal selects the admitted branch. In the other branch ASSERT_FALSE has to come
    // before st.error() is read, since a successful status holds no error.
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error()->Text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(messageOf(st.error()), c.refusal) << c.name;
    }
  }
}

// The check answers true for one combination: the engine reports errCodeOSFeatureVersionChanged
// while the run still goes on. The same error under an ended context, an error with no such code,
// success and an absent check function all answer false.
TEST(OSFeatureVersion, OnlyTheEnginesChangeCodeCounts) {
  auto bus = event::NewBus();
  // The process ID in the name keeps test processes that run at the same time from opening one
  // another's database.
  fs::path file = fs::temp_directory_path() / ("kelvo-osfv-" + std::to_string(::getpid()) + ".db");
  auto opened = db::DB::New(file.string(), bus);
  ASSERT_TRUE(opened);
  std::shared_ptr<db::DB> store = std::move(*opened);
  auto [stopped, stop] = sync::WithCancel(sync::Context::Background());
  // Cancelled before the loop, so the context is already done when the "run ended" case hands it
  // over.
  stop();
  struct Case {
    const char* name;
    // An empty function stands for an agent without an engine; the tested function has to notice
    // that before calling it.
    std::function<errs::Status(db::DB&)> check;
    bool changed;
    bool runEnded = false;  // the run's context ended before the check
  } cases[] = {
      {"no engine", nullptr, false},
      {"unchanged", [](db::DB&) { return errs::Ok(); }, false},
      {"changed", [](db::DB&) -> errs::Status {
         return std::unexpected(errs::NewCode(errCodeOSFeatureVersionChanged, "os feature version changed"));
       }, true},
      {"check failed", [](db::DB&) -> errs::Status { return std::unexpected(errs::New("no version")); }, false},
      {"run ended", [](db::DB&) -> errs::Status {
         return std::unexpected(errs::NewCode(errCodeOSFeatureVersionChanged, "os feature version changed"));
       }, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkOSFeatureVersionChanged(c.runEnded ? stopped : sync::Context::Background(),
                                           slog::With("tag", "test"), store, c.check),
              c.changed)
        << c.name;
  }
  (void)store->Close();
  // SQLite keeps "-shm" and "-wal" files next to a database in write-ahead mode. fs::remove
  // returns false for a file that is not there instead of failing, so the loop need not know which
  // of them exist. The store is closed first.
  for (const char* suffix : {"", "-shm", "-wal"}) fs::remove(file.string() + suffix);
}

TEST(OutboundIP, IsTheLocalAddressTowardsThePeer) {
  // A route to loopback starts from loopback, so the expected local address is the same on any
  // host.
  auto ip = getOutboundIP("127.0.0.1:4433");
  ASSERT_TRUE(ip) << ip.error()->Text();
  EXPECT_EQ(*ip, "127.0.0.1");
  // The top-level domain "invalid" is reserved and does not resolve, so this dial fails without
  // depending on a real host.
  auto bad = getOutboundIP("no.such.host.invalid:1");
  ASSERT_FALSE(bad);
  // rfind with start position 0 can match only at the beginning, which makes this a prefix test;
  // the rest of the text depends on the system's resolver.
  EXPECT_EQ(bad.error()->Text().rfind("failed to dial server address", 0), 0u) << bad.error()->Text();
}

TEST(CheckinInterval, AnswersAreHeldBetweenAMinuteAndAnHour) {
  // Both limits are in the table together with values on either side: 30 is raised to 60, 60 and
  // 3600 pass unchanged, and 7200 is lowered to 3600. An answer of 0, which is also what an unset
  // protobuf field reads as, becomes 60 too.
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
  // Counts the call, announces it through started and then holds the check-in. A test that has
  // waited for started therefore knows that a check-in occupies the provider and can queue more,
  // or cancel, without a race.
  errs::Status BuildCheckinRequest(const sync::Context& ctx, cloudpb::agent::v1::AgentCheckinRequest&) override {
    ++built;
    started.Fire();
    // In this mode the context is not looked at, so the call ends when the test fires release and
    // not before, even after a cancel.
    if (deaf) {
      release.Wait();
      return {};
    }
    const sync::Event* events[] = {&release, &ctx.DoneEvent()};
    sync::WaitAny(events);
    // WaitAny does not say which event woke it, so the context is asked again. If both have
    // happened, the cancel wins and its error is returned.
    return ctx.Done() ? errs::Status(std::unexpected(ctx.Err())) : errs::Ok();
  }
  std::atomic<int> built{0};
  // A fired event stays fired. One release.Fire() therefore lets through the check-in being held
  // and also those that come later.
  sync::Event started, release;
  bool deaf = false;  // the wait ignores the check-in's cancel
};

// Replaces the real check-in loop in most tests: Run sleeps until the server's context ends and
// QueueCheckin only counts. A test can so assert that a check-in was asked for without a cloud to
// answer it.
class recordingCheckin final : public CheckinService {
 public:
  errs::Status Run(const sync::Context& ctx) override {
    ctx.Wait();
    return {};
  }
  void QueueCheckin() override { ++queued; }
  // Atomic because request handlers raise it on connection threads while the test thread reads it.
  std::atomic<int> queued{0};
};

// Each operation succeeds with an empty result, so the tests neither create nor delete snapshot
// sets on the machine they run on.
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

// The cloud's refusal of the agent's certificate (its TLS alert) acts only
// with this machine's clock: out of its dates, the run enrols again; within
// them, the alert alone changes nothing. A certificate enrolment obtained
// in this process is never set aside for its dates: not yet valid, it is
// waited for; past its end already when it came, the clocks disagree; only
// one that has aged out since is replaced.
TEST(CertificateRefusal, TheClockDecidesAndANewCertificateIsKept) {
  using namespace std::chrono;
  // The certificate is valid for 365 days from a fixed instant. The three clock readings below lie
  // 48 hours before the start, 24 hours after it and 48 hours after the end, far enough from the
  // limits that no case depends on how a limit itself is treated.
  const errs::TimePoint from(seconds(1'800'000'000)), until = from + hours(24 * 365);
  const auto before = from - hours(48), within = from + hours(24), after = until + hours(48);
  struct Case {
    const char* name;
    bool expiredAlert;
    errs::TimePoint now;
    // Empty when the certificate was not obtained in this process, otherwise the clock reading at
    // which enrolment brought it.
    std::optional<errs::TimePoint> obtainedAt;
    CertRefusal want;
  } cases[] = {
      {"bad_certificate, valid here", false, within, std::nullopt, CertRefusal::Ignore},
      {"certificate_expired, valid here", true, within, std::nullopt, CertRefusal::Disputed},
      {"certificate_expired, past its end", true, after, std::nullopt, CertRefusal::EnrolAgain},
      {"bad_certificate, past its end", false, after, std::nullopt, CertRefusal::EnrolAgain},
      {"bad_certificate, not yet valid", false, before, std::nullopt, CertRefusal::EnrolAgain},
      {"new, bad_certificate, not yet valid", false, before, before, CertRefusal::WaitUntilValid},
      {"new, certificate_expired, not yet valid", true, before, before, CertRefusal::WaitUntilValid},
      {"new, bad_certificate, valid here", false, within, before, CertRefusal::Ignore},
      {"new, aged out since", true, after, within, CertRefusal::EnrolAgain},
      {"new, bad_certificate, past its end when it came", false, after, after, CertRefusal::IssuedPastItsEnd},
      {"new, certificate_expired, past its end when it came", true, after, after, CertRefusal::IssuedPastItsEnd},
  };
  for (const auto& c : cases) {
    // The last three cases show why the time of arrival counts. With the clock at after, a
    // certificate obtained at within has aged out and is replaced (EnrolAgain), while one obtained
    // at after was already past its end on arrival and gives IssuedPastItsEnd. Enrolling again in
    // the second case would bring the same result.
    EXPECT_EQ(judgeCertRefusal(c.expiredAlert, from, until, c.now, c.obtainedAt), c.want) << c.name;
  }
}

// Common ground for tests that need a live Server. SetUp prepares files, store and configuration
// but no server, so a test can still change cfg_ or the services before it calls build or
// Server::New. Tests that keep the server in a local variable leave srv_ null, which TearDown
// allows for.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Together with the process ID this gives each test a directory of its own, both within one
    // process and between processes.
    static std::atomic<int> seq{0};
    dir_ = fs::temp_directory_path() / ("kelvo-srv-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
    fs::create_directories(dir_);
    // Has to be set before anything listens or dials, because both ends of the pipe are looked up
    // under this root. TearDown clears it again, as the setting belongs to the process and not to
    // the fixture.
    api::SetPipeMachineRoot(dir_.string());
    auto ca = api::testing::TestAuthority::New(dir_.string());
    ASSERT_TRUE(ca);
    ca_ = std::move(*ca);
    // The identity in this certificate is the agent ID that build passes to Server::New. The same
    // files are presented by the local clients, which is how they prove to have the agent's own
    // identity.
    auto issued = ca_->Issue(kAgentID, "endpoint");
    ASSERT_TRUE(issued);
    agent_ = *issued;
    bus_ = event::NewBus();
    auto store = db::DB::New((dir_ / "agent.db").string(), bus_);
    ASSERT_TRUE(store) << store.error()->Text();
    store_ = std::move(*store);
    cfg_ = std::make_shared<config::Config>();
    // The pipe name is the same in each test; the machine root set above is what keeps the tests
    // apart.
    cfg_->ListenUnix = std::string(api::PipeAddressPrefix) + "kelvo-server-test";
    cfg_->CertFile = agent_.cert_file;
    cfg_->KeyFile = agent_.key_file;
    cfg_->CADirectory = ca_->CADir();
    cfg_->DatabaseFile = (dir_ / "agent.db").string();
    // Tests that need a cloud replace this with the address of their own peer before they create
    // the server.
    cfg_->CloudAddress = "127.0.0.1:1";
  }
  // The order counts. The clients go first, so that none dials on; then the pipe server is
  // stopped, which lets the thread in ListenAndServe return; that thread uses srv_, so it is
  // joined before srv_ is released. The directory goes last.
  void TearDown() override {
    for (auto& c : clients_) c->Stop();
    clients_.clear();
    if (srv_) {
      // Also reached by tests that never called listen; the wait group is then empty and Wait
      // returns at once.
      srv_->pipeServer().Stop();
      listening_.Wait();
    }
    srv_.reset();
    api::SetPipeMachineRoot("");
    fs::remove_all(dir_);
  }

  // Overwrites the check-in service, the snapshot maker and the clock of whatever the caller
  // passes, and keeps its other members. A test that wants the server's real check-in service has
  // to call Server::New itself. Calling build again replaces srv_.
  void build(Services services = {}) {
    services.checkin = checkin_;
    services.snapshotSetMaker = std::make_shared<noSnapshotSets>();
    // A plain pointer, so the clock has to outlive the server; clock_ is declared before srv_ and
    // is therefore destroyed after it.
    services.clock = &clock_;
    // The server's request to end the run is only counted and ends nothing. The tests call Stop
    // themselves and read cancelled_ to learn whether, and how often, the end was asked for.
    auto s = Server::New(sync::Context::Background(), cfg_, kAgentID, store_, bus_, [this] { ++cancelled_; },
                         std::move(services));
    ASSERT_TRUE(s) << s.error()->Text();
    srv_ = *s;
  }
  void listen() {
    // ListenAndServe blocks until the pipe server is stopped, so it gets a thread that TearDown
    // joins.
    listening_.Go([this] { (void)srv_->pipeServer().ListenAndServe(); });
    // Without this wait a client could dial before the pipe exists.
    ASSERT_TRUE(srv_->pipeServer().WaitListening(sync::Context::Background()));
  }

  // A local client with the agent's identity, recording the tray messages.
  struct Received {
    // Guards the three fields below: the client's handler writes them on its own thread while the
    // test reads them.
    std::mutex mu;
    std::vector<std::string> types;
    guipb::MenuUpdateRequest menu;
    guipb::ToastNotificationRequest toast;
    // Takes the lock itself, so it must not be called while the caller holds mu, which is not
    // recursive. The tests poll with count() first and lock only afterwards to look at the
    // contents.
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
    // One handler records the menu, toast and shutdown messages, so types shows the order of
    // arrival across all three.
    auto record = [&got](const sync::Context&, api::Conn&, const apipb::v1::Message& m) -> errs::Status {
      std::lock_guard lock(got.mu);
      got.types.push_back(std::string(api::MessageName(m.payload().type_url())));
      // UnpackTo compares the type name first and returns false without touching its target when
      // it differs. Trying both targets therefore fills the matching one and leaves the other
      // alone; a shutdown request changes neither.
      m.payload().UnpackTo(&got.menu);
      m.payload().UnpackTo(&got.toast);
      return {};
    };
    (*cl)->HandleCtx(guipb::MenuUpdateRequest{}, record);
    (*cl)->HandleCtx(guipb::ToastNotificationRequest{}, record);
    (*cl)->HandleCtx(guipb::ShutdownRequest{}, record);
    ASSERT_TRUE((*cl)->DialBackgroundAndWait(20s, kAgentID, {cfg_->ListenUnix}));
    // Kept in the fixture so that the connection outlives this helper and TearDown can stop it.
    clients_.push_back(std::move(*cl));
    // The client may see the connection as up before the server lists it. A broadcast sent in
    // between would be dropped as having no receiver, so the helper returns only once the server
    // reports the client.
    ASSERT_TRUE(api::testing::Eventually([&] { return srv_->pipeServer().ConnectedCLI(kAgentID); }));
  }
  // A peer over TCP with the identity cn (a cloud, a device), issued by the
  // test's authority and accepting any agent that authority issued.
  std::unique_ptr<api::Server> peer(const std::string& cn, const std::string& stem) {
    auto issued = ca_->Issue(cn, stem);
    EXPECT_TRUE(issued);
    if (!issued) return nullptr;
    api::Config c;
    // Port 0 lets the system pick a free one. The address is known once the peer listens, so
    // callers wait for WaitListening before they read TCPAddress().
    c.ListenTCP = "127.0.0.1:0";
    c.CertFile = issued->cert_file;
    c.KeyFile = issued->key_file;
    c.CADirectory = ca_->CADir();
    // Replaces the check of the peer's name with one that accepts any. The certificate still has
    // to come from the authority in CADirectory.
    c.VerifyPeerCommonName = [](const std::string&) { return errs::Ok(); };
    auto s = api::NewServer(c);
    EXPECT_TRUE(s) << s.error()->Text();
    // A null pointer tells the caller that something failed; the EXPECT above has already reported
    // it.
    return s ? std::move(*s) : nullptr;
  }
  // A client with the agent's identity, never dialled.
  errs::Result<std::unique_ptr<api::Client>> agentClient() {
    api::Config c;
    c.CertFile = agent_.cert_file;
    c.KeyFile = agent_.key_file;
    c.CADirectory = ca_->CADir();
    return api::NewClient(c);
  }
  // Runs Stop on a thread of its own; its result once it ends.
  std::shared_ptr<sync::Event> stopInBackground(errs::Status& result) {
    // Shared between the test and the thread, so that the thread can still fire it if a failed
    // assertion makes the test leave early. Stop needs a thread because it may sleep on clock_,
    // and the test thread has to stay free to advance that clock.
    auto done = std::make_shared<sync::Event>();
    sync::Go([this, &result, done] {
      // The result is written before done fires, so it may be read once done has been waited for
      // and not earlier.
      result = srv_->Stop();
      done->Fire();
    });
    return done;
  }

  fs::path dir_;
  std::unique_ptr<api::testing::TestAuthority> ca_;
  // The paths of the certificate and key files that an unpair is expected to delete.
  api::testing::TestAuthority::Issued agent_;
  std::shared_ptr<event::Bus> bus_;
  std::shared_ptr<db::DB> store_;
  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<recordingCheckin> checkin_ = std::make_shared<recordingCheckin>();
  common::util::ManualClock clock_;
  // Atomic because the server may call back from one of its own threads while the test polls the
  // value.
  std::atomic<int> cancelled_{0};
  std::shared_ptr<Server> srv_;
  sync::WaitGroup listening_;
  std::vector<std::unique_ptr<api::Client>> clients_;
};

std::shared_ptr<api::ConnStateChangeEvent> stateEvent(std::string state, std::vector<std::string> addresses) {
  auto e = std::make_shared<api::ConnStateChangeEvent>();
  e->State = std::move(state);
  // The device is the same in all events. What the tests vary are the state and the addresses,
  // where an empty list means that none was reported.
  e->RemoteEndpointID = "d_abcdef123456";
  e->RemoteEndpointAddresses = std::move(addresses);
  return e;
}

// The cases run on one server and build on one another: the first needs a server that has seen no
// connection, and each later event replaces the remembered address.
TEST_F(ServerTest, TheLastGoodAddressIsDialledFirst) {
  build();
  const std::vector<std::string> abc{"10.0.0.1:443", "10.0.0.2:443", "127.0.0.1:443"};
  struct Case {
    const char* name;
    // Only the first entry is remembered: the third case lists "x" behind the address that worked,
    // and "x" shows up nowhere in the expected order.
    std::vector<std::string> connected;  // the addresses of a "connected" event; none: no event
    std::vector<std::string> want;
  } cases[] = {
      {"nothing known yet", {}, abc},
      {"the last address worked", {"127.0.0.1:443"}, {"127.0.0.1:443", "10.0.0.1:443", "10.0.0.2:443"}},
      {"the middle one worked", {"10.0.0.2:443", "x"}, {"10.0.0.2:443", "10.0.0.1:443", "127.0.0.1:443"}},
      {"an address of another peer", {"192.168.1.1:443"}, abc},
  };
  for (const auto& c : cases) {
    // The first case sends no event at all, which differs from an event with an empty list; the
    // latter is tried after the loop.
    if (!c.connected.empty()) {
      ASSERT_TRUE(srv_->handleDeviceConnStateEvent(stateEvent("connected", c.connected)));
    }
    auto got = abc;
    srv_->sortAddresses(got);
    EXPECT_EQ(got, c.want) << c.name;
  }

  // Only a "connected" event with an address changes what is remembered.
  ASSERT_TRUE(srv_->handleDeviceConnStateEvent(stateEvent("connected", {"127.0.0.1:443"})));
  // The agent's own address is derived from the route to the device, which for a loopback device
  // is loopback itself. It is kept without a port, unlike the device's address.
  EXPECT_EQ(srv_->lastAgentAddress(), "127.0.0.1");
  // This event and the next are accepted without an error yet leave both remembered addresses
  // alone: one carries no address, the other is not a "connected" state.
  ASSERT_TRUE(srv_->handleDeviceConnStateEvent(stateEvent("connected", {})));
  ASSERT_TRUE(srv_->handleDeviceConnStateEvent(stateEvent("disconnected", {"10.0.0.1:443"})));
  EXPECT_EQ(srv_->lastDeviceAddress(), "127.0.0.1:443");
  EXPECT_EQ(srv_->lastAgentAddress(), "127.0.0.1");
  // Event data of another type is answered with an error, not ignored.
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
  // "box" does not parse as a device ID and is an error. An empty ID, as in an answer that names
  // no device, is accepted.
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
    // Should Stop sleep here, nothing would wake it, since no one advances clock_. The wait below
    // would then run out after 20 seconds of real time instead of hanging the test.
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
  // Waiting for the menu before the toast is sent fixes the order that types is compared with
  // below.
  ASSERT_TRUE(api::testing::Eventually([&] { return got.count() == 1; }));
  // The three strings of an action are its type, its label and its arguments, in that order, as
  // the checks on the received toast show.
  Notification n{.AppID = "kelvo", .Title = "Backup", .Message = "done", .IconFilePath = "C:\\icon.ico",
                 .Actions = {{"protocol", "Open", "kelvo://open"}, {"dismiss", "Close", ""}}};
  ASSERT_TRUE(srv_->SendToastNotification(n));
  ASSERT_TRUE(api::testing::Eventually([&] { return got.count() == 2; }));
  {
    // Held while the fields are read, because the handler thread could still write to them.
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
  // Advancing the clock before Stop sleeps on it would be lost, and Stop would then wait for a
  // time that never comes. The clock is moved only after one sleeper is registered.
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  // Shows that Stop is really held by the grace period and did not return after sending the order
  // to quit.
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
  // Receiving the menu is enough to show admission, since connectClient was told to present no
  // certificate.
  ASSERT_TRUE(srv_->UpdateMenu("{}"));
  ASSERT_TRUE(api::testing::Eventually([&] { return got.count() == 1; }));
}

TEST_F(ServerTest, WithoutTrayProgramsNothingIsBroadcast) {
  // Set before build, so that the server is created with tray programs switched off.
  cfg_->GUIEnabled = false;
  build();
  listen();
  Received got;
  connectClient(got);
  ASSERT_TRUE(srv_->UpdateMenu("<menu/>"));
  ASSERT_TRUE(srv_->SendToastNotification({.Title = "t"}));
  errs::Status st;
  auto done = stopInBackground(st);
  // A client is connected here, which would normally make Stop wait on clock_. The clock stands
  // still, so a return within 20 seconds shows that no grace period was started.
  ASSERT_TRUE(done->WaitFor(20s));
  EXPECT_TRUE(st);
  // Read after Stop, so a shutdown request would be counted as well as the menu and the toast.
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
  // Replaced in both branches below; it only gives the variable a value that is an error until
  // then.
  errs::Result<std::unique_ptr<api::Client>> cl = std::unexpected(errs::Plain("unset"));
  if (cn.empty()) {
    cl = api::NewUnauthenticatedClient(c);
  } else {
    // The file stem contains the identity, so certificates for different peers do not overwrite
    // one another or the agent's own.
    auto issued = ca.Issue(cn, "client-" + cn);
    if (!issued) return nullptr;
    c.CertFile = issued->cert_file;
    c.KeyFile = issued->key_file;
    cl = api::NewClient(c);
  }
  // Dial names the identity expected at the other end and tries once, so a refusal shows up at
  // once as a null client. Retries in the background would hide it. cl is tested before it is
  // dereferenced.
  if (!cl || !(*cl)->Dial(kAgentID, address)) return nullptr;
  return std::move(*cl);
}

// Covers access in two steps: a foreign certificate fails in the transport, and a peer without one
// gets a connection but no local request is served. The answers to the agent's own identity
// follow, ending with the unpair, which has to come last because it ends the run.
TEST_F(ServerTest, LocalRequestsNeedTheAgentsOwnIdentity) {
  build();
  // build does not do this. The tests that only broadcast leave it out, since they send no
  // requests to the server.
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
  // Pairs a request with an empty message of its answer type. The base class pointers let one
  // table hold requests of different types.
  struct exchange {
    std::shared_ptr<google::protobuf::Message> request, response;
  };
  // A request type that is not listed here is not checked for the guard, so a new local request
  // needs a row of its own.
  const std::vector<exchange> table = {
      {std::make_shared<clipb::BackupListRequest>(), std::make_shared<clipb::BackupListResponse>()},
      {std::make_shared<clipb::BackupStartRequest>(), std::make_shared<clipb::BackupStartResponse>()},
      {std::make_shared<clipb::BackupCancelRequest>(), std::make_shared<clipb::BackupCancelResponse>()},
      {std::make_shared<clipb::BackupStatusRequest>(), std::make_shared<commonpb::v1::BackupStatusResponse>()},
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
      {std::make_shared<clipb::FeatureCacheInvalidateRequest>(),
       std::make_shared<clipb::FeatureCacheInvalidateResponse>()},
  };
  for (const auto& x : table) {
    SCOPED_TRACE(x.request->GetTypeName());
    auto st = other->Request(*x.request, *x.response);
    ASSERT_FALSE(st);
    // Searched for and not compared in full, because the text has crossed the connection and may
    // be wrapped on the way.
    EXPECT_THAT(st.error()->Text(), ::testing::HasSubstr("authentication failed"));
  }
  // Nothing the refused requests asked for happened.
  EXPECT_EQ(checkin_->queued, 0);
  // Only meaningful after the whole table has run: it includes a check-in request and an unpair,
  // which would have raised these two counters if the guard had let them through.
  EXPECT_EQ(cancelled_, 0);

  // The agent's own identity gets its answers.
  clipb::StatusResponse status;
  ASSERT_TRUE(own->Request(clipb::StatusRequest{}, status));
  // BackupRequestsTest expects the same three figures when the device asks for the status.
  EXPECT_EQ(std::tuple(status.cpu_available(), status.cpu_used(), status.memory()), std::tuple(1u, 2u, 3u));
  clipb::CheckinResponse checkin;
  ASSERT_TRUE(own->Request(clipb::CheckinRequest{}, checkin));
  // The counter goes from 0 to 1, so the request is turned into a queued check-in and answered
  // without waiting for a cloud.
  EXPECT_EQ(checkin_->queued, 1);
  // Neither a short code nor a device nor a generation is stored yet.
  clipb::InfoResponse info;
  ASSERT_TRUE(own->Request(clipb::InfoRequest{}, info));
  EXPECT_EQ(info.agent_id(), kAgentID);
  EXPECT_EQ(info.pairing_code(), "Unknown");
  EXPECT_EQ(info.device_id(), "Unpaired");
  EXPECT_FALSE(info.cloud_connected());
  EXPECT_FALSE(info.device_connected());
  // Written to the store behind the server's back. The second info request shows both values, so
  // the handler reads the store for each request and keeps no copy from the start.
  ASSERT_TRUE(store_->SetShortCode("abc123"));
  ASSERT_TRUE(store_->SetDevice(common::id::DeviceID("d_abcdef123456"), {"127.0.0.1:1"}));
  ASSERT_TRUE(own->Request(clipb::InfoRequest{}, info));
  EXPECT_EQ(info.pairing_code(), "abc123");
  EXPECT_EQ(info.device_id(), "d_abcdef123456");

  // The handlers check what the commands check, for a client that does not.
  struct bad {
    std::string volumeID, trackingID, want;
  };
  // The two rows stop at different steps. "V_X" does not parse as a volume ID; the second ID is
  // well formed, passes that step and fails when its volume is looked up.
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
  // Having the answer in hand shows that the unpair did not cut the connection before replying.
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
  // Written by hand so that there is a side file of each kind to delete, whatever the store itself
  // has left in the directory.
  for (const char* extra : {"agent.db-shm", "agent.db-wal"}) std::ofstream(dir_ / extra) << "x";
  // Notes the unpair and asks for the end of the run, which is why the counter can be checked
  // right after without polling. Nothing is deleted until Stop.
  srv_->RequestUnpair();
  EXPECT_EQ(cancelled_, 1);
  // After an unpair Stop reports ErrUnpaired even though the clean-up worked, so the caller can
  // tell this end from an ordinary one. Failure is the expected result here.
  auto st = srv_->Stop();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::Is(st.error(), ErrUnpaired()));
  for (const auto& f : {dir_ / "agent.db", dir_ / "agent.db-shm", dir_ / "agent.db-wal", fs::path(agent_.cert_file),
                        fs::path(agent_.key_file)}) {
    EXPECT_FALSE(fs::exists(f)) << f;
  }
  // The test still holds the store, as a background loop might. Reading it after the deletion has
  // to give the closed error and must not create the file anew; the write below is refused too.
  auto later = store_->ShortCode();
  ASSERT_FALSE(later);
  EXPECT_NE(later.error()->Text().find(common::db::ErrDBClosed()->Text()), std::string::npos) << later.error()->Text();
  auto dev = store_->SetDevice(common::id::DeviceID("d_abcdef123456"), {"127.0.0.1:1"});
  ASSERT_FALSE(dev);
}

// The command line's unpair: the answer, then (once the command hangs up)
// the end of the run, and the stop deletes the store and the identity.
TEST_F(ServerTest, LocalUnpairDeletesTheIdentityAndTheStore) {
  build();
  srv_->registerHandlers();
  listen();
  auto own = dialPipe(*ca_, kAgentID, cfg_->ListenUnix);
  ASSERT_TRUE(own);
  agentpb::cli::v1::AgentUnpairResponse unpaired;
  ASSERT_TRUE(own->Request(agentpb::cli::v1::AgentUnpairRequest{}, unpaired));
  EXPECT_EQ(unpaired.agent_id(), kAgentID);
  own->Stop();
  // Polled because the end of the run is asked for after the client has hung up, on a thread of
  // the server.
  ASSERT_TRUE(api::testing::Eventually([&] { return cancelled_ == 1; }));
  // A local client still listed would have the stop wait for trays to quit
  // on the test's clock, which stands still.
  ASSERT_TRUE(api::testing::Eventually([&] { return !srv_->pipeServer().ConnectedCLI(kAgentID); }));
  auto st = srv_->Stop();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::Is(st.error(), ErrUnpaired()));
  for (const auto& f : {dir_ / "agent.db", fs::path(agent_.cert_file), fs::path(agent_.key_file)}) {
    EXPECT_FALSE(fs::exists(f)) << f;
  }
}

// The cloud's unpair names the agent it is meant for: one for another agent
// is refused, does not end the run, and the stop deletes nothing.
TEST_F(ServerTest, CloudUnpairForAnotherAgentDeletesNothing) {
  build();
  // The cloud's request reaches the server's own handler over a real
  // connection (the pipe's, from a peer that stands for the cloud).
  srv_->pipeServer().HandleCtx(agentpb::cloud::v1::AgentUnpairRequest{},
                               [this](const sync::Context& ctx, api::Conn& conn, const apipb::v1::Message& m) {
                                 return srv_->handleCloudAgentUnpairRequest(ctx, conn, m);
                               });
  listen();
  // The pipe admits no other identity than the agent's, so the peer that plays the cloud has to
  // present the agent's certificate.
  auto cloud = dialPipe(*ca_, kAgentID, cfg_->ListenUnix);
  ASSERT_TRUE(cloud);
  agentpb::cloud::v1::AgentUnpairRequest other;
  other.set_agent_id("a_000000000099");
  agentpb::cloud::v1::AgentUnpairResponse resp;
  auto refused = cloud->Request(other, resp);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error()->Text(), ::testing::HasSubstr("unpair request names another agent"));
  cloud->Stop();
  // Stop would wait on the still clock for a client that is listed, so the test lets the hang-up
  // reach the server first.
  ASSERT_TRUE(api::testing::Eventually([&] { return !srv_->pipeServer().ConnectedCLI(kAgentID); }));
  // Success and not ErrUnpaired: the refused request left no mark that would turn this stop into
  // an unpair.
  EXPECT_TRUE(srv_->Stop());
  for (const auto& f : {dir_ / "agent.db", fs::path(agent_.cert_file), fs::path(agent_.key_file)}) {
    // The reverse of the check in the unpair tests: the database, the certificate and the key are
    // all still there.
    EXPECT_TRUE(fs::exists(f)) << f;
  }
  EXPECT_EQ(cancelled_, 0);
}

// An orphaned agent's answer: the unpair, and nothing else of it (no
// device, no settings, no update).
TEST_F(ServerTest, AnOrphanedAgentAppliesNothingElseOfTheAnswer) {
  // Collects the log as JSON lines in memory. Steps that only log their failure leave no other
  // trace, so the log is where this test looks for them.
  auto log = std::make_shared<slog::StringWriter>();
  auto prev = slog::SetDefaultHandler(slog::NewJSONHandler(log, {.level = slog::LevelDebug}));
  build();
  cloudpb::agent::v1::AgentCheckinResponse resp;
  // The flag that makes the agent unpair. The fields set after it would each change something if
  // the answer were applied as usual, and the checks below look for each of those changes.
  resp.set_self_delete(true);
  resp.set_device_id("d_abcdef123456");
  resp.add_device_addresses("127.0.0.1:1");
  resp.set_skip_empty_disks(true);
  resp.set_skip_non_volume_partitions(true);
  resp.set_should_update(true);
  resp.set_update_channel("beta");
  auto applied = srv_->ApplyCheckinResponse(sync::Context::Background(), resp);
  // Put back before the assertions, which may leave the test early; the handler belongs to the
  // whole process.
  slog::SetDefaultHandler(prev);
  ASSERT_TRUE(applied);
  EXPECT_EQ(cancelled_, 1);
  auto device = store_->Device();
  // Both an error and an empty ID mean that no device is stored.
  EXPECT_TRUE(!device || device->ID.Text().empty());
  // A failed read counts as true and so fails the check, which keeps an unreadable store from
  // passing as "not changed".
  EXPECT_FALSE(store_->SkipEmptyDisks().value_or(true));
  EXPECT_FALSE(store_->SkipNonVolumePartitions().value_or(true));
  // The update would log its failure here (this server has no cloud).
  for (const char* msg : {"Unable to update agent", "Updated agent config settings", "Unable to redial device"}) {
    // The pattern includes the key and the opening quote, so it matches messages that begin with
    // the text even if more follows, and not the same words in another field.
    EXPECT_THAT(log->String(), ::testing::Not(::testing::HasSubstr(std::string("\"msg\":\"") + msg)));
  }
  auto st = srv_->Stop();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::Is(st.error(), ErrUnpaired()));
  EXPECT_FALSE(fs::exists(agent_.key_file));
}

// Settings that equal the stored ones are not written again; a changed one
// writes both. Each write is counted in the store's own file.
TEST_F(ServerTest, UnchangedSettingsOfAnAnswerAreNotWrittenAgain) {
  build();
  const std::string db = (dir_ / "agent.db").string();
  // Runs the sqlite3 command-line program on the file that the server has open. The timeout lets
  // it wait up to five seconds for a lock, and standard error goes into the same output, so a
  // failure appears in the comparison instead of passing unseen.
  auto sqlite = [&](const std::string& statement) {
    std::string cmd = "sqlite3 -cmd '.timeout 5000' " + db + " \"" + statement + "\" 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[256];
      while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  };
  // The trigger adds a row for each insert into config, which counts writes even when the value
  // stays the same. sqlite3 prints nothing when both statements succeed.
  ASSERT_EQ(sqlite("CREATE TABLE test_writes (key TEXT); CREATE TRIGGER test_count_writes AFTER INSERT ON config "
                   "BEGIN INSERT INTO test_writes VALUES (NEW.key); END;"),
            "");
  // The pattern leaves out other keys of the config table, whose writes would otherwise disturb
  // the count.
  auto writes = [&] { return sqlite("SELECT count(*) FROM test_writes WHERE key LIKE 'skip_%';"); };
  const struct {
    bool emptyDisks, nonVolume;
    // The running total, not the number for one answer. The second answer changes one flag but
    // writes both keys, so 0 becomes 2; the third equals the stored state and adds nothing; the
    // fourth makes it 4.
    std::string writes;  // the count after the answer
  } answers[] = {
      {false, false, "0\n"},  // as stored before any answer
      {true, false, "2\n"},
      {true, false, "2\n"},
      {true, true, "4\n"},
      {true, true, "4\n"},
  };
  for (const auto& a : answers) {
    cloudpb::agent::v1::AgentCheckinResponse resp;
    resp.set_skip_empty_disks(a.emptyDisks);
    resp.set_skip_non_volume_partitions(a.nonVolume);
    ASSERT_TRUE(srv_->ApplyCheckinResponse(sync::Context::Background(), resp));
    EXPECT_EQ(writes(), a.writes) << a.emptyDisks << a.nonVolume;
    // On a failed read value_or yields the opposite of what is expected, so the check fails
    // instead of agreeing by chance.
    EXPECT_EQ(store_->SkipEmptyDisks().value_or(!a.emptyDisks), a.emptyDisks);
    EXPECT_EQ(store_->SkipNonVolumePartitions().value_or(!a.nonVolume), a.nonVolume);
  }
}

// While one check-in runs, asks beyond the one waiting place are dropped;
// a failed check-in keeps the interval drawn at construction.
TEST_F(ServerTest, CheckinsBeyondOneRunningAndOneWaitingAreDropped) {
  auto cloud = agentClient();
  ASSERT_TRUE(cloud) << cloud.error()->Text();
  auto tasks = common::task::NewService({common::task::NewRateLimitedQueue("checkin", 1, 2, -1, errs::Duration{0})});
  auto held = std::make_shared<heldProvider>();
  heldProvider& provider = *held;
  common::util::ManualClock clock;
  auto svc = std::make_shared<checkinService>(**cloud, tasks, slog::With("tag", "test"), held, clock);
  // Drawn at random when the service is made, so only its range can be checked: at least 210 and
  // below 390 seconds. The value is kept to compare it after the failed check-ins.
  const errs::Duration drawn = svc->interval();
  EXPECT_GE(drawn, std::chrono::seconds(210));
  EXPECT_LT(drawn, std::chrono::seconds(390));
  svc->QueueCheckin();
  // Until the first check-in holds the provider it could still be waiting itself, and the asks
  // below would then compete with it for the one waiting place.
  provider.started.Wait();
  // Of these three asks one takes the waiting place and two are dropped. With the one already
  // running that makes two reports built, not four.
  for (int i = 0; i < 3; ++i) svc->QueueCheckin();
  provider.release.Fire();
  // An empty list means that both the running and the waiting check-in have ended, so the count
  // below is final.
  ASSERT_TRUE(api::testing::Eventually([&] { return tasks->List().empty(); }));
  EXPECT_EQ(provider.built, 2);
  // Both failed at the cloud, which was never dialled.
  EXPECT_EQ(svc->interval(), drawn);
  (void)tasks->Stop(sync::Context::Background());
}

// The loop's end ends the check-ins that hold the provider and returns only
// once they let it go, so the provider's owner is the last to hold it; a
// check-in asked for later does nothing. A check-in deaf to the cancel is
// left after the server's task wait.
TEST_F(ServerTest, TheCheckinLoopsEndLetsGoOfTheProvider) {
  auto cloud = agentClient();
  ASSERT_TRUE(cloud) << cloud.error()->Text();
  for (bool deaf : {false, true}) {
    SCOPED_TRACE(deaf ? "deaf" : "cancellable");
    auto tasks =
        common::task::NewService({common::task::NewRateLimitedQueue("checkin", 1, 2, -1, errs::Duration{0})});
    auto held = std::make_shared<heldProvider>();
    // Set before the service exists, so no other thread can be reading the plain bool.
    held->deaf = deaf;
    common::util::ManualClock clock;
    auto svc = std::make_shared<checkinService>(**cloud, tasks, slog::With("tag", "test"), held, clock);
    auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
    // Separate from the task service: waiting for this group tells when Run has returned, and that
    // moment is what the test is about.
    sync::WaitGroup loop;
    loop.Go([&svc, ctx] { (void)svc->Run(ctx); });
    svc->QueueCheckin();
    // The check-in has to be inside the provider before the cancel, or there would be nothing for
    // the end of the loop to wait for.
    ASSERT_TRUE(held->started.WaitFor(20s));
    // The loop's first wait.
    ASSERT_TRUE(clock.WaitForWaiters(1));
    // Ends the loop. In the cancellable mode the check-in's own context ends with it, which wakes
    // BuildCheckinRequest and frees the provider.
    cancel();
    if (deaf) {
      // The loop waits for the check-in as long as the server waits for
      // its tasks (in real time, whatever the machine clock does), then
      // leaves it.
      EXPECT_TRUE(loop.WaitFor(20s));
      // One reference is the test's and one belongs to the check-in still sitting in the provider.
      // The service adds none of its own, although svc is still alive.
      EXPECT_EQ(held.use_count(), 2);
      held->release.Fire();
      loop.Wait();
      // Polled because the abandoned check-in drops its reference on its own thread some time
      // after it was released.
      ASSERT_TRUE(api::testing::Eventually([&] { return held.use_count() == 1; }));
    } else {
      loop.Wait();
      EXPECT_EQ(held.use_count(), 1);  // the test's own reference only
    }
    // Asked after the loop has ended. The task list empties and the count stays at 1, so the
    // provider is not called again.
    svc->QueueCheckin();
    EXPECT_TRUE(api::testing::Eventually([&] { return tasks->List().empty(); }));
    EXPECT_EQ(held->built, 1);
    held->release.Fire();
    (void)tasks->Stop(sync::Context::Background());
  }
}


// A check-in still waiting for a slow cloud as the server stops and goes is
// ended with the stop, and never reaches the destroyed server when the
// cloud's answer comes after all (AddressSanitizer sees any such use).
TEST_F(ServerTest, ACheckinOutlivingTheServerNeverReachesIt) {
  auto cloud = peer("cloud", "cloud");
  ASSERT_TRUE(cloud);
  // asked tells the test that the request has arrived, answer lets the cloud's handler go on, and
  // answered tells that the response was sent. They put the end of the server exactly between
  // question and answer.
  sync::Event asked, answer, answered;
  cloud->HandleCtx(cloudpb::agent::v1::AgentCheckinRequest{},
                      [&](const sync::Context&, api::Conn& conn, const apipb::v1::Message& m) -> errs::Status {
                        asked.Fire();
                        // Blocks the cloud's handler, which keeps the agent's check-in waiting for
                        // as long as the test wants.
                        answer.Wait();
                        // An answer that the server would apply: a device to store and dial.
                        cloudpb::agent::v1::AgentCheckinResponse resp;
                        resp.set_device_id("d_abcdef123456");
                        resp.add_device_addresses("127.0.0.1:9");
                        auto st = conn.Respond(m, resp);
                        answered.Fire();
                        return st;
                      });
  sync::WaitGroup serving;
  serving.Go([&] { (void)cloud->ListenAndServe(); });
  ASSERT_TRUE(cloud->WaitListening(sync::Context::Background()));
  // The port was chosen when the peer began to listen, and the configuration has to hold it before
  // the server is created from it.
  cfg_->CloudAddress = cloud->TCPAddress();
  ASSERT_TRUE(store_->SetShortCode("abc123"));

  // The server's own check-in service; fixed facts for the report.
  Services svc{.snapshotSetMaker = std::make_shared<noSnapshotSets>(), .clock = &clock_};
  svc.checkinSources.hostname = []() -> errs::Result<std::string> { return std::string("host"); };
  svc.checkinSources.inventories =
      []() -> errs::Result<std::pair<common::backup::VolumesAndDisks, common::backup::VolumesAndDisks>> {
    return std::pair<common::backup::VolumesAndDisks, common::backup::VolumesAndDisks>{};
  };
  svc.checkinSources.detectHyperV = []() -> errs::Result<agent::util::hypervisor::Detection> {
    return agent::util::hypervisor::Detection{};
  };
  svc.checkinSources.vssWriters = [](const slog::Logger&, const std::string&, agent::util::GatherWriterMetadataProvider&)
      -> errs::Result<std::vector<common::backup::VSSWriter>> { return std::vector<common::backup::VSSWriter>{}; };
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  // The real cancel is passed, unlike in build, so an end of the run asked for by the server would
  // really end it.
  auto s = Server::New(ctx, cfg_, kAgentID, store_, bus_, cancel, std::move(svc));
  ASSERT_TRUE(s) << s.error()->Text();
  // Kept in a local variable and not in srv_, so that the test can release the last reference
  // itself and see the server go.
  std::shared_ptr<Server> server = std::move(*s);
  sync::WaitGroup running;
  // The thread has a reference of its own while Run is active. The count can fall to the test's
  // single one only after running.Wait() below.
  running.Go([server, ctx] { (void)server->Run(ctx); });
  // The check-in is queued once the connection is up; without it the request would fail at once
  // and asked would never fire.
  ASSERT_TRUE(api::testing::Eventually([&] { return !cloud->Endpoints().empty(); }));
  server->queueCheckin();
  asked.Wait();

  // The stop, and the end of the server object, while the cloud holds the
  // answer back.
  cancel();
  running.Wait();
  // The stop ended the check-in, which held the server, before the run
  // returned: the last reference is the test's, and the server goes with it,
  // hanging up on the cloud (no client of it dials on).
  std::weak_ptr<Server> gone = server;
  server.reset();
  EXPECT_TRUE(gone.expired());
  EXPECT_TRUE(api::testing::Eventually([&] { return cloud->Endpoints().empty(); }));
  // The late answer finds no check-in to apply it; a moment for one that
  // would, which AddressSanitizer stops.
  answer.Fire();
  answered.Wait();
  // There is no event for something that must not happen, so this allows 300 milliseconds of real
  // time for a late use to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto dev = store_->Device();
  // The answer named a device. None in the store means that no one applied it.
  EXPECT_TRUE(!dev || dev->ID.Text().empty());
  cloud->Stop();
  serving.Wait();
}

// The cloud connection ends at the certificate's end by this machine's
// clock, while nothing else cuts it: its next handshake meets the cloud's
// verdict on the certificate.
TEST_F(ServerTest, TheCloudConnectionEndsAtTheCertificatesEnd) {
  auto cloud = peer("cloud", "cloud");
  ASSERT_TRUE(cloud);
  sync::WaitGroup serving;
  serving.Go([&] { (void)cloud->ListenAndServe(); });
  ASSERT_TRUE(cloud->WaitListening(sync::Context::Background()));
  cfg_->CloudAddress = cloud->TCPAddress();
  ASSERT_TRUE(store_->SetShortCode("abc123"));
  // The end of validity is read from the issued certificate, so the test does not depend on how
  // long the authority issues for.
  auto cert = common::cert::CertificateFromFile(agent_.cert_file);
  ASSERT_TRUE(cert);
  // Ten minutes before the end, and set before the server runs, so that it computes its wait from
  // this time. The 11 minutes added below bring the clock one minute past the end.
  clock_.Set(cert->NotAfter() - std::chrono::minutes(10));

  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  auto s = Server::New(ctx, cfg_, kAgentID, store_, bus_, cancel,
                       {.checkin = checkin_, .snapshotSetMaker = std::make_shared<noSnapshotSets>(), .clock = &clock_});
  ASSERT_TRUE(s) << s.error()->Text();
  std::shared_ptr<Server> server = std::move(*s);
  sync::WaitGroup running;
  running.Go([server, ctx] { (void)server->Run(ctx); });
  // The connection has to exist first; otherwise an empty list of endpoints later on would prove
  // nothing.
  ASSERT_TRUE(api::testing::Eventually([&] { return !cloud->Endpoints().empty(); }));

  clock_.Advance(std::chrono::minutes(11));
  // The agent's dial loop waits on the same clock: it stays away.
  EXPECT_TRUE(api::testing::Eventually([&] { return cloud->Endpoints().empty(); }));

  cancel();
  running.Wait();
  server.reset();
  // An observer of the cut connection's state may still hold the server,
  // whose end stops the cloud client's dial loop, which waits on this
  // test's clock: the bus's shutdown waits for that observer.
  auto [bound, stop] = sync::WithTimeout(sync::Context::Background(), std::chrono::seconds(60));
  // The wait is bounded by 60 seconds of real time, so an observer that does not finish makes the
  // test fail instead of hang.
  EXPECT_TRUE(bus_->Shutdown(bound));
  stop();
  cloud->Stop();
  serving.Wait();
}

// ---------------------------------------------------------------------------
// Backups through the server object: the device's requests over a real
// connection from the agent's device client, the command line's over the
// pipe, and file-restore push as far as the handlers go.

using ::testing::HasSubstr;

constexpr const char* kDevice = "d_abcdef123456";
constexpr const char* kBackup = "b_000000000001";
constexpr const char* kVolume = "v_abcdefabcdef";

namespace devpb = agentpb::device::v1;
namespace clipb = agentpb::cli::v1;

// A push service that records what reached it; every call fails with
// refusal once set.
class recordingPush final : public FileRestorePushService {
 public:
  using ID = common::id::FileRestorePushID;
  errs::Status Init(const ID& id, const std::string& dest, std::int64_t total) override {
    return record("init " + id.Text() + " " + dest + " " + std::to_string(total));
  }
  errs::Status PushData(const ID& id, std::string_view data, std::int64_t offset) override {
    return record("chunk " + id.Text() + " " + std::string(data) + " " + std::to_string(offset));
  }
  errs::Result<std::string> Complete(const ID& id, const std::string& original, push::SnapshotTime created) override {
    // The raw count of the time value is printed without converting it to another unit, which
    // would overflow for the extreme times that one test sends.
    const auto secs = created.time_since_epoch().count();
    if (auto st = record("complete " + id.Text() + " " + original + " " + std::to_string(secs)); !st) {
      return std::unexpected(st.error());
    }
    return std::string("E:\\KelvoRestore\\report.docx");
  }
  errs::Status Cancel(const ID& id) override { return record("cancel " + id.Text()); }
  errs::Status Cleanup(const ID& id) override { return record("cleanup " + id.Text()); }
  void Stop() override {}

  // Returns the calls and clears the list in one step under the lock, so each comparison covers
  // only what came since the last one.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
  // Set by the test while no request is under way; record reads it on the handler's thread.
  std::optional<errs::Err> refusal;

 private:
  errs::Status record(std::string call) {
    std::lock_guard lock(mu_);
    // Recorded before the refusal is looked at, so a refused call is still visible in the list.
    calls_.push_back(std::move(call));
    if (refusal) return std::unexpected(*refusal);
    return {};
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Adds a device peer and scripted backup stages to ServerTest. A backup here reads no disk: one
// stage adds a fixed volume record, another takes the device's verdict, and what lies between is
// driven by requests and by clock_.
class BackupRequestsTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    backup::StageBodies bodies;
    // One volume record whose error text needs escaping in printed JSON.
    bodies.validateRequest = [](backup::Backup& b, const sync::Context&) -> errs::Status {
      auto v = std::make_shared<backup::backupVolume>();
      v->volumeID = common::id::VolumeID(kVolume);
      v->volumeState = "pending";
      v->errorMessage = "volume <D:> & more";
      v->bytesTotal = 4096;
      // Half a second past a whole one, so that the report has to carry a part of a second; the
      // command-line test expects it as 500000000 nanos.
      v->startTime = errs::TimePoint(std::chrono::seconds(1709647629) + std::chrono::milliseconds(500));
      b.addVolume(std::move(v));
      return {};
    };
    bodies.sendTransferCompleteAndWaitForBackupCompleteRequest = [this](backup::Backup& b,
                                                                        const sync::Context&) -> errs::Status {
      // Blocks the backup until the device's completion request delivers its verdict or the time
      // limit on the server's clock passes. Taking the verdict here lets the test see what the
      // stage received.
      auto v = b.waitForBackupCompleteVerdict(backup::requestTimeout);
      {
        std::lock_guard lock(verdictMu_);
        verdict_ = v;
      }
      // Fired after the value is stored and the lock released, so whoever waits for it finds
      // verdict_ filled.
      verdictTaken_.Fire();
      return {};
    };
    build({.push = push_, .backupStageBodies = std::move(bodies)});
    srv_->registerHandlers();
  }
  void TearDown() override {
    // Comes first because a backup that is ending still reports to the device, which needs both
    // the server and the box alive. The box stops next, and the base class then takes the server
    // down.
    if (srv_) endBackups();
    if (box_) {
      box_->Stop();
      boxServing_.Wait();
    }
    ServerTest::TearDown();
  }

  // The device: a server with the device's identity that the agent's
  // device client dials, as it dials a stored device.
  void connectBox() {
    box_ = peer(kDevice, "box");
    ASSERT_TRUE(box_);
    // What a backup reports to the device is taken and answered.
    namespace agentdev = devicepb::agent::v1;
    // The backup repeats a report that gets no answer, waiting on the server's clock in between.
    // An answer at once lets a backup end without those waits.
    box_->HandleCtx(agentdev::BackupAgentCompleteRequest{},
                    [](const sync::Context&, api::Conn& c, const apipb::v1::Message& m) -> errs::Status {
                      return c.Respond(m, agentdev::BackupAgentCompleteResponse{});
                    });
    box_->HandleCtx(agentdev::BackupTransferCompleteRequest{},
                    [](const sync::Context&, api::Conn& c, const apipb::v1::Message& m) -> errs::Status {
                      return c.Respond(m, agentdev::BackupTransferCompleteResponse{});
                    });
    box_->HandleCtx(commonpb::v1::BackupStatusResponse{},
                    [](const sync::Context&, api::Conn&, const apipb::v1::Message&) { return errs::Ok(); });
    boxServing_.Go([this] { (void)box_->ListenAndServe(); });
    ASSERT_TRUE(box_->WaitListening(sync::Context::Background()));
    // The same call that a check-in answer leads to: it stores the device with its address and
    // starts dialling it.
    ASSERT_TRUE(srv_->maybeRedialDevice(kDevice, {box_->TCPAddress()}));
    ASSERT_TRUE(api::testing::Eventually([&] { return !box_->Endpoints().empty(); }));
    // The agent is the only peer that dials the box, so the first endpoint is its connection.
    conn_ = box_->Endpoints().front();
  }
  // Sends a request from the device to the agent over the connection that the agent opened.
  errs::Status ask(const google::protobuf::Message& req, google::protobuf::Message& resp) {
    return box_->Request(conn_, req, resp);
  }
  // A backup of the service, waiting in stage 2 for the send-data signal.
  void startBackup(const std::string& backupID) {
    backup::BackupStartRequest req;
    req.BackupID = backupID;
    ASSERT_TRUE(srv_->backupService().Start(common::id::BackupID(backupID), req, {}));
  }
  // Moves the server's clock until no backup runs: the waits of stages 2
  // and 9 and the retries of the reports to the device all run on it.
  void endBackups() {
    for (int i = 0; i < 4000 && srv_->backupService().HasRunningBackup(); ++i) {
      clock_.Advance(std::chrono::seconds(30));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(srv_->backupService().HasRunningBackup());
  }
  // A failed read is reported here and gives 0, which is none of the hashes the tests store, so it
  // cannot be taken for a match.
  std::uint64_t storedHash() {
    auto h = store_->LastPrefixHashByVolumeID(common::id::VolumeID(kVolume));
    EXPECT_TRUE(h);
    return h ? *h : 0;
  }

  std::shared_ptr<recordingPush> push_ = std::make_shared<recordingPush>();
  std::unique_ptr<api::Server> box_;
  sync::WaitGroup boxServing_;
  api::ConnID conn_;
  std::mutex verdictMu_;
  // Optional, so that "no verdict received" can be told from a negative one.
  std::optional<bool> verdict_;  // under verdictMu_
  sync::Event verdictTaken_;
};

TEST_F(BackupRequestsTest, DeviceDrivesABackupThroughItsHandOffs) {
  connectBox();
  devpb::StatusResponse status;
  ASSERT_TRUE(ask(devpb::StatusRequest{}, status));
  EXPECT_EQ(std::tuple(status.cpu_available(), status.cpu_used(), status.memory()), std::tuple(1u, 2u, 3u));
  devpb::BackupListResponse list;
  ASSERT_TRUE(ask(devpb::BackupListRequest{}, list));
  EXPECT_EQ(list.backups_size(), 0);

  startBackup(kBackup);
  ASSERT_TRUE(ask(devpb::BackupListRequest{}, list));
  ASSERT_EQ(list.backups_size(), 1);
  EXPECT_EQ(list.backups(0).backup_id(), kBackup);
  EXPECT_EQ(list.backups(0).agent_id(), kAgentID);
  commonpb::v1::BackupStatusResponse report;
  devpb::BackupStatusRequest statusReq;
  statusReq.set_backup_id(kBackup);
  ASSERT_TRUE(ask(statusReq, report));
  EXPECT_EQ(report.backup_id(), kBackup);
  // Two values are allowed because the backup moves on by itself while the request travels.
  EXPECT_THAT(report.backup_status(), ::testing::AnyOf("started", "preflight"));

  // A malformed ID is refused by every handler that takes one, before it
  // reaches the service or the store.
  ASSERT_TRUE(store_->AddVolume(common::id::VolumeID(kVolume), "{00000000-0000-0000-0000-0000000000d1}", "D:", 1));
  // A known value to start from. It is later compared with 5, 7 and 11, each telling which request
  // wrote last.
  ASSERT_TRUE(store_->UpdateLastPrefixHashByVolumeID(common::id::VolumeID(kVolume), 5));
  {
    devpb::BackupStartSendDataRequest send;
    send.set_backup_id("B_X");
    devpb::BackupCompleteRequest complete;
    complete.set_backup_id("B_X");
    auto* vh = complete.add_volume_hashes();
    vh->set_volume_id(kVolume);
    // Would replace the 5 if the handler stored hashes before it checked the backup ID.
    vh->set_prefix_hash(13);
    devpb::BackupCancelRequest cancel;
    cancel.set_backup_id("B_X");
    devpb::BackupStatusRequest st;
    st.set_backup_id("B_X");
    const std::vector<const google::protobuf::Message*> bad = {&send, &complete, &cancel, &st};
    for (const auto* req : bad) {
      // The requests fail, so the type of the answer does not matter and one type serves all four.
      std::unique_ptr<google::protobuf::Message> resp(commonpb::v1::BackupStatusResponse{}.New());
      auto r = ask(*req, *resp);
      ASSERT_FALSE(r) << req->GetTypeName();
      EXPECT_THAT(r.error()->Text(), HasSubstr("invalid backup ID: B_X")) << req->GetTypeName();
    }
    EXPECT_EQ(storedHash(), 5u);
  }

  // The send-data signal is taken by stage 2; the verdict by stage 9, after
  // the hashes were stored: one per known volume, a malformed or unknown
  // volume costing only its own.
  devpb::BackupStartSendDataRequest send;
  send.set_backup_id(kBackup);
  devpb::BackupStartSendDataResponse sent;
  // The backup sleeps in stage 2 until this request arrives; it then goes on to the stage that
  // waits for the verdict.
  ASSERT_TRUE(ask(send, sent));
  EXPECT_EQ(sent.backup_id(), kBackup);
  devpb::BackupCompleteRequest complete;
  complete.set_backup_id(kBackup);
  complete.set_success(true);
  // Three volumes in one request: the first ID is malformed and the second is not in the store.
  // Neither stops the loop over the hashes, so the third is stored as 7, and the request as a
  // whole succeeds.
  for (auto [volumeID, hash] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"V_BAD", 9}, {"v_0000000000ff", 8}, {kVolume, 7}}) {
    auto* vh = complete.add_volume_hashes();
    vh->set_volume_id(volumeID);
    vh->set_prefix_hash(hash);
  }
  devpb::BackupCompleteResponse completed;
  ASSERT_TRUE(ask(complete, completed));
  ASSERT_TRUE(verdictTaken_.WaitFor(20s));
  {
    std::lock_guard lock(verdictMu_);
    EXPECT_EQ(verdict_, std::optional<bool>(true));
  }
  // Checked after the verdict was taken. The hashes are stored before the verdict is passed on, so
  // no polling is needed.
  EXPECT_EQ(storedHash(), 7u);

  // A verdict for a backup the service does not know: the hashes are
  // stored all the same, then the service's error comes back.
  complete.set_backup_id("b_0000000000ff");
  // Index 2 is the known volume from the list above. The new value 11 tells this write from the
  // earlier 7.
  complete.mutable_volume_hashes(2)->set_prefix_hash(11);
  auto unknown = ask(complete, completed);
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error()->Text(), HasSubstr("backupCompleteMoveToFinalizeStage: backup not found"));
  EXPECT_EQ(storedHash(), 11u);

  // Cancelling an unknown backup succeeds; the finished one stays
  // reported, no longer listed.
  devpb::BackupCancelRequest cancel;
  // There is nothing to cancel under this ID, but the answer still repeats it, so a repeated
  // cancel does not look like a failure to the device.
  cancel.set_backup_id("b_0000000000ff");
  devpb::BackupCancelResponse cancelled;
  ASSERT_TRUE(ask(cancel, cancelled));
  EXPECT_EQ(cancelled.backup_id(), "b_0000000000ff");
  endBackups();
  ASSERT_TRUE(ask(devpb::BackupListRequest{}, list));
  EXPECT_EQ(list.backups_size(), 0);
  // The same request as at the start: an ended backup leaves the list, yet its status can still be
  // asked for.
  ASSERT_TRUE(ask(statusReq, report));
  EXPECT_EQ(report.backup_id(), kBackup);
  EXPECT_EQ(report.backup_status(), "succeeded");
}

// Each device request has to become exactly one call with its fields in the right place. The same
// table is then sent again with a malformed ID, to show that parsing comes before the call.
TEST_F(BackupRequestsTest, PushRequestsReachThePushServiceByTheirID) {
  connectBox();
  constexpr const char* id = "frp_abcdefabcd12";
  devpb::FileRestorePushInitRequest init;
  init.set_file_restore_push_id(id);
  init.set_destination_path("E:\\KelvoRestore");
  init.set_total_bytes(11);
  devpb::FileRestorePushSendChunkRequest chunk;
  chunk.set_file_restore_push_id(id);
  chunk.set_offset(6);
  chunk.set_data("world");
  devpb::FileRestorePushCompleteRequest noTime;
  noTime.set_file_restore_push_id(id);
  noTime.set_original_path("C:\\docs\\report.docx");
  noTime.set_destination_path("F:\\KelvoRestore");  // not read
  // Made from noTime, so the two differ only in the snapshot's time and the expected lines differ
  // only in the last number.
  devpb::FileRestorePushCompleteRequest withTime = noTime;
  withTime.mutable_snapshot_created()->set_seconds(1709647629);
  // The ends of what the message can carry reach the service unchanged.
  devpb::FileRestorePushCompleteRequest earliest = noTime, latest = noTime;
  earliest.mutable_snapshot_created()->set_seconds(INT64_MIN);
  // The largest value the field allows. The expected calls show whole seconds, so the nanos are
  // dropped and not rounded up, which at INT64_MAX would overflow.
  earliest.mutable_snapshot_created()->set_nanos(999999999);
  latest.mutable_snapshot_created()->set_seconds(INT64_MAX);
  latest.mutable_snapshot_created()->set_nanos(999999999);
  devpb::FileRestorePushDeleteRequest del;
  del.set_file_restore_push_id(id);
  devpb::FileRestorePushCleanupRequest cleanup;
  cleanup.set_file_restore_push_id(id);
  struct Case {
    const google::protobuf::Message* request;
    std::shared_ptr<google::protobuf::Message> response;
    // The line recordingPush writes for the request. A completion without a time ends in 0, the
    // start of 1970.
    std::string call;
  } cases[] = {
      {&init, std::make_shared<devpb::FileRestorePushInitResponse>(),
       std::string("init ") + id + " E:\\KelvoRestore 11"},
      {&chunk, std::make_shared<devpb::FileRestorePushSendChunkResponse>(), std::string("chunk ") + id + " world 6"},
      {&noTime, std::make_shared<devpb::FileRestorePushCompleteResponse>(),
       std::string("complete ") + id + " C:\\docs\\report.docx 0"},
      {&withTime, std::make_shared<devpb::FileRestorePushCompleteResponse>(),
       std::string("complete ") + id + " C:\\docs\\report.docx 1709647629"},
      {&earliest, std::make_shared<devpb::FileRestorePushCompleteResponse>(),
       std::string("complete ") + id + " C:\\docs\\report.docx " + std::to_string(INT64_MIN)},
      {&latest, std::make_shared<devpb::FileRestorePushCompleteResponse>(),
       std::string("complete ") + id + " C:\\docs\\report.docx " + std::to_string(INT64_MAX)},
      {&del, std::make_shared<devpb::FileRestorePushDeleteResponse>(), std::string("cancel ") + id},
      {&cleanup, std::make_shared<devpb::FileRestorePushCleanupResponse>(), std::string("cleanup ") + id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request->GetTypeName());
    ASSERT_TRUE(ask(*c.request, *c.response));
    // take also empties the list, so a second call made for the same request would show up as an
    // extra entry here.
    EXPECT_EQ(push_->take(), std::vector<std::string>{c.call});
    // The cast succeeds for the four completion cases, whose answer is the only one with a path to
    // check.
    if (auto* done = dynamic_cast<devpb::FileRestorePushCompleteResponse*>(c.response.get())) {
      EXPECT_EQ(done->restored_path(), "E:\\KelvoRestore\\report.docx");
    }
  }
  // A malformed push ID never reaches the service; the service's refusal
  // comes back with its code.
  for (const auto& c : cases) {
    // A copy, because the messages in the table are const and shared with the first loop.
    std::unique_ptr<google::protobuf::Message> req(c.request->New());
    req->CopyFrom(*c.request);
    // The request types differ but each has a field of this name, so reflection can set it in one
    // loop without knowing the type.
    req->GetReflection()->SetString(req.get(), req->GetDescriptor()->FindFieldByName("file_restore_push_id"),
                                    "FRP_X");
    auto r = ask(*req, *c.response);
    ASSERT_FALSE(r) << c.request->GetTypeName();
    EXPECT_THAT(r.error()->Text(), HasSubstr("invalid file restore push ID: FRP_X"));
  }
  // Checked once after the loop: none of the eight malformed requests left a call behind.
  EXPECT_TRUE(push_->take().empty());
  push_->refusal = errs::NewCode("e_push_open_restore_file", "failed to open restore file");
  devpb::FileRestorePushCleanupResponse resp;
  auto refused = ask(cleanup, resp);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error()->Text(), HasSubstr("failed to open restore file"));
}

// Goes through the pipe and at the end through the real command. The backup is cancelled before
// data is sent, so it ends without the device's verdict and its report is fixed enough to compare
// field by field.
TEST_F(BackupRequestsTest, CommandLineBackupRequestsAndStatusOutput) {
  connectBox();  // takes the backup's reports
  listen();
  auto own = dialPipe(*ca_, kAgentID, cfg_->ListenUnix);
  ASSERT_TRUE(own);
  clipb::BackupListResponse list;
  ASSERT_TRUE(own->Request(clipb::BackupListRequest{}, list));
  EXPECT_EQ(list.backups_size(), 0);
  startBackup(kBackup);
  // The volume record is added by a stage on the backup's own thread. Cancelling before it is
  // there would leave the report without the volume that the JSON checks need.
  ASSERT_TRUE(api::testing::Eventually([&] {
    auto s = srv_->backupService().StatusRequest(common::id::BackupID(kBackup));
    return s && !s->Volume.empty();
  }));
  ASSERT_TRUE(own->Request(clipb::BackupListRequest{}, list));
  ASSERT_EQ(list.backups_size(), 1);
  EXPECT_EQ(list.backups(0).backup_id(), kBackup);
  EXPECT_EQ(list.backups(0).agent_id(), kAgentID);

  // Malformed IDs, for a client that skips the command's check.
  for (const std::string bad : {"B_X", "b_abc", "x_000000000001"}) {
    // The three IDs are wrong in different ways: wrong letters, too short, and well formed apart
    // from the prefix. Start, cancel and status are each tried with all of them and have to name
    // the ID in the error.
    clipb::BackupStartRequest start;
    start.set_backup_id(bad);
    clipb::BackupStartResponse startResp;
    auto s0 = own->Request(start, startResp);
    ASSERT_FALSE(s0) << bad;
    EXPECT_THAT(s0.error()->Text(), HasSubstr("invalid backup ID: " + bad));
    clipb::BackupCancelRequest cancel;
    cancel.set_backup_id(bad);
    clipb::BackupCancelResponse cancelled;
    auto r = own->Request(cancel, cancelled);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error()->Text(), HasSubstr("invalid backup ID: " + bad));
    clipb::BackupStatusRequest status;
    status.set_backup_id(bad);
    commonpb::v1::BackupStatusResponse report;
    r = own->Request(status, report);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error()->Text(), HasSubstr("invalid backup ID: " + bad));
  }
  clipb::BackupCancelRequest cancel;
  cancel.set_backup_id(kBackup);
  clipb::BackupCancelResponse cancelled;
  ASSERT_TRUE(own->Request(cancel, cancelled));
  EXPECT_EQ(cancelled.backup_id(), kBackup);
  // Cancelled before its send-data, the backup ends at once.
  for (int i = 0; i < 4000 && srv_->backupService().HasRunningBackup(); ++i) {
    // The clock is left alone here, unlike in endBackups: a cancelled backup must end without any
    // wait running out. The loop gives it about 20 seconds of real time.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(srv_->backupService().HasRunningBackup());

  // The command prints the report; an independent parser reads it back.
  std::ostringstream out, err;
  // The command tree runs inside the test process but connects to the pipe as a separate client,
  // with the files and the address given in its arguments.
  auto root = cmd::newRootCommand("1.0");
  root->SetOut(&out);
  root->SetErr(&err);
  auto st = root->Execute({"backup", "status", kBackup, "--cert-file", agent_.cert_file, "--key-file",
                           agent_.key_file, "--ca-directory", ca_->CADir(), "--connect-address", cfg_->ListenUnix},
                          out, err);
  ASSERT_TRUE(st) << err.str();
  const std::string text = out.str();
  // Looked for in the raw text, because parsing turns the escapes back into the characters and
  // would hide whether they were written.
  EXPECT_THAT(text, HasSubstr("\\u003cD:\\u003e \\u0026 more")) << text;
  // Fixes the layout as well: a line break after the brace, an indent of one space, and the
  // backup's ID as the first key.
  EXPECT_THAT(text, ::testing::StartsWith("{\n \"BackupID\": \"" + std::string(kBackup) + "\",\n")) << text;
  // The ordered variant keeps the keys as they stand in the text. The plain json type would sort
  // them, and the order could not be checked.
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, _] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"BackupID", "BackupStatus", "ErrorMessage", "ErrorCode", "StatusTime",
                                            "StartTime", "EndTime", "ElapsedSeconds", "Volume", "Disk"}));
  EXPECT_EQ(j["BackupStatus"], "canceled");
  // The zero time, year 1, stands for a time that was never set. It differs from the start of
  // 1970, which the conversion test below expects for an empty report time.
  EXPECT_EQ(j["StartTime"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["EndTime"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["ElapsedSeconds"], 0);
  // The time of the report differs from run to run, so only its form is checked: UTC with an
  // optional fraction.
  EXPECT_THAT(j["StatusTime"].get<std::string>(), ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z"));
  EXPECT_TRUE(j["Disk"].is_null());
  ASSERT_TRUE(j["Volume"].is_array());
  ASSERT_EQ(j["Volume"].size(), 1u);
  // Snake-case keys, empty values left out, times as seconds and nanos.
  const auto& v = j["Volume"][0];
  EXPECT_EQ(v["volume_id"], kVolume);
  EXPECT_EQ(v["error_message"], "volume <D:> & more");
  EXPECT_EQ(v["bytes_total"], 4096);
  // The record set no bytes sent and no error code, and such empty values have no key at all
  // instead of a 0 or an empty text.
  EXPECT_FALSE(v.contains("bytes_sent")) << v.dump();
  EXPECT_FALSE(v.contains("error_code")) << v.dump();
  EXPECT_EQ(v["start_time"], (nlohmann::ordered_json{{"seconds", 1709647629}, {"nanos", 500000000}}));

  // Once the backup has ended it is no longer listed.
  endBackups();
  ASSERT_TRUE(own->Request(clipb::BackupListRequest{}, list));
  EXPECT_EQ(list.backups_size(), 0);
  own->Stop();
}

TEST(BackupStatusJSON, TimesWithoutAReportTime) {
  // The fraction loses its trailing zeros: 120000000 nanos print as .12, while a single nano needs
  // all nine digits and no nanos give no point at all. The negative value is the first second of
  // year 1, the same text that an unset start time gets.
  const std::tuple<std::int64_t, std::int32_t, std::string> cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {-62135596800, 0, "0001-01-01T00:00:00Z"},
      {1709647629, 120000000, "2024-03-05T14:07:09.12Z"},
      {1709647629, 1, "2024-03-05T14:07:09.000000001Z"},
  };
  for (const auto& [secs, nanos, want] : cases) EXPECT_EQ(cmd::RFC3339UTC(secs, nanos), want);
  // An answer without a report time: the start of 1970; no entries: null.
  auto j = cmd::BackupStatusInfoJSON(commonpb::v1::BackupStatusResponse{});
  EXPECT_EQ(j["StatusTime"], "1970-01-01T00:00:00Z");
  EXPECT_TRUE(j["Volume"].is_null());
}

TEST_F(ServerTest, SecureBootStateOfABackupStart) {
  using Firmware = std::function<errs::Result<std::string>()>;
  using Enabled = std::function<errs::Result<bool>()>;
  // Returns a callable that fails with the given text. Its result converts to an errs::Result of
  // any type, so the same helper serves the firmware and the state question.
  auto fails = [](const char* text) { return [text] { return std::unexpected(errs::New(text)); }; };
  struct Case {
    const char* name;
    Firmware firmware;
    Enabled enabled;
    // Three outcomes: on, off and unknown. An error in either question and a BIOS machine give an
    // empty value, not false, so "unknown" is not reported as "switched off".
    std::optional<bool> want;
  } cases[] = {
      {"UEFI, on", [] { return std::string("UEFI"); }, [] { return true; }, true},
      {"UEFI, off", [] { return std::string("UEFI"); }, [] { return false; }, false},
      {"BIOS", [] { return std::string("BIOS"); }, [] { return true; }, std::nullopt},
      {"firmware unknown", Firmware(fails("no firmware")), [] { return true; }, std::nullopt},
      {"UEFI, state unknown", [] { return std::string("UEFI"); }, Enabled(fails("no state")), std::nullopt},
  };
  for (auto& c : cases) {
    // Makes a new server for each case, because the two functions are handed over when the server
    // is created.
    build({.firmwareType = c.firmware, .secureBootEnabled = c.enabled});
    EXPECT_EQ(srv_->secureBootPB(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kelvo::agent::server

namespace kelvo::agent::server {
namespace {

// The check-in's facts while a backup runs and over several check-ins:
// inventories and writer reports are held back once they exist, Hyper-V's
// absence is not asked again, and no text carries an invalid byte.
TEST_F(ServerTest, CheckinGatheringHoldsBackDuringABackup) {
  std::atomic<bool> backup = true;
  int detections = 0, writerReads = 0;
  bool hyperVPresent = false;
  Services svc{.checkin = checkin_, .snapshotSetMaker = std::make_shared<noSnapshotSets>(), .clock = &clock_};
  // Lets the test decide whether a backup counts as running, without starting one.
  svc.hasRunningBackup = [&] { return backup.load(); };
  int inventoryReads = 0;
  bool inventoryFails = false;
  svc.checkinSources.inventories = [&]() -> errs::Result<
                                         std::pair<common::backup::VolumesAndDisks, common::backup::VolumesAndDisks>> {
    ++inventoryReads;
    if (inventoryFails) return std::unexpected(errs::New("disks unreadable"));
    return std::pair<common::backup::VolumesAndDisks, common::backup::VolumesAndDisks>{};
  };
  // The byte 0xff does not occur in valid UTF-8, which protobuf text fields require. It is
  // expected to be removed, giving "hostname", and not replaced by another character.
  svc.checkinSources.hostname = []() -> errs::Result<std::string> { return std::string("host\xff" "name"); };
  svc.checkinSources.detectHyperV = [&]() -> errs::Result<agent::util::hypervisor::Detection> {
    ++detections;
    agent::util::hypervisor::Detection d;
    d.Present = hyperVPresent;
    if (hyperVPresent) {
      d.ClusterID = "cluster\xfe";
      d.NodeCount = 2;
      d.GuestCount = 3;
    }
    return d;
  };
  svc.checkinSources.vssWriters = [&](const slog::Logger&, const std::string&,
                                      agent::util::GatherWriterMetadataProvider&)
      -> errs::Result<std::vector<common::backup::VSSWriter>> {
    common::backup::VSSWriter w;
    w.WriterID = "{e8132975-6f93-4464-a53e-1050253ae220}";
    // Carries the number of the read, so the name in a report tells whether it came from a new
    // read or from the cache.
    w.WriterName = "System Writer " + std::to_string(++writerReads);
    w.State = 1;
    w.StateDesc = "stable";
    return std::vector<common::backup::VSSWriter>{w};
  };
  auto s = Server::New(sync::Context::Background(), cfg_, kAgentID, store_, bus_, [] {}, std::move(svc));
  ASSERT_TRUE(s) << s.error()->Text();
  srv_ = *s;

  auto gather = [&]() -> errs::Result<cloudpb::agent::v1::AgentCheckinRequest> {
    cloudpb::agent::v1::AgentCheckinRequest req;
    if (auto st = srv_->BuildCheckinRequest(sync::Context::Background(), req); !st) return std::unexpected(st.error());
    return req;
  };
  // The first check-in refreshes although a backup runs: nothing is cached.
  auto first = gather();
  ASSERT_TRUE(first) << first.error()->Text();
  EXPECT_EQ(first->hostname(), "hostname");
  ASSERT_EQ(first->vss_writers_size(), 1);
  // Number 1 shows that the writers were read, and read once, even though a backup is reported as
  // running.
  EXPECT_EQ(first->vss_writers(0).writer_name(), "System Writer 1");
  EXPECT_FALSE(first->has_hyperv_info());
  EXPECT_TRUE(first->driver_loaded());

  // During the backup the inventories are not read again, nor the writers.
  inventoryFails = true;
  auto during = gather();
  ASSERT_TRUE(during) << during.error()->Text();
  EXPECT_EQ(during->vss_writers(0).writer_name(), "System Writer 1");
  EXPECT_EQ(writerReads, 1);
  EXPECT_EQ(inventoryReads, 1);

  // Once it ended, the refresh runs again and its failure fails the check-in.
  backup = false;
  auto after = gather();
  ASSERT_FALSE(after);
  EXPECT_THAT(after.error()->Text(), ::testing::StartsWith("failed to get volumes and disks: disks unreadable"));

  // Hyper-V found absent was asked once, whatever came after.
  hyperVPresent = true;
  backup = true;
  ASSERT_TRUE(gather());
  EXPECT_EQ(detections, 1);
}

// Fixed adapters for the check-in's interface list; own is an address of
// this host, so that the outbound address toward it is itself.
class fixedInterfaces final : public common::net::InterfaceSource {
 public:
  explicit fixedInterfaces(common::net::IP own) : own_(std::move(own)) {}
  errs::Result<std::vector<common::net::Interface>> Interfaces() override {
    auto iface = [](std::string name, std::uint8_t mac, common::net::IP ip) {
      common::net::Interface i;
      i.name = std::move(name);
      // The addresses differ in the last byte, so the three adapters are distinct in hardware
      // address as well as in name and IP.
      i.hardwareAddr = {0, 0x15, 0x5d, 0, 0, mac};
      i.addrs = std::vector<common::net::InterfaceAddr>{{std::move(ip), 24}};
      return i;
    };
    // Sixteen zero bytes, of which five are filled to give 2001:db8::1, an address from the range
    // reserved for documentation.
    common::net::IP v6(16, 0);
    v6[0] = 0x20;
    v6[1] = 0x01;
    v6[2] = 0x0d;
    v6[3] = 0xb8;
    v6[15] = 1;
    // The IPv6 adapter stands in the middle on purpose of the order check: the list is not already
    // in the order that the report should have.
    return std::vector<common::net::Interface>{iface("a", 1, {10, 0, 0, 5}), iface("b", 2, v6),
                                              iface("c", 3, own_)};
  }

 private:
  common::net::IP own_;
};

// A non-loopback IPv4 address of this host, if it has one.
std::optional<common::net::IP> hostIPv4() {
  auto ifaces = common::net::SystemInterfaces()->Interfaces();
  // A failed listing is treated like a host without an address, and the test that asks is then
  // skipped.
  if (!ifaces) return std::nullopt;
  for (const auto& i : *ifaces) {
    if (i.loopback || !i.addrs) continue;
    for (const auto& a : *i.addrs) {
      if (a.ip.size() == 4 && a.ip[0] != 127) return a.ip;
    }
  }
  return std::nullopt;
}

// The counterpart of the test above for a host with Hyper-V: its answer is not kept, so guest
// counts stay current. The two rounds also show the order of the interfaces before and after the
// device was reached.
TEST_F(ServerTest, APresentHyperVIsDetectedAtEveryCheckin) {
  int detections = 0;
  Services svc{.checkin = checkin_, .snapshotSetMaker = std::make_shared<noSnapshotSets>(), .clock = &clock_};
  auto own = hostIPv4();
  if (!own) GTEST_SKIP() << "no IPv4 address on this host";
  const std::string ownText = common::net::IPString(*own);
  svc.checkinSources.interfaces = std::make_shared<fixedInterfaces>(*own);
  svc.checkinSources.detectHyperV = [&]() -> errs::Result<agent::util::hypervisor::Detection> {
    agent::util::hypervisor::Detection d;
    d.Present = true;
    d.ClusterID = "cluster\xfe";
    d.NodeCount = 2;
    // Counts the detections and reports the number as guests. In round i the report has to show i,
    // which a kept answer could not do in the second round.
    d.GuestCount = ++detections;
    return d;
  };
  svc.checkinSources.vssWriters = [](const slog::Logger&, const std::string&, agent::util::GatherWriterMetadataProvider&)
      -> errs::Result<std::vector<common::backup::VSSWriter>> { return std::unexpected(errs::New("no writers")); };
  svc.checkinSources.inventories =
      []() -> errs::Result<std::pair<common::backup::VolumesAndDisks, common::backup::VolumesAndDisks>> {
    return std::pair<common::backup::VolumesAndDisks, common::backup::VolumesAndDisks>{};
  };
  auto s = Server::New(sync::Context::Background(), cfg_, kAgentID, store_, bus_, [] {}, std::move(svc));
  ASSERT_TRUE(s) << s.error()->Text();
  srv_ = *s;
  for (int i = 1; i <= 2; ++i) {
    cloudpb::agent::v1::AgentCheckinRequest req;
    ASSERT_TRUE(srv_->BuildCheckinRequest(sync::Context::Background(), req));
    ASSERT_TRUE(req.has_hyperv_info());
    // The byte 0xfe set above is removed, as in the host name.
    EXPECT_EQ(req.hyperv_info().cluster_id(), "cluster");
    EXPECT_EQ(req.hyperv_info().node_count(), 2);
    EXPECT_EQ(req.hyperv_info().guest_count(), i);
    // Having Hyper-V is not enough for this flag; it also takes a proxy that has been set up, and
    // this test sets up none.
    EXPECT_FALSE(req.hypervisor_capable());
    // A failed writer refresh leaves the (empty) older reports.
    EXPECT_EQ(req.vss_writers_size(), 0);
    // By first address, until the device was reached from the host's
    // own address: then that interface comes first. IPv6 in brackets.
    std::vector<std::string> order;
    for (const auto& a : req.addrs().addresses()) order.push_back(a.ips(0));
    std::vector<std::string> sorted = {"10.0.0.5", ownText, "[2001:db8::1]"};
    // Sorted by the addresses' own text, without the brackets.
    auto bare = [](std::string t) { return t[0] == '[' ? t.substr(1, t.size() - 2) : t; };
    // Brackets would change the order for some hosts. An own address that begins with 203 sorts
    // after 2001:db8::1 when the bare texts are compared, but before it if the bracket took part,
    // because "[" comes after the digits.
    std::sort(sorted.begin(), sorted.end(), [&](const std::string& a, const std::string& b) { return bare(a) < bare(b); });
    if (i == 1) {
      EXPECT_EQ(order, sorted);
      // Sent after the first round's check, so that the first round sees the plain order. It makes
      // the server remember the host's own address as the one that reaches the device.
      ASSERT_TRUE(srv_->handleDeviceConnStateEvent(stateEvent("connected", {ownText + ":443"})));
      ASSERT_EQ(srv_->lastAgentAddress(), ownText);
    } else {
      // Moves the own address to the front and keeps the order of the others, which is what the
      // server is expected to do; a full new sort would not match.
      std::stable_partition(sorted.begin(), sorted.end(), [&](const std::string& a) { return a == ownText; });
      EXPECT_EQ(order, sorted);
      EXPECT_EQ(order.front(), ownText);
    }
  }
}


// ---------------------------------------------------------------------------
// The Hyper-V proxy and the device's Hyper-V requests.

namespace agentlesspb = agentpb::device::v1;

// The agentless service as the device's requests and the proxy set-up see
// it: canned answers, every call recorded.
class fakeAgentless final : public agentless::Service {
 public:
  errs::Result<std::vector<agentless::VMID>> CleanupSnapshots(const sync::Context&,
                                                              std::vector<agentless::VMID> ids) override {
    std::vector<std::string> asked;
    for (const auto& id : ids) asked.push_back(id.Str());
    record("CleanupSnapshots", asked);
    // The answer is the list of machines whose clean-up failed. Without a function set the list is
    // empty, which means success.
    if (cleanupAnswer) return cleanupAnswer(ids);
    return std::vector<agentless::VMID>{};
  }
  errs::Status Close() override {
    record("Close", {});
    return {};
  }
  errs::Result<agentless::Snapshot> CreateSnapshot(const sync::Context&, const agentless::VMID& vm,
                                                   const agentless::SnapshotConsistency& c) override {
    record("CreateSnapshot", {vm.Str(), c.String()});
    agentless::Snapshot snap;
    snap.ID = agentless::VMSnapshotID("Microsoft:SNAP-1");
    snap.VMID = vm;
    snap.Disks = {{agentless::VMDiskID("D1"), 1 << 20}, {agentless::VMDiskID("D2"), 2 << 20}};
    // Differs from what the test asks for, so the answer to the device can be seen to carry the
    // level that was reached and not the one requested.
    snap.Consistency = agentless::SnapshotConsistency("application");
    return snap;
  }
  errs::Result<agentless::HypervisorInfo> HypervisorInfo(const sync::Context&) override {
    record("HypervisorInfo", {});
    return agentless::HypervisorInfo{"hyperv", "10.0.20348", "10.0.20348.1", "clu-1", 3, 1LL << 36, 16,
                                     {true, true, false}};
  }
  errs::Result<std::vector<agentless::Snapshot>> ListSnapshots(const sync::Context&,
                                                               const agentless::VMID& vm) override {
    record("ListSnapshots", {vm.Str()});
    // unset keeps its default creation time, so the handler has to leave the field out of the
    // answer for it.
    agentless::Snapshot made, unset;
    made.ID = agentless::VMSnapshotID("S1");
    made.VMID = vm;
    made.CreatedAt = errs::TimePoint(std::chrono::seconds(1'700'000'000));
    unset.ID = agentless::VMSnapshotID("S2");
    unset.VMID = vm;
    return std::vector<agentless::Snapshot>{made, unset};
  }
  errs::Result<std::vector<agentless::VM>> ListVMs(const sync::Context&) override {
    record("ListVMs", {});
    agentless::VM running;
    running.ID = agentless::VMID("AAAAAAAA-0000-4000-8000-000000000001");
    running.Name = "web";
    running.PowerState = common::agentless::kPowerStateRunning;
    running.Guest.OSName = "Windows Server";
    running.Guest.IPAddresses = {"10.0.0.7"};
    running.BootTime = errs::TimePoint(std::chrono::seconds(1'600'000'000));
    // The third value says whether change tracking can be relied on, true for the first disk and
    // false for the second. The last two are the logical and physical sector sizes, 512 and 4096
    // for the first.
    running.Disks = {{agentless::VMDiskID("D1"), 1 << 20, true, "C:\\VMs\\web.vhdx", 512, 4096},
                     {agentless::VMDiskID("D2"), 2 << 20, false, "C:\\VMs\\data.vhdx", 512, 512}};
    // Has no guest details, no boot time and no disks, so the handler's treatment of absent values
    // is covered next to a complete machine.
    agentless::VM off;
    off.ID = agentless::VMID("AAAAAAAA-0000-4000-8000-000000000002");
    off.Name = "off";
    off.PowerState = common::agentless::kPowerStateStopped;
    return std::vector<agentless::VM>{running, off};
  }
  errs::Status ReleaseSnapshot(const sync::Context&, const agentless::VMSnapshotID& id) override {
    record("ReleaseSnapshot", {id.Str()});
    return {};
  }
  errs::Result<agentless::CBTIDs> SealSnapshot(const sync::Context&, const agentless::VMSnapshotID& id,
                                               const agentless::CBTIDs& previous) override {
    std::vector<std::string> args{id.Str()};
    // Writes each pair as disk=ID, which shows in the recorded line that the map from the request
    // arrived with its keys and values intact.
    for (const auto& [d, c] : previous) args.push_back(d.Str() + "=" + c.Str());
    record("SealSnapshot", args);
    return agentless::CBTIDs{{agentless::VMDiskID("D1"), agentless::VMDiskCBTID("rct-9")},
                             {agentless::VMDiskID("D2"), agentless::VMDiskCBTID("rct-10")}};
  }
  errs::Result<std::vector<agentless::ConfigFile>> VMConfig(const sync::Context&,
                                                            const agentless::VMSnapshotID& id) override {
    record("VMConfig", {id.Str()});
    agentless::ConfigFile f;
    f.Name = "vm_config.vmcx";
    f.Data = {'c', 'f', 'g'};
    return std::vector<agentless::ConfigFile>{f};
  }

  // Returns a copy made under the lock, so a test can poll it while another thread is still adding
  // calls.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::function<errs::Result<std::vector<agentless::VMID>>(const std::vector<agentless::VMID>&)> cleanupAnswer;

 private:
  void record(const std::string& name, const std::vector<std::string>& args) {
    std::string line = name;
    for (const auto& a : args) line += " " + a;
    // Only the append is locked. The methods release the lock before they work out their answer,
    // so cleanupAnswer may take its time without blocking Calls().
    std::lock_guard lock(mu_);
    calls_.push_back(line);
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A device connection that keeps the answer.
class answerConn final : public identityConn {
 public:
  answerConn() : identityConn(kAgentID, "d_abcdef123456") {}
  errs::Status Respond(const apipb::v1::Message&, const google::protobuf::Message& m) override {
    // New makes an empty message of the same type as m, which the pointer then owns. The contents
    // are copied because m belongs to the handler and ends with it.
    answer.reset(m.New());
    answer->CopyFrom(m);
    return {};
  }
  // Null until a handler responds, which is how the tests tell a refusal without an answer from an
  // answer with no content.
  std::unique_ptr<google::protobuf::Message> answer;
};

// The JSON log lines of one tag, while the test runs.
class tagLog {
 public:
  // Uses w_ while prev_ is being initialised. Members are built in the order of their declaration,
  // so w_ has to stay declared before prev_.
  tagLog() : prev_(slog::SetDefaultHandler(slog::NewJSONHandler(w_, {slog::LevelDebug, {}}))) {}
  // Puts back the handler it found. Two of these objects in one scope end in reverse order, so
  // each restores what the other had set.
  ~tagLog() { slog::SetDefaultHandler(prev_); }
  std::vector<nlohmann::json> Lines(std::string_view tag) const {
    std::vector<nlohmann::json> out;
    std::istringstream in(w_->String());
    for (std::string line; std::getline(in, line);) {
      // With exceptions switched off, a line that is not JSON gives a discarded value, which is no
      // object and is skipped by the next line.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("tag", "") == tag) out.push_back(j);
    }
    return out;
  }
  std::vector<std::string> Messages(std::string_view tag) const {
    std::vector<std::string> out;
    for (const auto& j : Lines(tag)) out.push_back(j.value("msg", ""));
    return out;
  }

 private:
  std::shared_ptr<slog::StringWriter> w_ = std::make_shared<slog::StringWriter>();
  slog::HandlerPtr prev_;
};

class HyperVProxyTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // Lies inside the test's directory, so the base class removes the simulated machine together
    // with the rest.
    root_ = (dir_ / "machine").string();
    ASSERT_TRUE(winsim::InitMachine(root_));
    machine_ = std::make_shared<winsim::Machine>(root_);
  }
  // A server over this machine's Hyper-V; the agentless services it built.
  // With fake false the server builds the agent's own agentless service.
  void buildProxy(bool fake = true) {
    Services svc;
    svc.hypervisorPlatform = agent::util::hypervisor::NewSimulatedPlatform(machine_);
    // The service gets the fixture's clock, so its waits move with the server's.
    svc.newHyperV = [this](slog::Logger logger) {
      return hyperv::NewService(std::move(logger), {hyperv::SimulatedObjectFactory(machine_, clock_), &clock_});
    };
    if (fake) {
      svc.newAgentless = [this](slog::Logger, std::shared_ptr<hyperv::Service> hv, common::transfer::ServicePtr)
          -> errs::Result<std::shared_ptr<agentless::Service>> {
        hyperV_ = hv;
        agentless_ = std::make_shared<fakeAgentless>();
        return agentless_;
      };
    }
    svc.checkinSources.detectHyperV = []() -> errs::Result<agent::util::hypervisor::Detection> {
      return agent::util::hypervisor::Detection{};
    };
    svc.checkinSources.vssWriters = [](const slog::Logger&, const std::string&,
                                       agent::util::GatherWriterMetadataProvider&)
        -> errs::Result<std::vector<common::backup::VSSWriter>> { return std::vector<common::backup::VSSWriter>{}; };
    svc.checkinSources.inventories =
        []() -> errs::Result<std::pair<common::backup::VolumesAndDisks, common::backup::VolumesAndDisks>> {
      return std::pair<common::backup::VolumesAndDisks, common::backup::VolumesAndDisks>{};
    };
    // The old server goes first, since it may still use the two services released after it.
    srv_.reset();
    agentless_.reset();
    hyperV_.reset();
    build(std::move(svc));
  }
  // Registers the Windows service of Hyper-V's virtual machine management. Whether it exists
  // decides if the role counts as installed; the simulated management objects are switched
  // separately.
  void putVmms() {
    winsim::ServiceRecord vmms;
    vmms.name = "vmms";
    ASSERT_TRUE(winsim::ServiceManager(machine_).Put(vmms));
  }
  void host(const std::string& edition, const std::string& version) {
    ASSERT_TRUE(winsim::SetFact(*machine_, "edition", edition));
    ASSERT_TRUE(winsim::SetFact(*machine_, "os_version", version));
  }
  // The server's own loops (magic pairing, the services inventory) sleep
  // on the same clock; their number once they all wait.
  size_t serverWaiters() {
    EXPECT_TRUE(clock_.WaitForWaiters(2));
    return clock_.Waiters();
  }
  void awaitManagementService(bool stop);
  // Asks in the way the cloud learns it, by building a whole check-in report, so the flag is
  // tested together with the code that fills it.
  bool capable() {
    cloudpb::agent::v1::AgentCheckinRequest req;
    EXPECT_TRUE(srv_->BuildCheckinRequest(sync::Context::Background(), req));
    return req.hypervisor_capable();
  }

  std::string root_;
  std::shared_ptr<winsim::Machine> machine_;
  std::shared_ptr<fakeAgentless> agentless_;
  std::shared_ptr<hyperv::Service> hyperV_;
};

TEST_F(HyperVProxyTest, OnlyAQualifyingHostBecomesTheProxy) {
  struct Case {
    const char* name;
    bool vmms;
    // 14393 is the lowest build accepted and 14392 the highest refused. The workstation row has a
    // build that would do, so there the edition alone decides.
    std::string edition, version;
    bool enabled;
    std::string line;
  } cases[] = {
      {"server 20348", true, "server", "10.0.20348", true, "Agentless HyperV proxy enabled"},
      {"server 14393", true, "server", "10.0.14393", true, "Agentless HyperV proxy enabled"},
      {"server 14392", true, "server", "10.0.14392", false,
       "Agentless HyperV proxy disabled: host does not meet proxy requirements"},
      {"workstation", true, "workstation", "10.0.20348", false,
       "Agentless HyperV proxy disabled: host does not meet proxy requirements"},
      {"no vmms", false, "server", "10.0.20348", false,
       "Agentless HyperV proxy disabled: HyperV role is not installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tagLog log;
    (void)winsim::ServiceManager(machine_).Delete("vmms");
    if (c.vmms) putVmms();
    ASSERT_TRUE(winsim::InstallHyperVRole(*machine_));
    host(c.edition, c.version);
    buildProxy();
    // Taken after the server is built and before the set-up, so that any worker the set-up starts
    // counts as extra and has to be gone at the end of the case.
    const size_t workers = hyperv::LiveWorkers();
    EXPECT_FALSE(capable());
    // Never waits: the clock does not move.
    EXPECT_EQ(srv_->setupHypervisorProxy(sync::Context::Background()), c.enabled);
    EXPECT_EQ(log.Messages("hyperv"), std::vector<std::string>{c.line});
    EXPECT_EQ(srv_->getAgentless() != nullptr, c.enabled);
    EXPECT_EQ(capable(), c.enabled);
    if (c.enabled) {
      ASSERT_TRUE(agentless_);
      EXPECT_EQ(srv_->getAgentless(), agentless_);
      // Closes the published service once, as the recorded calls show. The Hyper-V service below
      // it is closed by the test, because the fake does not take that over.
      srv_->closeHypervisorProxy();
      EXPECT_EQ(agentless_->Calls(), std::vector<std::string>{"Close"});
      (void)hyperV_->Close();
    } else if (c.vmms) {
      // The Hyper-V service built for the check is closed again.
      auto line = log.Lines("hyperv").at(0);
      EXPECT_EQ(line["is_server"], c.edition == "server");
      // Skips the five characters of "10.0.", so "10.0.14392" gives 14392, the number that the log
      // line has to carry.
      EXPECT_EQ(line["build"], std::stoi(c.version.substr(5)));
      // The requirements are checked before an agentless service is built, so the factory was not
      // called.
      EXPECT_FALSE(agentless_);
    }
    // Polled because a worker ends on its own thread a little after its service is closed.
    EXPECT_TRUE(api::testing::Eventually([&] { return hyperv::LiveWorkers() == workers; }));
  }
}

// The set-up on a host whose role is missing at first: the role comes
// before the third poll (9 s), or (stop) the service stops while the
// set-up waits. Each case needs a test of its own: a server built earlier
// on this clock leaves the timers of its loops there, counted as waiters
// until the clock passes them, which shifts the count the passes wait for.
void HyperVProxyTest::awaitManagementService(bool stop) {
  putVmms();
  host("server", "10.0.20348");
  // The service and the version already qualify; only the management objects are missing, which is
  // the state the set-up waits in.
  ASSERT_TRUE(winsim::RemoveHyperVRole(*machine_));
  tagLog log;
  buildProxy();
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  // -1 until the set-up returns, so a result that was never written cannot pass for true or false.
  std::atomic<int> result{-1};
  // Counted before the set-up starts; others + 1 then means that the set-up itself is asleep.
  const size_t others = serverWaiters();
  sync::WaitGroup setup;
  setup.Go([&, ctx = ctx] { result = srv_->setupHypervisorProxy(ctx) ? 1 : 0; });
  // However the case ends (a failed assertion too), the set-up is stopped
  // and joined before the locals it uses go.
  sync::Defer joined([&, cancel = cancel] {
    cancel();
    setup.Wait();
  });
  // The first two passes let 3 seconds go by with the role still missing. In the third the role is
  // installed, or the context cancelled, while the set-up sleeps, so the poll at 9 seconds finds
  // the role or does not take place.
  for (int pass = 1; pass <= 3; ++pass) {
    ASSERT_TRUE(clock_.WaitForWaiters(others + 1));
    if (pass == 3 && !stop) {
      // Installed before the clock moves, because the poll runs as soon as the third wait ends.
      ASSERT_TRUE(winsim::InstallHyperVRole(*machine_));
    }
    if (pass == 3 && stop) {
      // The clock is not advanced here: the cancel alone has to wake the sleeper.
      cancel();
    } else {
      clock_.Advance(std::chrono::seconds(3));
    }
  }
  setup.Wait();
  cancel();
  EXPECT_EQ(result.load(), stop ? 0 : 1);
  // A stop is no reason to call the proxy disabled, so nothing is logged for it.
  EXPECT_EQ(log.Messages("hyperv"),
            stop ? std::vector<std::string>{} : std::vector<std::string>{"Agentless HyperV proxy enabled"});
  srv_->closeHypervisorProxy();
  if (hyperV_) (void)hyperV_->Close();
}

TEST_F(HyperVProxyTest, TheManagementServiceIsAwaitedOnTheMachineClock) { awaitManagementService(false); }

TEST_F(HyperVProxyTest, AStopWhileTheManagementServiceIsAwaitedIsSilent) { awaitManagementService(true); }

TEST_F(HyperVProxyTest, CleanupRetriesOnlyTheFailedMachineThenGivesUp) {
  const std::string bad = "AAAAAAAA-0000-4000-8000-00000000000B";
  auto fake = std::make_shared<fakeAgentless>();
  fake->cleanupAnswer = [&](const std::vector<agentless::VMID>&) -> errs::Result<std::vector<agentless::VMID>> {
    // Reports the same machine as failed at each attempt, whatever was asked for. The list of
    // calls then shows which machines the retry names.
    return std::vector<agentless::VMID>{agentless::VMID(bad)};
  };
  buildProxy();
  // Publishes the fake directly, so the clean-up can be tested without a host that qualifies.
  srv_->setAgentless(fake);
  tagLog log;
  const size_t others = serverWaiters();
  std::thread t([&] { srv_->cleanupHyperVSnapshots(sync::Context::Background()); });
  // 30, 60, 120 s between the attempts, and once more after the last.
  size_t attempts = 1;
  // The waits double: attempts 2, 3 and 4 come 30, 60 and 120 seconds after the one before. The
  // 240 seconds after the fourth end in giving up, so the fourth wait adds no call and the thread
  // ends after 450 seconds on the clock.
  for (int wait : {30, 60, 120, 240}) {
    ASSERT_TRUE(clock_.WaitForWaiters(others + 1));
    EXPECT_EQ(fake->Calls().size(), attempts);
    // Goes to one second before the end of the wait and checks that nothing happened. The last
    // second then has to bring the next attempt, which fixes the length of the wait exactly.
    clock_.Advance(std::chrono::seconds(wait - 1));
    EXPECT_EQ(fake->Calls().size(), attempts) << wait;
    clock_.Advance(std::chrono::seconds(1));
    if (attempts < 4) {
      ++attempts;
      ASSERT_TRUE(api::testing::Eventually([&] { return fake->Calls().size() == attempts; })) << wait;
    }
  }
  t.join();
  // The first call names no machine, which asks for a clean-up of all. The later ones name only
  // the machine that failed.
  EXPECT_EQ(fake->Calls(), (std::vector<std::string>{"CleanupSnapshots", "CleanupSnapshots " + bad,
                                                     "CleanupSnapshots " + bad, "CleanupSnapshots " + bad}));
  auto lines = log.Lines("hyperv_cleanup");
  ASSERT_EQ(lines.size(), 4u) << log.Messages("hyperv_cleanup").size();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i]["msg"], "Hyper-V snapshot cleanup failed, retrying");
    // Attempts are numbered from 1 in the log, while the loop counts from 0.
    EXPECT_EQ(lines[i]["attempt"], i + 1);
    EXPECT_EQ(lines[i]["vm_ids"], nlohmann::json::array({bad}));
  }
  EXPECT_EQ(lines[3]["msg"], "Hyper-V snapshot cleanup failed after repeated attempts, giving up until next restart");
  EXPECT_EQ(lines[3]["attempts"], 4);
  EXPECT_EQ(lines[3]["level"], "WARN");

  // A clean-up that succeeds is done at once; one stopped while waiting
  // gives up without a word.
  tagLog quiet;
  fake->cleanupAnswer = nullptr;
  // Runs on the test's own thread: if it waited, nothing could advance the clock and the test
  // would hang.
  srv_->cleanupHyperVSnapshots(sync::Context::Background());
  fake->cleanupAnswer = [&](const std::vector<agentless::VMID>&) -> errs::Result<std::vector<agentless::VMID>> {
    // A call that fails as a whole is retried like one that names a machine, as the log line at
    // the end shows.
    return std::unexpected(errs::New("wmi down"));
  };
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  std::thread stopped([&, ctx = ctx] { srv_->cleanupHyperVSnapshots(ctx); });
  ASSERT_TRUE(clock_.WaitForWaiters(others + 1));
  cancel();
  stopped.join();
  // The one line belongs to the failure before the wait. The cancel adds no second line and no
  // final warning.
  EXPECT_EQ(quiet.Messages("hyperv_cleanup"), std::vector<std::string>{"Hyper-V snapshot cleanup failed, retrying"});
}

// Packs the request with its type name, in the form in which handlers get it from a connection.
apipb::v1::Message hyperVEnvelope(const google::protobuf::Message& m) {
  apipb::v1::Message msg;
  msg.mutable_payload()->PackFrom(m);
  return msg;
}

// The requests carry well-formed IDs, so the refusal can only come from the missing proxy and not
// from parsing.
TEST_F(HyperVProxyTest, DeviceRequestsWithoutTheProxyAreNotConnected) {
  buildProxy();
  using Handler = errs::Status (Server::*)(const sync::Context&, api::Conn&, const apipb::v1::Message&);
  agentlesspb::SnapshotCreateRequest create;
  create.set_vm_id("AAAAAAAA-0000-4000-8000-000000000001");
  agentlesspb::SnapshotSealRequest seal;
  seal.set_snapshot_id("S1");
  agentlesspb::SnapshotReleaseRequest release;
  release.set_snapshot_id("S1");
  agentlesspb::SnapshotListRequest list;
  list.set_vm_id("AAAAAAAA-0000-4000-8000-000000000001");
  agentlesspb::VMConfigRequest config;
  config.set_snapshot_id("S1");
  // The handlers are called directly through member pointers, which leaves out the guard and the
  // connection and tests what the handlers do themselves.
  const std::pair<Handler, apipb::v1::Message> cases[] = {
      {&Server::handleBoxHypervisorInfoRequest, hyperVEnvelope(agentlesspb::HypervisorInfoRequest{})},
      {&Server::handleBoxVMListRequest, hyperVEnvelope(agentlesspb::VMListRequest{})},
      {&Server::handleBoxSnapshotCreateRequest, hyperVEnvelope(create)},
      {&Server::handleBoxSnapshotSealRequest, hyperVEnvelope(seal)},
      {&Server::handleBoxSnapshotReleaseRequest, hyperVEnvelope(release)},
      {&Server::handleBoxSnapshotListRequest, hyperVEnvelope(list)},
      {&Server::handleBoxVMConfigRequest, hyperVEnvelope(config)},
  };
  for (const auto& [handler, msg] : cases) {
    answerConn conn;
    auto st = ((*srv_).*handler)(sync::Context::Background(), conn, msg);
    ASSERT_FALSE(st) << msg.payload().type_url();
    EXPECT_EQ(st.error()->Text(), "agentless hypervisor not connected");
    // The text alone could be copied by another error; comparing with the known error makes sure
    // that callers can recognise it in code.
    EXPECT_TRUE(errs::Is(st.error(), errAgentlessNotConnected()));
    EXPECT_FALSE(conn.answer);
  }
}

// Without a builder of its own a qualifying host publishes the agent's
// Hyper-V agentless service, which answers the device from the host.
TEST_F(HyperVProxyTest, AQualifyingHostIsServedByTheAgentsOwnService) {
  putVmms();
  host("server", "10.0.20348");
  ASSERT_TRUE(winsim::InstallHyperVRole(*machine_));
  constexpr const char* vm = "5A5A0000-0000-4000-8000-0000000000A1";
  // Only this machine exists on the simulated host, so the list request has to return exactly one.
  ASSERT_TRUE(winsim::AddVM(*machine_, {.id = vm, .name = "web", .enabledState = 2}));
  buildProxy(false);
  ASSERT_TRUE(srv_->setupHypervisorProxy(sync::Context::Background()));
  auto svc = srv_->getAgentless();
  ASSERT_TRUE(svc);
  // The cast fails for any other type, which shows that the service did not come from the test's
  // factory.
  EXPECT_FALSE(std::dynamic_pointer_cast<fakeAgentless>(svc));
  EXPECT_TRUE(capable());
  // Calls a handler and returns its error text, or an empty text for success. Comparing with ""
  // makes a failing check print the error itself.
  auto ask = [&](auto handler, const google::protobuf::Message& req, google::protobuf::Message& resp) {
    answerConn conn;
    auto st = ((*srv_).*handler)(sync::Context::Background(), conn, hyperVEnvelope(req));
    if (!st) return st.error()->Text();
    if (conn.answer) resp.CopyFrom(*conn.answer);
    return std::string();
  };
  agentlesspb::VMListResponse vms;
  ASSERT_EQ(ask(&Server::handleBoxVMListRequest, agentlesspb::VMListRequest{}, vms), "");
  ASSERT_EQ(vms.vms_size(), 1);
  EXPECT_EQ(vms.vms(0).display_name(), "web");
  agentlesspb::SnapshotCreateRequest create;
  create.set_vm_id(vm);
  create.set_consistency("crash");
  agentlesspb::SnapshotCreateResponse created;
  ASSERT_EQ(ask(&Server::handleBoxSnapshotCreateRequest, create, created), "");
  // The ID is made by the service. It is used for the list and the release below, so the three
  // requests have to agree on its form.
  ASSERT_FALSE(created.snapshot_id().empty());
  agentlesspb::SnapshotListRequest list;
  list.set_vm_id(vm);
  agentlesspb::SnapshotListResponse listed;
  ASSERT_EQ(ask(&Server::handleBoxSnapshotListRequest, list, listed), "");
  ASSERT_EQ(listed.snapshots_size(), 1);
  EXPECT_EQ(listed.snapshots(0).snapshot_id(), created.snapshot_id());
  agentlesspb::SnapshotReleaseRequest release;
  release.set_snapshot_id(created.snapshot_id());
  agentlesspb::SnapshotReleaseResponse released;
  ASSERT_EQ(ask(&Server::handleBoxSnapshotReleaseRequest, release, released), "");
  // CopyFrom clears the old contents first, so an empty list here is what the service said and not
  // a leftover of the first answer.
  ASSERT_EQ(ask(&Server::handleBoxSnapshotListRequest, list, listed), "");
  EXPECT_EQ(listed.snapshots_size(), 0);
  srv_->closeHypervisorProxy();
}

TEST_F(HyperVProxyTest, DeviceRequestsTranslateToTheAgentlessService) {
  buildProxy();
  auto fake = std::make_shared<fakeAgentless>();
  // No set-up runs, so the host need not qualify; the handlers find the fake as soon as it is set.
  srv_->setAgentless(fake);
  auto ask = [&](auto handler, const google::protobuf::Message& req, google::protobuf::Message& resp) {
    answerConn conn;
    auto st = ((*srv_).*handler)(sync::Context::Background(), conn, hyperVEnvelope(req));
    if (!st) return st.error()->Text();
    EXPECT_TRUE(conn.answer);
    if (conn.answer) resp.CopyFrom(*conn.answer);
    return std::string();
  };

  agentlesspb::HypervisorInfoResponse info;
  ASSERT_EQ(ask(&Server::handleBoxHypervisorInfoRequest, agentlesspb::HypervisorInfoRequest{}, info), "");
  EXPECT_EQ(info.platform(), "hyperv");
  EXPECT_EQ(info.platform_version(), "10.0.20348");
  EXPECT_EQ(info.hypervisor_version(), "10.0.20348.1");
  EXPECT_EQ(info.cluster_id(), "clu-1");
  EXPECT_EQ(info.node_count(), 3);
  EXPECT_EQ(info.total_memory_bytes(), 1LL << 36);
  EXPECT_EQ(info.cpu_count(), 16);
  EXPECT_TRUE(info.capabilities().app_consistent());
  EXPECT_TRUE(info.capabilities().incremental());
  EXPECT_FALSE(info.capabilities().cluster_scope());

  agentlesspb::VMListResponse vms;
  ASSERT_EQ(ask(&Server::handleBoxVMListRequest, agentlesspb::VMListRequest{}, vms), "");
  ASSERT_EQ(vms.vms_size(), 2);
  const auto& web = vms.vms(0);
  EXPECT_EQ(web.power_state(), "running");
  ASSERT_TRUE(web.has_guest_info());
  EXPECT_EQ(web.guest_info().os_name(), "Windows Server");
  EXPECT_TRUE(web.has_boot_time());
  EXPECT_EQ(web.boot_time().seconds(), 1'600'000'000);
  ASSERT_EQ(web.disks_size(), 2);
  // The service has one flag for the tracking state and the answer has two, so both have to follow
  // it for each disk.
  for (const auto& d : web.disks()) EXPECT_EQ(d.cbt_available(), d.cbt_id_valid()) << d.disk_id();
  EXPECT_TRUE(web.disks(0).cbt_id_valid());
  EXPECT_FALSE(web.disks(1).cbt_id_valid());
  EXPECT_EQ(web.disks(0).physical_block_size(), 4096u);
  // The stopped machine has neither guest details nor a boot time, and the fields are absent from
  // the message instead of being sent empty or as 1970.
  EXPECT_FALSE(vms.vms(1).has_guest_info());
  EXPECT_FALSE(vms.vms(1).has_boot_time());
  EXPECT_EQ(vms.vms(1).power_state(), "stopped");

  agentlesspb::SnapshotCreateRequest create;
  // Lower case and in braces. The recorded call shows the ID in upper case without them, so the
  // handler normalises it before it reaches the service.
  create.set_vm_id("{aaaaaaaa-0000-4000-8000-000000000001}");
  // The service chooses the ID of a new snapshot: the answer carries Microsoft:SNAP-1, and this
  // text appears in no call.
  create.set_snapshot_id("ignored");
  create.set_consistency("fallback");
  agentlesspb::SnapshotCreateResponse created;
  ASSERT_EQ(ask(&Server::handleBoxSnapshotCreateRequest, create, created), "");
  EXPECT_EQ(created.snapshot_id(), "Microsoft:SNAP-1");
  ASSERT_EQ(created.disks_size(), 2);
  EXPECT_EQ(created.disks(1).disk_id(), "D2");
  EXPECT_EQ(created.consistency(), "application");

  agentlesspb::SnapshotSealRequest seal;
  seal.set_snapshot_id("Microsoft:SNAP-1");
  (*seal.mutable_prev_cbt_ids())["D1"] = "rct-1";
  agentlesspb::SnapshotSealResponse sealed;
  ASSERT_EQ(ask(&Server::handleBoxSnapshotSealRequest, seal, sealed), "");
  EXPECT_EQ(sealed.cbt_ids().size(), 2u);
  EXPECT_EQ(sealed.cbt_ids().at("D2"), "rct-10");

  agentlesspb::SnapshotListRequest list;
  list.set_vm_id("AAAAAAAA-0000-4000-8000-000000000001");
  agentlesspb::SnapshotListResponse listed;
  ASSERT_EQ(ask(&Server::handleBoxSnapshotListRequest, list, listed), "");
  ASSERT_EQ(listed.snapshots_size(), 2);
  EXPECT_EQ(listed.snapshots(0).created_at().seconds(), 1'700'000'000);
  EXPECT_FALSE(listed.snapshots(1).has_created_at());

  agentlesspb::VMConfigRequest config;
  // Names a machine that does not exist, without effect: only the snapshot's ID is passed on, as
  // the recorded VMConfig call shows.
  config.set_vm_id("AAAAAAAA-0000-4000-8000-000000000999");
  config.set_snapshot_id("Microsoft:SNAP-1");
  agentlesspb::VMConfigResponse files;
  ASSERT_EQ(ask(&Server::handleBoxVMConfigRequest, config, files), "");
  ASSERT_EQ(files.files_size(), 1);
  EXPECT_EQ(files.files(0).name(), "vm_config.vmcx");
  EXPECT_EQ(files.files(0).data(), "cfg");

  agentlesspb::SnapshotReleaseRequest release;
  release.set_snapshot_id("Microsoft:SNAP-1");
  agentlesspb::SnapshotReleaseResponse released;
  ASSERT_EQ(ask(&Server::handleBoxSnapshotReleaseRequest, release, released), "");

  // One call per request, in the order of the requests. A handler that asked the service twice or
  // changed an argument would show here.
  EXPECT_EQ(fake->Calls(), (std::vector<std::string>{
                               "HypervisorInfo", "ListVMs",
                               "CreateSnapshot AAAAAAAA-0000-4000-8000-000000000001 fallback",
                               "SealSnapshot Microsoft:SNAP-1 D1=rct-1",
                               "ListSnapshots AAAAAAAA-0000-4000-8000-000000000001",
                               "VMConfig Microsoft:SNAP-1", "ReleaseSnapshot Microsoft:SNAP-1"}));

  // Identifiers that do not parse never reach the service.
  agentlesspb::SnapshotSealRequest empty;
  // The snapshot ID is valid, so the refusal has to come from the line break in the disk ID that
  // is used as a map key.
  agentlesspb::SnapshotSealRequest controlDisk;
  controlDisk.set_snapshot_id("S1");
  (*controlDisk.mutable_prev_cbt_ids())["D1\n"] = "rct-1";
  agentlesspb::SnapshotCreateRequest quoted;
  // Holds a quote and more text where the last character of the ID should be; it has to fail as an
  // ID before it can become part of a query.
  quoted.set_vm_id("AAAAAAAA-0000-4000-8000-00000000000' OR 1=1");
  agentlesspb::SnapshotListRequest braceless;
  braceless.set_vm_id("{AAAAAAAA-0000-4000-8000-000000000001");
  agentlesspb::VMConfigRequest control;
  control.set_snapshot_id("S\x01");
  // These requests all fail before an answer is built, so one message of any type will do.
  agentlesspb::SnapshotReleaseResponse unused;
  EXPECT_EQ(ask(&Server::handleBoxSnapshotSealRequest, empty, unused), "invalid VM snapshot ID: ");
  EXPECT_EQ(ask(&Server::handleBoxSnapshotSealRequest, controlDisk, unused), "invalid VM disk ID: D1\n");
  EXPECT_EQ(ask(&Server::handleBoxSnapshotCreateRequest, quoted, unused),
            "invalid VM ID: AAAAAAAA-0000-4000-8000-00000000000' OR 1=1");
  EXPECT_EQ(ask(&Server::handleBoxSnapshotListRequest, braceless, unused),
            "invalid VM ID: {AAAAAAAA-0000-4000-8000-000000000001");
  EXPECT_EQ(ask(&Server::handleBoxVMConfigRequest, control, unused), "invalid VM snapshot ID: S\x01");
  // The seven calls from above and no more, so all five malformed requests ended in the handler.
  EXPECT_EQ(fake->Calls().size(), 7u);
}

// The allocation map of a device in one window; bit set = block mapped.
class fixedBitmap final : public blk::BitmapProvider {
 public:
  fixedBitmap(std::vector<std::uint8_t> bits, std::uint64_t blocks) : bits_(std::move(bits)), blocks_(blocks) {}
  errs::Result<std::optional<std::span<const std::uint8_t>>> Bitmap(std::uint64_t& startBlock,
                                                                     std::uint64_t& blocksRead) override {
    // An empty optional marks the end of the map. A device with no blocks gets there with the
    // first call, since 0 is not below 0.
    if (startBlock >= blocks_) return std::optional<std::span<const std::uint8_t>>();
    // Moves the start back to 0 whatever block was asked for, so the caller has to work with the
    // window it gets and not with the one it requested.
    startBlock = 0;
    blocksRead = blocks_;
    return std::optional<std::span<const std::uint8_t>>(bits_);
  }

 private:
  std::vector<std::uint8_t> bits_;
  std::uint64_t blocks_;
};

// In the first case the offset 5000 is rounded down to 4096, and the request ends at 5100, inside
// the same block, so one block of 4096 bytes is read. In the last, 4 MiB + 1 is rounded down to 4
// MiB and the length is cut from 5 to 4 MiB.
TEST(HyperVCommands, SampleReadGeometry) {
  struct Case {
    std::uint64_t offset, length, start, bytes;
  } cases[] = {
      {5000, 100, 4096, 4096},                  // inside one block
      {0, 10 << 20, 0, 4 << 20},                // at most 4 MiB
      {4096, 8192, 4096, 8192},                 // aligned
      {4000, 300, 0, 4096},                     // crosses a block border: up to the end, whole blocks
      {(4 << 20) + 1, 5 << 20, 4 << 20, 4 << 20},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cmd::SampleReadGeometry(c.offset, c.length), std::make_pair(c.start, c.bytes)) << c.offset;
  }
}

TEST(HyperVCommands, AllocationSummary) {
  struct Case {
    const char* name;
    // The lowest bit of a byte is the first block. 0xf0, 0x0f therefore reads as four free, eight
    // mapped and four free blocks, which makes two ranges. 0xf3 over six blocks gives two mapped,
    // two free and two mapped: 4 of 6, or 66.7 percent.
    std::vector<std::uint8_t> bits;
    std::uint64_t blocks;
    std::string want;
  } cases[] = {
      {"all mapped", {0xff, 0xff}, 16,
       "    block size: 512 bytes\n"
       "    total:       16 blocks (8192 bytes)\n"
       "    mapped:      16 blocks (8192 bytes, 100.0%)\n"
       "    deallocated: 0 blocks (0 bytes, 0.0%, 0 ranges)\n"},
      {"two runs", {0xf0, 0x0f}, 16,
       "    block size: 512 bytes\n"
       "    total:       16 blocks (8192 bytes)\n"
       "    mapped:      8 blocks (4096 bytes, 50.0%)\n"
       "    deallocated: 8 blocks (4096 bytes, 50.0%, 2 ranges)\n"},
      // The padding bits after the last block read as mapped, as the
      // device's map gives them.
      {"a third free", {0xf3}, 6,
       "    block size: 512 bytes\n"
       "    total:       6 blocks (3072 bytes)\n"
       "    mapped:      4 blocks (2048 bytes, 66.7%)\n"
       "    deallocated: 2 blocks (1024 bytes, 33.3%, 1 ranges)\n"},
      {"empty device", {}, 0,
       "    block size: 512 bytes\n"
       "    total:       0 blocks (0 bytes)\n"
       "    mapped:      0 blocks (0 bytes, 100.0%)\n"
       "    deallocated: 0 blocks (0 bytes, 0.0%, 0 ranges)\n"},
  };
  for (const auto& c : cases) {
    // 512 is the block size in bytes, so 16 blocks print as 8192 bytes. The number of blocks is
    // passed separately because the bytes of the map may hold padding. With 0 blocks the share is
    // printed as 100 percent mapped, with no division by zero.
    auto text = cmd::AllocationSummary(std::make_shared<fixedBitmap>(c.bits, c.blocks), 512, c.blocks);
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(*text, c.want) << c.name;
  }
}

}  // namespace
}  // namespace kelvo::agent::server
