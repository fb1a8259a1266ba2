/*
 * Pins down the rules of the inventory and writer records: when lists override single members,
 * what a cloned disk shares with its source, and which keys and text the writers produce. The two
 * precedence tests run tables of cases and then check a few lookups that don't fit the table. The
 * others build one or two records and compare the results directly. The records are filled by
 * hand, so no real disk or writer is needed.
 */
#include "common/backup/model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvo::common::backup {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

id::PartitionID P(const char* s) { return id::PartitionID(s); }
id::DiskID D(const char* s) { return id::DiskID(s); }
id::VolumeID V(const char* s) { return id::VolumeID(s); }

// Builds an extent from its two IDs. An empty partition string makes it disk-backed; offsets,
// length and index keep their zero defaults, as the tested methods don't read them.
VolumeExtent ext(const char* part, const char* disk) {
  VolumeExtent e;
  e.PartitionID = P(part);
  e.DiskID = D(disk);
  e.BackingKind = *part ? BackingKindPartition : BackingKindDisk;
  return e;
}

// Each row gives a volume's extents and own IDs with the answers expected from every identifier
// method. The own IDs part_x and disk_x appear in no extent, so an answer containing them would
// show that the fallback was used wrongly.
TEST(VolumeInfoWithIDTest, IdentifiersComeFromExtentsWhenThereAreAny) {
  struct Case {
    const char* name;
    std::vector<VolumeExtent> extents;
    const char *ownPart, *ownDisk;
    std::vector<id::PartitionID> parts;
    std::vector<id::DiskID> disks;
    const char *primaryPart, *primaryDisk;
    bool spanned;
  };
  const Case cases[] = {
      {"no extents, own IDs", {}, "part_a", "disk_a", {P("part_a")}, {D("disk_a")}, "part_a", "disk_a", false},
      {"no extents, no IDs", {}, "", "", {}, {}, "", "", false},
      {"three extents, two on one partition",
       {ext("part_a", "disk_a"), ext("part_b", "disk_b"), ext("part_a", "disk_a")},
       "part_x", "disk_x",
       {P("part_a"), P("part_b")}, {D("disk_a"), D("disk_b")}, "part_a", "disk_a", true},
      // Pieces backed by the disk itself name no partition but still count.
      {"disk-backed extents", {ext("", "disk_a"), ext("", "disk_a")}, "part_x", "disk_x",
       {}, {D("disk_a")}, "", "disk_a", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The values are matched to the members by position, so a member added or moved in
    // VolumeInfoWithID must be followed here.
    VolumeInfoWithID v{std::make_shared<types::VolumeInfo>(), V("v_x"), c.extents, P(c.ownPart), D(c.ownDisk), {}};
    EXPECT_EQ(v.AllPartitionIDs(), c.parts);
    EXPECT_EQ(v.AllDiskIDs(), c.disks);
    EXPECT_EQ(v.PrimaryPartitionID(), P(c.primaryPart));
    EXPECT_EQ(v.PrimaryDiskID(), D(c.primaryDisk));
    EXPECT_EQ(v.IsSpanned(), c.spanned);
    // These loops run over the expected IDs, so a row that expects none checks nothing here.
    for (const auto& p : c.parts) EXPECT_TRUE(v.UsesPartition(p));
    for (const auto& d : c.disks) EXPECT_TRUE(v.UsesDisk(d));
    // With extents the volume's own IDs no longer count.
    EXPECT_EQ(v.UsesPartition(P("part_x")), false);
    EXPECT_EQ(v.UsesDisk(D("disk_x")), false);
  }

  // Without extents the query is plain equality, so an empty ID matches a volume that has none.
  VolumeInfoWithID bare{std::make_shared<types::VolumeInfo>(), V("v_x"), {}, {}, {}, {}};
  EXPECT_TRUE(bare.UsesPartition(P("")));
  EXPECT_FALSE(bare.UsesPartition(P("part_a")));
}

TEST(PartitionInfoWithIDTest, ListAndMapTakePrecedenceOverTheSingleVolume) {
  PartitionInfoWithID listed;
  listed.VolumeIDs = {V("a"), V("b")};
  // Only the second volume gets a name in the map. The primary volume a is left unnamed, which
  // forces PrimaryVolumeName back to M.
  listed.VolumeNames = {{V("b"), "N"}};
  listed.VolumeID = V("c");
  listed.VolumeName = "M";

  PartitionInfoWithID single;
  single.VolumeID = V("c");
  single.VolumeName = "M";

  PartitionInfoWithID none;

  struct Case {
    const char* name;
    // A reference, not a copy: the rows read the records declared above, which must outlive the
    // table. The change to the listed record further down comes after the loop, so it doesn't
    // affect these expectations.
    const PartitionInfoWithID& p;
    const char *primaryID, *primaryName;
    bool has, multiple;
    std::vector<id::VolumeID> all;
  };
  const Case cases[] = {
      {"list", listed, "a", "M", true, true, {V("a"), V("b")}},
      {"single", single, "c", "M", true, false, {V("c")}},
      {"none", none, "", "", false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.p.PrimaryVolumeID(), V(c.primaryID));
    EXPECT_EQ(c.p.PrimaryVolumeName(), c.primaryName);
    EXPECT_EQ(c.p.HasVolumes(), c.has);
    EXPECT_EQ(c.p.HasMultipleVolumes(), c.multiple);
    EXPECT_EQ(c.p.AllVolumeIDs(), c.all);
  }

  EXPECT_EQ(listed.GetVolumeName(V("b")), "N");
  // Volume a is in the list but has no name in the map and isn't the single volume, so it gets
  // neither N nor M.
  EXPECT_EQ(listed.GetVolumeName(V("a")), "");
  EXPECT_EQ(listed.GetVolumeName(V("c")), "M") << "the single volume keeps its name";
  EXPECT_FALSE(listed.ContainsVolume(V("c"))) << "the list decides membership";
  EXPECT_TRUE(listed.ContainsVolume(V("b")));
  EXPECT_TRUE(single.ContainsVolume(V("c")));
  EXPECT_EQ(single.GetVolumeName(V("c")), "M");
  EXPECT_EQ(single.GetVolumeName(V("d")), "");

  // A name for the first volume in the map wins over the single name.
  listed.VolumeNames[V("a")] = "A";
  EXPECT_EQ(listed.PrimaryVolumeName(), "A");
}

// Changes one member at a time, so that a comparison ignoring either the status or the reason
// would fail.
TEST(PolicyTest, EqualComparesStatusAndReason) {
  Policy a{PolicyStatus(PolicyStatusIncluded), "default"};
  EXPECT_TRUE(a.Equal(Policy{PolicyStatus(PolicyStatusIncluded), "default"}));
  EXPECT_FALSE(a.Equal(Policy{PolicyStatus(PolicyStatusIncluded), "user"}));
  EXPECT_FALSE(a.Equal(Policy{PolicyStatus(PolicyStatusExcluded), "default"}));
}

TEST(DiskInfoWithIDTest, CloneCopiesTheDiskRecordAndSharesPartitions) {
  auto part = std::make_shared<types::PartitionInfo>();
  auto disk = std::make_shared<types::DiskInfo>();
  disk->Serial = "S";
  // The same partition record is put in the disk record's list and in the wrapper's list, because
  // Clone handles the two by different routes and both must keep sharing it.
  disk->Partitions = {part};
  DiskInfoWithID src{disk, D("disk_a"), {PartitionInfoWithID{part, P("part_a"), {}, {}, {}, {}, {}}},
                     Policy{PolicyStatus(PolicyStatusExcluded), "r"}};

  DiskInfoWithID copy = src.Clone();
  // Stops the test when the record is shared, since the edits below would then reach the source.
  ASSERT_NE(copy.DiskInfo, src.DiskInfo);
  EXPECT_EQ(copy->Serial, "S");
  EXPECT_EQ(copy->Partitions.front(), part);
  EXPECT_EQ(copy.Partitions.front().PartitionInfo, part);
  EXPECT_EQ(copy.DiskID, src.DiskID);
  EXPECT_TRUE(copy.Policy.Equal(src.Policy));

  // Emptying the copy's list and changing its serial must leave the source with one partition and
  // serial S, which shows that the list itself was copied and only its elements are shared.
  copy->Partitions.clear();
  copy->Serial = "T";
  EXPECT_EQ(src->Partitions.size(), 1u);
  EXPECT_EQ(src->Serial, "S");
}

TEST(WriterRecordsTest, Fields) {
  VSSWriter w;
  w.WriterID = "id";
  w.State = 1;
  w.LastError = "No error";
  auto f = w.Fields();
  // The count catches a field added without a matching change here; the lookups by key catch a
  // renamed one.
  EXPECT_EQ(f.size(), 6u);
  EXPECT_EQ(f.at("vss_writer_id").Text(), "id");
  EXPECT_EQ(f.at("vss_writer_state").Text(), "1");
  EXPECT_EQ(f.at("vss_writer_last_error").Text(), "No error");
  w.WriterName = "A \"quoted\" name";
  // Compares the whole text, so key order matters too. The quotes in the name must come out
  // escaped, the state is a bare number, and unset strings are written as empty rather than left
  // out.
  EXPECT_EQ(w.ToJSON(),
            R"({"vss_writer_id":"id","vss_writer_name":"A \"quoted\" name","vss_writer_instance_id":"",)"
            R"("vss_writer_state":1,"vss_writer_state_description":"","vss_writer_last_error":"No error"})");

  VSSWriterConfig c;
  c.WriterName = "n";
  c.Excluded = true;
  auto g = c.Fields();
  EXPECT_EQ(g.size(), 3u);
  EXPECT_EQ(g.at("vss_writer_name").Text(), "n");
  EXPECT_EQ(g.at("vss_writer_excluded").Text(), "true");
  // The JSON keys lack the vss_ prefix that the log fields above carry, so the two sets of names
  // can't be swapped.
  EXPECT_EQ(c.ToJSON(), R"({"writer_id":"","writer_name":"n","excluded":true})");
}

}  // namespace
}  // namespace kelvo::common::backup
