// Byte-for-byte comparison of a copy the box holds with its reference,
// cluster by cluster.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/errs/errors.h"

namespace kelvo::tools::box {

// How many differing clusters (or ranges) a check lists by number.
inline constexpr size_t maxListed = 16;

// The listed clusters as "CLUSTER@BYTE_OFFSET ...", then "+N more" for the
// differing ones not listed: what a damaged copy needs to be looked at.
std::string MismatchList(const std::vector<uint64_t>& clusters, uint64_t cluster_size, uint64_t mismatched);

struct Comparison {
  uint64_t clusters = 0;     // clusters compared
  uint64_t bytes = 0;        // bytes compared
  uint64_t mismatched = 0;   // clusters that differ
  uint64_t firstMismatch = 0;  // the first of them (when mismatched > 0)
  std::vector<uint64_t> mismatches;  // the first maxListed of them, in order
  bool sizeDiffers = false;
  uint64_t imageSize = 0, referenceSize = 0;
};

// Compares the whole of image and reference in clusters of cluster_size
// bytes (the last one may be shorter).
common::errs::Result<Comparison> CompareFiles(const std::string& image, const std::string& reference,
                                              uint64_t cluster_size);

}  // namespace kelvo::tools::box

namespace kelvo::tools::box {

namespace errs = common::errs;

// A volume's copy checked against the shadow copy the backup read.
struct VolumeCheck {
  uint64_t clusterSize = 0;
  uint64_t clusters = 0;       // clusters in use, compared
  uint64_t excluded = 0;       // clusters in use by the excluded files, not compared
  uint64_t pastValidData = 0;  // clusters wholly past their file's valid data length, not compared
  uint64_t mismatched = 0;
  uint64_t firstMismatch = 0;  // the first differing cluster in use
  std::vector<uint64_t> mismatches;  // the first maxListed of them, in order
  // Files the comparison would leave out in part (excluded, or with data
  // past their valid data length) whose layout istat did not give in a form
  // understood whole: compared whole, each "file NAME (inode N) compared
  // whole: WHY".
  std::vector<std::string> comparedWhole;
};

// What a check fails with when its reference, the shadow copy, is not there
// to be read whole: none is left, a read of it fails, or it is deleted
// while it is read. Nothing was compared.
const errs::Err& ErrReferenceGone();

// The highest shadow copy number on the simulated machine this program
// belongs to (0 when it has none). Numbers are never given twice, so a copy
// made by a backup ordered after this call is numbered above it.
common::errs::Result<int64_t> NewestShadowNumber();

// Finds the newest shadow copy of the volume with this GUID numbered above
// after_number on the simulated machine this program belongs to (an older
// copy is another backup's and no reference for this one), reads it through the
// machine's device calls into <work_dir>/<name>.ref, takes the clusters in
// use from The Sleuth Kit's allocation map of those bytes and compares each
// with the image, except those of the files the agent's exclusion rules
// name (common/backup/excluded_files.h) as the copy holds them and those
// wholly past a file's valid data length (never written, read as zeros),
// which are counted apart. The layout is read strictly (tsk_text.h): an
// allocation map not understood whole fails the check, and a file whose
// valid data length or runs are not is compared whole (comparedWhole says
// so); nothing is left out that was not read whole and inside the volume.
// The tools' cluster size and clusters in use must be what the box reads
// of the copy itself (ntfs_map.h): its boot sector and $Bitmap.
common::errs::Result<VolumeCheck> VerifyVolumeAgainstShadow(const std::string& image, const std::string& volume_guid,
                                                            const std::string& work_dir, const std::string& name,
                                                            int64_t after_number = 0);

}  // namespace kelvo::tools::box

namespace kelvo::tools::box {

// A disk's raw areas checked against the machine's disk.
struct RawCheck {
  uint64_t bytes = 0;       // bytes compared
  uint64_t mismatched = 0;  // ranges that differ
  uint64_t firstMismatch = 0;  // the first differing byte offset
  std::vector<uint64_t> mismatches;  // the first differing byte of each of the first maxListed ranges
};

// Compares the byte ranges (offset, length) of the disk image with the same
// ranges of \\.\PhysicalDrive<disk_number>, read through the machine's
// device calls.
common::errs::Result<RawCheck> VerifyRawAgainstDisk(const std::string& image, int64_t disk_number,
                                                    const std::vector<std::pair<int64_t, int64_t>>& ranges);

}  // namespace kelvo::tools::box
