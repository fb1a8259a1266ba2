// Stage 1, "Validating request": the device's order against the inventory
// the request handler took. The volumes are checked before the disks, so an
// order with a bad volume fails before any disk record exists.
#include <set>
#include <utility>

#include "agent/backup/stages.h"
#include "agent/db/db.h"
#include "agentpb/device/v1/agent_device.pb.h"
#include "common/api/client.h"
#include "common/api/conn.h"
#include "common/api/conv/utf8.h"
#include "common/errs/value.h"

namespace kelvo::agent::backup {

namespace {

// Capability name that validateRequest looks up among the device connection's capabilities. The
// answer is stored on the backup through setDeviceSupportsEnvelopeData.
constexpr std::string_view capEnvelopeData = "device_backup_envelope_data";
constexpr std::string_view forcedDiffReason =
    "Volume in last backup is not in the same state the agent remembers. Volume was likely re-included.";

// An indented JSON writer (one blank per level) that keeps the order in
// which fields are written: the logs show the order as the device sent it.
class jsonOut {
 public:
  std::string text;

  // value() runs before the depth grows, so the bracket itself is placed as an element of the
  // enclosing container. first_ is then set again for the new, still empty one.
  void open(char c) {
    value();
    text += c;
    ++depth_;
    first_ = true;
  }
  // An empty container still has first_ set and closes on the same line, as in "[]". The depth
  // drops before the line break so that the closing bracket gets its parent's indent. Clearing
  // first_ makes the parent put a comma before its next element.
  void close(char c) {
    --depth_;
    if (!first_) newline();
    text += c;
    first_ = false;
  }
  // The key does the separating for the pair. afterKey_ tells the value that follows to stay on
  // this line without a comma.
  void key(std::string_view k) {
    sep();
    common::errs::AppendJSONString(text, k);
    text += ": ";
    afterKey_ = true;
  }
  void str(std::string_view s) {
    value();
    common::errs::AppendJSONString(text, s);
  }
  // The text goes in unescaped, so the caller must pass one complete JSON value: a record's own
  // JSON, a number, a boolean or null.
  void raw(std::string_view s) {
    value();
    text += s;
  }
  void boolean(bool v) { raw(v ? "true" : "false"); }
  void number(std::uint64_t v) { raw(std::to_string(v)); }

 private:
  void newline() {
    text += '\n';
    text.append(depth_, ' ');
  }
  // At depth 0 no line break is written, so the text begins directly with the outermost bracket.
  void sep() {
    if (!first_) text += ',';
    if (depth_ > 0) newline();
    first_ = false;
  }
  // In an array a value separates itself from the one before it; after a key that has already
  // happened, and the flag is used up.
  void value() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    sep();
  }
  // Number of open containers, which is also the indent. It must not fall below 0, because
  // newline() passes it to append as a count.
  int depth_ = 0;
  // One flag serves all levels: open sets it for the new container, and close clears it because
  // the parent now holds at least one element.
  bool first_ = true;
  bool afterKey_ = false;
};

// The comma operator keeps each key on one line with its value and guarantees that the key is
// written first.
std::string requestJSON(const BackupStartRequest& r) {
  jsonOut j;
  j.open('{');
  j.key("BackupID"), j.str(r.BackupID);
  j.key("SnapshotID"), j.str(r.SnapshotID);
  j.key("IncludePrePartitionData"), j.boolean(r.IncludePrePartitionData);
  j.key("IncludeNonVolumePartitions"), j.boolean(r.IncludeNonVolumePartitions);
  j.key("Volumes"), j.open('[');
  for (const auto& v : r.Volumes) {
    j.open('{');
    j.key("VolumeID"), j.str(v.VolumeID);
    j.key("BackupType"), j.str(v.BackupType);
    j.key("PrefixHash"), j.number(v.PrefixHash);
    j.key("DiffMergeReason"), j.str(v.DiffMergeReason);
    j.close('}');
  }
  j.close(']');
  j.key("VSSWriterConfigs"), j.open('[');
  for (const auto& w : r.VSSWriterConfigs) j.raw(w.ToJSON());
  j.close(']');
  j.key("Disks"), j.open('[');
  for (const auto& d : r.Disks) {
    j.open('{');
    j.key("DiskID"), j.str(d.DiskID);
    j.key("PartitionIDs"), j.open('[');
    for (const auto& p : d.PartitionIDs) j.str(p);
    j.close(']');
    j.close('}');
  }
  j.close(']');
  j.key("BackupRequestV2"), j.boolean(r.BackupRequestV2);
  j.close('}');
  return j.text;
}

std::string writersJSON(const std::vector<cbk::VSSWriterConfig>& ws) {
  jsonOut j;
  j.open('[');
  for (const auto& w : ws) j.raw(w.ToJSON());
  j.close(']');
  return j.text;
}

// The inventory: identifiers and policies in order, each record's own JSON
// form inline.
std::string inventoryJSON(const cbk::VolumesAndDisks& vd) {
  jsonOut j;
  j.open('{');
  j.key("Volumes"), j.open('[');
  for (const auto& v : vd.Volumes) {
    j.open('{');
    j.key("VolumeID"), j.str(v.VolumeID.Text());
    // The record is read only if it is there; a volume without one is logged as null.
    j.key("VolumeInfo"), j.raw(v.VolumeInfo ? v.VolumeInfo->JSON() : "null");
    j.key("PartitionID"), j.str(v.PartitionID.Text());
    j.key("DiskID"), j.str(v.DiskID.Text());
    j.key("Policy"), j.str(v.Policy.Status.String());
    j.close('}');
  }
  j.close(']');
  j.key("Disks"), j.open('[');
  for (const auto& d : vd.Disks) {
    j.open('{');
    j.key("DiskID"), j.str(d.DiskID.Text());
    j.key("DiskInfo"), j.raw(d.DiskInfo ? d.DiskInfo->JSON() : "null");
    j.key("PartitionIDs"), j.open('[');
    for (const auto& p : d.Partitions) j.str(p.PartitionID.Text());
    j.close(']');
    j.close('}');
  }
  j.close(']');
  j.close('}');
  return j.text;
}

// A writer configuration the snapshot set can use: an identifier, and texts
// that are valid UTF-8 without control characters. The order is outside
// input; an odd entry is dropped rather than handed to the writers' API.
bool plainText(std::string_view s) {
  if (!common::api::conv::IsValidUTF8(s)) return false;
  // The bytes must be read as unsigned. With a signed char, the bytes of a multi-byte UTF-8
  // character would be negative, fall below 0x20 and get an accented writer name refused.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}
// Returns null for a usable entry, otherwise a fixed text that validateRequest logs as the reason
// for dropping it. Only the ID is tested for being empty; the name is not.
const char* writerConfigFault(const cbk::VSSWriterConfig& w) {
  if (w.WriterID.empty()) return "empty writer ID";
  if (!plainText(w.WriterID) || !plainText(w.WriterName)) return "writer ID or name is not plain text";
  return nullptr;
}

// Marks a volume missing with code; a later mark replaces the code.
void markMissing(backupVolume& v, cbk::ErrorCode code, const errs::Err& err) {
  std::unique_lock lock(v.mu);
  v.errorMessage += err->Text() + " ";
  v.errorCode = code;
  v.validForTransfer = false;
  v.volumeState = cbk::VolumeStateMissing;
  // The missing state is stored as the backup type too, and that is the field the second pass of
  // validateVolumes tests.
  v.backupType = cbk::BackupType(cbk::VolumeStateMissing);
}

// The first failed check decides the code; a usable volume gives NoError and a null error. The
// VolumeInfo test has to come first, since the size and cluster checks read through it.
std::pair<cbk::ErrorCode, errs::Err> volumeValidForBackup(const backupVolume& v) {
  const auto& info = v.info;
  if (!info.VolumeInfo || info->Size == 0) {
    return {cbk::ErrorVolumeSizeZero,
            errs::New("volume size returned 0 bytes, this volume will not be included in the backup", v.volumeID)};
  }
  if (info.PrimaryDiskID().Empty()) {
    return {cbk::ErrorDiskIDNotFound,
            errs::New("volume not found in volumesAndDisks or diskID empty, this volume will not be included in the "
                      "backup",
                      v.volumeID)};
  }
  // Later stages divide by the cluster size.
  if (info->BlockSize == 0) {
    return {cbk::ErrorVolumeClusterSizeZero,
            errs::New("volume cluster size returned 0 bytes, this volume will not be included in the backup",
                      v.volumeID)};
  }
  return {cbk::NoError, nullptr};
}

// Works in two passes. The first builds and adds a record for each requested volume, usable or
// not, and stops only for faults in the order itself: no volume, an unparsable ID or a duplicate.
// The second looks at the finished records and fails on the first that is missing or has an
// invalid type, so by then the backup holds records for the whole order.
errs::Status validateVolumes(Backup& b, const sync::Context& ctx) {
  const auto& req = b.request();
  if (req.Volumes.empty()) {
    return std::unexpected(
        b.processBackupFailure(ctx, cbk::ErrorIncludingVolumes, errs::New("backup request names no volume")));
  }
  // Holds parsed IDs rather than the text sent, so two spellings that parse to the same ID count
  // as a duplicate.
  std::set<id::VolumeID> seen;
  for (const auto& rv : req.Volumes) {
    auto parsed = id::ParseVolumeID(rv.VolumeID);
    if (!parsed) {
      return std::unexpected(b.processBackupFailure(
          ctx, cbk::ErrorParsingVolumeID,
          errs::WrapMessage("unable to parse volumeID in backup request", parsed.error(), "volume_id", rv.VolumeID)));
    }
    // A volume named twice would be snapshotted and sent twice.
    if (!seen.insert(*parsed).second) {
      return std::unexpected(b.processBackupFailure(
          ctx, cbk::ErrorIncludingVolumes, errs::New("volume named more than once in backup request", *parsed)));
    }
    auto v = std::make_shared<backupVolume>();
    v->volumeID = *parsed;
    // An empty VolumeInfo gives a volume without an inventory match something for the checks to
    // read. A match replaces the whole info, whose VolumeInfo may then be null, so later code
    // still tests the pointer.
    v->info.VolumeInfo = std::make_shared<common::disk::types::VolumeInfo>();
    v->volumeState = cbk::VolumeStatePending;
    // The type is stored as sent; Valid() is asked only in the second pass, after markMissing may
    // have replaced it.
    v->backupType = cbk::BackupType(rv.BackupType);
    v->diffMergeReason = rv.DiffMergeReason;
    bool inInventory = false;
    for (const auto& iv : b.volumesAndDisks().Volumes) {
      if (iv.VolumeID == *parsed) {
        v->info = iv;
        inInventory = true;
        break;
      }
    }

    // 0 stands for no known hash. It stays so without a store and after a failed lookup, and
    // neither fails the order.
    std::uint64_t lastHash = 0;
    if (b.store()) {
      if (auto h = b.store()->LastPrefixHashByVolumeID(id::VolumeID(rv.VolumeID)); h) {
        lastHash = *h;
      } else {
        b.logger().Warn("Unable to get last known volume prefix hash", h.error());
      }
    }
    // Only an incremental of a V2 request is compared, and only if a hash is known. With 7
    // remembered and 9 in the request, the volume becomes a differential and the device's reason
    // is overwritten; with 0 remembered it stays incremental.
    if (req.BackupRequestV2 && rv.BackupType == cbk::BackupTypeIncremental && lastHash != 0 &&
        lastHash != rv.PrefixHash) {
      b.logger().Info("Volume on box has different prefix hash than the agent remembers. Forcing diff for this volume.",
                      v->volumeID, "current_hash", rv.PrefixHash, "last_known_hash", lastHash);
      v->backupType = cbk::BackupType(cbk::BackupTypeDifferential);
      v->diffMergeReason = std::string(forcedDiffReason);
    }
    // For a request that is not V2, absence from the inventory gets no mark of its own, and the
    // checks below judge the placeholder info instead.
    if (req.BackupRequestV2 && !inInventory) {
      auto err = errs::New("volume required for backup is not present on the machine", v->volumeID, "root_path",
                           rootPath(*v));
      b.logger().Warn("Error while validating volumes", err);
      markMissing(*v, cbk::ErrorRequiredVolumeNotPresent, err);
    }
    // This also runs for a volume just marked as not present. If a check fails as well, its code
    // replaces ErrorRequiredVolumeNotPresent and its text is appended.
    if (auto [code, err] = volumeValidForBackup(*v); code != cbk::NoError) {
      b.logger().Info("Volume is not valid for backup", err, v->volumeID, "root_path", rootPath(*v));
      markMissing(*v, code, err);
    }
    b.addVolume(std::move(v));
  }

  for (const auto& v : b.volumes()) {
    cbk::BackupType type;
    {
      // The type is copied under the lock and the lock released, so it is not held while
      // processVolumeFailure works on the record.
      std::shared_lock lock(v->mu);
      type = v->backupType;
    }
    // This is the ID from the inventory record, not the requested one. Without a match it comes
    // from the default info, hence the test for an empty ID below.
    const id::VolumeID& invID = v->info.VolumeID;
    // Tested before Valid(), so that a marked volume is reported as missing and not as having a
    // bad type.
    if (type == cbk::VolumeStateMissing) {
      std::string msg = "volume required to be included in backup is missing";
      if (!invID.Empty()) msg += ": " + invID.Text() + ": " + rootPath(*v);
      return std::unexpected(b.processVolumeFailure(ctx, *v, cbk::ErrorMissingVolume,
                                                    errs::New(std::move(msg), invID, "root_path", rootPath(*v))));
    }
    if (!type.Valid()) {
      return std::unexpected(b.processVolumeFailure(
          ctx, *v, cbk::ErrorParsingBackupType,
          errs::New("volume backup_type must be one of 'full', 'differential', or 'incremental'", invID, "backup_type",
                    type.String())));
    }
  }
  return {};
}

// Returns copies of the inventory's partitions in the order requested. An ID that parses but is
// not on the disk is logged and left out, while one that does not parse fails the whole call.
errs::Result<std::vector<cbk::PartitionInfoWithID>> includedPartitions(const Backup& b,
                                                                       const std::vector<std::string>& requested,
                                                                       const std::vector<cbk::PartitionInfoWithID>& all) {
  std::vector<cbk::PartitionInfoWithID> out;
  for (const auto& text : requested) {
    auto parsed = id::ParsePartitionID(text);
    if (!parsed) {
      return std::unexpected(
          errs::WrapMessage("unable to parse partitionID in backup request", parsed.error(), "partition_id", text));
    }
    bool found = false;
    for (const auto& p : all) {
      if (p.PartitionID == *parsed) {
        out.push_back(p);
        found = true;
        break;
      }
    }
    if (!found) b.logger().Error("Partition required for backup is not present on the machine", *parsed);
  }
  return out;
}

// A V2 request picks its disks and partitions from the inventory; any other request takes every
// inventory disk with all its partitions. A disk that is not present is logged and skipped, and
// the backup fails only if none remain.
errs::Status validateDisks(Backup& b, const sync::Context& ctx) {
  const auto& req = b.request();
  std::vector<cbk::DiskInfoWithID> toBackUp;
  if (req.BackupRequestV2) {
    for (const auto& rd : req.Disks) {
      auto parsed = id::ParseDiskID(rd.DiskID);
      if (!parsed) {
        return std::unexpected(b.processBackupFailure(
            ctx, cbk::ErrorParsingDiskID,
            errs::WrapMessage("unable to parse diskID in backup request", parsed.error(), "disk_id", rd.DiskID)));
      }
      const cbk::DiskInfoWithID* inv = nullptr;
      for (const auto& d : b.volumesAndDisks().Disks) {
        if (d.DiskID == *parsed) {
          inv = &d;
          break;
        }
      }
      if (!inv) {
        b.logger().Error("Disk required for backup is not present on the machine", *parsed);
        continue;
      }
      auto parts = includedPartitions(b, rd.PartitionIDs, inv->Partitions);
      if (!parts) {
        return std::unexpected(b.processBackupFailure(
            ctx, cbk::ErrorParsingPartitionID,
            errs::WrapMessage("unable to parse partitionID in backup request", parts.error())));
      }
      // The narrowed partition list goes into a clone, so the inventory keeps its full list.
      // transferNTFSBackupBootSector later searches that list for a volume's partition.
      cbk::DiskInfoWithID d = inv->Clone();
      d.Partitions = std::move(*parts);
      toBackUp.push_back(std::move(d));
    }
  } else {
    toBackUp = b.volumesAndDisks().Disks;
  }
  // Covers a V2 request without disks, one whose disks are all unknown, and an empty inventory.
  if (toBackUp.empty()) {
    return std::unexpected(b.processBackupFailure(ctx, cbk::ErrorNoDisks, errs::New("no disks found to backup")));
  }
  for (auto& d : toBackUp) {
    auto rec = std::make_shared<backupDisk>();
    // The partition records must be built before d is moved into rec->info below.
    for (const auto& p : d.Partitions) {
      auto pr = std::make_shared<backupPartition>();
      pr->info = p;
      rec->backupPartitions.push_back(std::move(pr));
    }
    rec->info = std::move(d);
    rec->prePartitionDataStatus = rec->nonVolumePartitionStatus = rec->backupGPTStatus = rec->ebrStatus = "pending";
    b.addDisk(std::move(rec));
  }
  return {};
}

}  // namespace

// Copies without checking: malformed IDs and types pass through here and are caught when
// validateRequest parses them.
BackupStartRequest FromDeviceProto(const agentpb::device::v1::BackupStartRequest& in) {
  BackupStartRequest out;
  out.BackupID = in.backup_id();
  out.SnapshotID = in.snapshot_id();
  out.IncludePrePartitionData = in.include_pre_partition_data();
  out.IncludeNonVolumePartitions = in.include_non_volume_partitions();
  for (const auto& v : in.volumes()) {
    // The values are matched to fields by position: volume ID, backup type, prefix hash, reason.
    // Several are texts, so a swapped pair could still compile.
    out.Volumes.push_back({v.volume_id(), v.backup_type(), v.prefix_hash(), v.diff_merge_reason()});
  }
  for (const auto& w : in.vss_writer_configs()) {
    cbk::VSSWriterConfig c;
    c.WriterID = w.writer_id();
    c.WriterName = w.writer_name();
    c.Excluded = w.excluded();
    out.VSSWriterConfigs.push_back(std::move(c));
  }
  for (const auto& d : in.disks()) {
    out.Disks.push_back({d.disk_id(), {d.partition_ids().begin(), d.partition_ids().end()}});
  }
  out.BackupRequestV2 = in.backup_request_v2();
  return out;
}

// Gives log and error texts a path to show, even for a volume without VolumeInfo or with an empty
// path.
std::string rootPath(const backupVolume& volume) {
  if (!volume.info.VolumeInfo || volume.info->RootPath.empty()) return "unknown volume";
  return volume.info->RootPath;
}

// Bad IDs, volumes or disks end the validation with an error. An odd writer configuration or an
// unreadable device connection is only logged, and the order goes on.
errs::Status validateRequest(Backup& b, const sync::Context& ctx) {
  b.setBackupStatus(cbk::BackupStatusPreflight);
  const auto& req = b.request();
  if (auto parsed = id::ParseBackupID(req.BackupID); !parsed) return std::unexpected(parsed.error());

  // Logged ahead of the snapshot, volume and disk checks, so that an order they reject can still
  // be seen in full.
  b.logger().Debug("Volumes and disks", "volumes_and_disks", inventoryJSON(b.volumesAndDisks()));
  b.logger().Debug("Backup request", "backupRequest", requestJSON(req));
  if (!req.VSSWriterConfigs.empty()) b.logger().Debug("VSS writer configs", "writers", writersJSON(req.VSSWriterConfigs));
  std::vector<cbk::VSSWriterConfig> writers;
  for (const auto& w : req.VSSWriterConfigs) {
    if (const char* fault = writerConfigFault(w)) {
      b.logger().Warn("Dropping VSS writer config from backup request", w, "reason", fault);
      continue;
    }
    writers.push_back(w);
  }
  // Only the filtered list reaches the backup; the request itself still holds the dropped entries.
  b.setWriterConfigs(std::move(writers));

  auto snapshotID = id::ParseSnapshotID(req.SnapshotID);
  if (!snapshotID) {
    return std::unexpected(b.processBackupFailure(
        ctx, cbk::ErrorParsingSnapshotID,
        errs::WrapMessage("unable to parse snapshotID in backup request", snapshotID.error())));
  }
  b.setSnapshotID(*snapshotID);

  // The envelope flag is set on both branches. Without connection details it is false, so the
  // backup goes on as if the device lacked the capability.
  if (auto conn = b.device().Conn(); !conn) {
    b.logger().Warn("Unable to read device connection details", conn.error());
    b.setDeviceSupportsEnvelopeData(false);
  } else {
    const bool envelope = (*conn)->RemoteEndpointCapabilities().Has(capEnvelopeData);
    b.setDeviceSupportsEnvelopeData(envelope);
    b.logger().Debug("Device version", "device_version", (*conn)->RemoteEndpointVersion(), "envelope_data_supported",
                     envelope);
  }

  if (auto st = validateVolumes(b, ctx); !st) return st;
  if (auto st = validateDisks(b, ctx); !st) return st;
  b.logger().Info("Backup request validated", b.BackupID(), *snapshotID);
  return {};
}

}  // namespace kelvo::agent::backup
