// The backup engine's frame over the real task service, a real store file,
// the event log of a simulated machine, the manual clock and a scripted
// device client. Stage bodies are scripted through the stage seam.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "agent/backup/service.h"
#include "agent/backup/stages.h"
#include "agent/backup/testing/fake_client.h"
#include "agent/db/db.h"
#include "agent/util/eventlog/eventlog.h"
#include "agent/util/eventlog/eventlog_posix.h"
#include "common/event/event.h"
#include "common/os/host_facts.h"
#include "common/os/os_posix.h"
#include "common/slog/handler.h"
#include "commonpb/v1/common.pb.h"
#include "agentpb/device/v1/agent_device.pb.h"
#include "devicepb/agent/v1/device_agent.pb.h"
#include "platform/winsim/eventlog.h"
#include "platform/winsim/init.h"

namespace kelvo::agent::backup {
namespace {

namespace winsim = kelvo::platform::winsim;
namespace eventlog = util::eventlog;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Record = testing::FakeClient::Record;

const std::string kStatusMsg = "commonpb.v1.BackupStatusResponse";
const std::string kTransferComplete = "devicepb.agent.v1.BackupTransferCompleteRequest";
const std::string kAgentComplete = "devicepb.agent.v1.BackupAgentCompleteRequest";

// A stage body the test decides on: what it does when the stage runs.
enum class Act { Succeed, Fail, Throw, BlockUntilCancelled, BlockUntilReleased };

// How a test scripts the stages: per stage number an action, plus a log of
// the bodies that ran ("run 5", "rollback 5", ...).
struct StageScript {
  std::map<int, Act> acts;
  std::map<int, std::function<errs::Status(Backup&, const sync::Context&)>> custom;
  std::shared_ptr<sync::Event> release = std::make_shared<sync::Event>();
  mutable std::mutex mu;
  std::vector<std::string> ran;

  void note(std::string s) {
    std::lock_guard lock(mu);
    ran.push_back(std::move(s));
  }
  std::vector<std::string> log() const {
    std::lock_guard lock(mu);
    return ran;
  }
};

StageBodies scriptedBodies(const std::shared_ptr<StageScript>& s) {
  StageBodies b;
  for (int n = 1; n <= 10; ++n) {
    StageBody* body = b.Run(n);
    if (!body) continue;
    *body = [s, n](Backup& bk, const sync::Context& ctx) -> errs::Status {
      s->note("run " + std::to_string(n));
      if (auto it = s->custom.find(n); it != s->custom.end()) return it->second(bk, ctx);
      auto it = s->acts.find(n);
      switch (it == s->acts.end() ? Act::Succeed : it->second) {
        case Act::Succeed:
          return {};
        case Act::Fail:
          return std::unexpected(bk.processBackupFailure(ctx, cbk::ErrorCreatingSnapshotSet,
                                                         errs::New("scripted failure", "stage", n)));
        case Act::Throw:
          throw std::runtime_error("scripted crash");
        case Act::BlockUntilCancelled:
          ctx.Wait();
          return {};
        case Act::BlockUntilReleased: {
          const sync::Event* events[] = {s->release.get(), &ctx.DoneEvent()};
          sync::WaitAny(events);
          return {};
        }
      }
      return {};
    };
  }
  b.rollbackQuiescencePre = [s](Backup&, const sync::Context&) -> errs::Status {
    s->note("rollback 4");
    return {};
  };
  b.rollbackCreateSnapshots = [s](Backup&, const sync::Context&) -> errs::Status {
    s->note("rollback 5");
    return {};
  };
  return b;
}

// A sink that keeps the service's log lines.
struct LogCapture {
  std::shared_ptr<slog::StringWriter> w = std::make_shared<slog::StringWriter>();
  slog::Logger logger = slog::NewWithLogger(slog::NewJSONHandler(w, {.level = slog::LevelDebug}));
  int count(const std::string& msg) const {
    const std::string text = w->String(), needle = "\"msg\":\"" + msg + "\"";
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
};

// Polls pred (real time, bounded): for states that no signal announces.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 4000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

class BackupTest : public ::testing::Test {
 public:  // the cases of a table drive the fixture from lambdas
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("backup-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    ASSERT_TRUE(winsim::InitMachine(root_.string()));
    m_ = std::make_shared<const winsim::Machine>(root_.string());
    events_ = std::make_shared<eventlog::Writer>(eventlog::NewApiOnMachine(m_), logs_.logger);
    tasks_ = task::NewService({});
    fresh();
    service_ = makeService(script_);
  }
  void TearDown() override {
    auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), seconds(20));
    EXPECT_TRUE(tasks_->Stop(ctx));
    cancel();
    db_.reset();
    std::filesystem::remove_all(root_);
  }

  // The store file, opened only where a test needs it (the frame itself
  // reads nothing from it; making one costs the most of a test's set-up).
  void openStore() {
    auto opened = db::DB::New((root_ / "agent.db").string(), common::event::NewBus());
    ASSERT_TRUE(opened) << opened.error()->Text();
    db_ = std::move(*opened);
    service_ = makeService(script_);
  }

  std::shared_ptr<Service> makeService(const std::shared_ptr<StageScript>& script) {
    ServiceDeps d;
    d.device = device_;
    d.db = db_.get();
    d.tasks = tasks_;
    d.clock = clock_;
    d.events = events_;
    d.agentID = id::AgentID("a_aaaaaaaaaaaa");
    d.bodies = scriptedBodies(script);
    d.logger = logs_.logger;
    d.stop = stop_;
    return NewService(std::move(d));
  }

  std::shared_ptr<Backup> start(const std::string& backupID) {
    BackupStartRequest req;
    req.BackupID = backupID;
    auto b = service_->Start(id::BackupID(backupID), req, {});
    EXPECT_TRUE(b);
    return *b;
  }

  static bool isAgentComplete(const Record& r, const std::string& backupID) {
    return r.type == kAgentComplete &&
           static_cast<const devicepb::agent::v1::BackupAgentCompleteRequest&>(*r.msg).backup_id() == backupID;
  }
  // Waits until the backup's task has ended: its agent-complete request is
  // the last thing it sends, and the service files it right after.
  void waitEnded(const std::string& backupID) {
    ASSERT_TRUE(device_->WaitFor([&](const std::vector<Record>& rs) {
      return std::any_of(rs.begin(), rs.end(), [&](const Record& r) { return isAgentComplete(r, backupID); });
    })) << backupID << " never ended";
    const id::BackupID want(backupID);
    ASSERT_TRUE(eventually([&] {
      auto ids = service_->List().second;
      return service_->Get(want).has_value() && std::find(ids.begin(), ids.end(), want) == ids.end();
    })) << backupID << " never filed as completed";
  }
  cbk::BackupStatusInfo status(const std::string& backupID) {
    auto s = service_->StatusRequest(id::BackupID(backupID));
    EXPECT_TRUE(s) << backupID;
    return s ? *s : cbk::BackupStatusInfo{};
  }
  // The records as "type" or "type:status" for status reports.
  std::vector<std::string> conversation() {
    std::vector<std::string> out;
    for (const auto& r : device_->Records()) {
      if (r.type == kStatusMsg) {
        out.push_back("status:" + static_cast<const commonpb::v1::BackupStatusResponse&>(*r.msg).backup_status());
      } else if (r.type == kTransferComplete) {
        out.push_back("transfer-complete");
      } else if (r.type == kAgentComplete) {
        out.push_back("agent-complete");
      } else {
        out.push_back(r.type);
      }
    }
    return out;
  }
  // (event ID, text) of every event of the Application log.
  std::vector<std::pair<std::uint32_t, std::string>> appEvents() {
    auto evs = winsim::ReadEvents(*m_, "Application");
    EXPECT_TRUE(evs);
    std::vector<std::pair<std::uint32_t, std::string>> out;
    if (!evs) return out;
    for (const auto& e : *evs) out.emplace_back(e.id, e.strings.empty() ? "" : e.strings[0]);
    return out;
  }
  // Waits until the stage-2 wait (and whatever else) is armed on the clock.
  void waitArmed(size_t n) { ASSERT_TRUE(clock_->WaitForWaiters(n)); }

  std::filesystem::path root_;
  std::shared_ptr<const winsim::Machine> m_;
  LogCapture logs_;
  std::shared_ptr<eventlog::Writer> events_;
  std::unique_ptr<db::DB> db_;
  task::ServicePtr tasks_;
  // A fresh device and clock (and a service over them); the earlier ones
  // stay alive for the backups that still refer to them.
  void fresh() {
    devices_.push_back(std::make_unique<testing::FakeClient>());
    clocks_.push_back(std::make_unique<common::util::ManualClock>());
    device_ = devices_.back().get();
    clock_ = clocks_.back().get();
    std::tie(stop_, stopService_) = sync::WithCancel(sync::Context::Background());
  }
  std::vector<std::unique_ptr<testing::FakeClient>> devices_;
  std::vector<std::unique_ptr<common::util::ManualClock>> clocks_;
  testing::FakeClient* device_ = nullptr;
  // The service's run: cancelled, the service stops.
  sync::Context stop_;
  sync::CancelFunc stopService_;
  common::util::ManualClock* clock_ = nullptr;
  std::shared_ptr<StageScript> script_ = std::make_shared<StageScript>();
  std::shared_ptr<Service> service_;
};

// Runs fn on a thread of its own; true when it returned (a hang guard, not a
// measurement).
bool returns(std::function<void()> fn) {
  auto done = std::make_shared<sync::Event>();
  std::thread([fn = std::move(fn), done] {
    fn();
    done->Fire();
  }).detach();
  return done->WaitFor(seconds(20));
}

const std::string kB1 = "b_aaaaaaaaaaa1";
const std::string kB2 = "b_aaaaaaaaaaa2";

TEST_F(BackupTest, NoSendDataWithinTheWaitFailsWith9000AndTellsTheDevice) {
  openStore();
  start(kB1);
  waitArmed(1);
  clock_->Advance(seconds(119));
  EXPECT_TRUE(service_->HasRunningBackup());
  clock_->Advance(seconds(1));
  waitEnded(kB1);

  auto st = status(kB1);
  EXPECT_EQ(st.BackupStatus, cbk::BackupStatusFailed);
  EXPECT_EQ(st.ErrorCode, cbk::ErrorTimeoutWaitingForDeviceToStartDataTransfer);
  EXPECT_THAT(st.ErrorMessage, StartsWith("timed out waiting for device to send handleBackupStartSendDataRequest"));
  EXPECT_EQ(st.ErrorFields["backup_id"], kB1);
  EXPECT_FALSE(st.ErrorFields.contains("error"));
  EXPECT_EQ(conversation(), (std::vector<std::string>{"transfer-complete", "status:failed", "agent-complete"}));

  auto rs = device_->Records();
  const auto& tc = rs[0];
  EXPECT_FALSE(static_cast<const devicepb::agent::v1::BackupTransferCompleteRequest&>(*tc.msg).success());
  EXPECT_EQ(tc.purpose, "backup_data");
  EXPECT_EQ(tc.retryBackOffs, retryBackOffs());
  EXPECT_TRUE(tc.withClock);
  const auto& ac = rs[2];
  EXPECT_EQ(ac.timeout, seconds(60));
  ASSERT_EQ(ac.retryBackOffs.size(), 10u);
  EXPECT_EQ(ac.retryBackOffs.front(), seconds(2));
  EXPECT_EQ(ac.retryBackOffs.back(), seconds(60));
  EXPECT_TRUE(ac.withClock);

  EXPECT_EQ(appEvents(), (std::vector<std::pair<std::uint32_t, std::string>>{
                             {56280, "Kelvo Agent starting backup with ID: " + kB1},
                             {56281, "Kelvo Agent backup failed with ID: " + kB1}}));
}

// Without a device connection nothing the backup sends arrives: each
// failure is logged and the outcome is the same.
TEST_F(BackupTest, UnreachableDeviceChangesNoOutcome) {
  device_->SetConnected(false);
  script_->custom[8] = [s = script_.get()](Backup& b, const sync::Context& ctx) -> errs::Status {
    s->release->Wait();
    return std::unexpected(b.processBackupFailure(ctx, cbk::ErrorCreatingSnapshotSet, errs::New("scripted failure")));
  };
  start(kB1);
  waitArmed(1);
  ASSERT_TRUE(service_->StartDataTransfer(id::BackupID(kB1), false));
  waitArmed(2);
  clock_->Advance(seconds(5));  // one report from the loop, which fails
  waitArmed(2);
  script_->release->Fire();
  waitEnded(kB1);
  auto st = status(kB1);
  EXPECT_EQ(st.BackupStatus, cbk::BackupStatusFailed);
  EXPECT_EQ(st.ErrorCode, cbk::ErrorCreatingSnapshotSet);
  EXPECT_EQ(logs_.count("Error sending backup status"), 1);
  EXPECT_EQ(logs_.count("Error from sending transfer complete failure request, we will fail this backup"), 1);
  EXPECT_EQ(logs_.count("Error sending final backup status"), 1);
  EXPECT_EQ(logs_.count("Error sending backup agent complete"), 1);
}

// Ways a backup ends, each driven by the test and checked on status, code,
// the device's messages and the events.
TEST_F(BackupTest, EndingsTable) {
  struct Case {
    std::string name;
    std::function<void(StageScript&)> script;
    std::function<void(BackupTest&, const std::string&)> drive;
    std::string status;
    cbk::ErrorCode code;
    std::string message;  // prefix
    std::vector<std::string> conversation;
    int failedEvents;
  };
  auto twoFailures = [](StageScript& s) {
    s.custom[1] = [](Backup& b, const sync::Context& ctx) -> errs::Status {
      (void)b.processBackupFailure(ctx, cbk::ErrorNoDisks, errs::New("first failure"));
      return std::unexpected(b.processBackupFailure(ctx, cbk::ErrorParsingSnapshotID, errs::New("second failure")));
    };
  };
  std::vector<Case> cases = {
      {"two failures", twoFailures, [](BackupTest&, const std::string&) {}, "failed", cbk::ErrorNoDisks,
       "first failure", {"transfer-complete", "status:failed", "agent-complete"}, 2},
      {"cancel in stage 2, then the signal", nullptr,
       [](BackupTest& t, const std::string& id) {
         t.waitArmed(1);
         ASSERT_TRUE(t.service_->Cancel(id::BackupID(id)));
         ASSERT_TRUE(t.service_->StartDataTransfer(id::BackupID(id), true));
       },
       "canceled", cbk::NoError, "", {"status:canceled", "agent-complete"}, 0},
      // No signal and no time passing: the cancel alone ends the wait, with
      // no failure and no transfer-complete.
      {"cancel in stage 2 without the signal", nullptr,
       [](BackupTest& t, const std::string& id) {
         t.waitArmed(1);
         ASSERT_TRUE(t.service_->Cancel(id::BackupID(id)));
       },
       "canceled", cbk::NoError, "", {"status:canceled", "agent-complete"}, 0},
      {"a coded failure in stage 5", [](StageScript& s) { s.acts[5] = Act::Fail; },
       [](BackupTest& t, const std::string& id) { ASSERT_TRUE(t.service_->StartDataTransfer(id::BackupID(id), true)); },
       "failed", cbk::ErrorCreatingSnapshotSet, "scripted failure",
       {"transfer-complete", "status:failed", "agent-complete"}, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh machine state per case: new device records, script and service.
    fresh();
    script_ = std::make_shared<StageScript>();
    if (c.script) c.script(*script_);
    if (!db_) openStore();
    service_ = makeService(script_);
    const std::string id = "b_case0000000" + std::to_string(n++);
    start(id);
    c.drive(*this, id);
    waitEnded(id);
    auto st = status(id);
    EXPECT_EQ(st.BackupStatus, c.status);
    EXPECT_EQ(st.ErrorCode, c.code);
    if (c.message.empty()) {
      EXPECT_EQ(st.ErrorMessage, "");
    } else {
      EXPECT_THAT(st.ErrorMessage, StartsWith(c.message));
      EXPECT_THAT(st.ErrorMessage, ::testing::Not(HasSubstr("second failure")));
    }
    EXPECT_EQ(conversation(), c.conversation);
    int failed = 0;
    for (const auto& [eid, text] : appEvents()) {
      if (eid == 56281 && text == "Kelvo Agent backup failed with ID: " + id) ++failed;
    }
    EXPECT_EQ(failed, c.failedEvents);
  }
}

TEST_F(BackupTest, AThrowingStagePanicsTheTaskRollsBackAndFails) {
  task::TaskPtr seen;
  script_->custom[1] = [&](Backup&, const sync::Context&) -> errs::Status {
    for (const auto& t : tasks_->List()) {
      if (t->Name() == "backup") seen = t;
    }
    return {};
  };
  script_->acts[5] = Act::Throw;
  start(kB1);
  ASSERT_TRUE(service_->StartDataTransfer(id::BackupID(kB1), true));
  waitEnded(kB1);
  ASSERT_TRUE(seen);
  ASSERT_TRUE(seen->Error());
  EXPECT_THAT(seen->Error()->Text(), HasSubstr("task panicked"));
  EXPECT_THAT(script_->log(), (std::vector<std::string>{"run 1", "run 3", "run 4", "run 5", "rollback 5",
                                                        "rollback 4"}));
  EXPECT_EQ(status(kB1).BackupStatus, cbk::BackupStatusFailed);
}

TEST_F(BackupTest, OrphanIsCancelledAndTheLastToEndIsTheCompletedOne) {
  script_->custom[1] = [s = script_.get()](Backup& b, const sync::Context& ctx) -> errs::Status {
    if (b.BackupID().Text() == kB1) {
      ctx.Wait();  // the orphan: until cancelled
    } else {
      s->release->Wait();
    }
    return {};
  };
  auto first = start(kB1);
  // In its first stage (a cancel that comes before that stage sets its
  // entry status is overwritten by it, and the backup then ends "failed").
  ASSERT_TRUE(eventually([&] { return status(kB1).BackupStatus == cbk::BackupStatusPreflight; }));
  auto second = start(kB2);
  EXPECT_NE(first, second);
  waitEnded(kB1);
  EXPECT_EQ(status(kB1).BackupStatus, cbk::BackupStatusCanceled);

  // The running ID returns its backup and starts nothing.
  EXPECT_EQ(start(kB2), second);
  auto [agents, ids] = service_->List();
  EXPECT_EQ(ids, std::vector<id::BackupID>{id::BackupID(kB2)});

  script_->release->Fire();
  ASSERT_TRUE(service_->StartDataTransfer(id::BackupID(kB2), true));
  waitEnded(kB2);
  EXPECT_EQ(status(kB2).BackupStatus, cbk::BackupStatusSucceeded);
  EXPECT_TRUE(errs::Is(service_->Get(id::BackupID(kB1)).error(), ErrBackupNotFound()));
  int started2 = 0;
  for (const auto& [eid, text] : appEvents()) started2 += eid == 56280 && text.ends_with(kB2);
  EXPECT_EQ(started2, 1);
}

// The failure's transfer-complete names no backup, and its retries outlive
// a cancel of the task: it ends when a newer backup starts, whose start
// returns only once the attempt under way has come back (so the device hears
// nothing of the old backup after the new one's start is answered), and when
// the service stops. A backup that fails after a newer one started sends
// none at all.
TEST_F(BackupTest, AFailuresTransferCompleteEndsWithANewerBackupOrTheServiceStop) {
  const std::string sendFailed = "Error from sending transfer complete failure request, we will fail this backup";
  struct Case {
    std::string name;
    bool failAfterCancel;  // B1 fails once cancelled, else at once
    std::function<void(BackupTest&)> end;
    int transferCompletes;  // sent by B1
  };
  auto newer = [](BackupTest& t) { t.start(kB2); };
  std::vector<Case> cases = {
      {"a newer backup while it goes", false, newer, 1},
      {"the service stops while it goes", false, [](BackupTest& t) { t.stopService_(); }, 1},
      {"a newer backup before the failure", true, newer, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    logs_ = LogCapture();
    script_ = std::make_shared<StageScript>();
    // B1 fails in its first stage; B2 stays there until cancelled.
    script_->custom[1] = [failAfterCancel = c.failAfterCancel](Backup& b, const sync::Context& ctx) -> errs::Status {
      if (b.BackupID().Text() == kB2 || failAfterCancel) ctx.Wait();
      if (b.BackupID().Text() == kB2) return {};
      return std::unexpected(b.processBackupFailure(ctx, cbk::ErrorNoDisks, errs::New("scripted failure")));
    };
    auto answer = std::make_shared<sync::Event>();
    // The attempt comes back a second after its end is asked for: a start
    // that did not wait for it would return well before.
    device_->Script(kTransferComplete, {.hold = answer, .unwind = seconds(1)});
    service_ = makeService(script_);
    start(kB1);
    if (!c.failAfterCancel) {
      ASSERT_TRUE(device_->WaitFor([](const std::vector<Record>& rs) {
        return std::any_of(rs.begin(), rs.end(), [](const Record& r) { return r.type == kTransferComplete; });
      }));
    } else {
      ASSERT_TRUE(eventually([&] { return status(kB1).BackupStatus == cbk::BackupStatusPreflight; }));
    }
    c.end(*this);
    if (c.name == "a newer backup while it goes") {
      // Back before the start returned: no wait here, and within the
      // start's bound.
      EXPECT_EQ(logs_.count(sendFailed), 1);
      EXPECT_THAT(logs_.w->String(), HasSubstr("request context done"));
      EXPECT_EQ(logs_.count("Message of a superseded backup still going to the device"), 0);
    }
    waitEnded(kB1);
    const auto b1 = conversation();
    EXPECT_EQ(std::count(b1.begin(), b1.end(), "transfer-complete"), c.transferCompletes);
    EXPECT_EQ(logs_.count(sendFailed), 1);
    answer->Fire();
    (void)service_->Cancel(id::BackupID(kB2));
  }
}

TEST_F(BackupTest, StatusReportsEveryIntervalFromTheSignalUntilTheTransferEnds) {
  script_->acts[8] = Act::BlockUntilReleased;
  script_->custom[9] = [](Backup& b, const sync::Context&) -> errs::Status {
    auto verdict = b.waitForBackupCompleteVerdict(requestTimeout);
    if (!verdict || !*verdict) return std::unexpected(errs::New("no positive verdict"));
    return {};
  };
  start(kB1);
  waitArmed(1);  // stage 2's wait
  ASSERT_TRUE(service_->StartDataTransfer(id::BackupID(kB1), false));
  waitArmed(2);  // and the status loop's
  ASSERT_TRUE(eventually([&] { return status(kB1).BackupStatus == cbk::BackupStatusTransferring; }));
  auto countStatuses = [](const std::vector<Record>& rs) {
    int n = 0;
    for (const auto& r : rs) n += r.type == kStatusMsg;
    return n;
  };
  auto statuses = [&] { return countStatuses(device_->Records()); };
  clock_->Advance(seconds(4));
  EXPECT_EQ(statuses(), 0);
  for (int want = 1; want <= 3; ++want) {
    clock_->Advance(want == 1 ? seconds(1) : seconds(5));
    ASSERT_TRUE(device_->WaitFor([&](const std::vector<Record>& rs) { return countStatuses(rs) >= want; }));
    waitArmed(2);  // the loop waits afresh
  }
  EXPECT_EQ(status(kB1).BackupStatus, cbk::BackupStatusTransferring);
  script_->release->Fire();
  // Stage 9 waits for the verdict: stage 2's stale wait, the loop's last one
  // and the verdict's.
  waitArmed(3);
  clock_->Advance(seconds(10));
  ASSERT_TRUE(service_->BackupCompleteMoveToFinalizeStage(id::BackupID(kB1), true));
  waitEnded(kB1);
  EXPECT_EQ(conversation(), (std::vector<std::string>{"status:transferring", "status:transferring",
                                                      "status:transferring", "status:succeeded", "agent-complete"}));
}

TEST_F(BackupTest, EachStageEntersWithItsStatus) {
  // Stages without an entry status keep the one before.
  const std::map<int, std::string> entry = {
      {1, "preflight"},    {3, "transferring_esp"}, {4, "transferring_esp"}, {5, "creating_vss"}, {6, "creating_vss"},
      {7, "creating_vss"}, {8, "transferring"},     {9, "succeeded"},        {10, "succeeded"}};
  std::map<int, std::string> seen;
  for (int n = 1; n <= 10; ++n) {
    if (n == 2) continue;
    script_->custom[n] = [&seen, n](Backup& b, const sync::Context&) -> errs::Status {
      seen[n] = b.backupStatus().String();
      return {};
    };
  }
  start(kB1);
  ASSERT_TRUE(service_->StartDataTransfer(id::BackupID(kB1), true));
  waitEnded(kB1);
  for (const auto& [n, want] : entry) EXPECT_EQ(seen[n], want) << "stage " << n;
}

TEST_F(BackupTest, SendDataHandOffs) {
  // Two non-blocking signals during stage 1: the first waits in the slot
  // and stage 2 takes it at once, the second is dropped.
  script_->acts[1] = Act::BlockUntilReleased;
  start(kB1);
  ASSERT_TRUE(service_->StartDataTransfer(id::BackupID(kB1), true));
  ASSERT_TRUE(service_->StartDataTransfer(id::BackupID(kB1), true));
  EXPECT_EQ(logs_.count("Triggering backup to start data transfer"), 1);
  EXPECT_EQ(logs_.count("Backup already triggered to start data transfer"), 1);
  script_->release->Fire();
  waitEnded(kB1);  // no clock moved: the signal was waiting
  EXPECT_EQ(status(kB1).BackupStatus, cbk::BackupStatusSucceeded);

  // A blocking signal after stage 2 timed out, and after the task ended.
  script_->acts[1] = Act::Succeed;
  script_->acts[3] = Act::BlockUntilReleased;
  script_->release = std::make_shared<sync::Event>();
  fresh();
  service_ = makeService(script_);
  start(kB2);
  waitArmed(1);
  clock_->Advance(seconds(120));
  // Stage 2 has given up once failure processing tells the device (a signal
  // that races the timeout itself may still be taken).
  ASSERT_TRUE(device_->WaitFor([](const std::vector<Record>& rs) {
    return std::any_of(rs.begin(), rs.end(), [](const Record& r) { return r.type == kTransferComplete; });
  }));
  EXPECT_TRUE(returns([&] { (void)service_->StartDataTransfer(id::BackupID(kB2), false); }));
  waitEnded(kB2);
  EXPECT_TRUE(returns([&] { (void)service_->StartDataTransfer(id::BackupID(kB2), false); }));
  EXPECT_EQ(status(kB2).BackupStatus, cbk::BackupStatusFailed);
}

TEST_F(BackupTest, VerdictAndCancelAfterTheEndChangeNothing) {
  start(kB1);
  ASSERT_TRUE(service_->StartDataTransfer(id::BackupID(kB1), true));
  waitEnded(kB1);
  const size_t records = device_->Records().size();
  EXPECT_TRUE(returns([&] { EXPECT_TRUE(service_->BackupCompleteMoveToFinalizeStage(id::BackupID(kB1), false)); }));
  EXPECT_TRUE(service_->Cancel(id::BackupID(kB1)));
  EXPECT_EQ(status(kB1).BackupStatus, cbk::BackupStatusSucceeded);
  EXPECT_EQ(device_->Records().size(), records);
}

TEST_F(BackupTest, RefusedTaskClosesBothHandOffs) {
  // A "general" queue that admits nothing: the real service refuses.
  ASSERT_TRUE(tasks_->Stop(sync::Context::Background()));
  tasks_ = task::NewService({task::NewQueue(std::string(task::TypeGeneral), 1, 0)});
  service_ = makeService(script_);
  start(kB1);
  EXPECT_EQ(logs_.count("Unable to start backup task"), 1);
  EXPECT_TRUE(returns([&] { (void)service_->StartDataTransfer(id::BackupID(kB1), false); }));
  EXPECT_TRUE(returns([&] { (void)service_->BackupCompleteMoveToFinalizeStage(id::BackupID(kB1), true); }));
  EXPECT_TRUE(service_->Cancel(id::BackupID(kB1)));
  EXPECT_EQ(status(kB1).BackupStatus, cbk::BackupStatusStarted);
  EXPECT_TRUE(service_->HasRunningBackup());
  EXPECT_TRUE(device_->Records().empty());
}

TEST_F(BackupTest, UnknownIDsGetTheirOwnAnswers) {
  const id::BackupID unknown("b_unknown00000");
  EXPECT_TRUE(service_->Cancel(unknown));
  auto sd = service_->StartDataTransfer(unknown, true);
  ASSERT_FALSE(sd);
  EXPECT_TRUE(errs::Is(sd.error(), ErrBackupNotFound()));
  EXPECT_EQ(logs_.count("Starting data transfer, backup not found"), 1);
  auto v = service_->BackupCompleteMoveToFinalizeStage(unknown, true);
  ASSERT_FALSE(v);
  auto e = errs::Nearest(v.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message(), "backupCompleteMoveToFinalizeStage: backup not found");
  EXPECT_EQ(e->Fields().at("backup_id").Text(), unknown.Text());
  EXPECT_TRUE(errs::Is(service_->StatusRequest(unknown).error(), ErrBackupNotFound()));
  EXPECT_FALSE(service_->HasRunningBackup());
}

// ---- the status report and the failure processors ----

std::shared_ptr<backupVolume> volumeRecord(const std::string& vid, std::int64_t sent, std::string fs = "NTFS") {
  auto v = std::make_shared<backupVolume>();
  v->volumeID = id::VolumeID(vid);
  v->info.VolumeInfo = std::make_shared<common::disk::types::VolumeInfo>();
  v->info->FileSystem.value = std::move(fs);
  v->volumeState = cbk::VolumeStatePending;
  v->bytesSent = sent;
  v->bytesTotal = sent * 2;
  return v;
}

std::shared_ptr<backupDisk> diskRecord(const std::string& did, std::int64_t sent) {
  auto d = std::make_shared<backupDisk>();
  d->info.DiskID = id::DiskID(did);
  d->prePartitionDataStatus = d->nonVolumePartitionStatus = d->backupGPTStatus = d->ebrStatus = "pending";
  d->bytesSent = sent;
  d->bytesProcessed = sent + 1;
  d->bytesTotal = sent * 10;
  d->holePunchCountTotal = 3;
  auto p = std::make_shared<backupPartition>();
  p->info.PartitionID = id::PartitionID("p_" + did.substr(2));
  p->bytesTotal = 7;
  d->backupPartitions.push_back(p);
  return d;
}

TEST_F(BackupTest, ReportListsWhatValidationBuiltAndSumsTheDisks) {
  script_->custom[1] = [s = script_.get()](Backup& b, const sync::Context&) -> errs::Status {
    b.addVolume(volumeRecord("v_aaaaaaaaaaa1", 100));
    b.addVolume(volumeRecord("v_aaaaaaaaaaa2", 200, "FAT32"));
    s->release->Wait();
    b.addDisk(diskRecord("d_aaaaaaaaaaa1", 1000));
    b.addDisk(diskRecord("d_aaaaaaaaaaa2", 2000));
    return {};
  };
  start(kB1);
  ASSERT_TRUE(eventually([&] { return status(kB1).Volume.size() == 2; }));
  auto during = status(kB1);
  EXPECT_EQ(during.BackupStatus, cbk::BackupStatusPreflight);
  EXPECT_TRUE(during.Disk.empty());
  EXPECT_EQ(during.Volume[1].FileSystem, "FAT32");
  EXPECT_EQ(during.BackupBytesSent, 0);

  script_->release->Fire();
  ASSERT_TRUE(service_->StartDataTransfer(id::BackupID(kB1), false));
  auto after = status(kB1);
  ASSERT_EQ(after.Disk.size(), 2u);
  EXPECT_EQ(after.BackupBytesSent, 3000);  // the volumes' 300 are not added
  EXPECT_EQ(after.BackupBytesProcessed, 3002);
  EXPECT_EQ(after.BackupBytesTotal, 30000);
  EXPECT_EQ(after.HolePunchCountTotal, 6);
  ASSERT_EQ(after.Disk[0].Partitions.size(), 1u);
  EXPECT_EQ(after.Disk[0].Partitions[0].BytesTotal, 7);
  EXPECT_EQ(after.Disk[0].EBRStatus, "pending");
}

class FailureTest : public BackupTest {
 protected:
  std::shared_ptr<Backup> unstarted() {
    BackupDeps d{device_, db_.get(), tasks_, clock_, events_, nullptr, scriptedBodies(script_), logs_.logger};
    return NewBackup(std::move(d), id::AgentID("a_aaaaaaaaaaaa"), id::BackupID(kB1), {}, {}, false, nullptr);
  }
};

TEST_F(FailureTest, ErrorFieldsAreThoseOfTheErrorWithoutError) {
  auto b = unstarted();
  b->addErrorCodeAndMessage(cbk::ErrorNoDisks, errs::New("no disks found to backup", "disk_id", "d_x", "n", 3));
  auto st = b->StatusRequest();
  EXPECT_EQ(st->ErrorFields["disk_id"], "d_x");
  EXPECT_EQ(st->ErrorFields["n"], "3");
  EXPECT_FALSE(st->ErrorFields.contains("error"));
  // A failure that is no Error of the system keeps the fields; the code and
  // the text still change.
  b->addErrorCodeAndMessage(cbk::ErrorParsingSnapshotID, errs::Plain("plain"));
  st = b->StatusRequest();
  EXPECT_EQ(st->ErrorFields["disk_id"], "d_x");
  EXPECT_EQ(st->ErrorCode, cbk::ErrorParsingSnapshotID);
  EXPECT_THAT(st->ErrorMessage, ::testing::EndsWith(") plain "));
}

TEST_F(FailureTest, AVolumeFailingTwiceKeepsBothTextsAndTheSecondCode) {
  auto b = unstarted();
  auto v = volumeRecord("v_aaaaaaaaaaa1", 0);
  b->addVolume(v);
  const sync::Context bg;
  (void)b->processVolumeFailure(bg, *v, cbk::ErrorVolumeSizeZero, errs::New("first"));
  auto err = b->processVolumeFailure(bg, *v, cbk::ErrorDiskIDNotFound, errs::New("second"));
  EXPECT_THAT(err->Text(), StartsWith("backup failed while processing volume: second"));
  auto st = b->StatusRequest();
  ASSERT_EQ(st->Volume.size(), 1u);
  EXPECT_THAT(st->Volume[0].ErrorMessage, StartsWith("first ("));
  EXPECT_THAT(st->Volume[0].ErrorMessage, HasSubstr(") second ("));
  EXPECT_EQ(st->Volume[0].ErrorCode, cbk::ErrorDiskIDNotFound);
  EXPECT_EQ(st->Volume[0].VolumeState, cbk::VolumeStateFailed);
  EXPECT_TRUE(st->Volume[0].EndTime);
  EXPECT_EQ(st->ErrorCode, cbk::ErrorVolumeSizeZero);  // the backup keeps the first
  EXPECT_EQ(st->BackupStatus, cbk::BackupStatusFailing);
  EXPECT_EQ(script_->log(), std::vector<std::string>{"rollback 5"});  // the snapshot rollback ran once

  snapshotVolume sv{volumeRecord("v_aaaaaaaaaaa2", 0)};
  err = b->processSnapshotVolumeFailure(bg, sv, cbk::ErrorCheckReadingSourceData, errs::New("read test"));
  EXPECT_THAT(err->Text(), StartsWith("backup failed while processing snapshot volume: read test"));
  EXPECT_EQ(sv.volume->volumeState, cbk::VolumeStateFailed);
  EXPECT_EQ(sv.volume->errorCode, cbk::ErrorCheckReadingSourceData);
}

TEST_F(FailureTest, DiskFailureMarksTheFirstNamedArea) {
  struct Case {
    bool pre, nonVol, gpt, ebr;
    std::string area;  // which state becomes "failed"; empty: none
    std::string wrap;
  } cases[] = {
      {true, true, false, false, "pre", "backup failed while transferring pre-partition data on disk"},
      {false, true, true, false, "nonvol", "backup failed while transferring non-partition data on disk"},
      {false, false, true, true, "gpt", "backup failed while transferring backup GPT on disk"},
      {false, false, false, true, "ebr", "backup failed while transferring extended partition EBR on disk"},
      {false, false, false, false, "", "backup failed while processing disk"},
  };
  auto b = unstarted();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wrap);
    auto d = diskRecord("d_aaaaaaaaaaa1", 0);
    auto err = b->processDiskFailure(sync::Context(), *d, c.pre, c.nonVol, id::PartitionID("p_aaaaaaaaaaa1"), c.gpt,
                                     c.ebr, cbk::ErrorReadingPhysicalDisk, errs::New("read failed"));
    EXPECT_THAT(err->Text(), StartsWith("backup failed while processing disk: " + c.wrap + ": read failed"));
    EXPECT_THAT(d->errorMessage, StartsWith(c.wrap + ": read failed"));
    EXPECT_EQ(d->errorCode, cbk::ErrorReadingPhysicalDisk);
    std::map<std::string, std::string> states{{"pre", d->prePartitionDataStatus},
                                              {"nonvol", d->nonVolumePartitionStatus},
                                              {"gpt", d->backupGPTStatus},
                                              {"ebr", d->ebrStatus}};
    for (const auto& [area, state] : states) EXPECT_EQ(state, area == c.area ? "failed" : "pending") << area;
  }
  // One transfer-complete for the five failures, and an event for each.
  EXPECT_EQ(conversation(), std::vector<std::string>{"transfer-complete"});
  int failed = 0;
  for (const auto& [eid, text] : appEvents()) failed += eid == 56281;
  EXPECT_EQ(failed, 5);
}

TEST_F(BackupTest, CheckOSFeatureVersion) {
  openStore();
  ASSERT_TRUE(winsim::WriteVersionedImage(*m_, "C:\\Windows\\System32\\kernel32.dll", "10.0.22621.2506",
                                          "Windows NT BASE API Client DLL"));
  common::os::HostFacts facts(common::os::NewSimPlatform(m_));
  auto current = [&] { return facts.OSFeatureVersion(); };
  struct Case {
    std::string stored;
    bool changed;
  } cases[] = {{"", false}, {"10.0.22621", false}, {"10.0.19045", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(db_->SetOSFeatureVersion(c.stored));
    auto st = CheckOSFeatureVersion(*db_, current);
    ASSERT_EQ(!st, c.changed);
    if (!c.changed) continue;
    EXPECT_TRUE(errs::HasCode(st.error(), ErrCodeOSFeatureVersionChanged));
    auto e = errs::Nearest(st.error());
    EXPECT_EQ(e->Message(), "os feature update occurred since last backup");
    EXPECT_EQ(e->Fields().at("last_version").Text(), "10.0.19045");
    EXPECT_EQ(e->Fields().at("current_version").Text(), "10.0.22621");
  }
}

// Many device requests at once against one backup and unknown IDs: nothing
// blocks beyond its stage, the outcome is the cancel's, and no thread of the
// backup is left afterwards.
TEST_F(BackupTest, ConcurrentRequestsRace) {
  const size_t baseline = sync::GoThreadCount();
  script_->acts[8] = Act::BlockUntilCancelled;
  start(kB1);
  const id::BackupID known(kB1), unknown("b_unknown00000");
  std::atomic<bool> stop{false}, cancels{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; !stop.load(); ++k) {
        // Two threads hand in verdicts for the backup: each waits until
        // stage 9 or the end of the task.
        if (i >= 6) {
          (void)service_->BackupCompleteMoveToFinalizeStage(known, k % 2 == 0);
          continue;
        }
        const id::BackupID& which = (k % 5 == 0) ? unknown : known;
        switch ((i + k) % 4) {
          case 0:
            (void)service_->StatusRequest(which);
            break;
          case 1:
            (void)service_->StartDataTransfer(which, k % 2 == 0);
            break;
          case 2:
            (void)service_->BackupCompleteMoveToFinalizeStage(unknown, true);
            break;
          case 3:
            if (cancels.load() || which == unknown) (void)service_->Cancel(which);
            break;
        }
      }
    });
  }
  // The status loop runs meanwhile.
  for (int i = 0; i < 5; ++i) {
    waitArmed(2);
    clock_->Advance(seconds(5));
  }
  cancels = true;
  ASSERT_TRUE(service_->Cancel(known));
  waitEnded(kB1);
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(status(kB1).BackupStatus, cbk::BackupStatusCanceled);
  EXPECT_EQ(logs_.count("Canceling backup"), 1);  // many cancels, one act
  bool gone = false;
  for (int i = 0; i < 2000 && !gone; ++i) {
    gone = sync::GoThreadCount() <= baseline;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(gone) << sync::GoThreadCount() << " Go threads, " << baseline << " before";
}

// ---------------------------------------------------------------------------
// Stage 1 over the real store and a small inventory: one disk with a
// primary and an extended partition, a second disk, and volumes that are
// valid or broken in one way each.

const std::string kVolC = "v_aaaaaaaaaaa1", kVolE = "v_aaaaaaaaaaa2", kVolSize0 = "v_aaaaaaaaaaa3",
                  kVolNoDisk = "v_aaaaaaaaaaa4", kVolCluster0 = "v_aaaaaaaaaaa5", kVolAbsent = "v_aaaaaaaaaaa9";
const std::string kDisk1 = "disk_aaaaaaaaaaa1", kDisk2 = "disk_aaaaaaaaaaa2", kDiskAbsent = "disk_aaaaaaaaaaa9";
const std::string kPartC = "part_aaaaaaaaaaa1", kPartExt = "part_aaaaaaaaaaa2", kPartOther = "part_aaaaaaaaaaa3";

cbk::VolumesAndDisks smallInventory() {
  namespace types = common::disk::types;
  cbk::VolumesAndDisks vd;
  auto vol = [&](const std::string& vid, const std::string& root, std::uint64_t size, std::uint64_t cluster,
                 const std::string& disk) {
    cbk::VolumeInfoWithID v;
    v.VolumeInfo = std::make_shared<types::VolumeInfo>();
    v.VolumeInfo->RootPath = root;
    v.VolumeInfo->Size = size;
    v.VolumeInfo->BlockSize = cluster;
    v.VolumeID = id::VolumeID(vid);
    v.DiskID = id::DiskID(disk);
    vd.Volumes.push_back(std::move(v));
  };
  vol(kVolC, "C:\\", 64 << 20, 4096, kDisk1);
  vol(kVolE, "E:\\", 32 << 20, 4096, kDisk1);
  vol(kVolSize0, "F:\\", 0, 4096, kDisk1);
  vol(kVolNoDisk, "G:\\", 32 << 20, 4096, "");
  vol(kVolCluster0, "H:\\", 32 << 20, 0, kDisk1);
  auto part = [](const std::string& pid, const types::PartitionRoleType& role) {
    cbk::PartitionInfoWithID p;
    p.PartitionInfo = std::make_shared<types::PartitionInfo>();
    p.PartitionInfo->PartitionRole = role;
    p.PartitionID = id::PartitionID(pid);
    return p;
  };
  cbk::DiskInfoWithID d1;
  d1.DiskInfo = std::make_shared<types::DiskInfo>();
  d1.DiskID = id::DiskID(kDisk1);
  d1.Partitions = {part(kPartC, types::PartitionRolePrimary), part(kPartExt, types::PartitionRoleExtended)};
  cbk::DiskInfoWithID d2;
  d2.DiskInfo = std::make_shared<types::DiskInfo>();
  d2.DiskID = id::DiskID(kDisk2);
  d2.Partitions = {part(kPartOther, types::PartitionRolePrimary)};
  vd.Disks = {d1, d2};
  return vd;
}

// A valid second-form order for C: on the first disk.
BackupStartRequest orderV2(const std::string& backupID) {
  BackupStartRequest r;
  r.BackupID = backupID;
  r.SnapshotID = "s_aaaaaaaaaaa1";
  r.Volumes = {{kVolC, "full", 0, ""}};
  r.Disks = {{kDisk1, {kPartC}}};
  r.BackupRequestV2 = true;
  return r;
}

class ValidationTest : public BackupTest {
 protected:
  void SetUp() override {
    BackupTest::SetUp();
    script_->custom[1] = validateRequest;
    openStore();
  }
  std::shared_ptr<Backup> startOrder(const std::string& backupID, BackupStartRequest req) {
    auto b = service_->Start(id::BackupID(backupID), std::move(req), smallInventory());
    EXPECT_TRUE(b);
    return b ? *b : nullptr;
  }
  // The order passed stage 1: the stage-2 wait is armed. Cancels it (stage
  // 2 sees the cancel with the send-data signal) so the backup ends.
  void passedThenCancel(const std::string& backupID) {
    waitArmed(1);
    EXPECT_EQ(status(backupID).BackupStatus, cbk::BackupStatusPreflight);
    ASSERT_TRUE(service_->Cancel(id::BackupID(backupID)));
    ASSERT_TRUE(service_->StartDataTransfer(id::BackupID(backupID), true));
    waitEnded(backupID);
    EXPECT_EQ(status(backupID).BackupStatus, cbk::BackupStatusCanceled);
  }
};

TEST_F(ValidationTest, RefusalsTable) {
  struct Case {
    std::string name;
    std::function<void(BackupStartRequest&)> order;
    cbk::ErrorCode code;
    std::string message;  // prefix; empty: none at all
    std::map<std::string, std::string> fields;
    // The failing volume's code and a text of its message, when a volume fails.
    std::string volumeText;
  };
  const std::string missing = "volume required to be included in backup is missing";
  std::vector<Case> cases = {
      {"backup ID in upper case: no code, no failure processing",
       [](auto& r) { r.BackupID = "B_AAAAAAAAAAA1"; }, cbk::NoError, "", {}, ""},
      {"snapshot ID with a path", [](auto& r) { r.SnapshotID = "s_aaaa\\..\\aaaa"; }, cbk::ErrorParsingSnapshotID,
       "unable to parse snapshotID in backup request", {}, ""},
      {"volume ID with a path", [](auto& r) { r.Volumes[0].VolumeID = "v_aaa/../aaaa"; }, cbk::ErrorParsingVolumeID,
       "unable to parse volumeID in backup request", {{"volume_id", "v_aaa/../aaaa"}}, ""},
      {"no volumes", [](auto& r) { r.Volumes.clear(); }, cbk::ErrorIncludingVolumes,
       "backup request names no volume", {}, ""},
      {"a volume twice", [](auto& r) { r.Volumes.push_back({kVolC, "incremental", 0, ""}); },
       cbk::ErrorIncludingVolumes, "volume named more than once in backup request", {{"volume_id", kVolC}}, ""},
      {"first form, volume not in the inventory",
       [](auto& r) {
         r.BackupRequestV2 = false;
         r.Volumes[0].VolumeID = kVolAbsent;
       },
       cbk::ErrorMissingVolume, missing, {{"root_path", "unknown volume"}},
       "volume size returned 0 bytes, this volume will not be included in the backup"},
      {"second form, volume not in the inventory", [](auto& r) { r.Volumes[0].VolumeID = kVolAbsent; },
       cbk::ErrorMissingVolume, missing, {{"root_path", "unknown volume"}},
       "volume required for backup is not present on the machine"},
      {"volume size 0", [](auto& r) { r.Volumes[0].VolumeID = kVolSize0; }, cbk::ErrorMissingVolume,
       missing + ": " + kVolSize0 + ": F:\\", {{"volume_id", kVolSize0}, {"root_path", "F:\\"}},
       "volume size returned 0 bytes"},
      {"no disk ID", [](auto& r) { r.Volumes[0].VolumeID = kVolNoDisk; }, cbk::ErrorMissingVolume,
       missing + ": " + kVolNoDisk + ": G:\\", {{"volume_id", kVolNoDisk}},
       "volume not found in volumesAndDisks or diskID empty"},
      {"cluster size 0", [](auto& r) { r.Volumes[0].VolumeID = kVolCluster0; }, cbk::ErrorMissingVolume,
       missing + ": " + kVolCluster0 + ": H:\\", {{"volume_id", kVolCluster0}}, "volume cluster size returned 0 bytes"},
      {"unknown backup type", [](auto& r) { r.Volumes[0].BackupType = "weekly"; }, cbk::ErrorParsingBackupType,
       "volume backup_type must be one of 'full', 'differential', or 'incremental'",
       {{"volume_id", kVolC}, {"backup_type", "weekly"}}, "volume backup_type"},
      {"disk ID in upper case", [](auto& r) { r.Disks[0].DiskID = "DISK_AAAAAAAAAAA1"; }, cbk::ErrorParsingDiskID,
       "unable to parse diskID in backup request", {{"disk_id", "DISK_AAAAAAAAAAA1"}}, ""},
      {"partition ID with a path", [](auto& r) { r.Disks[0].PartitionIDs = {kPartC, "part_a/aaaaaaaaaa"}; },
       cbk::ErrorParsingPartitionID, "unable to parse partitionID in backup request",
       {{"partition_id", "part_a/aaaaaaaaaa"}}, ""},
      {"second form, every disk absent", [](auto& r) { r.Disks = {{kDiskAbsent, {kPartC}}}; }, cbk::ErrorNoDisks,
       "no disks found to backup", {}, ""},
      {"second form, no disks", [](auto& r) { r.Disks.clear(); }, cbk::ErrorNoDisks, "no disks found to backup", {},
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    service_ = makeService(script_);
    const std::string id = "b_val000000" + std::to_string(100 + n++);
    auto req = orderV2(id);
    c.order(req);
    startOrder(id, req);
    waitEnded(id);
    auto st = status(id);
    EXPECT_EQ(st.BackupStatus, cbk::BackupStatusFailed);
    EXPECT_EQ(st.ErrorCode, c.code);
    if (c.message.empty()) {
      EXPECT_EQ(st.ErrorMessage, "");
      EXPECT_EQ(conversation(), (std::vector<std::string>{"status:failed", "agent-complete"}));
    } else {
      EXPECT_THAT(st.ErrorMessage, HasSubstr(c.message));
      EXPECT_EQ(conversation(), (std::vector<std::string>{"transfer-complete", "status:failed", "agent-complete"}));
    }
    for (const auto& [k, v] : c.fields) EXPECT_EQ(st.ErrorFields[k], v) << k;
    // Nothing past stage 1 ran: no snapshot was asked for.
    EXPECT_EQ(std::count(script_->ran.begin(), script_->ran.end(), "run 5"), 0);
    if (!c.volumeText.empty()) {
      // Volumes are checked first: a failing volume leaves no disk records.
      EXPECT_TRUE(st.Disk.empty());
      ASSERT_EQ(st.Volume.size(), 1u);
      EXPECT_EQ(st.Volume[0].ErrorCode, c.code);
      EXPECT_EQ(st.Volume[0].VolumeState, cbk::VolumeStateFailed);
      EXPECT_THAT(st.Volume[0].ErrorMessage, HasSubstr(c.volumeText));
      EXPECT_FALSE(st.Volume[0].ValidForTransfer && c.code == cbk::ErrorMissingVolume);
    }
  }
}

// The second form forces a differential when the device's hash of a volume
// differs from the one stored; a stored 0 keeps the incremental. A partition
// of another disk is dropped with its log line; a named extended partition
// is kept (the transfer marks it with 58000 and goes on).
TEST_F(ValidationTest, SecondFormForcesDifferentialOnAnotherPrefixHash) {
  ASSERT_TRUE(db_->AddVolume(id::VolumeID(kVolC), "0f6a8a3c-0000-0000-0000-100000000000", "C:\\", 64 << 20));
  ASSERT_TRUE(db_->UpdateLastPrefixHashByVolumeID(id::VolumeID(kVolC), 7));
  auto req = orderV2(kB1);
  req.Volumes = {{kVolC, "incremental", 9, ""}, {kVolE, "incremental", 9, "kept"}};
  req.Disks = {{kDisk1, {kPartC, kPartOther, kPartExt}}};
  startOrder(kB1, req);
  waitArmed(1);
  auto st = status(kB1);
  ASSERT_EQ(st.Volume.size(), 2u);
  EXPECT_EQ(st.Volume[0].BackupType, cbk::BackupTypeDifferential);
  EXPECT_EQ(st.Volume[0].DiffMergeReason,
            "Volume in last backup is not in the same state the agent remembers. Volume was likely re-included.");
  EXPECT_EQ(st.Volume[1].BackupType, cbk::BackupTypeIncremental);
  EXPECT_EQ(st.Volume[1].DiffMergeReason, "kept");
  EXPECT_EQ(logs_.count("Volume on box has different prefix hash than the agent remembers. Forcing diff for this "
                        "volume."),
            1);
  ASSERT_EQ(st.Disk.size(), 1u);
  EXPECT_EQ(st.Disk[0].DiskID, id::DiskID(kDisk1));
  ASSERT_EQ(st.Disk[0].Partitions.size(), 2u);
  EXPECT_EQ(st.Disk[0].Partitions[0].PartitionID, id::PartitionID(kPartC));
  EXPECT_EQ(st.Disk[0].Partitions[1].PartitionID, id::PartitionID(kPartExt));
  EXPECT_EQ(st.Disk[0].PrePartitionDataStatus, "pending");
  EXPECT_EQ(logs_.count("Partition required for backup is not present on the machine"), 1);
  passedThenCancel(kB1);
}

// The first form takes every inventory disk with all its partitions,
// whatever the order's disk list holds, and never forces a differential.
TEST_F(ValidationTest, FirstFormTakesEveryInventoryDisk) {
  ASSERT_TRUE(db_->AddVolume(id::VolumeID(kVolC), "0f6a8a3c-0000-0000-0000-100000000000", "C:\\", 64 << 20));
  ASSERT_TRUE(db_->UpdateLastPrefixHashByVolumeID(id::VolumeID(kVolC), 7));
  auto req = orderV2(kB1);
  req.BackupRequestV2 = false;
  req.Volumes = {{kVolC, "incremental", 9, ""}};
  req.Disks = {{kDiskAbsent, {}}};
  startOrder(kB1, req);
  waitArmed(1);
  auto st = status(kB1);
  ASSERT_EQ(st.Volume.size(), 1u);
  EXPECT_EQ(st.Volume[0].BackupType, cbk::BackupTypeIncremental);
  ASSERT_EQ(st.Disk.size(), 2u);
  EXPECT_EQ(st.Disk[0].DiskID, id::DiskID(kDisk1));
  EXPECT_EQ(st.Disk[0].Partitions.size(), 2u);
  EXPECT_EQ(st.Disk[1].DiskID, id::DiskID(kDisk2));
  EXPECT_EQ(logs_.count("Backup request validated"), 1);
  // The order is logged as indented JSON in the record's field order.
  EXPECT_THAT(logs_.w->String(),
              HasSubstr(R"("backupRequest":"{\n \"BackupID\": \")" + kB1 + R"(\",\n \"SnapshotID\": )"));
  EXPECT_THAT(logs_.w->String(), HasSubstr(R"(\"Volumes\": [\n  {\n   \"VolumeID\": \")" + kVolC));
  passedThenCancel(kB1);
}

// What stage 1 learns for the later stages: the device's envelope
// capability and the writer configurations it may use (odd ones dropped).
TEST_F(ValidationTest, EnvelopeCapabilityAndWriterConfigs) {
  device_->SetRemote({"device_backup_envelope_data"}, "9.1.0");
  auto req = orderV2(kB1);
  for (const auto& [wid, name] : std::vector<std::pair<std::string, std::string>>{
           {"{a65faa63-5ea8-4ebc-9dbd-a0c4db26912a}", "System Writer"},
           {"", "no id"},
           {"{b}", "odd\x01name"},
           {"{c}", "\xff\xfe"}}) {
    cbk::VSSWriterConfig w;
    w.WriterID = wid;
    w.WriterName = name;
    req.VSSWriterConfigs.push_back(w);
  }
  auto b = startOrder(kB1, req);
  waitArmed(1);
  EXPECT_TRUE(b->deviceSupportsEnvelopeData());
  auto kept = b->writerConfigs();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].WriterName, "System Writer");
  EXPECT_EQ(logs_.count("Dropping VSS writer config from backup request"), 3);
  passedThenCancel(kB1);

  fresh();  // a device without the capability
  device_->SetRemote({"other"}, "9.1.0");
  service_ = makeService(script_);
  b = startOrder(kB2, orderV2(kB2));
  waitArmed(1);
  EXPECT_FALSE(b->deviceSupportsEnvelopeData());
  passedThenCancel(kB2);
}

TEST(FromDeviceProtoTest, CopiesEveryFieldKeepingListOrder) {
  agentpb::device::v1::BackupStartRequest in;
  in.set_backup_id("b_1");
  in.set_snapshot_id("s_1");
  in.set_include_pre_partition_data(true);
  in.set_include_non_volume_partitions(true);
  for (const char* v : {"v_2", "v_1"}) {
    auto* pv = in.add_volumes();
    pv->set_volume_id(v);
    pv->set_backup_type("incremental");
    pv->set_prefix_hash(v[2]);
    pv->set_diff_merge_reason(std::string("r") + v);
  }
  for (const char* w : {"w2", "w1"}) {
    auto* pw = in.add_vss_writer_configs();
    pw->set_writer_id(w);
    pw->set_writer_name(std::string("n") + w);
    pw->set_excluded(w[1] == '2');
  }
  auto* d = in.add_disks();
  d->set_disk_id("disk_2");
  d->add_partition_ids("part_2");
  d->add_partition_ids("part_1");
  in.add_disks()->set_disk_id("disk_1");
  in.set_backup_request_v2(true);

  auto out = FromDeviceProto(in);
  EXPECT_EQ(out.BackupID, "b_1");
  EXPECT_EQ(out.SnapshotID, "s_1");
  EXPECT_TRUE(out.IncludePrePartitionData);
  EXPECT_TRUE(out.IncludeNonVolumePartitions);
  ASSERT_EQ(out.Volumes.size(), 2u);
  EXPECT_EQ(out.Volumes[0].VolumeID, "v_2");
  EXPECT_EQ(out.Volumes[0].PrefixHash, std::uint64_t('2'));
  EXPECT_EQ(out.Volumes[0].DiffMergeReason, "rv_2");
  EXPECT_EQ(out.Volumes[1].BackupType, "incremental");
  ASSERT_EQ(out.VSSWriterConfigs.size(), 2u);
  EXPECT_EQ(out.VSSWriterConfigs[0].WriterID, "w2");
  EXPECT_EQ(out.VSSWriterConfigs[0].WriterName, "nw2");
  EXPECT_TRUE(out.VSSWriterConfigs[0].Excluded);
  EXPECT_FALSE(out.VSSWriterConfigs[1].Excluded);
  ASSERT_EQ(out.Disks.size(), 2u);
  EXPECT_EQ(out.Disks[0].DiskID, "disk_2");
  EXPECT_EQ(out.Disks[0].PartitionIDs, (std::vector<std::string>{"part_2", "part_1"}));
  EXPECT_TRUE(out.Disks[1].PartitionIDs.empty());
  EXPECT_TRUE(out.BackupRequestV2);
}

// Stage 9 over the whole task: stages 1 to 8 and 10 scripted, the real
// transfer-complete and verdict wait. The verdict's outcomes and the
// device's "canceling" answer, each checked on the ending, the stages that
// ran and what went to the device and the event log.
TEST_F(BackupTest, CompletionVerdictTable) {
  struct Case {
    std::string name;
    std::function<void(BackupTest&)> script;  // the device's answers
    std::function<void(BackupTest&, const std::string&)> drive;  // after the transfer-complete was sent
    std::string status;
    std::string message;  // prefix; empty: none
    bool finalized;       // stage 10 ran
    bool rolledBack;      // the snapshot rollback ran
  };
  auto verdict = [](bool success) {
    return [success](BackupTest& t, const std::string& id) {
      ASSERT_TRUE(t.service_->BackupCompleteMoveToFinalizeStage(id::BackupID(id), success));
    };
  };
  std::vector<Case> cases = {
      {"true verdict", nullptr, verdict(true), "succeeded", "", true, false},
      {"false verdict", nullptr, verdict(false), "failed", "", false, true},
      {"device answers canceling",
       [](BackupTest& t) {
         auto resp = std::make_shared<devicepb::agent::v1::BackupTransferCompleteResponse>();
         resp->set_backup_status("canceling");
         t.device_->Script(kTransferComplete, {.err = nullptr, .response = resp, .hold = nullptr});
       },
       [](BackupTest&, const std::string&) {}, "canceled", "", false, true},
      {"transfer-complete fails",
       [](BackupTest& t) {
         t.device_->Script(kTransferComplete, {.err = errs::New("device gone"), .response = nullptr, .hold = nullptr});
       },
       [](BackupTest&, const std::string&) {}, "failed", "", false, true},
      {"no verdict within the wait",
       nullptr,
       [](BackupTest& t, const std::string& id) {
         // Pending on the clock: stage 2's wait, the status loop's first
         // interval (stage 8 waited for it) and the verdict wait.
         t.waitArmed(3);
         t.clock_->Advance(seconds(119));
         EXPECT_TRUE(t.service_->HasRunningBackup());
         EXPECT_EQ(t.status(id).BackupStatus, cbk::BackupStatusSucceeded);
         t.clock_->Advance(seconds(1));
       },
       "failed", "", false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    script_ = std::make_shared<StageScript>();
    // Stage 8 ends once the status loop has armed its first interval, so
    // the clock's pending waits are known when stage 9 starts.
    script_->custom[8] = [clock = clock_](Backup&, const sync::Context&) -> errs::Status {
      EXPECT_TRUE(clock->WaitForWaiters(2));
      return {};
    };
    script_->custom[9] = sendTransferCompleteAndWaitForBackupCompleteRequest;
    if (c.script) c.script(*this);
    service_ = makeService(script_);
    const std::string id = "b_done0000000" + std::to_string(n++);
    start(id);
    ASSERT_TRUE(service_->StartDataTransfer(id::BackupID(id), true));
    ASSERT_TRUE(device_->WaitFor([](const std::vector<Record>& rs) {
      return std::any_of(rs.begin(), rs.end(), [](const Record& r) { return r.type == kTransferComplete; });
    }));
    c.drive(*this, id);
    waitEnded(id);

    auto st = status(id);
    EXPECT_EQ(st.BackupStatus, c.status);
    EXPECT_EQ(st.ErrorCode, cbk::NoError);
    EXPECT_EQ(st.ErrorMessage, "");
    auto ran = script_->log();
    EXPECT_EQ(std::count(ran.begin(), ran.end(), "run 10"), c.finalized ? 1 : 0);
    EXPECT_EQ(std::count(ran.begin(), ran.end(), "rollback 5"), c.rolledBack ? 1 : 0);
    // One transfer-complete, with success, the purpose, the retry waits and
    // the clock: no failure processing sends a second one.
    auto rs = device_->Records();
    std::vector<Record> tcs;
    std::copy_if(rs.begin(), rs.end(), std::back_inserter(tcs), [](const Record& r) { return r.type == kTransferComplete; });
    ASSERT_EQ(tcs.size(), 1u);
    EXPECT_TRUE(static_cast<const devicepb::agent::v1::BackupTransferCompleteRequest&>(*tcs[0].msg).success());
    EXPECT_EQ(tcs[0].purpose, "backup_data");
    EXPECT_EQ(tcs[0].retryBackOffs, retryBackOffs());
    EXPECT_TRUE(tcs[0].withClock);
    EXPECT_EQ(conversation().back(), "agent-complete");
  }
  EXPECT_EQ(logs_.count("Received box backup complete message"), 2);
  // No ending of stage 9 writes the failure event.
  for (const auto& [eid, text] : appEvents()) EXPECT_NE(eid, 56281u) << text;
}

}  // namespace
}  // namespace kelvo::agent::backup
