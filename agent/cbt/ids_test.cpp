/*
 * Checks the text and byte forms of tracking IDs, the change-file names derived from a volume
 * path, and which volume paths are accepted. The cases compare strings and values and create no
 * `Library`. The first test takes an ID from text to bytes and back; the second feeds the GUID and
 * folder taken from one path into the name builders; the third sets a valid path against malformed
 * ones.
 */
#include "agent/cbt/ids.h"

#include <gtest/gtest.h>

namespace kelvo::agent::cbt {
namespace {

TEST(TrackingIDTest, ParsesTheThreeFormsAndRefusesTheRest) {
  const std::string braced = "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";
  for (std::string_view text : {"0a1b2c3d4e5f60718293a4b5c6d7e8f9", "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9",
                                "{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}"}) {
    auto id = NewTrackingID(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->String(), braced);
    EXPECT_EQ(id->Data1, 0x0A1B2C3Du);
    EXPECT_EQ(id->Data4[7], 0xF9);
  }
  // The near misses matter most: with the dash moved the text still has 36 characters and 32
  // digits, and with `]` at the end it still has 38, so a check of length or digit count alone
  // would let both through.
  for (std::string_view text : {"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9X", "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9",
                                "0A1B2C3D4-E5F-6071-8293-A4B5C6D7E8F9", "0a1b2c3d4e5f60718293a4b5c6d7e8fg", "",
                                "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9]"}) {
    auto id = NewTrackingID(text);
    ASSERT_FALSE(id) << text;
    auto e = errs::Nearest(id.error());
    EXPECT_EQ(e->Message(), "tracking ID is not a valid GUID");
    EXPECT_EQ(e->Fields().at("cbt_tracking_id").Text(), text);
  }
  // The library's byte layout: the first three groups little-endian.
  auto id = *NewTrackingID(braced);
  // Data1 0x0A1B2C3D is stored as 3D 2C 1B 0A and Data2 0x4E5F as 5F 4E, while Data4 keeps its
  // text order, so byte 8 is 0x82.
  GUIDBytes b = id.Bytes();
  EXPECT_EQ(b[0], 0x3D);
  EXPECT_EQ(b[4], 0x5F);
  EXPECT_EQ(b[8], 0x82);
  EXPECT_EQ(TrackingID::FromBytes(b), id);
  EXPECT_EQ(SnapshotSetID::FromBytes(b).Fields().count("vss_snapshot_set_id"), 1u);
}

TEST(ChangeFileNamesTest, NamesFromTheVolumePath) {
  const std::string p = "\\\\?\\Volume{5e2d0b2c-aa11-4f00-9c3e-0123456789ab}\\";
  auto g = VolumeGUIDFromPath(p);
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, "5e2d0b2c-aa11-4f00-9c3e-0123456789ab") << "in the path's own case";
  std::string dir = ChangeFileDir(p);
  EXPECT_EQ(dir, p + ".KelvoAgent");
  auto t = *NewTrackingID("11111111-2222-3333-4444-555555555555");
  // The IDs are parsed from lower case but expected in upper case, while the volume GUID keeps the
  // path's case, so one file name can mix both.
  SnapshotSetID s{*NewTrackingID("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee")};
  EXPECT_EQ(VolumeChangeFilePath(dir, *g, t),
            dir + "\\5e2d0b2c-aa11-4f00-9c3e-0123456789ab_{11111111-2222-3333-4444-555555555555}_vol.cbt");
  EXPECT_EQ(ShadowChangeFilePath(dir, *g, t, s),
            dir + "\\5e2d0b2c-aa11-4f00-9c3e-0123456789ab_{11111111-2222-3333-4444-555555555555}_shadow_"
                  "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}.cbt");
  EXPECT_EQ(ShutdownChangeFilePath(dir), dir + "\\shutdown.cbt");
  auto none = VolumeGUIDFromPath("C:\\");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error()->Text(), "no GUID found in path: C:\\");

  EXPECT_EQ(ChangeFileTypeName(ChangeFileTypeVolume), "Volume");
  EXPECT_EQ(ChangeFileTypeName(ChangeFileTypeRecovered), "Recovered");
  // `ChangeFileTypeMax` is the bound after the last kind, not a kind, so it has no name of its
  // own.
  EXPECT_EQ(ChangeFileTypeName(ChangeFileTypeMax), "Unknown");
}

TEST(ChangeFileNamesTest, OnlyVolumeGUIDPathsAreValid) {
  EXPECT_TRUE(ValidateVolumePath("\\\\?\\Volume{5e2d0b2c-aa11-4f00-9c3e-0123456789AB}\\"));
  // The last entry begins with a complete valid path, so the match must cover the whole text and
  // not just its start.
  for (std::string_view bad : {
           "\\\\?\\Volume{5e2d0b2c-aa11-4f00-9c3e-0123456789ab}",        // no closing backslash
           "C:\\",
           "\\\\?\\Volume{5e2d0b2c-aa11-4f00-9c3e-0123456789ab}\\x\\",   // a folder
           "\\\\?\\Volume{5e2d0b2c-aa11-4f00-9c3e-0123456789a\"}\\",     // a quote
           "\\\\?\\Volume{5e2d0b2c-aa11-4f00-9c3e-0123456789a'}\\",
           "\\\\?\\Volume{5e2d0b2c-aa11-4f00-9c3e0-123456789ab}\\",     // a dash moved
           "\\\\?\\Volume{5e2d0b2c-aa11-4f00-9c3e-0123456789ab}\\; rm -r x",
       }) {
    EXPECT_FALSE(ValidateVolumePath(bad)) << bad;
  }
}

}  // namespace
}  // namespace kelvo::agent::cbt
