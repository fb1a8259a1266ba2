// Snapshot sets and writer lists over the simulated machine's shadow-copy
// service: a real kernel serving its socket with NTFS volumes, the
// machine's writer state, event log, fault table and installed
// wrimeta.dll, the agent's own database, and a manual clock for every wait.
// Only the change-block tracker is played by the test.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/platform/windows/vss/api_posix.h"
#include "agent/platform/windows/vss/components_surface.h"
#include "agent/platform/windows/vss/snapshot_set.h"
#include "agent/platform/windows/vss/testing_test.h"
#include "agent/platform/windows/vss/writers.h"
#include "agent/snap/maker.h"
#include "agent/util/eventlog/eventlog_posix.h"
#include "common/command/command_posix.h"
#include "common/event/event.h"
#include "common/slog/handler.h"
#include "platform/simkernel/protocol.h"
#include "platform/simkernel/server.h"
#include "platform/simkernel/testing.h"
#include "platform/winsim/eventlog.h"
#include "platform/winsim/vss.h"

namespace kelvo::agent::platform::windows::vss {
namespace {

namespace sk = ::kelvo::platform::simkernel;
namespace winsim = ::kelvo::platform::winsim;
using std::chrono::seconds;
using nlohmann::json;

const id::VolumeID kD("v_dddddddddddd");
using testing_::kE;
using testing_::kSnap;

using testing_::message;

class ServiceTest : public sk::testing::MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    sk::DiskParams disk;
    disk.size = 64 * sk::testing::MiB;
    ASSERT_TRUE(sk::Storage(m_).AddDisk(disk));
    sk::VolumeParams v;
    v.disk = 0, v.size = 16 * sk::testing::MiB, v.letter = "D";
    d_ = addVolume(v);
    v.letter = "E";
    e_ = addVolume(v);
    ASSERT_NO_FATAL_FAILURE(serve());

    out_ = std::make_shared<common::slog::StringWriter>();
    auto opened = db::DB::New(m_->File("agent.db"), common::event::NewBus());
    ASSERT_TRUE(opened) << opened.error()->Text();
    db_ = std::move(*opened);
    ASSERT_TRUE(db_->AddVolume(kD, d_, "D:", 16 << 20));
    ASSERT_TRUE(db_->AddVolume(kE, e_, "E:", 16 << 20));
    wrimeta_ = agent::util::NewWrimetaAt(logger(), *m_->MapPath("C:\\Program Files\\kelvo\\agent\\wrimeta.dll"));
    runner_ = common::command::NewRunnerOnMachine(m_, {}, logger(), clock_);
    events_ = std::make_shared<agent::util::eventlog::Writer>(agent::util::eventlog::NewApiOnMachine(m_), logger());
    Options options;
    options.platform = NewSimulatedPlatform(m_, &clock_);
    options.clock = &clock_;
    env_.factory = ServiceComponents(options);
    env_.clock = &clock_;
    env_.event = [w = events_](std::uint32_t id, std::string_view msg) { w->Info(id, msg); };
    common::backup::VSSWriterConfig system;
    system.WriterID = "{E8132975-6F93-4464-A53E-1050253AE220}";
    writers_ = {system};
  }
  void TearDown() override {
    db_.reset();
    stopServing();
    MachineFixture::TearDown();
  }

  slog::Logger logger() {
    return common::slog::NewWithLogger(common::slog::NewJSONHandler(out_, {common::slog::LevelDebug}));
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
  void outcome(const std::string& op, const std::string& result) {
    ASSERT_TRUE(winsim::UpdateVSSState(*m_, [&](winsim::VSSState& s) -> errs::Status {
      std::erase_if(s.operations, [&](auto& e) { return e.first == op; });
      s.operations.emplace_back(op, *winsim::ParseVSSOutcome(result, 0));
      return {};
    }));
  }
  std::string guidPath(const std::string& g) const { return "\\\\?\\Volume{" + g + "}\\"; }
  errs::Result<std::shared_ptr<VSSSnapshotSet>> make() {
    return NewSnapshotSet(logger(), kSnap, {kD, kE}, {4096, 4096}, db_.get(), seconds(420), writers_, tracker_,
                          *runner_, *wrimeta_, std::string(msShadowCopyProvider), env_);
  }
  // Reads length bytes at offset of a device through the kernel.
  std::vector<std::uint8_t> read(const std::string& device, std::int64_t offset, std::uint32_t length) {
    std::uint64_t session = kernel_->NewSession();
    auto h = kernel_->Open(session, device, sk::kGenericRead, 0);
    EXPECT_EQ(h.status, 0u) << device;
    auto r = kernel_->Read(session, h.value, offset, length);
    EXPECT_EQ(r.status, 0u) << device;
    kernel_->EndSession(session);
    return r.data;
  }
  void write(const std::string& device, std::int64_t offset, const std::vector<std::uint8_t>& data) {
    std::uint64_t session = kernel_->NewSession();
    auto h = kernel_->Open(session, device, sk::kGenericRead | sk::kGenericWrite, 0);
    ASSERT_EQ(h.status, 0u) << device;
    ASSERT_EQ(kernel_->Write(session, h.value, offset, data).status, 0u);
    kernel_->EndSession(session);
  }

  std::string d_, e_;
  std::shared_ptr<common::slog::StringWriter> out_;
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<agent::util::wrimeta> wrimeta_;
  common::util::ManualClock clock_;
  std::shared_ptr<common::command::RealRunner> runner_;
  std::shared_ptr<agent::util::eventlog::Writer> events_;
  std::vector<common::backup::VSSWriterConfig> writers_;
  testing_::FakeTracker tracker_;
  Environment env_;
};

// The road of one set of two volumes: recorded, events written, the shadow
// device keeps the volume as it was while the volume changes, and closing
// completes the backup, deletes the set and its record.
TEST_F(ServiceTest, ASetOfTwoVolumesFromStartToClose) {
  auto set = make();
  ASSERT_TRUE(set) << set.error()->Text();
  auto& s = **set;
  const std::string setID = s.SnapshotSetID();
  ASSERT_TRUE(ParseGUIDText(setID));
  EXPECT_EQ(*ParseGUIDText(setID), setID);
  EXPECT_EQ(*db_->ShadowCopyIDs(), std::vector<std::string>{setID});
  EXPECT_EQ(eventIDs(), (std::vector<std::uint32_t>{56276, 56277}));
  EXPECT_TRUE(s.TrackingID(kD));
  EXPECT_NE(*s.TrackingID(kD), *s.TrackingID(kE));

  auto shadowE = s.SnapshotDevicePath(kE);
  ASSERT_TRUE(shadowE);
  EXPECT_EQ(shadowE->rfind("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy", 0), 0u);
  const std::string volumeE = "\\\\?\\Volume{" + e_ + "}";
  const std::int64_t at = 256 * 4096;
  auto before = read(volumeE, at, 64 * 1024);
  write(volumeE, at, std::vector<std::uint8_t>(8192, 0xA5));
  auto now = read(volumeE, at, 64 * 1024);
  ASSERT_NE(now, before);
  EXPECT_EQ(read(*shadowE, at, 64 * 1024), before);

  ASSERT_TRUE(s.Close());
  EXPECT_EQ(eventIDs(), (std::vector<std::uint32_t>{56276, 56277, 56279}));
  EXPECT_TRUE(db_->ShadowCopyIDs()->empty());
  // The set is gone from the machine: deleting it again finds nothing.
  std::uint64_t session = kernel_->NewSession();
  EXPECT_NE(kernel_->Open(session, *shadowE, sk::kGenericRead, 0).status, 0u);
  kernel_->EndSession(session);
  EXPECT_EQ(COMReferences(), 0);
}

// A snapshot the service fails ends tracking on both volumes, aborts and
// tries again after 15, 30 and 60 s; the start-up clean-up then removes the
// recorded sets.
TEST_F(ServiceTest, AFailedSnapshotIsRetriedAndCleanedUpAtStartUp) {
  outcome("DoSnapshotSet", "0x80042318");
  std::optional<errs::Result<std::shared_ptr<VSSSnapshotSet>>> got;
  std::atomic<bool> done = false;
  std::thread t([&] {
    got.emplace(make());
    done = true;
  });
  for (auto w : {seconds(15), seconds(30), seconds(60)}) {
    ASSERT_TRUE(clock_.WaitForWaiters(1));
    clock_.Advance(w - seconds(1));
    EXPECT_EQ(clock_.Waiters(), 1u);
    clock_.Advance(seconds(1));
  }
  t.join();
  ASSERT_TRUE(done);
  ASSERT_FALSE(*got);
  EXPECT_EQ(errs::Nearest(got->error())->Fields().at("vss_error_hresult_code").Text(), "VSS_E_WRITER_INFRASTRUCTURE");
  std::vector<std::uint32_t> want;
  for (int i = 0; i < 4; ++i) want.insert(want.end(), {56276, 56278});
  EXPECT_EQ(eventIDs(), want);
  size_t failedEnds = 0;
  for (const auto& c : tracker_.calls) failedEnds += c.ends_with(" false");
  EXPECT_EQ(failedEnds, 8u);
  EXPECT_EQ(db_->ShadowCopyIDs()->size(), 4u);
  EXPECT_EQ(COMReferences(), 0);

  snap::VSSSnapshotSetMaker maker(db_.get(), std::string(msShadowCopyProvider), env_);
  maker.ClearSnapshotSets(logger());
  EXPECT_TRUE(db_->ShadowCopyIDs()->empty());
}

// Writers for check-in through the installed library: the two always
// disabled classes are left out and each state has its text; a gather of
// the writers' states that never ends is cancelled after 60 s.
TEST_F(ServiceTest, WriterStatesForCheckIn) {
  ASSERT_TRUE(winsim::UpdateVSSState(*m_, [](winsim::VSSState& s) -> errs::Status {
    s.writers = {{"{E8132975-6F93-4464-A53E-1050253AE220}", "{2B5B3C4A-1D0E-4F6A-9C7B-1A2B3C4D5E01}", "System Writer",
                  1, 0},
                 {"{cd3f2362-8bef-46c7-9181-d62844cdc0b2}", "{2B5B3C4A-1D0E-4F6A-9C7B-1A2B3C4D5E02}", "Search Writer",
                  1, 0},
                 {"{4DC3BDD4-AB48-4D07-ADB0-3BEE2926FD7F}", "{2B5B3C4A-1D0E-4F6A-9C7B-1A2B3C4D5E03}",
                  "Shadow Copy Optimization Writer", 1, 0},
                 {"{AFBAB4A2-367D-4D15-A586-71DBB18F8485}", "{2B5B3C4A-1D0E-4F6A-9C7B-1A2B3C4D5E04}", "Registry Writer",
                  8, 0x800423F2}};
    return {};
  }));
  auto writers = ParseVSSWriterInformation(logger(), std::string(msShadowCopyProvider), *wrimeta_, env_.factory);
  ASSERT_TRUE(writers) << writers.error()->Text();
  json list = json::array();
  for (const auto& w : *writers) list.push_back(json::parse(w.ToJSON()));
  EXPECT_EQ(list, json::parse(R"([
    {"vss_writer_id":"{E8132975-6F93-4464-A53E-1050253AE220}","vss_writer_name":"System Writer",
     "vss_writer_instance_id":"{2B5B3C4A-1D0E-4F6A-9C7B-1A2B3C4D5E01}","vss_writer_state":1,
     "vss_writer_state_description":"[1] Stable","vss_writer_last_error":"No error"},
    {"vss_writer_id":"{AFBAB4A2-367D-4D15-A586-71DBB18F8485}","vss_writer_name":"Registry Writer",
     "vss_writer_instance_id":"{2B5B3C4A-1D0E-4F6A-9C7B-1A2B3C4D5E04}","vss_writer_state":8,
     "vss_writer_state_description":"[8] Failed at PrepareSnapshot","vss_writer_last_error":"0x800423f2"}])"));

  outcome("GatherWriterStatus", "pending");
  std::optional<errs::Result<std::vector<common::backup::VSSWriter>>> got;
  std::thread t([&] {
    got.emplace(ParseVSSWriterInformation(logger(), std::string(msShadowCopyProvider), *wrimeta_, env_.factory));
  });
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  clock_.Advance(seconds(60));
  t.join();
  ASSERT_FALSE(*got);
  EXPECT_EQ(message(got->error()), "error during gather writer status: VSS error: async operation pending");
  bool cancelled = false;
  std::ifstream in(m_->File("vss/events.jsonl"));
  for (std::string line; std::getline(in, line);) {
    auto e = json::parse(line);
    cancelled |= e["operation"] == "GatherWriterStatus" && e["event"] == "cancel";
  }
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(COMReferences(), 0);
}

}  // namespace
}  // namespace kelvo::agent::platform::windows::vss
