// What the box reads of an NTFS volume's copy by itself, to hold The Sleuth
// Kit's answers against: a tool that cuts its listing short, drops a line or
// gives another cluster size still exits 0 with text that parses whole, and
// the clusters it leaves out would go uncompared. The boot sector gives the
// cluster size and the number of clusters; the volume's own allocation
// bitmap ($Bitmap, file record 6) gives the clusters in use; a file's own
// record in the master file table gives the clusters of its data and its
// valid data length, which istat's run list of a file left out in part must
// match.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/errs/errors.h"
#include "tools/kelvo-box/tsk_text.h"

namespace kelvo::tools::box {

struct NtfsMap {
  uint64_t clusterSize = 0;     // bytes per sector times sectors per cluster
  uint64_t clusters = 0;        // the volume's clusters (its sectors over the sectors per cluster)
  std::vector<uint8_t> bitmap;  // one bit per cluster, the lowest bit of byte 0 for cluster 0
  uint64_t inUse = 0;           // the bits set of the volume's clusters (the padding after them not counted)
  uint64_t recordSize = 0;      // bytes of a file record
  uint64_t records = 0;         // the file records the master file table's valid data holds
  std::vector<std::pair<uint64_t, uint64_t>> table;  // the master file table's runs (lcn, clusters), no holes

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

// Reads bytes of the volume from offset on, all of buf.
using VolumeReader = std::function<common::errs::Status(uint64_t offset, std::span<uint8_t> buf)>;

// The unnamed data of file record number of the volume map describes,
// given the record's bytes as the table holds them: the update sequence is
// checked and undone in place. found is false when the data is resident or
// the record has none; otherwise runs cover the data's allocated clusters
// from its first, holes marked. Pieces of the data in other records, which
// the record's attribute list names, are read with read from the records
// the table (map.table) holds there. Anything not read whole is an error:
// a layout read in part would leave the wrong clusters out.
common::errs::Result<DataRuns> ParseFileRecord(std::span<uint8_t> record, uint64_t number, const NtfsMap& map,
                                               const VolumeReader& read);

// ParseFileRecord of the record numbered number of the copy at path, which
// ReadNtfsMap read as map.
common::errs::Result<DataRuns> ReadFileRecord(const std::string& path, const NtfsMap& map, uint64_t number);

// A name of a file: the record number of its folder and the name there.
struct FileName {
  uint64_t parent = 0;
  std::string name;  // UTF-8
};

// The names the file of base record number carries in its $FILE_NAME
// attributes (a short name and each hard link too), given the record's
// bytes as the table holds them (checked and undone in place, as for
// ParseFileRecord), with those in other records its attribute list names.
common::errs::Result<std::vector<FileName>> ParseFileNames(std::span<uint8_t> record, uint64_t number,
                                                           const NtfsMap& map, const VolumeReader& read);

// ParseFileNames of the record numbered number of the copy at path.
common::errs::Result<std::vector<FileName>> ReadFileNames(const std::string& path, const NtfsMap& map,
                                                          uint64_t number);

// Holds istat's reading of a file's unnamed data against the file record's:
// the same size and valid data length, and each cluster istat lists (up to
// the one holding the last byte) where the record has it, a hole where it
// has one. The error says the first difference.
common::errs::Status CheckAgainstRecord(const DataRuns& listed, const DataRuns& record);

}  // namespace kelvo::tools::box
