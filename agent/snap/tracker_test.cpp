#include "agent/snap/tracker.h"

#include <gtest/gtest.h>

namespace kelvo::agent::snap {
namespace {

// Records what reaches the tracker; only the snapshot calls answer.
class RecordingTracker final : public cbt::Tracker {
 public:
  // The calls a snapshot does not need answer with an error, so a wrapper that began to use one
  // would get a failure and not a made-up value.
  errs::Result<cbt::ChangeFileDescription> ChangeFileInfo(const std::string&) override { return no(); }
  errs::Status DeleteTrackingID(const std::string&, const cbt::TrackingID&) override { return no(); }
  errs::Status Disable(const std::string&) override { return no(); }
  errs::Status DisableShutdownTracking(const std::string&) override { return no(); }
  errs::Result<cbt::TrackingID> EndSnapshot(const std::string& path, const cbt::SnapshotSetID& set,
                                            bool ok) override {
    // The set ID is written from its parsed form, so the record shows what the parser understood
    // and not the text the test passed in.
    calls.push_back("end " + path + " " + set.String() + (ok ? " true" : " false"));
    // Bare hex digits go in here, while the test expects braces, dashes and capitals, so the
    // wrapper has to format the ID itself.
    return *cbt::NewTrackingID("0a0b0c0d0e0f40008000000000000001");
  }
  errs::Result<cbt::IncrementalRanges> Incremental(const common::backup::VolumeInfoWithID&, const std::string&,
                                                   const cbt::TrackingID&, const cbt::TrackingID&) override {
    return no();
  }
  errs::Status PrepareForSnapshot(const std::string& path, const cbt::SnapshotSetID& set,
                                  std::uint32_t blockSize) override {
    calls.push_back("prepare " + path + " " + set.String() + " " + std::to_string(blockSize));
    return {};
  }
  errs::Status Reset(const std::string&, const cbt::TrackingID&) override { return no(); }
  errs::Result<std::string> State(const std::string&) override { return no(); }
  errs::Result<std::vector<cbt::TrackingID>> TrackingIDs(const std::string&) override { return no(); }
  errs::Result<cbt::TrackingRecord> TrackingInfo(const std::string&, const cbt::TrackingID&) override { return no(); }

  std::vector<std::string> calls;

 private:
  static std::unexpected<errs::Err> no() { return std::unexpected(errs::Plain("not used")); }
};

TEST(CBTSnapshotTracker, SetIDsAndTrackingIDsCrossAsText) {
  auto rec = std::make_shared<RecordingTracker>();
  CBTSnapshotTracker t(rec);
  const std::string volume = "\\\\?\\Volume{0e0e0e0e-0000-4000-8000-00000000000e}\\";

  auto refused = t.PrepareForSnapshot(volume, "not a set", 4096);
  ASSERT_FALSE(refused);
  // The refusal has to carry the offending text as a field, which lets a log reader see which ID
  // was bad.
  EXPECT_EQ(errs::Nearest(refused.error())->Fields().at("vss_snapshot_set_id"), errs::Value("not a set"));
  EXPECT_FALSE(t.EndSnapshot(volume, "{0000}", true));
  EXPECT_TRUE(rec->calls.empty());

  ASSERT_TRUE(t.PrepareForSnapshot(volume, "{0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d}", 4096));
  // The same set as above in capitals: both spellings have to reach the tracker as one ID. The
  // false has to arrive unchanged, and the recorder still answers with an ID.
  auto id = t.EndSnapshot(volume, "{0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D}", false);
  ASSERT_TRUE(id) << id.error()->Text();
  EXPECT_EQ(*id, "{0A0B0C0D-0E0F-4000-8000-000000000001}");
  const std::vector<std::string> want = {"prepare " + volume + " {0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D} 4096",
                                         "end " + volume + " {0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D} false"};
  EXPECT_EQ(rec->calls, want);
}

}  // namespace
}  // namespace kelvo::agent::snap
