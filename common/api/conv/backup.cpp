/*
 * Turns the backup model into protocol messages and back through one small helper per struct. On
 * the way out, the public functions walk the lists, let each helper fill an entry already appended
 * to the message, and clean all texts in one pass at the end. On the way in, the helpers return a
 * Result and the first error is handed up unchanged, so the caller gets either the whole inventory
 * or an error, never a part of it. Incoming records are built as new shared objects, and a disk's
 * partition records are shared between its two partition lists. Status and firmware variables are
 * converted only towards messages.
 */
#include "common/api/conv/backup.h"

#include "common/api/conv/timestamp.h"
#include "common/api/conv/utf8.h"

namespace kelvo::common::api::conv {

namespace {

namespace types = common::disk::types;
namespace id = common::id;

// Fills an entry the caller has already appended. Like the other helpers it copies texts as they
// are and leaves the UTF-8 cleaning to the public function that owns the whole message.
void toProtoExtent(const backup::VolumeExtent& e, pb::AgentVolumeExtent* out) {
  out->set_extent_id(e.ExtentID.Text());
  out->set_partition_id(e.PartitionID.Text());
  out->set_disk_id(e.DiskID.Text());
  out->set_backing_kind(e.BackingKind);
  out->set_volume_offset_bytes(e.VolumeOffsetBytes);
  out->set_backing_offset_bytes(e.BackingOffsetBytes);
  out->set_length_bytes(e.LengthBytes);
  out->set_extent_index(e.ExtentIndex);
}

// Builds the identifiers straight from the text instead of going through the Parse functions, so
// an extent cannot make an inventory fail: a disk ID of "x" arrives as "x". That is why this
// returns a plain value and not a Result.
backup::VolumeExtent fromProtoExtent(const pb::AgentVolumeExtent& e) {
  backup::VolumeExtent out;
  out.ExtentID = id::ExtentID(e.extent_id());
  out.PartitionID = id::PartitionID(e.partition_id());
  out.DiskID = id::DiskID(e.disk_id());
  out.BackingKind = e.backing_kind();
  out.VolumeOffsetBytes = e.volume_offset_bytes();
  out.BackingOffsetBytes = e.backing_offset_bytes();
  out.LengthBytes = e.length_bytes();
  out.ExtentIndex = e.extent_index();
  return out;
}

// Needs v.VolumeInfo to be set, since the next line dereferences it; VolumesAndDisksToProto skips
// volumes without a record before calling this.
void toProtoVolume(const backup::VolumeInfoWithID& v, pb::AgentVolume* out) {
  const types::VolumeInfo& i = *v.VolumeInfo;
  out->set_volume_id(v.VolumeID.Text());
  // The Primary accessors are used instead of the plain PartitionID and DiskID fields. The
  // receiver stores what is sent here in those plain fields, so after a round trip a volume with
  // extents holds its first extent's identifiers in place of its own.
  out->set_partition_id(v.PrimaryPartitionID().Text());
  out->set_disk_id(v.PrimaryDiskID().Text());
  out->set_root_path(i.RootPath);
  out->set_root_path_valid(i.RootPathValid);
  out->set_name(i.Name);
  out->set_file_system_recognized(i.FileSystemRecognized);
  out->set_file_system(i.FileSystem.value);
  out->set_bytes_per_sector(i.BytesPerSector);
  out->set_sectors_per_block(i.SectorsPerBlock);
  out->set_block_size(i.BlockSize);
  out->set_size(i.Size);
  out->set_free_size(i.FreeSize);
  out->set_invalid_path(i.InvalidPath);
  out->set_no_root_dir(i.NoRootDir);
  out->set_removable(i.Removable);
  out->set_fixed(i.Fixed);
  out->set_remote(i.Remote);
  out->set_cdrom(i.CDROM);
  out->set_ramdisk(i.RAMDisk);
  out->set_guid(i.GUID);
  for (const auto& m : i.MountPoints) out->add_mount_points(m);
  // These two are computed as well: with disk pieces starting at disk 3, byte 1048576, those
  // numbers go out even if the plain fields say 9 and 77.
  out->set_physical_disk_number(i.PrimaryDiskNumber());
  out->set_start_extent(i.PrimaryStartPosition());
  out->set_volume_device_name(i.VolumeDeviceName);
  out->set_boot_volume(i.BootVolume);
  out->set_read_only(i.ReadOnly);
  out->set_full_volume_path(i.FullVolumePath);
  out->set_serial_number_string(i.SerialNumberString);
  out->set_no_disk(i.NoDisk);
  out->set_not_ready(i.NotReady);
  out->set_bitlocker_locked(i.BitLockerLocked);
  out->set_encryption_locked(i.EncryptionLocked);
  out->set_clustered_shared_volume(i.ClusteredSharedVolume);
  // The order of the extents must be kept, because the first one decides which partition and disk
  // the volume reports.
  for (const auto& e : v.Extents) toProtoExtent(e, out->add_extents());
  out->set_vg_name(i.VGName);
  out->set_lv_name(i.LVName);
  out->set_system_volume(i.SystemVolume);
}

void toProtoPartition(const backup::PartitionInfoWithID& p, pb::AgentPartition* out) {
  const types::PartitionInfo& i = *p.PartitionInfo;
  out->set_partition_id(p.PartitionID.Text());
  // A partition may know several volumes, but the message has room for one, so the accessors
  // choose the volume and the name to report.
  out->set_volume_id(p.PrimaryVolumeID().Text());
  out->set_volume_name(p.PrimaryVolumeName());
  out->set_physical_disk_number(i.PhysicalDiskNumber);
  out->set_partition_code(i.PartitionCode);
  out->set_partition_type(i.PartitionType);
  out->set_partition_name(i.PartitionName);
  // An empty role on the wire is read by fromProtoPartition as a missing one, and the data
  // position sent below is then replaced by the start position. The data position therefore
  // survives only together with a role.
  out->set_partition_role(i.PartitionRole.value);
  out->set_start_byte_position(i.StartBytePosition);
  out->set_partition_data_byte_position(i.PartitionDataBytePosition);
  out->set_length_bytes(i.LengthBytes);
  out->set_guid(i.GUID);
  out->set_bootable(i.Bootable);
  out->set_vg_name(i.VGName);
}

// Needs d.DiskInfo to be set, which VolumesAndDisksToProto checks before the call.
void toProtoDisk(const backup::DiskInfoWithID& d, pb::AgentDisk* out) {
  const types::DiskInfo& i = *d.DiskInfo;
  out->set_disk_id(d.DiskID.Text());
  // The partitions are taken from d.Partitions and not from the list inside DiskInfo, because the
  // plain records there carry no identifiers. fromProtoDisk fills both lists again from these
  // entries.
  for (const auto& p : d.Partitions) toProtoPartition(p, out->add_partitions());
  out->set_physical_disk_number(i.PhysicalDiskNumber);
  out->set_device(i.Device);
  out->set_serial(i.Serial);
  out->set_partition_layout(i.PartitionLayout.value);
  out->set_size(i.Size);
  out->set_logical_block_size(i.LogicalBlockSize);
  out->set_physical_block_size(i.PhysicalBlockSize);
  out->set_gpt_space(i.GPTSpace);
  out->set_valid(i.Valid);
  out->set_dynamic(i.Dynamic);
  out->set_removable(i.Removable);
  out->set_product_model(i.ProductModel);
  out->set_product_serial(i.ProductSerial);
}

// An identifier that may be empty; when set it must have its kind's form.
template <typename ID, typename Parse>
errs::Result<ID> optionalID(const std::string& text, Parse parse) {
  // Empty text is a success with a default identifier and never reaches the parser, which would
  // refuse it. ID cannot be deduced from the arguments, so callers have to name it.
  if (text.empty()) return ID();
  return parse(text);
}

// The volume's own identifier is required, while its partition and disk may be empty. They are
// checked in that order, so a volume with several bad identifiers reports the volume ID first,
// then the partition ID, then the disk ID.
errs::Result<backup::VolumeInfoWithID> fromProtoVolume(const pb::AgentVolume& v) {
  backup::VolumeInfoWithID out;
  auto volumeID = id::ParseVolumeID(v.volume_id());
  if (!volumeID) return std::unexpected(volumeID.error());
  auto partitionID = optionalID<id::PartitionID>(v.partition_id(), id::ParsePartitionID);
  if (!partitionID) return std::unexpected(partitionID.error());
  auto diskID = optionalID<id::DiskID>(v.disk_id(), id::ParseDiskID);
  if (!diskID) return std::unexpected(diskID.error());
  out.VolumeID = std::move(*volumeID);
  out.PartitionID = std::move(*partitionID);
  out.DiskID = std::move(*diskID);

  auto i = std::make_shared<types::VolumeInfo>();
  i->RootPath = v.root_path();
  i->RootPathValid = v.root_path_valid();
  i->Name = v.name();
  i->FileSystemRecognized = v.file_system_recognized();
  // The text is written directly into the wrapped value without a check, so a file system name
  // this side does not know is kept and not refused.
  i->FileSystem.value = v.file_system();
  i->BytesPerSector = v.bytes_per_sector();
  i->SectorsPerBlock = v.sectors_per_block();
  i->BlockSize = v.block_size();
  i->Size = v.size();
  i->FreeSize = v.free_size();
  i->InvalidPath = v.invalid_path();
  i->NoRootDir = v.no_root_dir();
  i->Removable = v.removable();
  i->Fixed = v.fixed();
  i->Remote = v.remote();
  i->CDROM = v.cdrom();
  i->RAMDisk = v.ramdisk();
  i->GUID = v.guid();
  i->MountPoints.assign(v.mount_points().begin(), v.mount_points().end());
  // The sender's computed first piece lands in the plain fields, and DiskExtents stays empty. A
  // volume of two pieces on disks 3 and 4 thus comes back knowing only disk 3 and its start byte.
  i->PhysicalDiskNumber = v.physical_disk_number();
  i->StartExtentBytePosition = v.start_extent();
  i->VolumeDeviceName = v.volume_device_name();
  i->BootVolume = v.boot_volume();
  i->ReadOnly = v.read_only();
  i->FullVolumePath = v.full_volume_path();
  i->SerialNumberString = v.serial_number_string();
  i->NoDisk = v.no_disk();
  i->NotReady = v.not_ready();
  i->BitLockerLocked = v.bitlocker_locked();
  i->EncryptionLocked = v.encryption_locked();
  i->ClusteredSharedVolume = v.clustered_shared_volume();
  i->VGName = v.vg_name();
  i->LVName = v.lv_name();
  i->SystemVolume = v.system_volume();
  // The record is filled while this function still holds the only pointer to it, then handed over;
  // i must not be used after this.
  out.VolumeInfo = std::move(i);
  for (const auto& e : v.extents()) out.Extents.push_back(fromProtoExtent(e));
  return out;
}

// The partition's own identifier is required, but its volume may be empty, as not every partition
// holds one. Only the single volume and name are filled; the lists of volumes and names stay
// empty.
errs::Result<backup::PartitionInfoWithID> fromProtoPartition(const pb::AgentPartition& p) {
  backup::PartitionInfoWithID out;
  auto partitionID = id::ParsePartitionID(p.partition_id());
  if (!partitionID) return std::unexpected(partitionID.error());
  auto volumeID = optionalID<id::VolumeID>(p.volume_id(), id::ParseVolumeID);
  if (!volumeID) return std::unexpected(volumeID.error());
  out.PartitionID = std::move(*partitionID);
  out.VolumeID = std::move(*volumeID);
  out.VolumeName = p.volume_name();

  auto i = std::make_shared<types::PartitionInfo>();
  i->PhysicalDiskNumber = p.physical_disk_number();
  i->PartitionCode = p.partition_code();
  i->PartitionType = p.partition_type();
  i->PartitionName = p.partition_name();
  i->PartitionRole.value = p.partition_role();
  i->StartBytePosition = p.start_byte_position();
  i->PartitionDataBytePosition = p.partition_data_byte_position();
  i->LengthBytes = p.length_bytes();
  i->GUID = p.guid();
  i->Bootable = p.bootable();
  i->VGName = p.vg_name();
  // An unset string field reads as empty, so empty stands for "not sent". The block has to follow
  // the plain copies above because it overwrites two of them: with no role, a start of 32256 and a
  // data position of 99, the data position becomes 32256.
  if (p.partition_role().empty()) {  // a sender that predates roles
    i->PartitionRole = types::PartitionRolePrimary;
    i->PartitionDataBytePosition = p.start_byte_position();
  }
  out.PartitionInfo = std::move(i);
  return out;
}

// Checks the disk's own identifier before its partitions, so a bad disk ID is reported ahead of a
// bad partition in it.
errs::Result<backup::DiskInfoWithID> fromProtoDisk(const pb::AgentDisk& d) {
  backup::DiskInfoWithID out;
  auto diskID = id::ParseDiskID(d.disk_id());
  if (!diskID) return std::unexpected(diskID.error());
  out.DiskID = std::move(*diskID);

  auto i = std::make_shared<types::DiskInfo>();
  i->PhysicalDiskNumber = d.physical_disk_number();
  i->Device = d.device();
  i->Serial = d.serial();
  i->PartitionLayout.value = d.partition_layout();
  i->Size = d.size();
  i->LogicalBlockSize = d.logical_block_size();
  i->PhysicalBlockSize = d.physical_block_size();
  i->GPTSpace = d.gpt_space();
  i->Valid = d.valid();
  i->Dynamic = d.dynamic();
  i->Removable = d.removable();
  i->ProductModel = d.product_model();
  i->ProductSerial = d.product_serial();
  for (const auto& p : d.partitions()) {
    auto part = fromProtoPartition(p);
    // One bad partition fails the whole disk, and through fromProtoDisks the whole inventory.
    if (!part) return std::unexpected(part.error());
    // Both lists point to the same record, so a change made through one is seen through the other.
    // This line has to come before the move below, which would leave part->PartitionInfo empty.
    i->Partitions.push_back(part->PartitionInfo);
    out.Partitions.push_back(std::move(*part));
  }
  out.DiskInfo = std::move(i);
  return out;
}

// Keeps the order of the message and stops at the first bad volume, dropping those already
// converted. An empty list is a success with an empty vector.
errs::Result<std::vector<backup::VolumeInfoWithID>> fromProtoVolumes(
    const google::protobuf::RepeatedPtrField<pb::AgentVolume>& in) {
  std::vector<backup::VolumeInfoWithID> out;
  for (const auto& v : in) {
    auto volume = fromProtoVolume(v);
    if (!volume) return std::unexpected(volume.error());
    out.push_back(std::move(*volume));
  }
  return out;
}

errs::Result<std::vector<backup::DiskInfoWithID>> fromProtoDisks(
    const google::protobuf::RepeatedPtrField<pb::AgentDisk>& in) {
  std::vector<backup::DiskInfoWithID> out;
  for (const auto& d : in) {
    auto disk = fromProtoDisk(d);
    if (!disk) return std::unexpected(disk.error());
    out.push_back(std::move(*disk));
  }
  return out;
}

void toProtoStatusPartition(const backup::BackupStatusPartitionInfo& p, pb::BackupStatusPartition* out) {
  out->set_partition_id(p.PartitionID.Text());
  out->set_error_message(p.ErrorMessage);
  // The code travels as its bare number, so renumbering the enum changes what peers receive.
  out->set_error_code(static_cast<std::int32_t>(p.ErrorCode));
  // mutable_start_time() creates the sub-message even when the time is unset, so the receiver
  // finds the field present in either case.
  SetTimestamp(out->mutable_start_time(), p.StartTime);
  SetTimestamp(out->mutable_end_time(), p.EndTime);
  out->set_bytes_processed(p.BytesProcessed);
  out->set_bytes_total(p.BytesTotal);
}

void toProtoStatusVolume(const backup::BackupStatusVolumeInfo& v, pb::BackupStatusVolume* out) {
  out->set_volume_id(v.VolumeID.Text());
  out->set_volume_state(v.VolumeState);
  out->set_error_message(v.ErrorMessage);
  out->set_error_code(static_cast<std::int32_t>(v.ErrorCode));
  out->set_bytes_sent(v.BytesSent);
  out->set_bytes_processed(v.BytesProcessed);
  out->set_bytes_total(v.BytesTotal);
  out->set_hole_punch_bytes_sent(v.HolePunchBytesSent);
  out->set_hole_punch_bytes_total(v.HolePunchBytesTotal);
  out->set_hole_punch_count_sent(v.HolePunchCountSent);
  out->set_hole_punch_count_total(v.HolePunchCountTotal);
  out->set_backup_type(v.BackupType.String());
  out->set_diff_merge_reason(v.DiffMergeReason);
  SetTimestamp(out->mutable_start_time(), v.StartTime);
  SetTimestamp(out->mutable_end_time(), v.EndTime);
  out->set_valid_for_transfer(v.ValidForTransfer);
  out->set_file_system(v.FileSystem);
}

void toProtoStatusDisk(const backup::BackupStatusDiskInfo& d, pb::BackupStatusDisk* out) {
  out->set_disk_id(d.DiskID.Text());
  out->set_backup_type(d.BackupType.String());
  out->set_pre_partition_data_status(d.PrePartitionDataStatus);
  out->set_non_volume_partitions_status(d.NonVolumePartitionStatus);
  out->set_backup_gpt_status(d.BackupGPTStatus);
  out->set_ebr_status(d.EBRStatus);
  out->set_error_message(d.ErrorMessage);
  out->set_error_code(static_cast<std::int32_t>(d.ErrorCode));
  SetTimestamp(out->mutable_start_time(), d.StartTime);
  SetTimestamp(out->mutable_end_time(), d.EndTime);
  out->set_bytes_sent(d.BytesSent);
  out->set_bytes_processed(d.BytesProcessed);
  out->set_bytes_total(d.BytesTotal);
  out->set_hole_punch_bytes_sent(d.HolePunchBytesSent);
  out->set_hole_punch_bytes_total(d.HolePunchBytesTotal);
  out->set_hole_punch_count_sent(d.HolePunchCountSent);
  out->set_hole_punch_count_total(d.HolePunchCountTotal);
  // Partition statuses are nested in their disk and carry no disk identifier of their own.
  for (const auto& p : d.Partitions) toProtoStatusPartition(p, out->add_partitions());
}

}  // namespace

pb::AgentVolumesAndDisks VolumesAndDisksToProto(const backup::VolumesAndDisks& in) {
  pb::AgentVolumesAndDisks out;
  for (const auto& v : in.Volumes) {
    // A volume without a record is left out rather than sent blank, so positions in the message
    // need not match positions in the input. Disks are treated the same way below.
    if (v.VolumeInfo) toProtoVolume(v, out.add_volumes());
  }
  for (const auto& d : in.Disks) {
    if (d.DiskInfo) toProtoDisk(d, out.add_disks());
  }
  // Has to run after the last field is set, since a text written later would go out uncleaned. It
  // reaches nested entries too, such as a partition name inside a disk.
  ToValidUTF8Fields(out);
  return out;
}

errs::Result<backup::VolumesAndDisks> VolumesAndDisksFromProto(const pb::AgentVolumesAndDisks* in) {
  backup::VolumesAndDisks out;
  // A missing message is a success with nothing in it, so callers cannot tell it from an inventory
  // that was sent empty.
  if (!in) return out;
  auto volumes = fromProtoVolumes(in->volumes());
  if (!volumes) return std::unexpected(volumes.error());
  auto disks = fromProtoDisks(in->disks());
  if (!disks) return std::unexpected(disks.error());
  // The result is filled only once both lists have converted.
  out.Volumes = std::move(*volumes);
  out.Disks = std::move(*disks);
  return out;
}

pb::BackupStatusResponse BackupStatusInfoToProto(const backup::BackupStatusInfo& in) {
  pb::BackupStatusResponse out;
  out.set_backup_id(in.BackupID.Text());
  out.set_backup_status(in.BackupStatus.String());
  out.set_error_message(in.ErrorMessage);
  out.set_error_code(static_cast<std::int32_t>(in.ErrorCode));
  SetTimestamp(out.mutable_status_time(), in.StatusTime);
  for (const auto& v : in.Volume) toProtoStatusVolume(v, out.add_volume());
  for (const auto& d : in.Disk) toProtoStatusDisk(d, out.add_disk());
  out.set_bytes_sent_per_second(in.BackupBytesSentPerSecond);
  // The pairs are inserted before the cleaning pass, so a value holding a stray byte such as 0xFF
  // is cleaned with the other texts.
  out.mutable_error_fields()->insert(in.ErrorFields.begin(), in.ErrorFields.end());
  out.set_consistency(in.Consistency.String());
  ToValidUTF8Fields(out);
  return out;
}

// The caller owns the result. Null means there was no set of variables at all, while a set with no
// entries gives a message with none, so the two cases stay distinct.
std::unique_ptr<pb::EFIVariables> EFIVariablesToProto(const backup::EFIVariables* in) {
  if (!in) return nullptr;
  auto out = std::make_unique<pb::EFIVariables>();
  for (const auto& v : in->Variables) {
    // Checked before add_variables(), so an empty pointer leaves no blank entry behind.
    if (!v) continue;
    auto* e = out->add_variables();
    e->set_name(v->Name);
    e->set_guid(v->GUID);
    e->set_attr(v->Attr);
    e->set_data(v->Data);
  }
  ToValidUTF8Fields(*out);
  return out;
}

}  // namespace kelvo::common::api::conv
