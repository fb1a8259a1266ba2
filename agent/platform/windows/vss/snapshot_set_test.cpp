#include "agent/platform/windows/vss/snapshot_set.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/platform/windows/vss/testing_test.h"
#include "agent/snap/maker.h"
#include "agent/util/eventlog/eventlog_posix.h"
#include "common/command/command_posix.h"
#include "common/event/event.h"
#include "common/slog/handler.h"
#include "platform/winsim/eventlog.h"
#include "platform/winsim/init.h"

namespace kelvo::agent::platform::windows::vss {
namespace {

using testing_::FakeTracker;
using testing_::FakeVSS;
namespace winsim = kelvo::platform::winsim;
using std::chrono::seconds;

const id::VolumeID kC("v_cccccccccccc");
using testing_::kE;
const std::string kCGuid = "0c0c0c0c-0000-4000-8000-00000000000c";
const std::string kEGuid = "0e0e0e0e-0000-4000-8000-00000000000e";
const std::string kCPath = "\\\\?\\Volume{" + kCGuid + "}\\";
const std::string kEPath = "\\\\?\\Volume{" + kEGuid + "}\\";
using testing_::kSnap;

using testing_::message;

class SnapshotSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("vss-set-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    ASSERT_TRUE(winsim::InitMachine(root_.string()));
    m_ = std::make_shared<const winsim::Machine>(root_.string());
    out_ = std::make_shared<common::slog::StringWriter>();
    auto opened = db::DB::New((root_ / "agent.db").string(), common::event::NewBus());
    ASSERT_TRUE(opened) << opened.error()->Text();
    db_ = std::move(*opened);
    ASSERT_TRUE(db_->AddVolume(kC, kCGuid, "C:", 64 << 20));
    ASSERT_TRUE(db_->AddVolume(kE, kEGuid, "E:", 32 << 20));
    wrimeta_ = agent::util::NewWrimetaAt(logger(), *m_->MapPath("C:\\Program Files\\kelvo\\agent\\wrimeta.dll"));
    runner_ = common::command::NewRunnerOnMachine(m_, {}, logger(), clock_);
    events_ = std::make_shared<agent::util::eventlog::Writer>(agent::util::eventlog::NewApiOnMachine(m_), logger());
    env_.factory = testing_::FactoryOf(&vss_);
    env_.clock = &clock_;
    env_.event = [w = events_](std::uint32_t id, std::string_view msg) { w->Info(id, msg); };
    writers_ = {{}};
    writers_[0].WriterID = "{AAAAAAAA-0000-0000-0000-000000000001}";
    writers_[0].WriterName = "System Writer";
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(root_);
  }

  slog::Logger logger() { return common::slog::NewWithLogger(common::slog::NewJSONHandler(out_, {common::slog::LevelDebug})); }
  std::vector<nlohmann::json> records(const std::string& msg) const {
    std::vector<nlohmann::json> out;
    std::istringstream in(out_->String());
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line);
      if (j["msg"] == msg) out.push_back(j);
    }
    return out;
  }
  std::vector<std::uint32_t> eventIDs() const {
    std::vector<std::uint32_t> ids;
    auto events = winsim::ReadEvents(*m_, "Application");
    EXPECT_TRUE(events);
    if (events) {
      for (const auto& e : *events) ids.push_back(e.id);
    }
    return ids;
  }
  std::vector<std::string> shadowRows() { return *db_->ShadowCopyIDs(); }

  errs::Result<std::shared_ptr<VSSSnapshotSet>> make(std::vector<id::VolumeID> vols = {kC, kE}) {
    return NewSnapshotSet(logger(), kSnap, vols, std::vector<std::uint32_t>(vols.size(), 4096), db_.get(), seconds(420), writers_, tracker_, *runner_,
                          *wrimeta_, std::string(msShadowCopyProvider), env_);
  }
  // Makes a set on a thread of its own and answers each retry sleep on the
  // manual clock: a sleep must still wait a second before its expected
  // length and end at it (the total advanced is exactly the sum expected).
  errs::Result<std::shared_ptr<VSSSnapshotSet>> makeWithRetries(const std::vector<seconds>& expected) {
    std::atomic<bool> done = false;
    std::optional<errs::Result<std::shared_ptr<VSSSnapshotSet>>> got;
    std::thread t([&] {
      got.emplace(make());
      done = true;
    });
    for (auto w : expected) {
      if (!clock_.WaitForWaiters(1)) {
        ADD_FAILURE() << "no retry sleep of " << w.count() << " s";
        break;
      }
      clock_.Advance(w - seconds(1));
      EXPECT_EQ(clock_.Waiters(), 1u) << "a sleep shorter than " << w.count() << " s";
      clock_.Advance(seconds(1));
    }
    while (!done) {
      if (clock_.WaitForWaiters(1, std::chrono::milliseconds(20))) {
        ADD_FAILURE() << "an unexpected retry sleep";
        clock_.Advance(seconds(60));
      }
    }
    t.join();
    return *got;
  }
  const std::vector<seconds> allRetries{seconds(15), seconds(30), seconds(60)};

  std::filesystem::path root_;
  std::shared_ptr<const winsim::Machine> m_;
  std::shared_ptr<common::slog::StringWriter> out_;
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<agent::util::wrimeta> wrimeta_;
  common::util::ManualClock clock_;
  std::shared_ptr<common::command::RealRunner> runner_;
  std::shared_ptr<agent::util::eventlog::Writer> events_;
  std::vector<common::backup::VSSWriterConfig> writers_;
  FakeVSS vss_;
  FakeTracker tracker_;
  Environment env_;
};

TEST_F(SnapshotSetTest, ASetFreezesTrackingAroundTheSnapshotAndCloseRemovesIt) {
  auto set = make();
  ASSERT_TRUE(set) << set.error()->Text();
  auto& s = **set;
  const std::string setID = s.SnapshotSetID();
  EXPECT_EQ(setID, "{00000000-0000-0000-0000-000000000001}");
  EXPECT_EQ(s.SnapshotID(), kSnap);
  EXPECT_EQ(eventIDs(), (std::vector<std::uint32_t>{56276, 56277}));
  auto events = *winsim::ReadEvents(*m_, "Application");
  EXPECT_EQ(events[1].strings.at(0), "Kelvo Agent created VSS snapshot set with ID " + setID);
  EXPECT_EQ(shadowRows(), std::vector<std::string>{setID});

  const std::vector<std::string> tracked = {
      "prepare " + kCPath + " " + setID + " 4096", "prepare " + kEPath + " " + setID + " 4096",
      "end " + kCPath + " " + setID + " true", "end " + kEPath + " " + setID + " true"};
  EXPECT_EQ(tracker_.calls, tracked);
  EXPECT_EQ(*s.TrackingID(kC), "{AAAAAAAA-0000-0000-0000-000000000001}");
  EXPECT_EQ(*s.TrackingID(kE), "{AAAAAAAA-0000-0000-0000-000000000002}");
  EXPECT_EQ(*s.SnapshotDevicePath(kC), "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy000000000002");
  EXPECT_EQ(*s.SnapshotMountPath(kE), *s.SnapshotDevicePath(kE));
  auto missing = s.SnapshotDevicePath(id::VolumeID("v_zzzzzzzzzzzz"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errs::Is(missing.error(), ErrSnapshotDeviceNotFound));
  // The writers' metadata is released after the volumes were added and before
  // PrepareForBackup.
  auto at = [&](const std::string& call) { return std::find(vss_.calls.begin(), vss_.calls.end(), call) - vss_.calls.begin(); };
  EXPECT_LT(at("GatherWriterMetadata"), at("AddToSnapshotSet " + kCPath));
  EXPECT_LT(at("AddToSnapshotSet " + kEPath), at("PrepareForBackup"));
  EXPECT_EQ(records("ReleaseGatherWriterMetadata state handle").size(), 1u);
  EXPECT_EQ(vss_.count("SetBackupState false true 1 false"), 1u);
  EXPECT_EQ(vss_.open, 1);

  size_t before = vss_.calls.size();
  ASSERT_TRUE(s.Close());
  EXPECT_EQ(eventIDs(), (std::vector<std::uint32_t>{56276, 56277, 56279}));
  EXPECT_EQ((*winsim::ReadEvents(*m_, "Application"))[2].strings.at(0),
            "Kelvo Agent informing VSS writers that the backup process has completed, snapshot set ID: " + setID);
  EXPECT_TRUE(shadowRows().empty());
  EXPECT_EQ(vss_.count("BackupComplete"), 1u);
  EXPECT_EQ(vss_.count("DeleteSnapshots " + setID + " true"), 1u);
  EXPECT_EQ(vss_.open, 0);
  // A second close does nothing; the accessors still answer.
  size_t after = vss_.calls.size();
  EXPECT_GT(after, before);
  ASSERT_TRUE(s.Close());
  EXPECT_EQ(vss_.calls.size(), after);
  EXPECT_TRUE(s.SnapshotDevicePath(kC));
}

TEST_F(SnapshotSetTest, WritersChooseTheContextAndTheDisabledClasses) {
  auto cfg = [](std::string id, bool excluded) {
    common::backup::VSSWriterConfig c;
    c.WriterID = std::move(id);
    c.Excluded = excluded;
    return c;
  };
  const std::string builtIn =
      "DisableWriterClasses " + std::string(msSearchServiceWriter) + " " + std::string(shadowCopyOptimizationWriter);
  struct Case {
    std::string name;
    std::vector<common::backup::VSSWriterConfig> configs;
    std::string context;
    std::string disabled;
  };
  const Case cases[] = {
      {"no configs", {}, "SetContext 11", builtIn},
      {"all excluded", {cfg("{B1}", true), cfg("{B2}", true)}, "SetContext 11", builtIn + " {B1} {B2}"},
      {"one included", {cfg("{B1}", true), cfg("{B2}", false)}, "SetContext 9", builtIn + " {B1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vss_.calls.clear();
    writers_ = c.configs;
    auto set = make({kC});
    ASSERT_TRUE(set) << set.error()->Text();
    EXPECT_EQ(vss_.count(c.context), 1u);
    EXPECT_EQ(vss_.count(c.disabled), 1u);
    ASSERT_TRUE((*set)->Close());
  }
}

TEST_F(SnapshotSetTest, AFailedCommitEndsTrackingAbortsAndRetriesAfter15And30And60Seconds) {
  vss_.fail["DoSnapshotSet"] = 0x800423F4u;
  // C:'s preparation fails; it is ended all the same, as the driver may
  // hold a preparation that the failed call left behind.
  tracker_.failPrepare.insert(kCPath);
  auto set = makeWithRetries(allRetries);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error()->Text().rfind("error committing VSS snapshot set: error doing VSS snapshot set: async function "
                                      "call failed: VSS error",
                                      0),
            0u);
  auto retried = records("NewSnapshotSet failed, retrying");
  ASSERT_EQ(retried.size(), 3u);
  EXPECT_EQ(retried[2]["sleep_seconds"], 60.0);
  EXPECT_EQ(records("NewSnapshotSet failed after retries").size(), 1u);

  const std::vector<std::uint32_t> attempt = {56276, 56278};
  std::vector<std::uint32_t> want;
  for (int i = 0; i < 4; ++i) want.insert(want.end(), attempt.begin(), attempt.end());
  EXPECT_EQ(eventIDs(), want);
  // Each attempt's set stays recorded for the start-up clean-up.
  EXPECT_EQ(shadowRows().size(), 4u);
  // Both volumes are ended as failed before the backup is aborted.
  ASSERT_EQ(tracker_.calls.size(), 16u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(tracker_.calls[i * 4 + 2].rfind("end " + kCPath, 0), 0u);
    EXPECT_EQ(tracker_.calls[i * 4 + 2].substr(tracker_.calls[i * 4 + 2].size() - 5), "false");
    EXPECT_EQ(tracker_.calls[i * 4 + 3].rfind("end " + kEPath, 0), 0u);
  }
  EXPECT_EQ(vss_.count("AbortBackup"), 4u);
  EXPECT_EQ(vss_.open, 0);
  EXPECT_EQ(records("ReleaseGatherWriterMetadata state handle").size(), 4u);
}

TEST_F(SnapshotSetTest, ALaterVolumeThatCannotJoinEndsTheVolumesAlreadyPrepared) {
  vss_.fail["AddToSnapshotSet " + kEPath] = vssUnexpected;
  vss_.failTimes["AddToSnapshotSet " + kEPath] = 1;
  auto set = makeWithRetries({seconds(15)});
  ASSERT_TRUE(set) << set.error()->Text();
  EXPECT_EQ(records("NewSnapshotSet succeeded after retries").at(0)["retries"], 1);

  const std::string first = "{00000000-0000-0000-0000-000000000001}";
  const std::vector<std::string> failedAttempt = {"prepare " + kCPath + " " + first + " 4096",
                                                  "end " + kCPath + " " + first + " false"};
  ASSERT_GE(tracker_.calls.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(tracker_.calls.begin(), tracker_.calls.begin() + 2), failedAttempt);
  EXPECT_EQ(vss_.count("AbortBackup"), 1u);
  EXPECT_EQ(eventIDs(), (std::vector<std::uint32_t>{56276, 56278, 56276, 56277}));
  ASSERT_TRUE((*set)->Close());
}

TEST_F(SnapshotSetTest, FailedAttemptsLeaveNothingBehind) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string text;
    std::vector<std::uint32_t> eventsPerAttempt;
  };
  const Case cases[] = {
      {"volume not supported", [&] { vss_.unsupported.insert(kEPath); },
       "VSS error: Snapshots are not supported for volume v_eeeeeeeeeeee", {}},
      {"deadline passed before the snapshot was waited for",
       [&] { vss_.async["DoSnapshotSet"].onStart = [&] { clock_.Advance(seconds(421)); }; },
       "error committing VSS snapshot set: error doing VSS snapshot set: VSS error: DoSnapshotSet() deadline exceeded",
       {56276, 56278}},
      {"snapshot of another volume",
       [&] { vss_.originalVolumeOverride = "\\\\?\\VOLUME{" + kCGuid + "}\\"; },
       "snapshot original volume path does not match expected volume path", {56276, 56277}},
      {"no device object", [&] { vss_.emptyDeviceObject = true; },
       "error getting VSS snapshot properties: failed to get VSS snapshot device object", {56276, 56277}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vss_ = FakeVSS{};
    tracker_ = FakeTracker{};
    c.setup();
    size_t eventsBefore = eventIDs().size();
    auto set = makeWithRetries(allRetries);
    ASSERT_FALSE(set);
    EXPECT_EQ(message(set.error()), c.text);
    EXPECT_EQ(vss_.open, 0);
    EXPECT_EQ(eventIDs().size() - eventsBefore, 4 * c.eventsPerAttempt.size());
    // A deadline already passed neither waits for nor cancels the snapshot.
    EXPECT_EQ(vss_.count("Wait DoSnapshotSet") + vss_.count("Cancel DoSnapshotSet"),
              (c.eventsPerAttempt == std::vector<std::uint32_t>{56276, 56277} ? 4u : 0u));
  }
}

TEST_F(SnapshotSetTest, WithoutTheWriterMetadataLibraryNoSetIsMade) {
  // Removed before anything in this process loaded the machine's copy.
  std::filesystem::remove(root_ / "Program Files/kelvo/agent/wrimeta.dll");
  auto set = makeWithRetries(allRetries);
  ASSERT_FALSE(set);
  EXPECT_EQ(message(set.error()),
            "error gathering VSS writer metadata: error in GatherWriterMetadata is wrimeta.dll might be missing");
  EXPECT_EQ(vss_.count("StartSnapshotSet"), 0u);
  EXPECT_TRUE(eventIDs().empty());
  EXPECT_EQ(vss_.open, 0);
}

TEST_F(SnapshotSetTest, RequestsNoAttemptCouldServeFailAtOnce) {
  struct Case {
    std::vector<std::uint32_t> blockSizes;
    std::string provider;
    std::string text;
  };
  const Case cases[] = {
      {{4096}, std::string(msShadowCopyProvider), "volume block sizes do not match the volumes"},
      {{4096, 4096}, "system provider", "invalid VSS provider ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto set = NewSnapshotSet(logger(), kSnap, {kC, kE}, c.blockSizes, db_.get(), seconds(420), writers_, tracker_,
                              *runner_, *wrimeta_, c.provider, env_);
    ASSERT_FALSE(set);
    EXPECT_EQ(message(set.error()), c.text);
    EXPECT_TRUE(vss_.calls.empty());
  }
}

TEST_F(SnapshotSetTest, TrackingThatCouldNotEndLeavesTheVolumeWithoutTrackingID) {
  tracker_.failEnd.insert(kEPath);
  tracker_.failPrepare.insert(kCPath);
  auto set = make();
  ASSERT_TRUE(set);
  EXPECT_TRUE((*set)->TrackingID(kC));
  auto tid = (*set)->TrackingID(kE);
  ASSERT_FALSE(tid);
  EXPECT_TRUE(errs::HasCode(tid.error(), "e_agent_cbt_volume_tracking_unavailable"));
  EXPECT_TRUE(errs::Is(tid.error(), ErrChangeBlockTrackingUnavailable));
  EXPECT_EQ(message(tid.error()), "cbt not available for volume: change block tracking unavailable for volume");
  EXPECT_EQ(records("Unable to prepare change block tracking for snapshot").size(), 1u);
  ASSERT_TRUE((*set)->Close());
}

TEST_F(SnapshotSetTest, CloseReportsOnlyTheCompletionFailureAndKeepsTheRecordOfAnUndeletedSet) {
  auto set = make();
  ASSERT_TRUE(set);
  const std::string setID = (*set)->SnapshotSetID();
  vss_.sets.clear();  // the set vanished under the backup
  vss_.async["BackupComplete"].state = vssAsyncPending;
  auto st = (*set)->Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(message(st.error()), "error completing VSS backup: VSS error: async operation pending");
  EXPECT_EQ(vss_.count("Cancel BackupComplete"), 1u);
  EXPECT_EQ(records("Failed to delete shadow copy set").size(), 1u);
  EXPECT_EQ(shadowRows(), std::vector<std::string>{setID});
  EXPECT_EQ(vss_.open, 0);
}

TEST_F(SnapshotSetTest, TheMakerDeletesLeftOverSetsAndClearsTheirRecords) {
  snap::VSSSnapshotSetMaker maker(db_.get(), std::string(msShadowCopyProvider), env_);
  // One set still on the machine, one gone already, one the service cannot
  // delete.
  vss_.sets = {"{00000000-0000-0000-0000-0000000000A1}"};
  ASSERT_TRUE(db_->AddShadowCopyID("{00000000-0000-0000-0000-0000000000A1}"));
  ASSERT_TRUE(db_->AddShadowCopyID("00000000-0000-0000-0000-0000000000a2"));
  ASSERT_TRUE(db_->AddShadowCopyID("not a set"));
  maker.ClearSnapshotSets(logger());
  EXPECT_EQ(shadowRows(), std::vector<std::string>{"not a set"});
  EXPECT_EQ(vss_.count("SetContext -1"), 2u);
  EXPECT_EQ(vss_.count("DeleteSnapshots {00000000-0000-0000-0000-0000000000A2} false"), 1u);
  auto refused = records("Unable to delete shadow copy set");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["error"], "invalid snapshot set ID");
  EXPECT_EQ(vss_.open, 0);

  // A failed set carries the backup error code 8000.
  vss_.unsupported.insert(kCPath);
  auto vol = std::make_shared<kelvo::common::disk::types::VolumeInfo>();
  vol->BlockSize = 4096;
  common::backup::VolumeInfoWithID v;
  v.VolumeInfo = vol;
  v.VolumeID = kC;
  std::optional<snap::NewSetResult> got;
  std::thread t([&] {
    got = maker.NewSnapshotSet(logger(), kSnap, nullptr, {v}, seconds(420), writers_, tracker_, *runner_, *wrimeta_);
  });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock_.WaitForWaiters(1));
    clock_.Advance(seconds(60));
  }
  t.join();
  EXPECT_FALSE(got->set);
  EXPECT_EQ(got->code, common::backup::ErrorCreatingSnapshotSet);
  ASSERT_TRUE(got->err);
}

TEST(GUIDText, FormsAreAcceptedInEveryCaseAndOthersRefused) {
  const std::string want = "{0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D}";
  for (std::string in : {"0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d", "0A1B2C3D-4e5f-6a7b-8c9d-0e1f2a3b4c5d",
                         "{0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d}"}) {
    EXPECT_EQ(ParseGUIDText(in), want) << in;
  }
  for (std::string in : {"", "{0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d", "0a1b2c3d-4e5f-6a7b-8c9d0e1f2a3b4c5d-",
                         "0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5g", "(0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d)"}) {
    EXPECT_FALSE(ParseGUIDText(in)) << in;
  }
}

}  // namespace
}  // namespace kelvo::agent::platform::windows::vss
