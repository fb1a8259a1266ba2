// The file systems the simulated kernel mounts on its volumes. The kernel
// knows them only through this interface: the driver itself lives in a
// library that only the daemon links, so that nothing else carries it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/errs/errors.h"

namespace kelvo::platform::simkernel {

namespace errs = common::errs;

// A volume as its file system sees it: reads and writes go through the
// kernel's block layer (writes down the volume's filter stack). Each answers
// a Win32 error number, 0 for success.
struct BlockDevice {
  std::string name;  // for messages
  std::int64_t length = 0;
  std::uint32_t sectorSize = 512;
  bool readOnly = false;  // the volume refuses writes: mount it read-only
  std::function<std::uint32_t(std::int64_t offset, std::span<std::uint8_t> out)> read;
  std::function<std::uint32_t(std::int64_t offset, std::span<const std::uint8_t> data)> write;
};

// A mounted file system. Its calls are never concurrent: the kernel holds
// the volume's own lock around each. Destroying it unmounts it (flushing
// what it holds).
class MountedFileSystem {
 public:
  virtual ~MountedFileSystem() = default;
  // The operator's file requests ({"op":"file_put"|"file_get"|"file_list"|
  // "file_extents", "path":...}); the answer is a JSON object.
  virtual errs::Result<nlohmann::json> Call(const nlohmann::json& request) = 0;
  // A file-system control sent to the volume's handle: the Win32 error
  // number (ERROR_MORE_DATA with a partial answer in out) and the answer's
  // bytes in Windows' layout.
  // A file-system control sent to the handle of the file at path; answers
  // as VolumeControl.
  virtual std::uint32_t FileControl(const std::string& path, std::uint32_t code, std::span<const std::uint8_t> in,
                                    std::uint32_t outLength, std::vector<std::uint8_t>& out) = 0;
  virtual std::uint32_t VolumeControl(std::uint32_t code, std::span<const std::uint8_t> in, std::uint32_t outLength,
                                      std::vector<std::uint8_t>& out) = 0;
};

// Mounts a volume of the named file system ("NTFS"); an error for a volume
// it cannot mount.
using Mounter =
    std::function<errs::Result<std::unique_ptr<MountedFileSystem>>(const std::string& fileSystem, BlockDevice device)>;

}  // namespace kelvo::platform::simkernel
