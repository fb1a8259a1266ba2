#include "agent/cbt/tracker.h"

#include <algorithm>
#include <optional>
#include <set>

#include "agent/util/hresult.h"
#include "common/os/os.h"

namespace kelvo::agent::cbt {

namespace device = common::disk::device;
namespace slog = common::slog;

namespace {

// The library's answer when the block size is too small for the volume.
constexpr std::uint32_t kBlockSizeTooSmall = 223;
// ERROR_NO_DATA_DETECTED: the driver's bitmap of a tracking ID missed a
// write, so it has no changes to hand out.
constexpr std::uint32_t kNoDataDetected = 1104;
constexpr std::uint32_t kErrorPathNotFound = 3;
// A second enable of shutdown tracking: the driver holds the shutdown file
// with no sharing (the library cannot open it again), or refuses the
// control because it tracks into the file already.
constexpr std::uint32_t kErrorSharingViolation = 32;
constexpr std::uint32_t kErrorBadCommand = 22;

std::uint32_t sysCode(const errs::Err& e) {
  auto s = errs::As<errs::SysError>(e);
  return s ? static_cast<std::uint32_t>(s->code()) : 0;
}


std::string trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(blanks) - b + 1));
}

bool isTrue(std::string_view out) {
  std::string t = trim(out);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return t == "true";
}

// The deduplication cmdlets. The volume path is never part of the script:
// it arrives as the script block's parameter.
constexpr std::string_view kDedupFeatureCommand =
    "Get-WindowsFeature -Name FS-Data-Deduplication | Select-Object -ExpandProperty Installed";
constexpr std::string_view kDedupEnabledCommand =
    "& { param([string]$VolumeId) [bool](Get-DedupVolume -VolumeId $VolumeId -ErrorAction SilentlyContinue) }";
constexpr std::string_view kDedupExcludeCommand =
    "& { param([string]$VolumeId, [string]$FileType) Set-DedupVolume -VolumeId $VolumeId -ExcludeFileType "
    "$FileType }";

}  // namespace

std::string VolumeStateName(volumeState s) {
  switch (s) {
    case KelvoDisabled: return "Disabled";
    case KelvoEnabled: return "Enabled";
    case KelvoTracking: return "Tracking";
    case KelvoFailed: return "Failed";
  }
  return "Unknown";
}

kelvoCBT::kelvoCBT(slog::Logger logger, TrackerDeps deps)
    : logger_(logger.With("tag", "cbt")), deps_(std::move(deps)) {}

std::shared_ptr<kelvoCBT> NewKelvoCBTWith(const slog::Logger& logger, TrackerDeps deps) {
  return std::make_shared<kelvoCBT>(logger, std::move(deps));
}

std::shared_ptr<kelvoCBT> NewKelvoCBT(const slog::Logger& logger) {
  slog::Logger l = logger.With("tag", "cbt");
  return NewKelvoCBTWith(logger, TrackerDeps{newKelvoCBTDLL(l), device::Default(), common::command::NewRunner(),
                                             NewDirectorySecurity()});
}

errs::Status kelvoCBT::lookUp(std::string_view exportName, std::string_view msg, const std::string& volumePath) {
  if (auto s = deps_.library->findProc(exportName); !s) {
    return std::unexpected(errs::WrapMessage(msg, s.error(), "volume_path", volumePath));
  }
  return {};
}

// Simple operations.

errs::Result<std::string> kelvoCBT::DriverVersion() { return deps_.library->KelvoCBTSysFileVersion(); }

std::pair<bool, errs::Err> kelvoCBT::IsDriverLoaded(const std::string& volumePath) {
  logger_.Debug("IsDriverLoaded", "volume_path", volumePath, "dll_path", kelvoCBTDllName());
  if (auto s = lookUp("KelvoDllVolumeGetState", "could not load CBT DLL while querying driver state of volume",
                      volumePath);
      !s) {
    return {false, s.error()};
  }
  auto st = deps_.library->volumeGetState(volumePath);
  if (!st) {
    return {false, errs::WrapMessage("could not get CBT volume state while querying state of volume", st.error(),
                                     "volume_path", volumePath)};
  }
  return {true, nullptr};
}

errs::Result<std::string> kelvoCBT::State(const std::string& volumePath) {
  logger_.Debug("Querying volume state", "volume_path", volumePath, "dll_path", kelvoCBTDllName());
  if (auto s = lookUp("KelvoDllVolumeGetState", "could not load CBT DLL while querying driver state of volume",
                      volumePath);
      !s) {
    return std::unexpected(s.error());
  }
  auto st = deps_.library->volumeGetState(volumePath);
  if (!st) {
    return std::unexpected(errs::WrapMessage("could not get CBT volume state while querying state of volume",
                                             st.error(), "volume_path", volumePath));
  }
  return VolumeStateName(*st);
}

errs::Result<TrackingRecord> kelvoCBT::TrackingInfo(const std::string& volumePath, const TrackingID& id) {
  if (auto s = lookUp("KelvoDllVolumeGetTrackingIdInfo", "could not load CBT DLL while getting tracking info of volume",
                      volumePath);
      !s) {
    return std::unexpected(s.error());
  }
  auto info = deps_.library->volumeGetTrackingIDInfo(volumePath, id.Bytes());
  if (!info) {
    return std::unexpected(
        errs::WrapMessage("could not get tracking info of volume", info.error(), "volume_path", volumePath, id));
  }
  return TrackingRecord{TrackingID::FromBytes(info->TrackingID), SnapshotSetID::FromBytes(info->SnapshotID),
                        TrackingID::FromBytes(info->NextTrackingID)};
}

errs::Result<std::vector<TrackingID>> kelvoCBT::TrackingIDs(const std::string& volumePath) {
  if (auto s = lookUp("KelvoDllVolumeGetTrackingIds", "could not load CBT DLL while getting tracking IDs for volume",
                      volumePath);
      !s) {
    return std::unexpected(s.error());
  }
  auto ids = deps_.library->volumeGetTrackingIDs(volumePath);
  if (!ids) {
    return std::unexpected(
        errs::WrapMessage("could not get tracking IDs for volume", ids.error(), "volume_path", volumePath));
  }
  std::vector<TrackingID> out;
  for (const auto& b : *ids) out.push_back(TrackingID::FromBytes(b));
  return out;
}

errs::Status kelvoCBT::DeleteTrackingID(const std::string& volumePath, const TrackingID& id) {
  if (auto s = lookUp("KelvoDllVolumeDeleteTrackingId", "could not load CBT DLL while deleting tracking ID", volumePath);
      !s) {
    return s;
  }
  if (auto s = deps_.library->volumeDeleteTrackingID(volumePath, id.Bytes()); !s) {
    return std::unexpected(
        errs::WrapMessage("could not deleting tracking ID", s.error(), "volume_path", volumePath, id));
  }
  return {};
}

errs::Status kelvoCBT::Disable(const std::string& volumePath) {
  if (auto s = lookUp("KelvoDllVolumeDisable", "could not load CBT DLL while disabling tracking support of volume",
                      volumePath);
      !s) {
    return s;
  }
  if (auto s = deps_.library->volumeDisable(volumePath); !s) {
    return std::unexpected(
        errs::WrapMessage("could not disable tracking support of volume", s.error(), "volume_path", volumePath));
  }
  return {};
}

errs::Status kelvoCBT::DisableShutdownTracking(const std::string& volumePath) {
  if (auto s = lookUp("KelvoDllVolumeDisableShutdownTracking",
                      "could not load CBT DLL while disabling shutdown tracking support of volume", volumePath);
      !s) {
    return s;
  }
  if (auto s = deps_.library->volumeDisableShutdownTracking(volumePath); !s) {
    return std::unexpected(errs::WrapMessage("could not disable shutdown tracking support of volume", s.error(),
                                             "volume_path", volumePath));
  }
  return {};
}

errs::Result<ChangeFileDescription> kelvoCBT::ChangeFileInfo(const std::string& changeFilePath) {
  if (auto s = deps_.library->findProc("KelvoDllChangeFileGetInfo"); !s) {
    return std::unexpected(
        errs::WrapMessage("could not load CBT DLL while getting change file info of volume", s.error()));
  }
  auto info = deps_.library->changeFileGetInfo(changeFilePath);
  if (!info) {
    return std::unexpected(
        errs::WrapMessage("could not get change file info", info.error(), "change_file_path", changeFilePath));
  }
  return ChangeFileDescription{TrackingID::FromBytes(info->TrackingID).String(),
                               SnapshotSetID::FromBytes(info->SnapshotID).String(),
                               TrackingID::FromBytes(info->NextTrackingID).String(),
                               ChangeFileTypeName(info->FileType)};
}

// Snapshots.

errs::Status kelvoCBT::PrepareForSnapshot(const std::string& volumePath, const SnapshotSetID& set,
                                          std::uint32_t blockSize) {
  if (auto s = lookUp("KelvoDllVolumeGetState", "could not load CBT DLL while preparing for snapshot", volumePath);
      !s) {
    return s;
  }
  auto st = deps_.library->volumeGetState(volumePath);
  if (!st) {
    return std::unexpected(errs::WrapMessage("could not get CBT volume state while preparing for snapshot",
                                             st.error(), "volume_path", volumePath));
  }
  logger_.Debug("Current driver state of volume, before preparing volume for snapshot", "volume_path", volumePath,
                "cbt_driver_state", VolumeStateName(*st));
  {
    std::lock_guard lock(shutdownMu_);
    if (preparedOnce_.insert(volumePath).second && (*st == KelvoEnabled || *st == KelvoFailed)) {
      lostAtBoot_[volumePath] = *st;
    }
  }
  if (*st != KelvoEnabled && *st != KelvoTracking) {
    if (auto s = deps_.library->volumeEnable(volumePath); !s) return s;
    st = deps_.library->volumeGetState(volumePath);
    if (!st) {
      return std::unexpected(errs::WrapMessage(
          "volume failed to enable change block tracking while preparing for snapshot", st.error(), "volume_path",
          volumePath));
    }
    if (*st != KelvoEnabled) {
      return std::unexpected(errs::New("failed to enable change block tracking on volume", "volume_path", volumePath));
    }
  }
  std::uint64_t size = blockSize;
  errs::Status prepared;
  while (true) {
    logger_.Debug("Preparing volume for snapshot", "volume_path", volumePath, "block_size", size);
    prepared = deps_.library->volumePrepareForSnapshot(volumePath, set.Bytes(), static_cast<std::uint32_t>(size));
    if (prepared || !util::HasHRESULT(prepared.error(), util::HRESULT(kBlockSizeTooSmall))) break;
    logger_.Debug("Block size was too small for volume, retrying with larger block size", "volume_path", volumePath,
                  "block_size", size);
    // A doubled size that leaves 32 bits ends the loop with this error.
    if (size == 0 || size * 2 > 0xFFFFFFFFull) break;
    size *= 2;
  }
  if (!prepared) {
    return std::unexpected(
        errs::WrapMessage("failed to prepare volume for snapshot", prepared.error(), "volume_path", volumePath));
  }
  return {};
}

errs::Result<TrackingID> kelvoCBT::EndSnapshot(const std::string& volumePath, const SnapshotSetID& set,
                                               bool snapshotSucceeded) {
  if (auto s = lookUp("KelvoDllVolumeEndSnapshot", "could not load CBT DLL while ending snapshot", volumePath); !s) {
    return std::unexpected(s.error());
  }
  auto next = deps_.library->volumeEndSnapshot(volumePath, set.Bytes(), snapshotSucceeded);
  if (!next) {
    return std::unexpected(errs::WrapMessage("failed to inform change block tracker of the result of the snapshot",
                                             next.error(), "volume_path", volumePath));
  }
  auto st = deps_.library->volumeGetState(volumePath);
  if (!st) {
    return std::unexpected(errs::WrapMessage("failed to get CBT volume state while ending snapshot", st.error(),
                                             "volume_path", volumePath));
  }
  if (*st != KelvoTracking) {
    return std::unexpected(errs::New("failed to enable begin change block tracking on volume", "volume_path",
                                     volumePath));
  }
  auto dir = EnsureChangeFileDir(volumePath);
  if (!dir) {
    return std::unexpected(
        errs::WrapMessage("failed to create change file directory", dir.error(), "volume_path", volumePath));
  }
  std::string shutdownPath = ShutdownChangeFilePath(*dir);
  logger_.Debug("Volume is currently tracking, enabling shutdown tracking", "volume_path", volumePath,
                "cbt_shutdown_change_file_path", shutdownPath);
  auto enabled = deps_.library->volumeEnableShutdownTracking(volumePath, shutdownPath);
  if (!enabled) {
    slog::Warn("Error enabling shutdown tracking", enabled.error(), "volume_path", volumePath,
               "cbt_shutdown_change_file_path", shutdownPath);
  }
  recordShutdownTracking(volumePath, shutdownPath, enabled);
  {
    std::lock_guard lock(shutdownMu_);
    started_[volumePath].insert(TrackingID::FromBytes(*next).String());
  }
  return TrackingID::FromBytes(*next);
}

void kelvoCBT::recordShutdownTracking(const std::string& volumePath, const std::string& shutdownPath,
                                      const errs::Status& enabled) {
  bool first = false;
  {
    std::lock_guard lock(shutdownMu_);
    shutdownRecord& r = shutdown_[volumePath];
    if (enabled || util::HasHRESULT(enabled.error(), util::HRESULT(kErrorSharingViolation)) ||
        util::HasHRESULT(enabled.error(), util::HRESULT(kErrorBadCommand))) {
      r.state = ShutdownTrackingState{ShutdownTrackingStatus::On, nullptr};
    } else {
      r.state = ShutdownTrackingState{ShutdownTrackingStatus::Unavailable, enabled.error()};
      first = !r.logged;
      r.logged = true;
    }
  }
  if (first) {
    slog::Error("Shutdown tracking unavailable, incrementals of the volume fall back after every reboot",
                enabled.error(), "volume_path", volumePath, "cbt_shutdown_change_file_path", shutdownPath);
  }
}

ShutdownTrackingState kelvoCBT::ShutdownTracking(const std::string& volumePath) {
  std::lock_guard lock(shutdownMu_);
  auto it = shutdown_.find(volumePath);
  return it == shutdown_.end() ? ShutdownTrackingState{} : it->second.state;
}

namespace {

std::string_view shutdownTrackingName(ShutdownTrackingStatus s) {
  switch (s) {
    case ShutdownTrackingStatus::On: return "on";
    case ShutdownTrackingStatus::Unavailable: return "unavailable";
    case ShutdownTrackingStatus::Unknown: break;
  }
  return "unknown";
}

}  // namespace

std::string kelvoCBT::StateWithShutdownTracking(const std::string& state, const ShutdownTrackingState& shutdown) {
  if (state.empty() || shutdown.Status == ShutdownTrackingStatus::Unknown) return state;
  return state + ", shutdown tracking " + std::string(shutdownTrackingName(shutdown.Status));
}

// Incremental backups.

errs::Result<IncrementalRanges> kelvoCBT::Incremental(const common::backup::VolumeInfoWithID& volume,
                                                      const std::string& volumePath, const TrackingID& base,
                                                      const TrackingID& target) {
  if (auto s = lookUp("KelvoDllVolumeGetState", "could not load CBT DLL while attempting an incremental backup",
                      volumePath);
      !s) {
    return std::unexpected(s.error());
  }
  auto st = deps_.library->volumeGetState(volumePath);
  if (!st) {
    return std::unexpected(errs::WrapMessage("could not get CBT volume state while attempting an incremental backup",
                                             st.error(), "volume_path", volumePath));
  }
  logger_.Debug("Current driver state of volume, before attempting an incremental backup", "volume_path", volumePath,
                "cbt_driver_state", VolumeStateName(*st));
  if (*st != KelvoEnabled && *st != KelvoTracking) {
    return std::unexpected(errs::NewCode(ErrCodeVolumeNotTracking, "volume is not in a valid state for incremental backup",
                                         "volume_path", volumePath));
  }
  // Every refusal from here on is about the change files: it carries the
  // missing-change-file code, so that the backup engine falls back instead
  // of failing the volume, whatever the library or the file system said.
  if (auto s = SaveTrackedChanges(volumePath); !s) {
    return std::unexpected(errs::WrapCodeMessage(ErrCodeVolumeMissingChangeFile,
                                                 "failed to save CBT change files to disk while attempting an incremental backup",
                                                 s.error(), "volume_path", volumePath));
  }
  logger_.Debug("Inflating CBT change files");
  // The library hands the merged bitmap out with one bit per cluster, also
  // for a volume prepared with a doubled block size, so it is used as is.
  auto bitmap = ChangeFilesBitmap(volumePath, base, target);
  if (!bitmap) {
    // A chain from before a boot at which the driver had nothing to go on
    // with did not lose a file: the restart ended it. That is the cause
    // the user sees (with what is known of shutdown tracking, the most
    // common reason), not the file the walk then missed.
    std::optional<volumeState> lost;
    ShutdownTrackingState shutdown;
    {
      std::lock_guard lock(shutdownMu_);
      auto l = lostAtBoot_.find(volumePath);
      auto s = started_.find(volumePath);
      if (l != lostAtBoot_.end() && (s == started_.end() || !s->second.contains(base.String()))) lost = l->second;
      if (auto sh = shutdown_.find(volumePath); sh != shutdown_.end()) shutdown = sh->second.state;
    }
    if (lost) {
      return std::unexpected(errs::NewCode(
          ErrCodeVolumeRestartedSinceLastBackup,
          "the system was restarted since the base tracking ID and the driver could not carry its changes over",
          "volume_path", volumePath, "cbt_driver_state_at_boot", VolumeStateName(*lost), "shutdown_tracking",
          shutdownTrackingName(shutdown.Status), "shutdown_tracking_error", shutdown.Cause ? shutdown.Cause->Text() : std::string(),
          "change_files_error", bitmap.error() ? bitmap.error()->Text() : std::string(), base));
    }
    return std::unexpected(errs::WrapCodeMessage(ErrCodeVolumeMissingChangeFile,
                                                 "failed to inflate CBT change files while attempting an incremental backup",
                                                 bitmap.error(), "volume_path", volumePath));
  }
  if (bitmap->empty()) {
    return std::unexpected(errs::NewCode(ErrCodeVolumeMissingChangeFile, "invalid change files bitmap", "volume_path",
                                         volumePath));
  }
  logger_.Info("Generated change files bitmap", "bitmap_size", bitmap->size());
  IncrementalRanges out;
  out.Ranger = blk::NewBitmapRanger(std::move(*bitmap));
  if (volume.VolumeInfo && volume->BlockSize > 0) out.TotalBlocks = volume->Size / volume->BlockSize;
  out.UnchangedBlocks = out.Ranger->Total();
  return out;
}

errs::Status kelvoCBT::Reset(const std::string& volumePath, const TrackingID&) {
  std::string dir = ChangeFileDir(volumePath);
  auto files = globChangeFiles(dir);
  if (!files) {
    return std::unexpected(errs::WrapMessage("failed to glob change files", files.error(), "volume_path", volumePath,
                                             "pattern", dir + "\\*." + std::string(changeFileExt)));
  }
  logger_.Info("Deleting old CBT change files", "volume_path", volumePath, "num_change_files", files->size());
  deleteChangeFiles(volumePath, *files, {});
  return {};
}

// Change files.

bool kelvoCBT::exists(const std::string& path) { return deps_.devices->GetFileAttributesW(path).has_value(); }

errs::Result<std::vector<std::string>> kelvoCBT::globChangeFiles(const std::string& dir) {
  std::string pattern = dir + "\\*." + std::string(changeFileExt);
  auto found = deps_.devices->FindFiles(pattern);
  std::vector<std::string> out;
  if (!found) {
    // Nothing matches, or no folder at all: no change files.
    std::uint32_t code = sysCode(found.error());
    if (code == device::ErrorFileNotFound || code == kErrorPathNotFound) {
      return out;
    }
    return std::unexpected(found.error());
  }
  for (const auto& f : *found) {
    if (!(f.attributes & device::FileAttributeDirectory)) out.push_back(dir + "\\" + f.name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void kelvoCBT::deleteChangeFiles(const std::string& volumePath, const std::vector<std::string>& files,
                                 const std::vector<std::string>& keep) {
  for (const auto& f : files) {
    if (std::find(keep.begin(), keep.end(), f) != keep.end()) continue;
    if (f.ends_with(shutdownChangeFileName)) continue;
    if (!exists(f)) continue;
    if (auto s = deps_.devices->DeleteFileW(f); !s) {
      logger_.Warn("Failed to delete change file", s.error(), "volume_path", volumePath, "change_file_path", f);
    }
  }
}

errs::Status kelvoCBT::SaveTrackedChanges(const std::string& volumePath) {
  auto ids = deps_.library->volumeGetTrackingIDs(volumePath);
  if (!ids) return std::unexpected(errs::WrapMessage("failed to get CBT tracking IDs", ids.error(), "volume_path", volumePath));
  for (const auto& raw : *ids) {
    TrackingID id = TrackingID::FromBytes(raw);
    auto info = deps_.library->volumeGetTrackingIDInfo(volumePath, raw);
    // A bitmap that missed a write ends its chains: it gets no files and
    // leaves the driver with the others, so later chains are not held up.
    if (!info && util::HasHRESULT(info.error(), util::HRESULT(kNoDataDetected))) {
      logger_.Warn("Tracked changes are incomplete, not saving them", info.error(), id, "volume_path", volumePath);
      continue;
    }
    if (!info) {
      return std::unexpected(
          errs::WrapMessage("failed to get CBT tracking ID info", info.error(), "volume_path", volumePath, id));
    }
    auto guid = VolumeGUIDFromPath(volumePath);
    if (!guid) {
      return std::unexpected(
          errs::WrapMessage("failed to extract volume GUID from volume path", guid.error(), "volume_path", volumePath));
    }
    auto dir = EnsureChangeFileDir(volumePath);
    if (!dir) {
      return std::unexpected(
          errs::WrapMessage("failed to create change file directory", dir.error(), "volume_path", volumePath));
    }
    std::string volFile = VolumeChangeFilePath(*dir, *guid, id);
    std::string shadowFile =
        ShadowChangeFilePath(*dir, *guid, id, SnapshotSetID::FromBytes(info->SnapshotID));
    bool volExists = exists(volFile), shadowExists = exists(shadowFile);
    if (volExists && shadowExists) continue;
    // One file without the other is a save that stopped half-way: the
    // bitmaps are still in the driver, so both are written again rather
    // than losing the missing one when the ID leaves the driver.
    auto fail = [&](errs::Err e) {
      return std::unexpected(errs::WrapMessage("failed to save tracked changes", std::move(e), id, "volume_path",
                                               volumePath, "change_file_path", volFile, "shadow_change_file_path",
                                               shadowFile));
    };
    for (const auto& [path, present] : {std::pair{volFile, volExists}, std::pair{shadowFile, shadowExists}}) {
      if (!present) continue;
      if (auto s = deps_.devices->DeleteFileW(path); !s) return fail(s.error());
    }
    logger_.Info("Saving tracked changes", id, "volume_path", volumePath, "change_file_path", volFile,
                 "shadow_change_file_path", shadowFile);
    if (auto s = deps_.library->volumeGetTrackingIDChanges(volumePath, raw, volFile, shadowFile); !s) {
      // What the library left behind (an empty file on a full volume, the
      // volume file without its shadow file) is no change file.
      for (const auto& path : {volFile, shadowFile}) {
        if (exists(path)) (void)deps_.devices->DeleteFileW(path);
      }
      if (util::HasHRESULT(s.error(), util::HRESULT(kNoDataDetected))) {
        logger_.Warn("Tracked changes are incomplete, not saving them", s.error(), id, "volume_path", volumePath);
        continue;
      }
      return fail(s.error());
    }
  }
  for (const auto& raw : *ids) {
    if (auto s = deps_.library->volumeDeleteTrackingID(volumePath, raw); !s) {
      logger_.Warn("Failed to delete in-memory tracked changes", TrackingID::FromBytes(raw), "volume_path", volumePath);
    }
  }
  return {};
}

errs::Result<kelvoCBT::found> kelvoCBT::findChangeFile(const std::vector<std::string>& files, changeFileType kind,
                                                       const TrackingID& id) {
  for (const auto& f : files) {
    // The shutdown file is the driver's own, open while it runs and never
    // a link of a chain: reading it would fail the search on a file it
    // cannot hold instead of naming the one missing.
    if (f.ends_with(shutdownChangeFileName)) continue;
    auto info = deps_.library->changeFileGetInfo(f);
    // A damaged file is no link of any chain; passing over it keeps it from
    // ending the chains that do not need it. One that needs it ends below.
    if (!info) {
      logger_.Warn("Skipping unreadable change file", info.error(), "change_file_path", f, "cbt_change_file_type",
                   ChangeFileTypeName(kind));
      continue;
    }
    if (info->FileType == kind && TrackingID::FromBytes(info->TrackingID) == id) {
      return found{f, TrackingID::FromBytes(info->NextTrackingID), info->Stats.BlockSize};
    }
  }
  return std::unexpected(errs::New("failed to find a volume change file for tracking ID", id, "cbt_change_file_type",
                                   ChangeFileTypeName(kind)));
}

errs::Result<std::vector<std::uint8_t>> kelvoCBT::ChangeFilesBitmap(const std::string& volumePath,
                                                                     const TrackingID& base,
                                                                     const TrackingID& target) {
  std::string dir = ChangeFileDir(volumePath);
  std::set<std::uint32_t> sizes;
  auto files = globChangeFiles(dir);
  if (!files) {
    return std::unexpected(errs::WrapMessage("failed to glob change files", files.error(), "volume_path", volumePath,
                                             "pattern", dir + "\\*." + std::string(changeFileExt)));
  }
  if (base == target) {
    return std::unexpected(
        errs::New("base and target tracking IDs are the same", "base", base.String(), "target", target.String()));
  }
  logger_.Info("Beginning search for a change file with the base tracking ID", base);
  logger_.Info("Target tracking ID", target);
  std::vector<std::string> chain;
  std::set<std::string> seen;
  TrackingID current = base;
  while (true) {
    // Next IDs that lead back to one already taken would go round for
    // ever: the chain is broken like a missing file.
    auto missing = [&](std::string_view msg, errs::Err cause) {
      return std::unexpected(errs::WrapCodeMessage(ErrCodeVolumeMissingChangeFile, msg, std::move(cause), "volume_path",
                                                   volumePath, current));
    };
    if (!seen.insert(current.String()).second || chain.size() > files->size()) {
      return missing("failed to find volume change file for current tracking ID",
                     errs::New("change files form a cycle", current));
    }
    auto vol = findChangeFile(*files, ChangeFileTypeVolume, current);
    if (!vol) return missing("failed to find volume change file for current tracking ID", vol.error());
    chain.push_back(vol->path);
    if (vol->blockSize) sizes.insert(vol->blockSize);
    logger_.Debug("Change file included for bitmap merging", "change_file_path", vol->path, current);
    if (vol->next == target) {
      logger_.Info("Searching for shadow change file", current);
      auto shadow = findChangeFile(*files, ChangeFileTypeShadow, current);
      if (!shadow) return missing("failed to find shadow change file for current tracking ID", shadow.error());
      chain.push_back(shadow->path);
      if (shadow->blockSize) sizes.insert(shadow->blockSize);
      logger_.Info("Valid sequence of change files located", "num_change_files", chain.size());
      break;
    }
    current = vol->next;
    logger_.Info("Continuing search for a change file with the next tracking ID", current);
  }
  if (sizes.size() > 1) {
    // Bits of different sizes cannot be merged into one bitmap.
    return std::unexpected(errs::NewCode(ErrCodeVolumeMissingChangeFile, "change files of the chain differ in block size",
                                         "volume_path", volumePath, "change_file_names", chain));
  }
  deleteChangeFiles(volumePath, *files, chain);
  logger_.Info("Generating change files bitmap", "change_file_count", chain.size());
  auto bitmap = deps_.library->changeFilesGetBitmap(chain);
  if (!bitmap) {
    return std::unexpected(errs::WrapMessage("failed to generate change files bitmap", bitmap.error(), "volume_path",
                                             volumePath, "change_file_names", chain));
  }
  return std::move(*bitmap);
}

// The change-file folder.

errs::Status kelvoCBT::decompress(const std::string& path) {
  auto attrs = deps_.devices->GetFileAttributesW(path);
  if (!attrs) return std::unexpected(errs::WrapMessage("failed to get file attributes", attrs.error(), "path", path));
  if (!(*attrs & device::FileAttributeCompressed)) return {};
  std::uint32_t flags = (*attrs & device::FileAttributeDirectory) ? device::FlagBackupSemantics : 0;
  auto h = deps_.devices->CreateFileW(path, device::GenericRead | device::GenericWrite, device::FileShareReadWrite,
                                      device::OpenExisting, flags);
  if (!h) return std::unexpected(errs::WrapMessage("failed to open file for decompression", h.error(), "path", path));
  const std::uint8_t none[2] = {0, 0};  // COMPRESSION_FORMAT_NONE
  auto n = deps_.devices->DeviceIoControl(*h, device::FsctlSetCompression, none, {});
  (void)deps_.devices->CloseHandle(*h);
  if (!n) return std::unexpected(errs::WrapMessage("failed to decompress file", n.error(), "path", path));
  logger_.Debug("Decompressed and disabled compression on file", "path", path);
  return {};
}

errs::Status kelvoCBT::createDir(const std::string& dir) {
  if (auto s = deps_.devices->CreateDirectoryW(dir); !s) return s;
  if (auto s = deps_.security->Protect(dir); !s) {
    return std::unexpected(errs::WrapMessage("failed to protect change file directory", s.error(),
                                             "change_file_dir_path", dir));
  }
  if (auto s = deps_.devices->SetFileAttributesW(dir, device::FileAttributeHidden); !s) {
    return std::unexpected(errs::WrapMessage("change file directory could not be marked hidden", s.error(),
                                             "change_file_dir_path", dir));
  }
  if (auto s = decompress(dir); !s) {
    return std::unexpected(errs::WrapMessage("failed to disable compression on change file directory", s.error(),
                                             "change_file_dir_path", dir));
  }
  return {};
}

// A folder someone else made (or a link to elsewhere) is emptied and
// removed; a link goes alone, never what it points to.
errs::Status kelvoCBT::resetDir(const std::string& dir) {
  auto attrs = deps_.devices->GetFileAttributesW(dir);
  if (!attrs) return std::unexpected(attrs.error());
  if (!(*attrs & device::FileAttributeDirectory)) return deps_.devices->DeleteFileW(dir);
  if (!(*attrs & device::FileAttributeReparsePoint)) {
    auto all = deps_.devices->FindFiles(dir + "\\*");
    if (!all && sysCode(all.error()) != device::ErrorFileNotFound) return std::unexpected(all.error());
    for (const auto& f : all.value_or(std::vector<device::FindData>{})) {
      if (f.name == "." || f.name == "..") continue;
      if (auto s = resetDir(dir + "\\" + f.name); !s) return s;
    }
  }
  return deps_.devices->RemoveDirectoryW(dir);
}

errs::Result<std::string> kelvoCBT::EnsureChangeFileDir(const std::string& volumePath) {
  std::string dir = ChangeFileDir(volumePath);
  auto attrs = deps_.devices->GetFileAttributesW(dir);
  if (attrs) {
    bool trusted = (*attrs & device::FileAttributeDirectory) && !(*attrs & device::FileAttributeReparsePoint);
    if (trusted) {
      auto owned = deps_.security->OwnedBySystem(dir);
      if (!owned) return std::unexpected(owned.error());
      trusted = *owned;
    }
    if (!trusted) {
      logger_.Warn("Change file directory is not trusted, recreating it", "change_file_dir_path", dir);
      if (auto s = resetDir(dir); !s) return std::unexpected(s.error());
      attrs = std::unexpected(nullptr);
    }
  }
  if (!attrs) {
    if (auto s = createDir(dir); !s) return std::unexpected(s.error());
    return dir;
  }
  if (auto s = ExcludeFromDedup(volumePath); !s) {
    return std::unexpected(
        errs::WrapMessage("failed to exclude change files from deduplication", s.error(), "volume_path", volumePath));
  }
  if (auto s = decompress(dir); !s) {
    logger_.Warn("Failed to disable compression on change file directory", s.error(), "path", dir);
    return dir;
  }
  auto files = globChangeFiles(dir);
  if (!files) {
    logger_.Warn("Failed to glob change files", files.error(), "path", dir);
    return dir;
  }
  std::string shutdown = ShutdownChangeFilePath(dir);
  for (const auto& f : *files) {
    if (f == shutdown) continue;
    if (auto s = decompress(f); !s) logger_.Warn("Failed to disable compression on change file", s.error(), "file_path", f);
  }
  return dir;
}

errs::Status kelvoCBT::ExcludeFromDedup(const std::string& volumePath) {
  if (auto s = ValidateVolumePath(volumePath); !s) return s;
  std::string ps = common::os::SystemToolPath("WindowsPowerShell\\v1.0\\powershell.exe");
  auto run = [&](std::string_view script, std::vector<std::string> params) {
    common::command::Args args{"-ExecutionPolicy", "Bypass", "-Command", std::string(script)};
    // Each parameter a quoted literal: the path was checked to hold only
    // the GUID's digits and dashes, so no quote can end it early.
    for (auto& p : params) args.push_back("'" + p + "'");
    return deps_.runner->RunWithOutput(ps, args);
  };
  auto out = run(kDedupFeatureCommand, {});
  if (out.err) {
    slog::Trace(
        "Error checking deduplication feature, this is expected on non-Windows Server editions which do not support "
        "deduplication",
        "error", out.err);
  }
  if (out.err || !isTrue(out.output)) {
    slog::Debug("Data Deduplication feature is not installed or not supported on this system");
    return {};
  }
  out = run(kDedupEnabledCommand, {volumePath});
  if (out.err) slog::Debug("Error checking Windows Data Deduplication enabledness", "error", out.err, "volume_path", volumePath);
  if (out.err || !isTrue(out.output)) {
    slog::Debug("Data Deduplication is not enabled on this volume");
    return {};
  }
  out = run(kDedupExcludeCommand, {volumePath, std::string(changeFileExt)});
  if (out.err) return std::unexpected(errs::WrapMessage("error running Set-DedupVolume", out.err, "output", out.output));
  slog::Debug("Set-DedupVolume succeeded", "output", out.output);
  return {};
}

}  // namespace kelvo::agent::cbt
