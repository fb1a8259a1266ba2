#include "agent/snap/maker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "agent/platform/windows/vss/testing_test.h"
#include "common/command/command_posix.h"
#include "common/event/event.h"
#include "common/slog/handler.h"
#include "platform/winsim/init.h"

namespace kelvo::agent::snap {
namespace {

namespace vss = platform::windows::vss;
namespace winsim = kelvo::platform::winsim;
using std::chrono::seconds;

const id::VolumeID kC("v_cccccccccccc");
const id::VolumeID kE("v_eeeeeeeeeeee");
const std::string kCGuid = "0c0c0c0c-0000-4000-8000-00000000000c";
const std::string kEGuid = "0e0e0e0e-0000-4000-8000-00000000000e";
const std::string kCPath = "\\\\?\\Volume{" + kCGuid + "}\\";
const std::string kEPath = "\\\\?\\Volume{" + kEGuid + "}\\";
const id::SnapshotID kSnap("s_abcdefghijkl");

// The maker on a simulated machine whose shadow-copy service is the
// scriptable fake of the snapshot-set package.
class MakerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("snap-maker-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    ASSERT_TRUE(winsim::InitMachine(root_.string()));
    m_ = std::make_shared<const winsim::Machine>(root_.string());
    auto opened = db::DB::New((root_ / "agent.db").string(), common::event::NewBus());
    ASSERT_TRUE(opened) << opened.error()->Text();
    db_ = std::move(*opened);
    ASSERT_TRUE(db_->AddVolume(kC, kCGuid, "C:", 64 << 20));
    ASSERT_TRUE(db_->AddVolume(kE, kEGuid, "E:", 32 << 20));
    wrimeta_ = agent::util::NewWrimetaAt(log_, *m_->MapPath("C:\\Program Files\\kelvo\\agent\\wrimeta.dll"));
    runner_ = common::command::NewRunnerOnMachine(m_, {}, log_, clock_);
    env_.factory = vss::testing_::FactoryOf(&vss_);
    env_.clock = &clock_;
    env_.event = [](std::uint32_t, std::string_view) {};
    writers_.resize(1);
    writers_[0].WriterID = "{AAAAAAAA-0000-0000-0000-000000000001}";
    writers_[0].WriterName = "System Writer";
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(root_);
  }

  common::backup::VolumeInfoWithID volume(const id::VolumeID& id, std::optional<std::uint32_t> blockSize) {
    common::backup::VolumeInfoWithID v;
    v.VolumeID = id;
    if (blockSize) {
      auto info = std::make_shared<kelvo::common::disk::types::VolumeInfo>();
      info->BlockSize = *blockSize;
      v.VolumeInfo = info;
    }
    return v;
  }
  NewSetResult make(VSSSnapshotSetMaker& maker, const std::vector<common::backup::VolumeInfoWithID>& volumes) {
    return maker.NewSnapshotSet(log_, kSnap, nullptr, volumes, seconds(420), writers_, tracker_, *runner_,
                                *wrimeta_);
  }

  slog::Logger log_ = common::slog::NewWithLogger(common::slog::NewJSONHandler(
      std::make_shared<common::slog::StringWriter>(), {common::slog::LevelDebug}));
  std::filesystem::path root_;
  std::shared_ptr<const winsim::Machine> m_;
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<agent::util::wrimeta> wrimeta_;
  common::util::ManualClock clock_;
  std::shared_ptr<common::command::RealRunner> runner_;
  std::vector<common::backup::VSSWriterConfig> writers_;
  vss::testing_::FakeVSS vss_;
  vss::testing_::FakeTracker tracker_;
  vss::Environment env_;
};

// Each volume joins the set with its own block size, in the order given (a
// volume without its description with 0); the set is recorded in the store.
TEST_F(MakerTest, ASetOfTheVolumesWithTheirBlockSizes) {
  VSSSnapshotSetMaker maker(db_.get(), std::string(vss::msShadowCopyProvider), env_);
  auto got = make(maker, {volume(kE, 65536), volume(kC, std::nullopt)});
  ASSERT_TRUE(got.set) << (got.err ? got.err->Text() : "");
  EXPECT_EQ(got.code, common::backup::NoError);
  EXPECT_EQ(got.err, nullptr);
  EXPECT_EQ(got.set->SnapshotID(), kSnap);
  const std::string setID = got.set->SnapshotSetID();
  ASSERT_GE(tracker_.calls.size(), 2u);
  EXPECT_EQ(tracker_.calls[0], "prepare " + kEPath + " " + setID + " 65536");
  EXPECT_EQ(tracker_.calls[1], "prepare " + kCPath + " " + setID + " 0");
  EXPECT_EQ(*db_->ShadowCopyIDs(), std::vector<std::string>{setID});
  ASSERT_TRUE(got.set->Close());
  EXPECT_TRUE(db_->ShadowCopyIDs()->empty());
}

// A set that cannot be made carries the backup error code 8000 and no set.
TEST_F(MakerTest, AFailureCarriesTheSnapshotSetCode) {
  VSSSnapshotSetMaker maker(db_.get(), "not a provider", env_);
  auto got = make(maker, {volume(kC, 4096)});
  EXPECT_EQ(got.set, nullptr);
  EXPECT_EQ(got.code, common::backup::ErrorCreatingSnapshotSet);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(errs::Nearest(got.err)->Message(), "invalid VSS provider ID");
  EXPECT_TRUE(vss_.calls.empty());
}

// Left-over sets are deleted at start-up through the configured provider's
// service; only the records of sets deleted go, an empty record is skipped.
TEST_F(MakerTest, ClearingDropsTheRecordsOfDeletedSetsOnly) {
  VSSSnapshotSetMaker maker(db_.get(), std::string(vss::msShadowCopyProvider), env_);
  vss_.sets = {"{00000000-0000-0000-0000-0000000000A1}"};
  ASSERT_TRUE(db_->AddShadowCopyID("{00000000-0000-0000-0000-0000000000A1}"));
  ASSERT_TRUE(db_->AddShadowCopyID(""));
  ASSERT_TRUE(db_->AddShadowCopyID("not a set"));
  maker.ClearSnapshotSets(log_);
  auto left = *db_->ShadowCopyIDs();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"", "not a set"}));
  EXPECT_EQ(vss_.count("DeleteSnapshots {00000000-0000-0000-0000-0000000000A1} false"), 1u);
  EXPECT_EQ(vss_.count("DeleteSnapshots  false"), 0u);
  EXPECT_TRUE(vss_.sets.empty());
  EXPECT_EQ(vss_.open, 0);
}

}  // namespace
}  // namespace kelvo::agent::snap
