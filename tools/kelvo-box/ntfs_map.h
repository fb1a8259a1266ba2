// What the box reads of an NTFS volume's copy by itself, to hold The Sleuth
// Kit's answers against: a tool that cuts its listing short, drops a line or
// gives another cluster size still exits 0 with text that parses whole, and
// the clusters it leaves out would go uncompared. The boot sector gives the
// cluster size and the number of clusters; the volume's own allocation
// bitmap ($Bitmap, file record 6) gives the clusters in use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/errs/errors.h"

namespace kelvo::tools::box {

struct NtfsMap {
  uint64_t clusterSize = 0;     // bytes per sector times sectors per cluster
  uint64_t clusters = 0;        // the volume's clusters (its sectors over the sectors per cluster)
  std::vector<uint8_t> bitmap;  // one bit per cluster, the lowest bit of byte 0 for cluster 0
  uint64_t inUse = 0;           // the bits set of the volume's clusters (the padding after them not counted)

  bool InUse(uint64_t cluster) const { return cluster < clusters && ((bitmap[cluster / 8] >> (cluster % 8)) & 1) != 0; }
};

// Reads the boot sector and $Bitmap of the NTFS volume whose bytes the file
// at path holds (length bytes of it). Anything not read whole (no NTFS boot
// sector, a file record whose update sequence does not match, a bitmap
// shorter than the volume or outside it) is an error.
common::errs::Result<NtfsMap> ReadNtfsMap(const std::string& path, uint64_t length);

// Holds fsstat's cluster size and blkls's clusters in use against the map:
// the same cluster size, and the listed clusters ascending, each in use and
// as many as the bitmap's, so the same clusters. The error says what
// differs.
common::errs::Status CheckAgainstMap(const NtfsMap& map, uint64_t fsstat_cluster_size,
                                     const std::vector<uint64_t>& listed);

}  // namespace kelvo::tools::box
