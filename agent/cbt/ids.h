// Tracking identifiers, snapshot set identifiers and the kinds and names of
// change files.
//
// A tracking ID names one finished change bitmap of a volume in the driver;
// a snapshot set ID names the shadow-copy set during which it was finished.
// Both are GUIDs in the Windows layout the library reads and writes. The
// driver's finished bitmaps are kept as change files in the hidden folder
// ".KelvoAgent" at the root of the volume, named after the volume's GUID and
// the IDs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/cbt/library.h"
#include "common/backup/excluded_files.h"
#include "common/errs/errors.h"

namespace kelvo::agent::cbt {

namespace errs = common::errs;

// The GUID layout shared by both identifier types.
struct guidValue {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::array<std::uint8_t, 8> Data4{};

  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
  std::string String() const;
  GUIDBytes Bytes() const;
  static guidValue FromBytes(const GUIDBytes& b);
  bool operator==(const guidValue&) const = default;
};

// Both identifiers are log-field sources: a TrackingID gives
// "cbt_tracking_id", a SnapshotSetID "vss_snapshot_set_id", with the text.
struct TrackingID : guidValue, errs::Fielder {
  TrackingID() = default;
  explicit TrackingID(const guidValue& g) : guidValue(g) {}
  errs::FieldMap Fields() const override { return {{"cbt_tracking_id", errs::Value(String())}}; }
  std::string String() const override { return guidValue::String(); }
  static TrackingID FromBytes(const GUIDBytes& b) { return TrackingID(guidValue::FromBytes(b)); }
  bool operator==(const TrackingID& o) const { return guidValue::operator==(o); }
};

struct SnapshotSetID : guidValue, errs::Fielder {
  SnapshotSetID() = default;
  explicit SnapshotSetID(const guidValue& g) : guidValue(g) {}
  errs::FieldMap Fields() const override { return {{"vss_snapshot_set_id", errs::Value(String())}}; }
  std::string String() const override { return guidValue::String(); }
  static SnapshotSetID FromBytes(const GUIDBytes& b) { return SnapshotSetID(guidValue::FromBytes(b)); }
  bool operator==(const SnapshotSetID& o) const { return guidValue::operator==(o); }
};

// Parses 32 hexadecimal digits, the dashed 8-4-4-4-12 form, or that form in
// braces; digits in either case. Anything else: "tracking ID is not a valid
// GUID".
errs::Result<TrackingID> NewTrackingID(std::string_view text);

// The kind of a change file, as its header holds it.
using changeFileType = std::uint32_t;
inline constexpr changeFileType ChangeFileTypeVolume = 2328;
inline constexpr changeFileType ChangeFileTypeShadow = 2329;
inline constexpr changeFileType ChangeFileTypeShutdown = 2330;
inline constexpr changeFileType ChangeFileTypeRecovered = 2331;
inline constexpr changeFileType ChangeFileTypeMax = 2332;
// "Volume", "Shadow", "Shutdown", "Recovered" or "Unknown".
std::string ChangeFileTypeName(changeFileType t);

// The backups leave the shutdown file out: one definition with their rules.
inline constexpr std::string_view changeFileDirName = common::backup::kChangeFileFolder;
inline constexpr std::string_view changeFileExt = "cbt";
inline constexpr std::string_view shutdownChangeFileName = common::backup::kShutdownFileName;

// The volume's GUID path "\\?\Volume{<GUID>}\" (the GUID's 8-4-4-4-12
// hexadecimal digits, either case) and nothing else: the path is handed to
// the library, joined to file names and passed to PowerShell.
errs::Status ValidateVolumePath(std::string_view volumePath);

// The GUID of "Volume{...}" in the path, without braces, in the path's own
// case; "no GUID found in path: <path>" otherwise.
errs::Result<std::string> VolumeGUIDFromPath(std::string_view volumePath);

// "<volume path>.KelvoAgent".
std::string ChangeFileDir(const std::string& volumePath);
// "<G>_<T>_vol.cbt" and "<G>_<T>_shadow_<S>.cbt" in the directory.
std::string VolumeChangeFilePath(const std::string& dir, const std::string& guid, const TrackingID& id);
std::string ShadowChangeFilePath(const std::string& dir, const std::string& guid, const TrackingID& id,
                                 const SnapshotSetID& set);
std::string ShutdownChangeFilePath(const std::string& dir);

}  // namespace kelvo::agent::cbt
