// Formatting a simulated volume with a real file system: mkntfs or mkfs.fat
// (outside programs, run as processes) formats a sparse file of the volume's
// size, and the bytes it wrote are placed into the volume's extents on the
// disk images. The boot sector's serial number is the volume table's serial,
// so each volume has its own.
#pragma once

#include <string>
#include <vector>

#include "common/errs/errors.h"
#include "platform/simkernel/storage.h"

namespace kelvo::platform::simkernel {

// Formats NTFS, FAT32 and FAT (FAT12 or FAT16, as mkfs.fat picks by size)
// volumes; any other file-system name is left unformatted. images[i] is the
// image path of v.extents[i]'s disk; scratch is a folder for the
// volume-sized file. clusterSize is the bytes per cluster, a power of two
// from the sector size to 64 KiB; 0 leaves it to the formatter.
errs::Status FormatVolume(const VolumeRec& v, std::uint32_t sectorSize, const std::vector<std::string>& images,
                        const std::string& scratch, std::uint32_t clusterSize = 0);

}  // namespace kelvo::platform::simkernel
