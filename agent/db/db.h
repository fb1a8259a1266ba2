// The agent's store: one SQLite file holding the configuration the agent
// learns at run time, the stable identifiers of disks, partitions, volumes
// and extents, per-volume change-tracking state, the shadow-copy sets still
// to delete and the known quiescence scripts.
//
// The file is shared by the service and the in-process commands of the
// command line, each with its own DB; they rely on SQLite's file locking and
// busy waits. A DB is safe for use from many threads: every method is one
// statement on a free connection of the pool (SetDevice a short sequence),
// and the create-or-retrieve methods run their lookup and insert in one
// write transaction.
//
// A method reports a missing row in the one way fixed for it: the SQL
// layer's no-row condition (db::ErrNoRows, tested with errs::Is), an empty
// value without error, or an error. Statement failures carry the message
// "db query error" with the fields "query" and "error" (the driver's error).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/backup/quiescence.h"
#include "common/db/sql.h"
#include "common/db/schema/schema.h"
#include "common/event/event.h"
#include "common/id/id.h"
#include "common/slog/slog.h"

namespace kelvo::agent::db {

namespace errs = common::errs;
namespace id = common::id;
namespace sqldb = common::db;

struct Options {
  // Busy wait of a connection until the start-up settings run.
  std::chrono::milliseconds busyTimeout{5000};
  // Busy wait set by the start-up settings, on every connection opened from
  // then on.
  std::chrono::milliseconds startupBusyTimeout{15000};
  // Ends the opening (its busy waits, its check and its VACUUM, which take
  // long on a large store): New then fails with the context's error.
  common::sync::Context ctx;
};

// The twelve migration steps, in order of application.
const common::db::schema::Migrations& Migrations();
// The text that creates a new database.
extern const std::string_view kInitialSchema;

struct PairedDevice {
  id::DeviceID ID;
  std::vector<std::string> Addresses;
};

struct PartitionLocation {
  std::int32_t PhysicalDisk = -1;
  std::int64_t StartByte = -1;
  std::string DiskSerial;
};

struct VolumeFields {
  std::string GUID;
  std::string PrettyName;
  std::uint64_t SizeBytes = 0;
};

struct TrackingInfo {
  std::string TrackingID;
  std::uint64_t SizeBytes = 0;
};

// One row of `volume_extent`.
struct ExtentRecord {
  id::ExtentID ExtentID;
  id::PartitionID PartitionID;
  id::DiskID DiskID;
  std::string BackingKind;  // "partition" or "disk"
  std::int64_t VolumeOffsetBytes = 0;
  std::int64_t BackingOffsetBytes = 0;
  std::int64_t ExtentSizeBytes = 0;
  int ExtentOrder = 0;
  friend bool operator==(const ExtentRecord&, const ExtentRecord&) = default;
};

// The identifier a create-or-retrieve found or recorded. A found identifier
// is the stored text, unchecked: the caller validates it.
template <typename T>
struct StoredID {
  T ID;
  bool Added = false;  // recorded by this call
};

// The statement runner of the store: Exec and Query turn every failure into
// "db query error" with the statement and the driver's error as fields;
// QueryRow is the underlying one, its failures the driver's own.
class wrappedDB {
 public:
  explicit wrappedDB(sqldb::Querier& q) : q_(&q) {}
  errs::Result<sqldb::ExecResult> Exec(std::string_view query, const sqldb::Args& args = {});
  errs::Result<sqldb::Rows> Query(std::string_view query, const sqldb::Args& args = {});
  sqldb::Row QueryRow(std::string_view query, const sqldb::Args& args = {}) { return q_->QueryRow(query, args); }

 private:
  sqldb::Querier* q_;
};

class DB {
 public:
  // Opens the file (created when missing), brings its schema up to date,
  // applies the start-up settings, checks every page and compacts the file.
  // A store SQLite finds damaged fails it (common::db::IsUnreadable), also
  // when the damage lies past the pages the opening needs. events receives
  // BoxDeviceIDChangedEvent.
  static errs::Result<std::unique_ptr<DB>> New(const std::string& filename,
                                               std::shared_ptr<common::event::Bus> events, Options opts = {});
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  errs::Status Close();

  // ---- configuration values ----
  errs::Result<id::AgentID> AgentID();  // missing: empty
  errs::Status SetAgentID(const id::AgentID& agentID);
  errs::Result<PairedDevice> Device();  // missing: ErrNoRows
  // Stores the device and its addresses; publishes BoxDeviceIDChangedEvent
  // when the device ID changed.
  errs::Status SetDevice(const id::DeviceID& deviceID, const std::vector<std::string>& addresses);
  errs::Result<id::GenerationID> GenerationID();  // missing: error
  errs::Status SetGenerationID(const id::GenerationID& generationID);
  errs::Result<bool> SkipEmptyDisks();  // missing: false
  errs::Status SetSkipEmptyDisks(bool skip);
  errs::Result<bool> SkipNonVolumePartitions();  // missing: false
  errs::Status SetSkipNonVolumePartitions(bool skip);
  errs::Result<std::string> ShortCode();  // missing: empty (also the three below)
  errs::Status SetShortCode(const std::string& code);
  errs::Result<std::string> UpdateChannel();
  errs::Status SetUpdateChannel(const std::string& channel);
  errs::Result<std::string> OSFeatureVersion();
  errs::Status SetOSFeatureVersion(const std::string& version);
  errs::Result<std::string> LastLogEventTimeGenerated();
  errs::Status SetLastLogEventTimeGenerated(const std::string& wmiTime);

  // ---- disks ----
  errs::Status AddDisk(const id::DiskID& diskID, const std::string& serial, const std::string& prettyName);
  errs::Result<std::string> DiskSerialByID(const id::DiskID& diskID);  // missing: ErrNoRows
  errs::Result<id::DiskID> DiskIDBySerial(const std::string& serial);  // missing: ErrNoRows
  // The name recorded with the serial's row (the device path the disk had
  // when it was first seen).
  errs::Result<std::string> DiskPrettyNameBySerial(const std::string& serial);  // missing: ErrNoRows
  errs::Status DeleteDiskByDiskID(const id::DiskID& diskID);
  errs::Status DeleteDiskByDiskSerial(const std::string& serial);

  // ---- partitions ----
  errs::Status AddPartition(const id::PartitionID& partitionID, std::int32_t physicalDisk, std::int64_t startByte,
                            const std::string& diskSerial);
  errs::Result<PartitionLocation> PhysicalDiskAndStartByteAndSerialByID(const id::PartitionID& partitionID);
  errs::Result<id::PartitionID> PartitionIDByDiskSerialAndStartByte(const std::string& diskSerial,
                                                                    std::int64_t startByte);
  errs::Status DeletePartitionByPartitionID(const id::PartitionID& partitionID);
  errs::Status DeletePartitionByDiskSerialAndStartByte(const std::string& diskSerial, std::int64_t startByte);

  // ---- volumes ----
  errs::Status AddVolume(const id::VolumeID& volumeID, const std::string& guid, const std::string& prettyName,
                         std::uint64_t sizeBytes);
  errs::Result<VolumeFields> VolumeFieldsByID(const id::VolumeID& volumeID);  // missing: ErrNoRows
  errs::Result<std::string> VolumeGUIDByID(const id::VolumeID& volumeID);    // missing: ErrNoRows
  errs::Result<id::VolumeID> VolumeIDByGUID(const std::string& guid);        // missing: ErrNoRows
  errs::Status DeleteVolumeByVolumeID(const id::VolumeID& volumeID);
  errs::Status DeleteVolumeByVolumeGUID(const std::string& guid);
  errs::Result<TrackingInfo> TrackingInfoByGUID(const std::string& guid);  // missing: ErrNoRows
  // Exactly one row must change, else "unexpected number of rows updated".
  errs::Status UpdateTrackingInfoByGUID(const std::string& trackingID, std::uint64_t sizeBytes,
                                        const std::string& bootID, const std::string& guid);
  errs::Status ClearAllTrackingIDs();
  errs::Result<std::string> BootIDByGUID(const std::string& guid);                // missing: empty
  errs::Result<std::string> FinalizingTrackingIDByGUID(const std::string& guid);  // missing: empty
  // An empty tracking ID clears the mark (NULL).
  errs::Status SetFinalizingTrackingIDByGUID(const std::string& trackingID, const std::string& guid);
  errs::Result<std::uint64_t> LastPrefixHashByVolumeID(const id::VolumeID& volumeID);  // missing: 0
  errs::Status UpdateLastPrefixHashByVolumeID(const id::VolumeID& volumeID, std::uint64_t hash);

  // ---- volume extents ----
  errs::Status AddExtent(const id::VolumeID& volumeID, const ExtentRecord& extent);
  errs::Result<id::ExtentID> ExtentIDByVolumeIDAndOrder(const id::VolumeID& volumeID, int order);  // ErrNoRows
  errs::Result<std::vector<ExtentRecord>> ExtentsByVolumeID(const id::VolumeID& volumeID);         // empty list
  errs::Status DeleteExtentByID(const id::ExtentID& extentID);
  errs::Status DeleteExtentsByVolumeID(const id::VolumeID& volumeID);

  // ---- create-or-retrieve of identifiers ----
  // Each looks the natural key up and, when no row has it, records a new
  // identifier from newID, all in one write transaction (BEGIN IMMEDIATE):
  // two threads or processes asking for the same object at once get the
  // same identifier. A failed lookup is a failure, never a new identifier.
  errs::Result<StoredID<id::DiskID>> CreateOrRetrieveDiskID(const std::string& serial, const std::string& prettyName,
                                                            const std::function<id::DiskID()>& newID);
  errs::Result<StoredID<id::PartitionID>> CreateOrRetrievePartitionID(
      const std::string& diskSerial, std::int64_t startByte, std::int32_t physicalDisk,
      const std::function<id::PartitionID()>& newID);
  errs::Result<StoredID<id::VolumeID>> CreateOrRetrieveVolumeID(const std::string& guid,
                                                                const std::string& prettyName,
                                                                std::uint64_t sizeBytes,
                                                                const std::function<id::VolumeID()>& newID);
  // The extent's ExtentID is ignored; the new row takes newID's.
  errs::Result<StoredID<id::ExtentID>> CreateOrRetrieveExtentID(const id::VolumeID& volumeID,
                                                                const ExtentRecord& extent,
                                                                const std::function<id::ExtentID()>& newID);

  // ---- quiescence scripts ----
  errs::Result<std::vector<common::backup::QuiescenceScript>> QuiescenceScripts();
  // By path in byte order.
  errs::Result<std::vector<common::backup::QuiescenceScript>> OrderedQuiescenceScripts();
  errs::Result<bool> QuiescenceScriptExistsByPath(const std::string& path);
  // An existing ID keeps its row.
  errs::Status AddQuiescenceScript(const common::backup::QuiescenceScript& script);
  // Removes every script whose path is not in paths; no list removes none,
  // an empty list removes all.
  errs::Status PruneQuiescenceScripts(const std::optional<std::vector<std::string>>& paths);

  // ---- shadow-copy sets still to delete ----
  errs::Status AddShadowCopyID(const std::string& shadowCopyID);
  errs::Result<std::vector<std::string>> ShadowCopyIDs();
  errs::Status DeleteShadowCopyByShadowCopyID(const std::string& shadowCopyID);

 private:
  friend struct DBTestAccess;
  DB(sqldb::Handle handle, std::shared_ptr<common::event::Bus> events, common::slog::Logger logger);

  errs::Result<std::string> get(std::string_view key);
  errs::Status set(std::string_view key, const std::string& value);
  errs::Result<std::string> getOrEmpty(std::string_view key);
  errs::Status updateOne(std::string_view query, const sqldb::Args& args, std::string_view failure);
  void maybeWarn(const errs::Status& st) const;
  // Runs fn on the statements of one BEGIN IMMEDIATE transaction; commits
  // when it succeeds.
  errs::Status immediate(const std::function<errs::Status(wrappedDB&)>& fn);
  template <typename ID>
  errs::Result<StoredID<ID>> createOrRetrieve(const std::function<errs::Result<ID>(wrappedDB&)>& lookup,
                                              const std::function<errs::Status(wrappedDB&, const ID&)>& insert,
                                              const std::function<ID()>& newID);

  sqldb::Handle handle_;
  wrappedDB db_;
  std::shared_ptr<common::event::Bus> events_;
  common::slog::Logger logger_;
};

}  // namespace kelvo::agent::db
