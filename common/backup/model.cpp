/*
 * Answers which partitions, disks and volumes an inventory record refers to, and turns writer
 * records into log fields and JSON. A record may describe its links twice, by a list and by single
 * members. The volume methods switch to the extents as soon as there is one, and the partition
 * methods prefer the filled list or map, with the single name as a fallback. The queries change
 * nothing and read the record afresh on each call, so edits to its lists show up at once.
 */
#include "common/backup/model.h"

#include <algorithm>

namespace kelvo::common::backup {

namespace {

// The distinct non-empty IDs that pick takes from the extents, in order of
// first appearance; without extents the volume's own when set.
template <typename ID, typename Pick>
std::vector<ID> distinctIDs(const std::vector<VolumeExtent>& extents, const ID& own, Pick pick) {
  std::vector<ID> out;
  // The volume's own ID is dropped once there is any extent, so extents that all have empty IDs
  // give an empty result, not the own ID.
  if (extents.empty()) {
    if (!own.Empty()) out.push_back(own);
    return out;
  }
  for (const auto& e : extents) {
    const ID& v = pick(e);
    // The search through the output keeps first-appearance order without sorting: partitions a, b,
    // a give a, b.
    if (!v.Empty() && std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
  return out;
}

}  // namespace

// Only the first extent is looked at. If the disk itself backs it, the result is empty even when a
// later extent names a partition.
id::PartitionID VolumeInfoWithID::PrimaryPartitionID() const {
  return Extents.empty() ? PartitionID : Extents.front().PartitionID;
}

id::DiskID VolumeInfoWithID::PrimaryDiskID() const { return Extents.empty() ? DiskID : Extents.front().DiskID; }

std::vector<id::PartitionID> VolumeInfoWithID::AllPartitionIDs() const {
  // The spelled-out return type makes the lambda yield a reference; without it each call would
  // copy the ID.
  return distinctIDs(Extents, PartitionID,
                     [](const VolumeExtent& e) -> const id::PartitionID& { return e.PartitionID; });
}

std::vector<id::DiskID> VolumeInfoWithID::AllDiskIDs() const {
  return distinctIDs(Extents, DiskID, [](const VolumeExtent& e) -> const id::DiskID& { return e.DiskID; });
}

bool VolumeInfoWithID::UsesPartition(const id::PartitionID& partitionID) const {
  if (Extents.empty()) return PartitionID == partitionID;
  // An empty ID matches a disk-backed extent here, although AllPartitionIDs leaves such extents
  // out.
  return std::any_of(Extents.begin(), Extents.end(),
                     [&](const VolumeExtent& e) { return e.PartitionID == partitionID; });
}

bool VolumeInfoWithID::UsesDisk(const id::DiskID& diskID) const {
  if (Extents.empty()) return DiskID == diskID;
  return std::any_of(Extents.begin(), Extents.end(), [&](const VolumeExtent& e) { return e.DiskID == diskID; });
}

id::VolumeID PartitionInfoWithID::PrimaryVolumeID() const { return VolumeIDs.empty() ? VolumeID : VolumeIDs.front(); }

std::string PartitionInfoWithID::PrimaryVolumeName() const {
  // The map is keyed by volume, so a name for another volume doesn't help: with IDs a, b and a
  // name for b only, the result is VolumeName.
  if (VolumeIDs.empty() || VolumeNames.empty()) return VolumeName;
  auto it = VolumeNames.find(VolumeIDs.front());
  return it == VolumeNames.end() ? VolumeName : it->second;
}

bool PartitionInfoWithID::ContainsVolume(const id::VolumeID& volumeID) const {
  if (VolumeIDs.empty()) return VolumeID == volumeID;
  return std::find(VolumeIDs.begin(), VolumeIDs.end(), volumeID) != VolumeIDs.end();
}

std::string PartitionInfoWithID::GetVolumeName(const id::VolumeID& volumeID) const {
  if (!VolumeNames.empty()) {
    if (auto it = VolumeNames.find(volumeID); it != VolumeNames.end()) return it->second;
  }
  // Unlike PrimaryVolumeName, the single name is given only for the single volume's own ID; an
  // unnamed volume of the list gives an empty string.
  return volumeID == VolumeID ? VolumeName : std::string();
}

std::vector<id::VolumeID> PartitionInfoWithID::AllVolumeIDs() const {
  // The list is returned as it stands, with duplicates and empty IDs kept.
  if (!VolumeIDs.empty()) return VolumeIDs;
  if (!VolumeID.Empty()) return {VolumeID};
  return {};
}

DiskInfoWithID DiskInfoWithID::Clone() const {
  DiskInfoWithID out;
  // A missing disk record stays null in the copy.
  out.DiskInfo = DiskInfo ? DiskInfo->Clone() : nullptr;
  out.DiskID = DiskID;
  out.Partitions = Partitions;
  out.Policy = Policy;
  return out;
}

errs::FieldMap VSSWriter::Fields() const {
  return {{"vss_writer_id", WriterID},
          {"vss_writer_name", WriterName},
          {"vss_writer_instance_id", InstanceID},
          {"vss_writer_state", static_cast<std::uint64_t>(State)},
          {"vss_writer_state_description", StateDesc},
          {"vss_writer_last_error", LastError}};
}

errs::FieldMap VSSWriterConfig::Fields() const {
  return {{"vss_writer_id", WriterID}, {"vss_writer_name", WriterName}, {"vss_writer_excluded", Excluded}};
}

std::string VSSWriter::ToJSON() const {
  std::string out = "{\"vss_writer_id\":";
  errs::AppendJSONString(out, WriterID);
  out += ",\"vss_writer_name\":";
  errs::AppendJSONString(out, WriterName);
  out += ",\"vss_writer_instance_id\":";
  errs::AppendJSONString(out, InstanceID);
  out += ",\"vss_writer_state\":" + std::to_string(State) + ",\"vss_writer_state_description\":";
  errs::AppendJSONString(out, StateDesc);
  out += ",\"vss_writer_last_error\":";
  errs::AppendJSONString(out, LastError);
  out += '}';
  return out;
}

std::string VSSWriterConfig::ToJSON() const {
  std::string out = "{\"writer_id\":";
  errs::AppendJSONString(out, WriterID);
  out += ",\"writer_name\":";
  errs::AppendJSONString(out, WriterName);
  // The std::string wrapper is needed because two plain character pointers can't be added.
  out += std::string(",\"excluded\":") + (Excluded ? "true" : "false") + '}';
  return out;
}

}  // namespace kelvo::common::backup
