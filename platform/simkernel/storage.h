// The simulated machine's disks and volumes: the disk table and the volume
// table (<root>/disks/disks.json, a state file beside the images), and the
// changes an operator makes to them: adding and removing disks, adding
// volumes (the partition entry goes into the image with the project's own
// MBR/EBR and GPT writers), and punching holes into a disk image.
//
// Only the simulated kernel (or kelvo-sim while the machine is off) calls the
// changing functions: they open the images.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/disk/diskfs/util/util.h"
#include "common/errs/errors.h"
#include "platform/winsim/machine.h"

namespace kelvo::platform::simkernel {

namespace errs = common::errs;
namespace winsim = platform::winsim;

struct PartitionRec {
  std::int64_t start = 0;   // bytes from the disk's start
  std::int64_t length = 0;  // bytes
  std::string type;         // GPT type GUID text or MBR type as "0x07"
  std::string guid;         // GPT: unique partition GUID
  bool logical = false;     // MBR: inside the extended partition
  std::string volume;       // GUID of the volume it belongs to
};

struct DiskRec {
  std::uint32_t number = 0;
  std::string image;  // file name under <root>/disks/
  std::int64_t size = 0;
  std::uint32_t sectorSize = 512;
  std::string style;  // "mbr", "gpt" or "raw"
  std::string model, serial, bus;
  bool removable = false;
  std::string instanceId;
  std::string tableId;  // GPT disk GUID or MBR disk signature (hexadecimal)
  std::vector<PartitionRec> partitions;
  // An attached virtual disk: the image file's Windows path (the kernel
  // reads its bytes from that file; the disk has no image of its own, so
  // image is empty) and writes refused.
  std::string virtualSource;
  bool readOnly = false;
};

struct Extent {
  std::uint32_t disk = 0;
  std::int64_t offset = 0;  // bytes from the disk's start
  std::int64_t length = 0;
};

// Text in ASCII lower case, as the records keep GUIDs.
std::string LowerASCII(std::string s);

struct VolumeRec {
  std::string guid;       // without braces, lower case, as Windows prints it
  std::uint32_t number = 0;  // \Device\HarddiskVolumeN
  std::vector<Extent> extents;  // none: a drive without media (CD-ROM-like)
  std::string letter;           // "D" or empty
  std::vector<std::string> mountPoints;  // folder paths ending in a backslash
  std::string label;
  std::uint32_t serial = 0;
  std::string fileSystem;  // "NTFS", "FAT32", or empty (unrecognised)
  bool readOnly = false, notReady = false, bitlockerLocked = false, clusterShared = false;
  // N of \Device\HarddiskVolumeShadowCopyN when the record stands for a
  // shadow copy's device (never stored in the tables); 0 for a volume.
  std::uint32_t shadowCopy = 0;

  std::int64_t Length() const;
  std::string GUIDPath() const { return "\\\\?\\Volume{" + guid + "}\\"; }
  std::string DeviceName() const {
    return shadowCopy ? "\\Device\\HarddiskVolumeShadowCopy" + std::to_string(shadowCopy)
                      : "\\Device\\HarddiskVolume" + std::to_string(number);
  }
};

struct Tables {
  std::vector<DiskRec> disks;
  std::vector<VolumeRec> volumes;
  std::uint32_t nextVolume = 1;

  const DiskRec* Disk(std::uint32_t number) const;
  const VolumeRec* Volume(std::string_view guid) const;
};

nlohmann::json TablesToJSON(const Tables& t);
errs::Result<Tables> TablesFromJSON(const nlohmann::json& j);

struct DiskParams {
  std::int64_t size = 0;
  std::string style = "gpt";  // mbr, gpt, raw
  std::uint32_t sectorSize = 512;
  std::string model = "Kelvo Virtual Disk", serial, bus = "sata";
  bool removable = false;
};

struct VolumeParams {
  std::optional<std::uint32_t> disk;  // none: a drive without media
  std::int64_t size = 0;
  std::string kind = "basic";  // basic, efi (GPT EFI system partition), logical (MBR extended chain)
  std::vector<std::pair<std::uint32_t, std::int64_t>> span;  // further extents: (disk, size)
  std::string letter;
  std::vector<std::string> mountPoints;
  std::string label, fileSystem = "NTFS";
  bool readOnly = false, notReady = false, bitlockerLocked = false, clusterShared = false;
  std::uint32_t clusterSize = 0;  // bytes per cluster of the new file system; 0: the formatter's choice
};

nlohmann::json DiskParamsToJSON(const DiskParams& s);
nlohmann::json VolumeParamsToJSON(const VolumeParams& s);

class Storage {
 public:
  explicit Storage(std::shared_ptr<const winsim::Machine> m);

  const winsim::Machine& Machine() const { return *machine_; }
  std::string Dir() const;  // <root>/disks
  std::string ImagePath(const DiskRec& d) const;
  // The tables; a machine without the file has none.
  errs::Result<Tables> Load() const;

  errs::Result<std::uint32_t> AddDisk(const DiskParams& params) const;
  errs::Status RemoveDisk(std::uint32_t number) const;
  // The new volume's GUID.
  errs::Result<std::string> AddVolume(const VolumeParams& params) const;
  // Adds an attached virtual disk whose bytes content reads: a read-only
  // "raw" disk under the next free number, without an image in Dir().
  // The disk's GPT, when it holds one, gives its style and partitions.
  errs::Result<std::uint32_t> AddVirtualDisk(common::disk::diskfs::util::File& content, std::int64_t size,
                                             std::uint32_t sectorSize, const std::string& source,
                                             const std::string& diskID) const;
  // Removes every attached virtual disk (none survives a power cycle).
  errs::Status RemoveVirtualDisks() const;
  errs::Status Punch(std::uint32_t disk, std::int64_t offset, std::int64_t length) const;
  // One change as a JSON request ({"op":"disk_add"|"disk_remove"|
  // "volume_add"|"punch", ...}, the form kelvo-sim sends to a running
  // machine); the answer names what was made ({"number":N}, {"guid":G}).
  errs::Result<nlohmann::json> Apply(const nlohmann::json& request) const;

 private:
  errs::Status update(const std::function<errs::Status(Tables&)>& fn) const;
  std::shared_ptr<const winsim::Machine> machine_;
};

// Parses sizes such as 4096, 64K, 100M, 2G (binary units).
std::optional<std::int64_t> ParseSize(std::string_view text);

}  // namespace kelvo::platform::simkernel
