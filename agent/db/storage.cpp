// The `disk`, `partition`, `volume` and `volume_extent` tables.
#include <charconv>

#include <fmt/format.h>

#include "agent/db/db.h"

namespace kelvo::agent::db {

namespace {


void warnOnClose(const common::slog::Logger& logger, const errs::Status& st) {
  if (!st) logger.Warn("Database error", st.error());
}

// A result-set lookup: the first row's columns into dests, ErrNoRows when
// there is none; further rows are ignored.
template <typename... T>
errs::Status lookupRow(wrappedDB& db, const common::slog::Logger& logger, std::string_view query,
                       const sqldb::Args& args, T*... dests) {
  auto rows = db.Query(query, args);
  if (!rows) return std::unexpected(rows.error());
  if (!rows->Next()) {
    if (auto st = rows->Err(); !st) return st;
    warnOnClose(logger, rows->Close());
    return std::unexpected(sqldb::ErrNoRows());
  }
  errs::Status st = rows->Scan(dests...);
  if (st) st = rows->Err();
  warnOnClose(logger, rows->Close());
  return st;
}

errs::Status execOnly(wrappedDB& db, std::string_view query, const sqldb::Args& args) {
  if (auto r = db.Exec(query, args); !r) return std::unexpected(r.error());
  return {};
}

constexpr std::string_view kAddDisk = "INSERT OR REPLACE INTO disk (disk_id, serial, pretty_name) VALUES (?, ?, ?)";
constexpr std::string_view kDiskIDBySerial = "SELECT disk_id FROM disk where serial = ?";
constexpr std::string_view kAddPartition =
    "INSERT OR REPLACE INTO partition (partition_id, physical_disk, start_byte, disk_serial) VALUES (?, ?, ?, ?)";
constexpr std::string_view kPartitionIDByKey =
    "SELECT partition_id FROM partition where disk_serial = ? and start_byte = ?";
constexpr std::string_view kAddVolume =
    "INSERT OR REPLACE INTO volume (volume_id, volume_guid, pretty_name, volume_size_bytes) VALUES (?, ?, ?, ?)";
constexpr std::string_view kVolumeIDByGUID = "SELECT volume_id FROM volume WHERE volume_guid = ?";
constexpr std::string_view kAddExtent =
    "INSERT OR REPLACE INTO volume_extent (extent_id, volume_id, partition_id, disk_id, backing_kind, "
    "volume_offset_bytes, backing_offset_bytes, extent_size_bytes, extent_order) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kExtentIDByKey =
    "SELECT extent_id FROM volume_extent WHERE volume_id = ? AND extent_order = ?";

sqldb::Args extentArgs(const id::ExtentID& extentID, const id::VolumeID& volumeID, const ExtentRecord& e) {
  return {extentID.Text(),     volumeID.Text(),      e.PartitionID.Text(), e.DiskID.Text(), e.BackingKind,
          e.VolumeOffsetBytes, e.BackingOffsetBytes, e.ExtentSizeBytes,    e.ExtentOrder};
}

// A typed identifier read from a column as stored.
template <typename ID>
errs::Result<ID> lookupID(wrappedDB& db, const common::slog::Logger& logger, std::string_view query,
                          const sqldb::Args& args) {
  std::string text;
  if (auto st = lookupRow(db, logger, query, args, &text); !st) return std::unexpected(st.error());
  return ID(std::move(text));
}

}  // namespace

// ---- disks ----

errs::Status DB::AddDisk(const id::DiskID& diskID, const std::string& serial, const std::string& prettyName) {
  return execOnly(db_, kAddDisk, {diskID.Text(), serial, prettyName});
}

errs::Result<std::string> DB::DiskSerialByID(const id::DiskID& diskID) {
  std::string serial;
  if (auto st = lookupRow(db_, logger_, "SELECT serial FROM disk where disk_id = ?", {diskID.Text()}, &serial); !st) {
    return std::unexpected(st.error());
  }
  return serial;
}

errs::Result<id::DiskID> DB::DiskIDBySerial(const std::string& serial) {
  return lookupID<id::DiskID>(db_, logger_, kDiskIDBySerial, {serial});
}

errs::Result<std::string> DB::DiskPrettyNameBySerial(const std::string& serial) {
  std::string name;
  if (auto st = lookupRow(db_, logger_, "SELECT ifnull(pretty_name, '') FROM disk where serial = ?", {serial}, &name);
      !st) {
    return std::unexpected(st.error());
  }
  return name;
}

errs::Status DB::DeleteDiskByDiskID(const id::DiskID& diskID) {
  return execOnly(db_, "DELETE FROM disk WHERE disk_id = ?", {diskID.Text()});
}

errs::Status DB::DeleteDiskByDiskSerial(const std::string& serial) {
  return execOnly(db_, "DELETE FROM disk WHERE serial = ?", {serial});
}

// ---- partitions ----

errs::Status DB::AddPartition(const id::PartitionID& partitionID, std::int32_t physicalDisk, std::int64_t startByte,
                              const std::string& diskSerial) {
  return execOnly(db_, kAddPartition, {partitionID.Text(), physicalDisk, startByte, diskSerial});
}

errs::Result<PartitionLocation> DB::PhysicalDiskAndStartByteAndSerialByID(const id::PartitionID& partitionID) {
  PartitionLocation loc;
  if (auto st = lookupRow(db_, logger_,
                          "SELECT physical_disk, start_byte, disk_serial FROM partition where partition_id = ?",
                          {partitionID.Text()}, &loc.PhysicalDisk, &loc.StartByte, &loc.DiskSerial);
      !st) {
    return std::unexpected(st.error());
  }
  return loc;
}

errs::Result<id::PartitionID> DB::PartitionIDByDiskSerialAndStartByte(const std::string& diskSerial,
                                                                      std::int64_t startByte) {
  return lookupID<id::PartitionID>(db_, logger_, kPartitionIDByKey, {diskSerial, startByte});
}

errs::Status DB::DeletePartitionByPartitionID(const id::PartitionID& partitionID) {
  return execOnly(db_, "DELETE FROM partition WHERE partition_id = ?", {partitionID.Text()});
}

errs::Status DB::DeletePartitionByDiskSerialAndStartByte(const std::string& diskSerial, std::int64_t startByte) {
  return execOnly(db_, "DELETE FROM partition WHERE disk_serial = ? and start_byte = ?", {diskSerial, startByte});
}

// ---- volumes ----

errs::Status DB::AddVolume(const id::VolumeID& volumeID, const std::string& guid, const std::string& prettyName,
                           std::uint64_t sizeBytes) {
  return execOnly(db_, kAddVolume, {volumeID.Text(), guid, prettyName, sizeBytes});
}

errs::Result<VolumeFields> DB::VolumeFieldsByID(const id::VolumeID& volumeID) {
  std::optional<std::string> guid, name;
  std::optional<std::int64_t> size;
  if (auto st = lookupRow(db_, logger_, "SELECT volume_guid, pretty_name, volume_size_bytes FROM volume WHERE volume_id = ?",
                          {volumeID.Text()}, &guid, &name, &size);
      !st) {
    return std::unexpected(st.error());
  }
  return VolumeFields{guid.value_or(""), name.value_or(""), static_cast<std::uint64_t>(size.value_or(0))};
}

errs::Result<std::string> DB::VolumeGUIDByID(const id::VolumeID& volumeID) {
  auto f = VolumeFieldsByID(volumeID);
  if (!f) return std::unexpected(f.error());
  return f->GUID;
}

errs::Result<id::VolumeID> DB::VolumeIDByGUID(const std::string& guid) {
  return lookupID<id::VolumeID>(db_, logger_, kVolumeIDByGUID, {guid});
}

errs::Status DB::DeleteVolumeByVolumeID(const id::VolumeID& volumeID) {
  return execOnly(db_, "DELETE FROM volume WHERE volume_id = ?", {volumeID.Text()});
}

errs::Status DB::DeleteVolumeByVolumeGUID(const std::string& guid) {
  return execOnly(db_, "DELETE FROM volume WHERE volume_guid = ?", {guid});
}

errs::Result<TrackingInfo> DB::TrackingInfoByGUID(const std::string& guid) {
  std::optional<std::string> trackingID;
  std::uint64_t size = 0;
  if (auto st = lookupRow(db_, logger_, "SELECT tracking_id, volume_size_bytes FROM volume WHERE volume_guid = ?",
                          {guid}, &trackingID, &size);
      !st) {
    return std::unexpected(st.error());
  }
  return TrackingInfo{trackingID.value_or(""), size};
}

errs::Status DB::updateOne(std::string_view query, const sqldb::Args& args, std::string_view failure) {
  auto r = db_.Exec(query, args);
  if (!r) return std::unexpected(errs::WrapMessage(failure, r.error()));
  if (r->rowsAffected != 1) {
    return std::unexpected(errs::New("unexpected number of rows updated", "expected", 1, "affected", r->rowsAffected));
  }
  return {};
}

errs::Status DB::UpdateTrackingInfoByGUID(const std::string& trackingID, std::uint64_t sizeBytes,
                                          const std::string& bootID, const std::string& guid) {
  return updateOne("UPDATE volume SET tracking_id = ?, volume_size_bytes = ?, boot_id = ? WHERE volume_guid = ?",
                   {trackingID, sizeBytes, bootID, guid}, "unable to update volume tracking id");
}

errs::Status DB::ClearAllTrackingIDs() { return execOnly(db_, "UPDATE volume SET tracking_id = NULL", {}); }

errs::Result<std::string> DB::BootIDByGUID(const std::string& guid) {
  std::string bootID;
  if (auto st = db_.QueryRow("SELECT boot_id FROM volume WHERE volume_guid = ?", {guid}).Scan(&bootID); !st) {
    if (errs::Is(st.error(), sqldb::ErrNoRows())) return std::string();
    return std::unexpected(errs::WrapMessage("unable to read boot id", st.error(), "volume_guid", guid));
  }
  return bootID;
}

errs::Result<std::string> DB::FinalizingTrackingIDByGUID(const std::string& guid) {
  std::optional<std::string> trackingID;
  if (auto st = db_.QueryRow("SELECT finalizing_tracking_id FROM volume WHERE volume_guid = ?", {guid})
                    .Scan(&trackingID);
      !st) {
    if (errs::Is(st.error(), sqldb::ErrNoRows())) return std::string();
    return std::unexpected(errs::WrapMessage("unable to read finalizing tracking id", st.error(), "volume_guid", guid));
  }
  return trackingID.value_or("");
}

errs::Status DB::SetFinalizingTrackingIDByGUID(const std::string& trackingID, const std::string& guid) {
  sqldb::Arg value = trackingID.empty() ? sqldb::Arg(nullptr) : sqldb::Arg(trackingID);
  return updateOne("UPDATE volume SET finalizing_tracking_id = ? WHERE volume_guid = ?", {value, guid},
                   "unable to update volume finalizing tracking id");
}

errs::Result<std::uint64_t> DB::LastPrefixHashByVolumeID(const id::VolumeID& volumeID) {
  std::optional<std::string> text;
  if (auto st = db_.QueryRow("SELECT last_prefix_hash FROM volume WHERE volume_id = ?", {volumeID.Text()}).Scan(&text);
      !st) {
    if (errs::Is(st.error(), sqldb::ErrNoRows())) return 0;
    return std::unexpected(errs::WrapMessage("unable to read last prefix hash", st.error(), "volume_id", volumeID.Text()));
  }
  if (!text || text->empty()) return 0;
  std::uint64_t hash = 0;
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), hash);
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(errs::New(fmt::format("parsing {:?}: value out of range", *text)));
  }
  if (ec != std::errc() || p != text->data() + text->size()) {
    return std::unexpected(errs::New(fmt::format("parsing {:?}: invalid syntax", *text)));
  }
  return hash;
}

errs::Status DB::UpdateLastPrefixHashByVolumeID(const id::VolumeID& volumeID, std::uint64_t hash) {
  return updateOne("UPDATE volume SET last_prefix_hash = ? WHERE volume_id = ?", {std::to_string(hash), volumeID.Text()},
                   "unable to update volume last prefix hash");
}

// ---- volume extents ----

errs::Status DB::AddExtent(const id::VolumeID& volumeID, const ExtentRecord& extent) {
  return execOnly(db_, kAddExtent, extentArgs(extent.ExtentID, volumeID, extent));
}

errs::Result<id::ExtentID> DB::ExtentIDByVolumeIDAndOrder(const id::VolumeID& volumeID, int order) {
  return lookupID<id::ExtentID>(db_, logger_, kExtentIDByKey, {volumeID.Text(), order});
}

errs::Result<std::vector<ExtentRecord>> DB::ExtentsByVolumeID(const id::VolumeID& volumeID) {
  auto rows = db_.Query(
      "SELECT extent_id, partition_id, disk_id, backing_kind, volume_offset_bytes, backing_offset_bytes, "
      "extent_size_bytes, extent_order FROM volume_extent WHERE volume_id = ? ORDER BY extent_order",
      {volumeID.Text()});
  if (!rows) return std::unexpected(rows.error());
  std::vector<ExtentRecord> out;
  while (rows->Next()) {
    std::string extentID, partitionID, diskID;
    ExtentRecord e;
    std::int32_t order = 0;
    if (auto st = rows->Scan(&extentID, &partitionID, &diskID, &e.BackingKind, &e.VolumeOffsetBytes,
                             &e.BackingOffsetBytes, &e.ExtentSizeBytes, &order);
        !st) {
      return std::unexpected(st.error());
    }
    e.ExtentID = id::ExtentID(std::move(extentID));
    e.PartitionID = id::PartitionID(std::move(partitionID));
    e.DiskID = id::DiskID(std::move(diskID));
    e.ExtentOrder = order;
    out.push_back(std::move(e));
  }
  if (auto st = rows->Err(); !st) return std::unexpected(st.error());
  maybeWarn(rows->Close());
  return out;
}

errs::Status DB::DeleteExtentByID(const id::ExtentID& extentID) {
  return execOnly(db_, "DELETE FROM volume_extent WHERE extent_id = ?", {extentID.Text()});
}

errs::Status DB::DeleteExtentsByVolumeID(const id::VolumeID& volumeID) {
  return execOnly(db_, "DELETE FROM volume_extent WHERE volume_id = ?", {volumeID.Text()});
}

// ---- create-or-retrieve ----

template <typename ID>
errs::Result<StoredID<ID>> DB::createOrRetrieve(const std::function<errs::Result<ID>(wrappedDB&)>& lookup,
                                                const std::function<errs::Status(wrappedDB&, const ID&)>& insert,
                                                const std::function<ID()>& newID) {
  StoredID<ID> out;
  auto st = immediate([&](wrappedDB& tx) -> errs::Status {
    auto found = lookup(tx);
    if (found) {
      out = {std::move(*found), false};
      return {};
    }
    if (!errs::Is(found.error(), sqldb::ErrNoRows())) return std::unexpected(found.error());
    ID made = newID();
    if (auto s = insert(tx, made); !s) return s;
    out = {std::move(made), true};
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

errs::Result<StoredID<id::DiskID>> DB::CreateOrRetrieveDiskID(const std::string& serial, const std::string& prettyName,
                                                              const std::function<id::DiskID()>& newID) {
  return createOrRetrieve<id::DiskID>(
      [&](wrappedDB& tx) { return lookupID<id::DiskID>(tx, logger_, kDiskIDBySerial, {serial}); },
      [&](wrappedDB& tx, const id::DiskID& made) { return execOnly(tx, kAddDisk, {made.Text(), serial, prettyName}); },
      newID);
}

errs::Result<StoredID<id::PartitionID>> DB::CreateOrRetrievePartitionID(
    const std::string& diskSerial, std::int64_t startByte, std::int32_t physicalDisk,
    const std::function<id::PartitionID()>& newID) {
  return createOrRetrieve<id::PartitionID>(
      [&](wrappedDB& tx) { return lookupID<id::PartitionID>(tx, logger_, kPartitionIDByKey, {diskSerial, startByte}); },
      [&](wrappedDB& tx, const id::PartitionID& made) {
        return execOnly(tx, kAddPartition, {made.Text(), physicalDisk, startByte, diskSerial});
      },
      newID);
}

errs::Result<StoredID<id::VolumeID>> DB::CreateOrRetrieveVolumeID(const std::string& guid,
                                                                  const std::string& prettyName,
                                                                  std::uint64_t sizeBytes,
                                                                  const std::function<id::VolumeID()>& newID) {
  return createOrRetrieve<id::VolumeID>(
      [&](wrappedDB& tx) { return lookupID<id::VolumeID>(tx, logger_, kVolumeIDByGUID, {guid}); },
      [&](wrappedDB& tx, const id::VolumeID& made) {
        return execOnly(tx, kAddVolume, {made.Text(), guid, prettyName, sizeBytes});
      },
      newID);
}

errs::Result<StoredID<id::ExtentID>> DB::CreateOrRetrieveExtentID(const id::VolumeID& volumeID,
                                                                  const ExtentRecord& extent,
                                                                  const std::function<id::ExtentID()>& newID) {
  return createOrRetrieve<id::ExtentID>(
      [&](wrappedDB& tx) {
        return lookupID<id::ExtentID>(tx, logger_, kExtentIDByKey, {volumeID.Text(), extent.ExtentOrder});
      },
      [&](wrappedDB& tx, const id::ExtentID& made) {
        return execOnly(tx, kAddExtent, extentArgs(made, volumeID, extent));
      },
      newID);
}

}  // namespace kelvo::agent::db
