// Stage 5, "Creating snapshot(s)": one shadow-copy set of the backup's
// volumes, each snapshot device opened, its allocation bitmap read and one
// cluster test-read, so that a device that cannot be read fails here, before
// any byte is sent. Also the rollback of the stage and the closing of the
// set and files that failure processing and finalization use.
//
// A backup deletes only the set it made, by its set ID: another backup may
// run beside it (an orphan that a new start cancelled rolls back or
// finalizes late), and deleting every recorded set would pull the new
// backup's snapshots from under it. The sweep of every recorded set belongs
// to the service's start, when no backup runs.
#include <chrono>

#include "agent/backup/send.h"
#include "agent/backup/stages.h"
#include "agent/blk/range.h"
#include "agent/blk/sources.h"
#include "agent/db/db.h"
#include "agent/quiescence/quiescence.h"
#include "agent/snap/snap.h"
#include "common/backup/excluded_files.h"
#include "common/disk/device/device.h"
#include "common/disk/diskfs/odirect/odirect.h"
#include "common/fs/fs.h"

namespace kelvo::agent::backup {

namespace {

namespace device = common::disk::device;
namespace odirect = common::disk::diskfs::odirect;

// Counts attempts in total, the first included: createSnapshots runs attempts 0, 1 and 2.
constexpr int maxSnapshotRetries = 3;
constexpr errs::Duration snapshotTimeout = std::chrono::seconds(420);

// The device controls of one open snapshot file, through the file itself:
// on the simulated machine the file's handle lives on the file's own
// connection to the machine's kernel, where no other handle table knows
// it. Only DeviceIoControl is answered; the file stays alive with it.
class snapshotFileControls final : public device::Devices {
 public:
  // controls_ points into the object file_ owns, so file_ has to be declared, and therefore
  // initialised, first. The cast gives null for a file without device controls, and
  // DeviceIoControl does not check for that; snapshotFileBitmap makes the same cast before
  // building one.
  explicit snapshotFileControls(std::shared_ptr<common::fs::File> file)
      : file_(std::move(file)), controls_(dynamic_cast<common::fs::DeviceControlFile*>(file_.get())) {}

  errs::Result<std::uint32_t> DeviceIoControl(device::Handle, std::uint32_t code, std::span<const std::uint8_t> in,
                                              std::span<std::uint8_t> out) override {
    // The handle argument is ignored because the file answers for itself; snapshotFileBitmap
    // therefore passes 0 as the handle.
    return controls_->DeviceIoControl(code, in, out);
  }
  errs::Result<device::Handle> CreateFileW(const std::string&, std::uint32_t, std::uint32_t, std::uint32_t,
                                          std::uint32_t) override {
    return refused();
  }
  errs::Result<size_t> ReadFile(device::Handle, std::span<std::uint8_t>, std::int64_t) override { return refused(); }
  errs::Result<size_t> WriteFile(device::Handle, std::span<const std::uint8_t>, std::int64_t) override {
    return refused();
  }
  errs::Status CloseHandle(device::Handle) override { return refused(); }
  errs::Result<std::vector<std::string>> GetLogicalDriveStringsW() override { return refused(); }
  errs::Result<std::pair<device::Handle, std::string>> FindFirstVolumeW() override { return refused(); }
  errs::Result<std::string> FindNextVolumeW(device::Handle) override { return refused(); }
  errs::Status FindVolumeClose(device::Handle) override { return refused(); }
  errs::Result<std::string> GetVolumeNameForVolumeMountPointW(const std::string&) override { return refused(); }
  errs::Result<std::vector<std::string>> GetVolumePathNamesForVolumeNameW(const std::string&,
                                                                         std::uint32_t) override {
    return refused();
  }
  // This call returns a plain number with no room for an error, so "unknown" stands in for the
  // refusal the others give.
  std::uint32_t GetDriveTypeW(const std::string&) override { return device::DriveUnknown; }
  errs::Result<device::VolumeInformation> GetVolumeInformationW(const std::string&) override { return refused(); }
  errs::Result<device::FreeSpaceEx> GetDiskFreeSpaceExW(const std::string&) override { return refused(); }
  errs::Result<device::FreeSpace> GetDiskFreeSpaceW(const std::string&) override { return refused(); }
  errs::Result<std::vector<std::string>> QueryDosDeviceW(const std::string&) override { return refused(); }
  errs::Result<std::string> GetSystemDirectoryW() override { return refused(); }

 private:
  // Error 1 is the Windows code for an invalid function, so callers see what a device gives for a
  // request it does not support.
  static std::unexpected<errs::Err> refused() {
    return std::unexpected(errs::Err(std::make_shared<errs::SysError>(1, "snapshot file", "Incorrect function.")));
  }
  std::shared_ptr<common::fs::File> file_;
  common::fs::DeviceControlFile* controls_;
};

// The allocation bitmap through the snapshot file's own handle.
errs::Result<std::shared_ptr<blk::BitmapProvider>> snapshotFileBitmap(const slog::Logger& logger,
                                                                        const std::shared_ptr<common::fs::File>& file,
                                                                        const std::string&) {
  if (dynamic_cast<common::fs::DeviceControlFile*>(file.get())) {
    return blk::NewVolumeBitmapGetter(logger, blk::DeviceFile{std::make_shared<snapshotFileControls>(file), 0});
  }
  // An ordinary file is reached through the process's device calls by its raw handle. Only the
  // number is passed on, so the file has to stay open for as long as the bitmap is read through
  // it.
  return blk::NewVolumeBitmapGetter(logger, blk::DeviceFile{device::Default(), file->Fd()});
}

std::shared_ptr<common::fs::FS> fileSystemOf(const Backup& b) {
  const auto& fs = b.snapshotParts().fileSystem;
  return fs ? fs : common::fs::NewFS();
}

std::shared_ptr<device::Devices> devicesOf(const Backup& b) {
  const auto& d = b.snapshotParts().devices;
  return d ? d : device::Default();
}

// The flag is read under the volume's lock and returned as a copy, so it can change right after
// the call; each caller decides on the value it got.
bool validForTransfer(const backupVolume& v) {
  std::shared_lock lock(v.mu);
  return v.validForTransfer;
}

// What one step of the stage came to: the volume it failed on (if any),
// its code and its error.
struct snapshotOutcome {
  // Null when the failure concerns the whole set. createSnapshots uses this to choose between
  // failing one volume and failing the backup.
  std::shared_ptr<backupVolume> volume;
  cbk::ErrorCode code = cbk::NoError;
  // Unset means success. Callers test this field, not the code.
  errs::Err err;
};

// A failed close is only logged: this is called when opening a volume has already failed, and that
// earlier error is the one to report.
void closeSnapshotFile(const Backup& b, const snapshotVolume& sv, common::fs::File& file) {
  if (auto st = file.Close(); !st) {
    b.logger().Error("Error closing snapshot file", st.error(), sv.volume->volumeID, "snapshot_path", sv.snapshotPath,
                     "root_path", rootPath(*sv.volume));
  }
}

// One cluster at offset 0, into a buffer aligned to the sector size.
snapshotOutcome snapshotFileReadTest(const Backup& b, const snapshotVolume& sv) {
  const backupVolume& v = *sv.volume;
  const std::int64_t sector = v.info.VolumeInfo ? static_cast<std::int64_t>(v.info->BytesPerSector) : 0;
  // One cluster in bytes, for example 512 bytes per sector times 8 sectors gives 4096. The length
  // is thus a whole number of sectors and the buffer starts on a sector boundary, as unbuffered
  // device reads require.
  const std::int64_t size = v.info.VolumeInfo ? sector * static_cast<std::int64_t>(v.info->SectorsPerBlock) : 0;
  b.logger().Debug("Opened snapshot file for volume, performing read test", v.volumeID, "snapshot_path",
                   sv.snapshotPath, "read_block_size", size);
  auto buf = odirect::Alloc(size, sector);
  if (!buf) {
    return {sv.volume, cbk::ErrorCheckReadingSourceData,
            errs::WrapMessage("could not allocate snapshot read test buffer", buf.error(), v.volumeID, "snapshot_path",
                              sv.snapshotPath, "bytes_per_sector", sector, "read_block_size", size)};
  }
  auto n = sv.readAt(std::span<char>(buf->data(), buf->size()), 0);
  if (!n) {
    return {sv.volume, cbk::ErrorCheckReadingSourceData,
            errs::WrapMessage("error reading from snapshot device", n.error(), v.volumeID, "snapshot_path",
                              sv.snapshotPath, "bytes_read", 0, "expected_bytes", size)};
  }
  // A read can succeed and still return too little; 512 bytes of an expected 4096 fails the test
  // just as an error does.
  if (static_cast<std::int64_t>(*n) < size) {
    return {sv.volume, cbk::ErrorCheckReadingSourceData,
            errs::New("short read from snapshot device", v.volumeID, "snapshot_path", sv.snapshotPath, "bytes_read",
                      static_cast<std::int64_t>(*n), "expected_bytes", size)};
  }
  return {};
}

// Builds the volume step by step: path, open, bitmap, readers, read test, excluded files. On
// failure the code and error go into `failure`, and the caller reads them from there rather than
// from the returned error, so each error return has to go through `fail`.
errs::Result<std::shared_ptr<snapshotVolume>> newSnapshotVolume(Backup& b, snap::SnapshotSet& set,
                                                                 const std::shared_ptr<backupVolume>& v,
                                                                 snapshotOutcome& failure) {
  const std::string root = rootPath(*v);
  auto fail = [&](cbk::ErrorCode code, errs::Err err) -> std::unexpected<errs::Err> {
    failure = {v, code, err};
    return std::unexpected(err);
  };
  b.logger().Debug("Getting snapshot path for volume", v->volumeID, "root_path", root);
  auto path = set.SnapshotDevicePath(v->volumeID);
  if (!path) {
    return fail(cbk::ErrorGettingSnapshotDevicePath,
                errs::WrapMessage("error getting snapshot device path for volume", path.error(), v->volumeID,
                                  set.SnapshotID(), "root_path", root));
  }
  b.logger().Debug("Opening snapshot file for volume", v->volumeID, "snapshot_path", *path, "root_path", root);
  auto opened = fileSystemOf(b)->OpenFileReadOnly(*path);
  if (!opened) {
    return fail(cbk::ErrorOpeningSnapshotDevicePath,
                errs::WrapMessage("error opening snapshot device path", opened.error(), v->volumeID, "snapshot_path",
                                  *path, "root_path", root));
  }
  // Shared ownership lets the reader closures below hold the file as well as the snapshot volume.
  std::shared_ptr<common::fs::File> file(std::move(*opened));
  auto sv = std::make_shared<snapshotVolume>();
  sv->volume = v;
  sv->snapshotPath = *path;

  const auto& factory = b.snapshotParts().bitmapProvider;
  auto bitmap = factory ? factory(b.logger(), file, *path) : snapshotFileBitmap(b.logger(), file, *path);
  if (!bitmap) {
    // The volume is not yet in the backup's list, so the rollback's cleanup would not find this
    // file; it has to be closed here. The same holds after a failed read test.
    closeSnapshotFile(b, *sv, *file);
    return fail(cbk::ErrorGettingSnapshotBitmap,
                errs::WrapMessage("error getting snapshot bitmap", bitmap.error(), v->volumeID, "snapshot_path", *path,
                                  "root_path", root));
  }
  sv->file = file;
  sv->bitmap = *bitmap;
  // The closures capture the file, not sv: sv stores them, and capturing it would make a cycle
  // that never frees it. It also means that resetting sv->file does not destroy the file object,
  // which is why the cleanup calls Close explicitly.
  sv->readAt = [file](std::span<char> buf, std::int64_t offset) { return file->ReadAt(buf, offset); };
  sv->readPieces = [file](std::span<common::fs::ReadPiece> pieces) { file->ReadPieces(pieces); };
  // Each call builds a new ranger over the same bitmap, so one pass over the free clusters does
  // not use up another's.
  sv->freeClusters = [bm = *bitmap]() -> std::shared_ptr<blk::Ranger> { return blk::NewFreeRanger(bm); };

  // Has to come after readAt is set, because the test reads through it.
  if (auto test = snapshotFileReadTest(b, *sv); test.err) {
    closeSnapshotFile(b, *sv, *file);
    sv->file.reset();
    return fail(test.code, errs::WrapMessage("error performing snapshot file read test", test.err, v->volumeID,
                                             "snapshot_path", *path, "root_path", root));
  }
  // Looks the set up through the backup, so the set must already be stored there; otherwise the
  // list comes back empty and nothing is excluded.
  sv->excludedFiles = excludedFileRangers(b, *sv);
  return sv;
}

// Opens every volume of the set; the first failure names its volume.
snapshotOutcome prepareVolumes(Backup& b, snap::SnapshotSet& set) {
  std::vector<std::shared_ptr<snapshotVolume>> list;
  // Drops the entries of an earlier attempt, whose files belong to a set that has been given up.
  b.setSnapshotVolumes(list);
  for (const auto& v : b.volumes()) {
    if (!validForTransfer(*v)) continue;
    snapshotOutcome failure;
    auto sv = newSnapshotVolume(b, set, v, failure);
    if (!sv) {
      // Wraps the error in place and keeps the volume and code that newSnapshotVolume filled in.
      failure.err = errs::WrapMessage("error creating snapshotVolume", failure.err, v->volumeID, "root_path",
                                      rootPath(*v));
      return failure;
    }
    list.push_back(*sv);
    // Published as it grows: a rollback closes what is already open.
    b.setSnapshotVolumes(list);
  }
  return {};
}

// One attempt: make the set, store it in the backup, open its volumes, and undo it all if a volume
// fails. If the maker itself fails there is no stored set yet, so that path returns without a
// rollback.
snapshotOutcome createSnapshotsInternal(Backup& b, const sync::Context& ctx,
                                        const std::vector<cbk::VolumeInfoWithID>& volumes) {
  auto* maker = b.snapshotSetMaker();
  const auto& parts = b.snapshotParts();
  if (!maker || !parts.snapshotTracker || !parts.runner || !parts.gatherProvider) {
    return {nullptr, cbk::ErrorCreatingSnapshotSet,
            errs::New("error creating snapshot set: the snapshot set maker or its parts are not configured")};
  }
  auto fs = fileSystemOf(b);
  auto made = maker->NewSnapshotSet(b.logger(), b.snapshotID(), fs.get(), volumes, snapshotTimeout,
                                    b.writerConfigs(), *parts.snapshotTracker, *parts.runner,
                                    *parts.gatherProvider);
  if (made.err || !made.set) {
    errs::Err cause = made.err ? made.err : errs::New("no snapshot set");
    // Keeps the maker's own code when it gave one and falls back to the general code otherwise, so
    // a failure is not reported with the code for "no error".
    return {nullptr, made.code == cbk::NoError ? cbk::ErrorCreatingSnapshotSet : made.code,
            errs::WrapMessage("error creating snapshot set", cause)};
  }
  // Stored before the volumes are prepared, because both excludedFileRangers and the rollback get
  // the set from the backup.
  b.setSnapshotSet(made.set);
  b.logger().Info("Snapshot set created, preparing volumes", "snapshot_set_id", made.set->SnapshotSetID(),
                  b.snapshotID());
  snapshotOutcome prepared = prepareVolumes(b, *made.set);
  if (!prepared.err) return {};
  // A failed rollback is logged but does not replace the volume's error, which is what the attempt
  // returns.
  if (auto st = rollbackCreateSnapshots(b, ctx); !st) {
    b.logger().Warn("Error rolling back snapshot set after open/read test failure", st.error(), "snapshot_set_id",
                    made.set->SnapshotSetID());
  }
  return prepared;
}

}  // namespace

errs::Status runQuiescencePre(Backup& b, const sync::Context& ctx) {
  // Without a configured runner the step counts as done and succeeds; the post step below behaves
  // the same way.
  const auto& runner = b.snapshotParts().quiescence;
  return runner ? runner->RunPre(ctx) : errs::Status{};
}

errs::Status runQuiescencePost(Backup& b, const sync::Context& ctx) {
  const auto& runner = b.snapshotParts().quiescence;
  return runner ? runner->RunPost(ctx) : errs::Status{};
}

errs::Status createSnapshots(Backup& b, const sync::Context& ctx) {
  b.setBackupStatus(cbk::BackupStatusCreatingVSS);
  if (b.osFeatureVersionChanged()) {
    b.logger().Info("OS feature version changed, clearing tracking_ids for all volumes");
    if (auto st = b.store()->ClearAllTrackingIDs(); !st) {
      b.logger().Warn("Error clearing tracking_ids for all volumes", st.error());
    }
  }
  // Built once, so every attempt asks the maker for the same volumes.
  std::vector<cbk::VolumeInfoWithID> volumes;
  for (const auto& v : b.volumes()) {
    if (validForTransfer(*v)) volumes.push_back(v->info);
  }

  std::optional<snapshotOutcome> first;
  // Attempts follow each other without a pause. If attempt 0 fails and attempt 1 succeeds, the
  // stage succeeds and the first failure remains only in the debug log.
  for (int attempt = 0; attempt < maxSnapshotRetries; ++attempt) {
    snapshotOutcome r = createSnapshotsInternal(b, ctx, volumes);
    if (!r.err) {
      if (attempt > 0) {
        b.logger().Debug("CreateSnapshotsInternal succeeded after retries", "retries", attempt, "max_retries",
                         maxSnapshotRetries);
      }
      return {};
    }
    b.logger().Debug("CreateSnapshotsInternal failed, retrying", r.err, "retries", attempt, "max_retries",
                     maxSnapshotRetries);
    // The first failure is the one the backup reports; later ones are
    // often its consequences.
    if (!first) first = std::move(r);
  }
  b.logger().Debug("CreateSnapshotsInternal failed after retries", first->err, "max_retries", maxSnapshotRetries);
  // The failure handlers run only after the last attempt, and what they return is the stage's
  // result. A failure tied to a volume goes to the volume handler, any other to the one for the
  // whole backup.
  if (first->volume) return std::unexpected(b.processVolumeFailure(ctx, *first->volume, first->code, first->err));
  return std::unexpected(b.processBackupFailure(ctx, first->code, first->err));
}

// Can be called more than once: entries whose file was already closed and reset are skipped, and a
// file that failed to close keeps its pointer, so a later call tries it again. One failure does
// not stop the others from being closed.
void tryCleanupVolumeSnapshotFiles(Backup& b) {
  b.logger().Debug("Cleaning up snapshot files");
  for (const auto& sv : b.snapshotVolumes()) {
    if (!sv->file) continue;
    if (auto st = sv->file->Close(); !st) {
      b.logger().Warn("Error closing snapshot device path", st.error(), sv->volume->volumeID, "snapshot_path",
                      sv->snapshotPath);
      continue;
    }
    sv->file.reset();
    sv->bitmap.reset();
  }
}

errs::Status closeSnapshotSet(Backup& b, const sync::Context&) {
  auto set = b.snapshotSet();
  if (!set) {
    b.logger().Debug("No snapshot set to close");
    return {};
  }
  b.logger().Info("Closing snapshot set", b.snapshotID());
  // On failure the set stays in the backup, so a later call can try again. On success the pointer
  // is cleared, and a second call finds nothing to close and succeeds.
  if (auto st = set->Close(); !st) {
    return std::unexpected(errs::WrapMessage("error trying to close snapshot set", st.error(), b.snapshotID()));
  }
  b.setSnapshotSet(nullptr);
  return {};
}

// Takes the ID rather than the set because closing clears the backup's pointer before the
// deletion. An empty ID or a missing maker means there is nothing to delete.
void deleteOwnSnapshotSet(Backup& b, const std::string& setID) {
  auto* maker = b.snapshotSetMaker();
  if (!maker || setID.empty()) return;
  if (auto st = maker->DeleteSnapshotSet(b.logger(), setID); !st) {
    // The record stays, so the sweep at the service's next start tries
    // again.
    b.logger().Warn("Unable to delete shadow copy set", st.error(), "vss_snapshot_set_id", setID);
    return;
  }
  b.logger().Info("Deleted VSS shadow copy set", "vss_snapshot_set_id", setID);
  // The record goes only after the shadow copy itself is gone; removing it first would lose track
  // of a copy whose deletion then failed.
  if (b.store()) {
    if (auto st = b.store()->DeleteShadowCopyByShadowCopyID(setID); !st) {
      b.logger().Warn("Unable to delete shadow copy ID from database", st.error(), "vss_snapshot_set_id", setID);
    }
  }
}

// Works from the inside out: files on the snapshot devices first, then the set, then the shadow
// copy. If the set cannot be closed, the deletion is skipped and the error returned.
errs::Status rollbackCreateSnapshots(Backup& b, const sync::Context& ctx) {
  tryCleanupVolumeSnapshotFiles(b);
  // This local pointer keeps the set alive: closeSnapshotSet clears the backup's own, and the ID
  // is still needed for the deletion after it.
  auto set = b.snapshotSet();
  if (!set) return {};
  if (auto st = closeSnapshotSet(b, ctx); !st) {
    b.logger().Warn("Failed to close snapshot", b.snapshotID(), st.error());
    return st;
  }
  b.logger().Info("Deleting the snapshot set created during this backup", "snapshot_set_id", set->SnapshotSetID());
  deleteOwnSnapshotSet(b, set->SnapshotSetID());
  return {};
}

// Exclusion is best effort: no problem met while collecting paths fails the backup. Without a set
// the list is empty; without a mount path the fixed names are left out, but the files the set
// itself reports are still added.
std::vector<std::shared_ptr<blk::Ranger>> excludedFileRangers(Backup& b, const snapshotVolume& sv) {
  std::vector<std::shared_ptr<blk::Ranger>> out;
  auto set = b.snapshotSet();
  if (!set) return out;
  const id::VolumeID& volumeID = sv.volume->volumeID;
  std::vector<std::string> paths;
  auto mount = set->SnapshotMountPath(volumeID);
  if (!mount) {
    b.logger().Warn("Failed to get snapshot mount path, files will not be excluded", mount.error(), volumeID);
  } else {
    auto fs = fileSystemOf(b);
    // Kept in a named string because `names` holds only views; a temporary would leave the last
    // view dangling during the loop.
    const std::string shutdownFile =
        std::string(common::backup::kChangeFileFolder) + "\\" + std::string(common::backup::kShutdownFileName);
    std::vector<std::string_view> names(std::begin(common::backup::kExcludedRootFiles),
                                        std::end(common::backup::kExcludedRootFiles));
    names.push_back(shutdownFile);
    for (std::string_view name : names) {
      std::string path = *mount;
      // Adds the separator only if the mount path lacks one, so that "X:\snap" and "X:\snap\" lead
      // to the same file path.
      if (!path.ends_with('\\')) path += '\\';
      path += name;
      // Only files that exist get a ranger. A missing one is normal and gets just a trace line.
      if (auto st = fs->Stat(path); st) {
        b.logger().Trace("Static file found for backup exclusion", "file", path, "size", st->size);
        paths.push_back(std::move(path));
      } else {
        b.logger().Trace("Failed to find file for backup exclusion", "file", path);
      }
    }
  }
  // These paths are taken as the set gives them, without the existence check above.
  for (auto& f : set->SnapshotFiles(volumeID)) paths.push_back(std::move(f));
  auto devices = devicesOf(b);
  for (auto& p : paths) out.push_back(blk::NewFileRanger(devices, std::move(p)));
  return out;
}

namespace {

// The ranges of an ascending stream cut at a block count: what lies past it
// is dropped, and the first range that starts there ends the stream.
class clipRanger final : public blk::Ranger {
 public:
  clipRanger(blk::RangerPtr inner, std::uint64_t limit) : inner_(std::move(inner)), limit_(limit) {}
  errs::Result<blk::RangePtr> Next() override {
    auto r = inner_->Next();
    // Errors, the end of the stream among them, and null ranges pass through unchanged; the range
    // is dereferenced only after this check.
    if (!r || !*r) return r;
    const blk::Range& got = **r;
    // Ending here is right only because the stream ascends: once one range starts at or past the
    // limit, no later one can start below it. In a stream out of order, valid ranges after it
    // would be lost.
    if (got.Offset >= limit_) return std::unexpected(errs::EndOfFile());
    if (got.End() <= limit_) return r;
    // With a limit of 100 blocks, a range at 90 of length 20 comes out as 90 with length 10, while
    // one at 90 of length 10 ends exactly at the limit and passes whole. A new range is made, so
    // the inner stream's object is not changed.
    return std::make_shared<blk::Range>(blk::Range{got.Offset, limit_ - got.Offset});
  }

 private:
  blk::RangerPtr inner_;
  std::uint64_t limit_;
};

}  // namespace

std::uint64_t volumeLengthBlocks(const backupVolume& v) {
  if (!v.info.VolumeInfo || v.info->BlockSize == 0) return 0;
  // Rounds down, so a partial block at the end is not counted: 10000 bytes in blocks of 4096 give
  // 2. An unknown volume or a zero block size gives 0 above, which also avoids dividing by zero
  // and makes clipToVolume return an empty stream.
  return v.info->Size / v.info->BlockSize;
}

blk::RangerPtr clipToVolume(blk::RangerPtr ranges, const backupVolume& v) {
  return std::make_shared<clipRanger>(std::move(ranges), volumeLengthBlocks(v));
}

blk::RangerPtr volumeFreeClusters(const snapshotVolume& sv) {
  // Null means there is no source of free clusters, which differs from an empty stream; callers
  // have to check for it, as newHolePunchRanger does.
  if (!sv.freeClusters) return nullptr;
  return clipToVolume(sv.freeClusters(), *sv.volume);
}

std::shared_ptr<blk::Ranger> newHolePunchRanger(const snapshotVolume& sv) {
  auto free = volumeFreeClusters(sv);
  if (!free) return nullptr;
  const std::uint64_t cluster = sv.volume->info.VolumeInfo ? sv.volume->info->BlockSize : 0;
  const std::uint64_t minBlocks = holePunchMinLengthBlocks(cluster);
  // The filter sits after the clipping, so it judges the length that remains inside the volume. If
  // the minimum were 16 blocks, a range of 20 cut to 10 at the volume's end would be dropped.
  return blk::NewFilterRanger(std::move(free), [minBlocks](const blk::Range& r) { return r.Length >= minBlocks; });
}

}  // namespace kelvo::agent::backup
