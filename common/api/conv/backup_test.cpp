/*
 * Checks the conversions by building model values, turning them into messages and comparing both
 * the message and what comes back from it. Three of the inventory tests start from
 * fullInventory(), which makes new shared records on each call, so a test may edit its copy
 * without touching another. The round trip also passes through serialized bytes, and the
 * older-sender case builds its message by hand. Status and firmware variables are checked in one
 * direction only.
 */
#include "common/api/conv/backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "common/api/conv/timestamp.h"
#include "common/api/conv/utf8.h"

namespace kelvo::common::api::conv {
namespace {

namespace types = common::disk::types;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An inventory with every field set to a value of its own: one spanned
// volume with two extents and two disk pieces, one disk with two partitions.
backup::VolumesAndDisks fullInventory() {
  auto v = std::make_shared<types::VolumeInfo>();
  v->RootPath = "C:\\";
  v->RootPathValid = true;
  // Set although the message does not carry it, so the round trip can show that it comes back as
  // false.
  v->DriveLetterMount = true;
  v->Name = "System";
  v->SerialNumberString = "1234-ABCD";
  v->FileSystemRecognized = true;
  v->FileSystem.value = "NTFS";
  v->BytesPerSector = 512;
  v->SectorsPerBlock = 8;
  v->BlockSize = 4096;
  // The ull suffix makes the shift 64 bits wide. The size lies beyond 32 bits, so a narrowing copy
  // on the way would change it and fail the comparison.
  v->Size = 1ull << 40;
  v->FreeSize = 1ull << 39;
  // All are true because false is the default: a flag forgotten in either direction would
  // otherwise compare equal.
  v->InvalidPath = v->NoRootDir = v->Removable = v->Fixed = v->Remote = v->CDROM = v->RAMDisk = true;
  v->GUID = "0a0b0c0d-0000-1111-2222-333344445555";
  v->MountPoints = {"C:\\", "D:\\mnt\\"};
  // The first piece gives disk number 3 and start byte 1048576, which are the values expected in
  // the message.
  v->DiskExtents = {std::make_shared<types::DiskExtent>(types::DiskExtent{3, 1048576, 4096}),
                    std::make_shared<types::DiskExtent>(types::DiskExtent{4, 2097152, 8192})};
  // The 9 and 77 differ from the first disk piece on purpose. If they turned up in the message,
  // the plain fields would have been sent instead of the computed ones.
  v->PhysicalDiskNumber = 9;
  v->StartExtentBytePosition = 77;
  v->VolumeDeviceName = "\\Device\\HarddiskVolume3";
  v->BootVolume = v->SystemVolume = v->ReadOnly = true;
  v->FullVolumePath = "\\\\?\\Volume{0a0b0c0d-0000-1111-2222-333344445555}\\";
  v->NoDisk = v->NotReady = v->BitLockerLocked = v->EncryptionLocked = v->ClusteredSharedVolume = true;
  v->VGName = "vg";
  v->LVName = "lv";

  backup::VolumeInfoWithID vol;
  vol.VolumeInfo = v;
  vol.VolumeID = id::VolumeID("v_aaaaaaaaaaaa");
  // These two have a valid form but match no extent, so the test can tell the volume's own
  // identifiers from those of its first extent.
  vol.PartitionID = id::PartitionID("part_ownownownown");
  vol.DiskID = id::DiskID("disk_ownownownown");
  // A policy is set here and on the disk and partitions so that its absence after the round trip
  // means something.
  vol.Policy = {backup::PolicyStatus(backup::PolicyStatusIncluded), "default"};
  // The first extent lies on the partition and disk built below. The second starts at volume
  // offset 4096, right where the first one's 4096 bytes end, and sits directly on a disk, so its
  // partition is empty. The backing offsets repeat the starts of the two disk pieces.
  vol.Extents = {
      {id::ExtentID("ext_000000000001"), id::PartitionID("part_bbbbbbbbbbbb"), id::DiskID("disk_cccccccccccc"),
       "partition", 0, 1048576, 4096, 0},
      // Extent identifiers travel unchecked.
      {id::ExtentID("anything"), {}, id::DiskID("disk_dddddddddddd"), "disk", 4096, 2097152, 8192, 1},
  };

  auto disk = std::make_shared<types::DiskInfo>();
  disk->PhysicalDiskNumber = 3;
  disk->Device = "\\\\.\\PhysicalDrive3";
  disk->Serial = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9a0b1";
  disk->PartitionLayout = types::PartitionLayoutGPT;
  disk->Size = 1ll << 41;
  disk->LogicalBlockSize = 512;
  disk->PhysicalBlockSize = 4096;
  disk->GPTSpace = 16384;
  disk->Valid = disk->Dynamic = disk->Removable = true;
  disk->ProductModel = "Model";
  disk->ProductSerial = "PS1";

  backup::DiskInfoWithID d;
  // The record is shared, so the partitions pushed to disk->Partitions in the loop below are seen
  // through d.DiskInfo as well.
  d.DiskInfo = disk;
  d.DiskID = id::DiskID("disk_cccccccccccc");
  d.Policy = {backup::PolicyStatus(backup::PolicyStatusForceExcluded), "user"};
  // Partition 0 is primary and linked to two volumes; partition 1 is logical and has only the
  // single volume.
  for (int i = 0; i < 2; ++i) {
    auto p = std::make_shared<types::PartitionInfo>();
    p->PhysicalDiskNumber = 3;
    p->PartitionCode = 0xEF + i;
    p->PartitionType = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
    p->PartitionName = "part " + std::to_string(i);
    p->PartitionRole = i ? types::PartitionRoleLogical : types::PartitionRolePrimary;
    p->StartBytePosition = 1048576 * (i + 1);
    // The data position equals the start for partition 0 (1048576) and lies 512 bytes after it for
    // partition 1 (2097152 + 512 = 2097664), so mixing up the two fields shows in the second
    // partition.
    p->PartitionDataBytePosition = 1048576 * (i + 1) + 512 * i;
    p->LengthBytes = 4096;
    p->GUID = "guid-" + std::to_string(i);
    p->Bootable = i == 0;
    // Not carried by the message; the round trip expects 0 in its place.
    p->PartitionNumber = static_cast<std::uint64_t>(i + 1);
    p->VGName = "vg" + std::to_string(i);
    // The same pointer goes into the disk's list and into the record with identifiers, which is
    // the sharing that fromProtoDisk sets up again.
    disk->Partitions.push_back(p);

    backup::PartitionInfoWithID withID;
    withID.PartitionInfo = p;
    withID.PartitionID = id::PartitionID(i ? "part_eeeeeeeeeeee" : "part_bbbbbbbbbbbb");
    withID.VolumeID = id::VolumeID("v_ffffffffffff");
    withID.VolumeName = "single";
    withID.Policy = d.Policy;
    if (i == 0) {
      // The list wins over the single volume; the map has no name for its
      // first entry, so the single name is reported.
      withID.VolumeIDs = {id::VolumeID("v_aaaaaaaaaaaa"), id::VolumeID("v_gggggggggggg")};
      withID.VolumeNames = {{id::VolumeID("v_gggggggggggg"), "second"}};
    }
    d.Partitions.push_back(withID);
  }
  return {{vol}, {d}};
}

// Looks first at the message itself, then at what a receiver makes of it, comparing with a copy of
// the input in which the uncarried fields are reset.
TEST(InventoryConvTest, RoundTripKeepsEveryCarriedField) {
  auto in = fullInventory();
  auto msg = VolumesAndDisksToProto(in);

  // What crosses the wire for the fields the model computes.
  ASSERT_EQ(msg.volumes_size(), 1);
  EXPECT_EQ(msg.volumes(0).partition_id(), "part_bbbbbbbbbbbb") << "the first extent's";
  EXPECT_EQ(msg.volumes(0).disk_id(), "disk_cccccccccccc");
  EXPECT_EQ(msg.volumes(0).physical_disk_number(), 3);
  EXPECT_EQ(msg.volumes(0).start_extent(), 1048576);
  // The message has fields that this conversion leaves unset: include and present here, and the
  // disk's policy, its VM disk ID and the partition's disk ID below. The checks fail if someone
  // starts to fill them.
  EXPECT_FALSE(msg.volumes(0).include());
  EXPECT_FALSE(msg.volumes(0).present());
  ASSERT_EQ(msg.disks_size(), 1);
  EXPECT_FALSE(msg.disks(0).has_policy());
  EXPECT_EQ(msg.disks(0).vm_disk_id(), "");
  EXPECT_EQ(msg.disks(0).partitions(0).volume_id(), "v_aaaaaaaaaaaa");
  EXPECT_EQ(msg.disks(0).partitions(0).volume_name(), "single");
  EXPECT_EQ(msg.disks(0).partitions(0).disk_id(), "");

  // Through bytes, as a peer receives it.
  pb::AgentVolumesAndDisks received;
  ASSERT_TRUE(received.ParseFromString(msg.SerializeAsString()));
  auto out = VolumesAndDisksFromProto(&received);
  // The comparisons below read through out, so the test has to stop here if the conversion failed.
  ASSERT_TRUE(out) << out.error()->Text();

  // Expected: the input less what is not carried.
  const auto& vin = in.Volumes[0];
  // A copy of the record, so that resetting fields for the expectation leaves the input as it was.
  auto vexp = *vin.VolumeInfo;
  vexp.DriveLetterMount = false;
  // The receiver keeps the computed values in the plain fields, so 3 and 1048576 are expected here
  // where the input held 9 and 77.
  vexp.PhysicalDiskNumber = vin->PrimaryDiskNumber();
  vexp.StartExtentBytePosition = vin->PrimaryStartPosition();
  vexp.DiskExtents.clear();
  ASSERT_EQ(out->Volumes.size(), 1u);
  const auto& vout = out->Volumes[0];
  // Comparing the JSON checks all the fields it renders at once and shows the differing text on
  // failure.
  EXPECT_EQ(vout->JSON(), vexp.JSON());
  EXPECT_EQ(vout.VolumeID, vin.VolumeID);
  // This includes the second extent, whose identifier "anything" has no valid form and still has
  // to come through.
  EXPECT_EQ(vout.Extents, vin.Extents);
  EXPECT_EQ(vout.PartitionID, vin.PrimaryPartitionID());
  EXPECT_EQ(vout.DiskID, vin.PrimaryDiskID());
  EXPECT_TRUE(vout.Policy.Equal({}));

  const auto& din = in.Disks[0];
  ASSERT_EQ(out->Disks.size(), 1u);
  const auto& dout = out->Disks[0];
  EXPECT_EQ(dout.DiskID, din.DiskID);
  EXPECT_TRUE(dout.Policy.Equal({}));
  ASSERT_EQ(dout.Partitions.size(), 2u);
  auto dexp = *din.DiskInfo;
  // Copying the disk record copies only pointers to its partitions. They are dropped and replaced
  // by changed copies, since editing through the pointers would alter the input too.
  dexp.Partitions.clear();
  for (size_t i = 0; i < 2; ++i) {
    const auto& pin = din.Partitions[i];
    const auto& pout = dout.Partitions[i];
    auto pexp = std::make_shared<types::PartitionInfo>(*pin.PartitionInfo);
    pexp->PartitionNumber = 0;
    dexp.Partitions.push_back(pexp);
    EXPECT_EQ(pout->JSON(), pexp->JSON());
    EXPECT_EQ(pout.PartitionID, pin.PartitionID);
    // Partition 0 had a list of two volumes and comes back with the first of them as its single
    // volume, while the list itself stays empty.
    EXPECT_EQ(pout.VolumeID, pin.PrimaryVolumeID());
    EXPECT_EQ(pout.VolumeName, pin.PrimaryVolumeName());
    EXPECT_THAT(pout.VolumeIDs, IsEmpty());
    EXPECT_THAT(pout.VolumeNames, IsEmpty());
    EXPECT_TRUE(pout.Policy.Equal({}));
    // The disk record lists the same partition records.
    EXPECT_EQ(dout->Partitions[i], pout.PartitionInfo);
  }
  // Compared after the loop, once dexp lists its partitions with their numbers set to 0.
  EXPECT_EQ(dout->JSON(), dexp.JSON());
}

// Each case changes one valid message and expects either success or the exact error text. Together
// they pin which identifiers are required (those of the volume, disk and partition themselves),
// which may be empty (references to another object) and which are not checked (those of extents).
TEST(InventoryConvTest, IdentifiersFromPeersAreChecked) {
  struct Case {
    const char* name;
    // Edits the message in place, after conversion, because the checks apply to what a peer sends
    // and not to the model.
    std::function<void(pb::AgentVolumesAndDisks&)> bend;
    const char* error;  // "" for success
  };
  // The case with a trailing space shows that identifiers are not trimmed, and the upper-case one
  // that letters are not folded. Both errors repeat the text exactly as it was received.
  const Case cases[] = {
      {"as sent", [](auto&) {}, ""},
      {"volume without identifier", [](auto& m) { m.mutable_volumes(0)->clear_volume_id(); },
       "invalid volume ID: "},
      {"upper-case volume identifier", [](auto& m) { m.mutable_volumes(0)->set_volume_id("v_AAAAAAAAAAAA"); },
       "invalid volume ID: v_AAAAAAAAAAAA"},
      {"volume without partition and disk",
       [](auto& m) {
         // Both references are cleared in one case, since optionalID treats empty text alike for
         // each of them.
         m.mutable_volumes(0)->clear_partition_id();
         m.mutable_volumes(0)->clear_disk_id();
       },
       ""},
      {"volume on a bad partition", [](auto& m) { m.mutable_volumes(0)->set_partition_id("part_1"); },
       "invalid partition ID: part_1"},
      {"volume on a bad disk", [](auto& m) { m.mutable_volumes(0)->set_disk_id("disk_cccccccccccc "); },
       "invalid disk ID: disk_cccccccccccc "},
      {"extent identifiers unchecked", [](auto& m) { m.mutable_volumes(0)->mutable_extents(0)->set_disk_id("x"); },
       ""},
      {"disk without identifier", [](auto& m) { m.mutable_disks(0)->clear_disk_id(); }, "invalid disk ID: "},
      {"partition without identifier", [](auto& m) { m.mutable_disks(0)->mutable_partitions(1)->clear_partition_id(); },
       "invalid partition ID: "},
      {"partition without volume", [](auto& m) { m.mutable_disks(0)->mutable_partitions(0)->clear_volume_id(); }, ""},
      {"partition on a bad volume",
       [](auto& m) { m.mutable_disks(0)->mutable_partitions(0)->set_volume_id("vol_aaaaaaaaaaaa"); },
       "invalid volume ID: vol_aaaaaaaaaaaa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built again for every case, so one case's change cannot leak into the next.
    auto msg = VolumesAndDisksToProto(fullInventory());
    c.bend(msg);
    auto out = VolumesAndDisksFromProto(&msg);
    if (*c.error == '\0') {
      EXPECT_TRUE(out) << out.error()->Text();
    } else {
      // Has to be an ASSERT: reading error() from a result that holds a value is undefined
      // behaviour.
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error()->Text(), c.error);
    }
  }

  auto none = VolumesAndDisksFromProto(nullptr);
  ASSERT_TRUE(none);
  EXPECT_THAT(none->Volumes, IsEmpty());
  EXPECT_THAT(none->Disks, IsEmpty());
}

// The message is built by hand without a role, because fullInventory() gives each partition one.
TEST(InventoryConvTest, PartitionFromAnOlderSenderIsPrimary) {
  pb::AgentVolumesAndDisks msg;
  auto* disk = msg.add_disks();
  disk->set_disk_id("disk_cccccccccccc");
  auto* p = disk->add_partitions();
  // No volume is set either, which is allowed for a partition.
  p->set_partition_id("part_bbbbbbbbbbbb");
  p->set_start_byte_position(32256);
  p->set_partition_data_byte_position(99);  // ignored without a role
  auto out = VolumesAndDisksFromProto(&msg);
  ASSERT_TRUE(out);
  const auto& part = out->Disks[0].Partitions[0];
  EXPECT_EQ(part->PartitionRole, types::PartitionRolePrimary);
  // The start position is expected and not the 99 that was sent, since a missing role makes the
  // receiver ignore the data position.
  EXPECT_EQ(part->PartitionDataBytePosition, 32256);
}

TEST(InventoryConvTest, MachineTextsBecomeValidUTF8) {
  auto in = fullInventory();
  // The bytes 0xFF and 0xFE cannot occur in UTF-8 at all.
  in.Disks[0]->Serial = "WD-\xff\xfe";
  // 0xC3 opens a two-byte sequence, but the text ends before the second byte.
  in.Volumes[0]->Name = "Daten \xc3";
  // 0x80 is a continuation byte with no lead byte before it. The name sits two levels deep, so it
  // also checks that the cleaning reaches nested messages.
  in.Disks[0].Partitions[0]->PartitionName = "EFI\x80";
  auto msg = VolumesAndDisksToProto(in);
  // Each bad byte gets a replacement character of its own, so two are expected after "WD-".
  EXPECT_EQ(msg.disks(0).serial(), std::string("WD-") + std::string(kReplacementCharacter) +
                                       std::string(kReplacementCharacter));
  EXPECT_TRUE(IsValidUTF8(msg.volumes(0).name()));
  EXPECT_TRUE(IsValidUTF8(msg.disks(0).partitions(0).partition_name()));
  pb::AgentVolumesAndDisks received;
  EXPECT_TRUE(received.ParseFromString(msg.SerializeAsString()));
}

// Converts one status with a volume, a disk and a partition, then a default one. The counters run
// from 1 to 16 without a repeat, so two swapped fields cannot go unnoticed.
TEST(BackupStatusConvTest, EveryCarriedFieldAndTheZeroTime) {
  using namespace std::chrono;
  // The 5 nanoseconds check that the fraction is carried beside the whole seconds and not rounded
  // away.
  const errs::TimePoint t1(seconds(1700000000) + nanoseconds(5));
  const errs::TimePoint t2(seconds(1700000100));

  backup::BackupStatusInfo in;
  in.BackupID = id::BackupID("b_1");
  in.BackupStatus = backup::BackupStatus(backup::BackupStatusFailing);
  // Differs from BackupStatus, so the check for "failing" below also shows that the agent's status
  // is not the one sent.
  in.BackupStatusAgent = backup::BackupStatus(backup::BackupStatusFailed);
  in.BackupBytesSent = 111;  // no field in the message
  in.BackupBytesSentPerSecond = 42;
  in.ErrorMessage = "sending failed";
  in.ErrorCode = backup::ErrorAgentlessSnapshotInvalid;
  // The second value is not valid UTF-8, to check that map values are cleaned as well.
  in.ErrorFields = {{"volume", "C:\\"}, {"bad", "\xff"}};
  in.Consistency = backup::SnapshotConsistency(backup::SnapshotConsistencyCrash);
  in.StatusTime = t1;
  backup::BackupStatusVolumeInfo v;
  v.VolumeID = id::VolumeID("v_aaaaaaaaaaaa");
  v.VolumeState = std::string(backup::VolumeStateFailed);
  v.ErrorMessage = "read";
  v.ErrorCode = backup::ErrorReadingSourceData;
  v.BytesSent = 1, v.BytesProcessed = 2, v.BytesTotal = 3;
  v.HolePunchBytesSent = 4, v.HolePunchBytesTotal = 5, v.HolePunchCountSent = 6, v.HolePunchCountTotal = 7;
  v.BackupType = backup::BackupType(backup::BackupTypeIncremental);
  v.DiffMergeReason = "reason";
  v.StartTime = t1;  // EndTime unset
  v.ValidForTransfer = true;
  v.FileSystem = "ReFS";
  in.Volume = {v};
  backup::BackupStatusDiskInfo d;
  d.DiskID = id::DiskID("disk_cccccccccccc");
  d.BackupType = backup::BackupType(backup::BackupTypeFull);
  d.PrePartitionDataStatus = "succeeded";
  d.NonVolumePartitionStatus = "not_selected";
  d.BackupGPTStatus = "started";
  d.EBRStatus = "failed";
  d.ErrorCode = backup::ErrorReadingPhysicalDisk;
  d.EndTime = t2;
  d.BytesSent = 8, d.BytesProcessed = 9, d.BytesTotal = 10;
  d.HolePunchBytesSent = 11, d.HolePunchBytesTotal = 12, d.HolePunchCountSent = 13, d.HolePunchCountTotal = 14;
  // StartTime and EndTime are both set here, while the volume leaves its end unset and the disk
  // its start, so the zero time is checked on both fields.
  d.Partitions = {{id::PartitionID("part_bbbbbbbbbbbb"), "p", backup::ErrorUnknown, t1, t2, 15, 16}};
  in.Disk = {d};

  auto m = BackupStatusInfoToProto(in);
  EXPECT_EQ(m.backup_id(), "b_1");
  EXPECT_EQ(m.backup_status(), "failing");
  EXPECT_EQ(m.error_message(), "sending failed");
  // The literal numbers here and below are what peers receive, so renumbering the enum fails the
  // test even though the names still compile.
  EXPECT_EQ(m.error_code(), 63004);
  EXPECT_EQ(m.status_time().seconds(), 1700000000);
  EXPECT_EQ(m.status_time().nanos(), 5);
  EXPECT_EQ(m.bytes_sent_per_second(), 42);
  EXPECT_EQ(m.error_fields().at("volume"), "C:\\");
  EXPECT_TRUE(IsValidUTF8(m.error_fields().at("bad")));
  EXPECT_EQ(m.consistency(), "crash");

  ASSERT_EQ(m.volume_size(), 1);
  const auto& mv = m.volume(0);
  EXPECT_EQ(mv.volume_id(), "v_aaaaaaaaaaaa");
  EXPECT_EQ(mv.volume_state(), "failed");
  EXPECT_EQ(mv.error_message(), "read");
  EXPECT_EQ(mv.error_code(), 14000);
  EXPECT_EQ(std::vector<std::int64_t>({mv.bytes_sent(), mv.bytes_processed(), mv.bytes_total(),
                                        mv.hole_punch_bytes_sent(), mv.hole_punch_bytes_total(),
                                        mv.hole_punch_count_sent(), mv.hole_punch_count_total()}),
            std::vector<std::int64_t>({1, 2, 3, 4, 5, 6, 7}));
  // The message has a rate per volume that toProtoStatusVolume does not set; only the rate of the
  // whole backup is carried.
  EXPECT_EQ(mv.bytes_sent_per_second(), 0);
  EXPECT_EQ(mv.backup_type(), "incremental");
  EXPECT_EQ(mv.diff_merge_reason(), "reason");
  EXPECT_EQ(mv.start_time().seconds(), 1700000000);
  ASSERT_TRUE(mv.has_end_time()) << "an unset time is carried as the zero time";
  // The zero time lies 719162 days before 1970-01-01, and 719162 * 86400 = 62135596800 seconds,
  // hence the negative value.
  EXPECT_EQ(mv.end_time().seconds(), -62135596800);
  EXPECT_EQ(mv.end_time().nanos(), 0);
  EXPECT_TRUE(mv.valid_for_transfer());
  EXPECT_EQ(mv.file_system(), "ReFS");

  ASSERT_EQ(m.disk_size(), 1);
  const auto& md = m.disk(0);
  EXPECT_EQ(md.disk_id(), "disk_cccccccccccc");
  EXPECT_EQ(md.backup_type(), "full");
  EXPECT_EQ(md.pre_partition_data_status(), "succeeded");
  EXPECT_EQ(md.non_volume_partitions_status(), "not_selected");
  EXPECT_EQ(md.backup_gpt_status(), "started");
  EXPECT_EQ(md.ebr_status(), "failed");
  EXPECT_EQ(md.error_code(), 17000);
  EXPECT_EQ(md.start_time().seconds(), kZeroTimeSeconds);
  EXPECT_EQ(md.end_time().seconds(), 1700000100);
  EXPECT_EQ(std::vector<std::int64_t>({md.bytes_sent(), md.bytes_processed(), md.bytes_total(),
                                        md.hole_punch_bytes_sent(), md.hole_punch_bytes_total(),
                                        md.hole_punch_count_sent(), md.hole_punch_count_total()}),
            std::vector<std::int64_t>({8, 9, 10, 11, 12, 13, 14}));
  ASSERT_EQ(md.partitions_size(), 1);
  const auto& mp = md.partitions(0);
  EXPECT_EQ(mp.partition_id(), "part_bbbbbbbbbbbb");
  EXPECT_EQ(mp.error_message(), "p");
  EXPECT_EQ(mp.error_code(), 1);
  EXPECT_EQ(mp.start_time().seconds(), 1700000000);
  EXPECT_EQ(mp.end_time().seconds(), 1700000100);
  EXPECT_EQ(mp.bytes_processed(), 15);
  EXPECT_EQ(mp.bytes_total(), 16);

  // A default status still carries its time, as the zero time, while its lists stay empty.
  auto empty = BackupStatusInfoToProto({});
  EXPECT_EQ(empty.volume_size(), 0);
  EXPECT_EQ(empty.disk_size(), 0);
  EXPECT_EQ(empty.status_time().seconds(), kZeroTimeSeconds);
}

TEST(EFIVariablesConvTest, AbsentStaysAbsent) {
  EXPECT_EQ(EFIVariablesToProto(nullptr), nullptr);
  backup::EFIVariables vars;
  // A set without entries gives a message, unlike the null pointer above, so "no variables" and
  // "not reported" remain different answers.
  EXPECT_EQ(EFIVariablesToProto(&vars)->variables_size(), 0);
  vars.Variables = {std::make_shared<backup::EFIVariable>(backup::EFIVariable{"BootOrder", "8be4df61", 7, "0100"})};
  auto m = EFIVariablesToProto(&vars);
  ASSERT_EQ(m->variables_size(), 1);
  EXPECT_EQ(m->variables(0).name(), "BootOrder");
  EXPECT_EQ(m->variables(0).guid(), "8be4df61");
  EXPECT_EQ(m->variables(0).attr(), 7u);
  EXPECT_EQ(m->variables(0).data(), "0100");
}

}  // namespace
}  // namespace kelvo::common::api::conv
