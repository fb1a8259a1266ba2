// The answers of The Sleuth Kit's commands that the box's verification
// takes a volume's layout from, read strictly: every number whole, every
// line of a shape known here. A line read in part leaves the wrong clusters
// out of the comparison (a run start "x" read as 0, a hole without its mark
// read as clusters 0..N-1, a "x|a" line of the clusters in use skipped), so
// an answer not understood whole is an error, never a guess.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/errs/errors.h"

namespace kelvo::tools::box {

// fsstat's "Cluster Size: N" (not 0).
common::errs::Result<uint64_t> ParseClusterSize(std::string_view fsstat);

// The clusters in use, as `blkls -l -a` lists them: its three header lines
// (of a file system counted in clusters), then one "N|a" line for each, N
// below volume_clusters.
common::errs::Result<std::vector<uint64_t>> ParseAllocated(std::string_view blkls, uint64_t volume_clusters);

// A file's unnamed non-resident data as `istat -r` shows it.
struct DataRuns {
  bool found = false;  // the file has such data (absent when it is resident, or has none)
  uint64_t size = 0;       // its length in bytes
  uint64_t validData = 0;  // its valid data length (init_size), never above size
  struct Run {
    uint64_t first = 0, length = 0;  // clusters; first is 0 for a hole
    bool hole = false;
  };
  std::vector<Run> runs;  // in file order, holes included, covering size
};

// Reads istat's attribute list (from its "Attributes: " line on) of a
// volume of volume_clusters clusters of cluster_size bytes. Each line there
// is an attribute's header or one run of the non-resident attribute above
// it. Of the unnamed data, every run must lie inside the volume and the
// runs must cover its size, no more. The error's text says which line was
// not understood and why.
common::errs::Result<DataRuns> ParseUnnamedData(std::string_view istat, uint64_t cluster_size,
                                                uint64_t volume_clusters);

}  // namespace kelvo::tools::box
