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

// The file calls' Win32 error numbers (the device calls' own are in
// kernel.h).
inline constexpr std::uint32_t kErrPathNotFound = 3;
inline constexpr std::uint32_t kErrNotSameDevice = 17;
inline constexpr std::uint32_t kErrSharingViolation = 32;
inline constexpr std::uint32_t kErrNotSupported = 50;
inline constexpr std::uint32_t kErrFileExists = 80;
inline constexpr std::uint32_t kErrDiskFull = 112;
inline constexpr std::uint32_t kErrInvalidName = 123;
inline constexpr std::uint32_t kErrDirNotEmpty = 145;
inline constexpr std::uint32_t kErrAlreadyExists = 183;
inline constexpr std::uint32_t kErrFilenameExcedRange = 206;
inline constexpr std::uint32_t kErrDirectory = 267;
inline constexpr std::uint32_t kErrIoDevice = 1117;
inline constexpr std::uint32_t kErrPrivilegeNotHeld = 1314;
inline constexpr std::uint32_t kErrCantResolveFilename = 1921;
inline constexpr std::uint32_t kErrNotAReparsePoint = 4390;
inline constexpr std::uint32_t kErrInvalidReparseData = 4392;

// File attributes the kernel looks at.
inline constexpr std::uint32_t kAttrReadOnly = 0x1;
inline constexpr std::uint32_t kAttrDirectory = 0x10;
inline constexpr std::uint32_t kAttrNormal = 0x80;
inline constexpr std::uint32_t kAttrReparsePoint = 0x400;
inline constexpr std::uint32_t kAttrSparse = 0x200;
inline constexpr std::uint32_t kAttrCompressed = 0x800;

// File-system controls on file handles.
inline constexpr std::uint32_t kFsctlSetSparse = 0x900C4;
inline constexpr std::uint32_t kFsctlSetReparsePoint = 0x900A4;
inline constexpr std::uint32_t kFsctlGetReparsePoint = 0x900A8;
inline constexpr std::uint32_t kFsctlMarkHandle = 0x900FC;
inline constexpr std::uint32_t kFsctlSetCompression = 0x9C040;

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

// A file's facts, as GetFileInformationByHandle and FindFirstFileW give them.
struct FileFacts {
  std::uint64_t id = 0;          // the file ID: record number | sequence number << 48
  std::uint32_t attributes = 0;  // FILE_ATTRIBUTE_* (0x10 for folders)
  std::uint64_t size = 0, allocation = 0, validData = 0;
  std::uint32_t links = 0;
  std::uint64_t creationTime = 0, lastAccessTime = 0, lastWriteTime = 0;  // FILETIME values
  std::string name;  // in listings: the entry's name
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

  // The Win32 file calls. Paths are "\dir\name" inside the volume, already
  // checked and normalised by the kernel, compared without regard to case.
  // Files are named by their ID once opened, so that a handle follows its
  // file through renames. Each answers a Win32 error number; a driver
  // without file calls answers ERROR_INVALID_FUNCTION.
  //
  // The file at path: ERROR_FILE_NOT_FOUND, or ERROR_PATH_NOT_FOUND when a
  // folder on the way is missing.
  virtual std::uint32_t Lookup(const std::string& /*path*/, FileFacts& /*out*/) { return kNotServed; }
  // A new file or folder at path (its folder must exist).
  virtual std::uint32_t Create(const std::string& /*path*/, bool /*directory*/, std::uint32_t /*attributes*/,
                               FileFacts& /*out*/) {
    return kNotServed;
  }
  virtual std::uint32_t Facts(std::uint64_t /*id*/, FileFacts& /*out*/) { return kNotServed; }
  // Reads past the end stop there (got counts the bytes); reads past the
  // valid data length give zeros.
  virtual std::uint32_t Read(std::uint64_t /*id*/, std::int64_t /*offset*/, std::span<std::uint8_t> /*out*/,
                             size_t& /*got*/) {
    return kNotServed;
  }
  // Writes past the end extend the file with allocated clusters.
  virtual std::uint32_t Write(std::uint64_t /*id*/, std::int64_t /*offset*/, std::span<const std::uint8_t> /*data*/) {
    return kNotServed;
  }
  // The end of file moved to length; growth allocates clusters (no holes)
  // and leaves the valid data length where it was.
  virtual std::uint32_t SetLength(std::uint64_t /*id*/, std::int64_t /*length*/) { return kNotServed; }
  // Raises the valid data length without writing the clusters.
  virtual std::uint32_t SetValidData(std::uint64_t /*id*/, std::int64_t /*length*/) { return kNotServed; }
  virtual std::uint32_t SetAttributes(std::uint64_t /*id*/, std::uint32_t /*attributes*/) { return kNotServed; }
  // Removes the name at path (the file with its last name; a folder must be
  // empty: ERROR_DIR_NOT_EMPTY).
  virtual std::uint32_t Remove(const std::string& /*path*/) { return kNotServed; }
  // Moves the file at from to the name to (whose folder must exist); an
  // existing file at to is replaced only when replace is set.
  virtual std::uint32_t Rename(const std::string& /*from*/, const std::string& /*to*/, bool /*replace*/) {
    return kNotServed;
  }
  // A second name to for the file at from (whose folder must exist); an
  // existing to is ERROR_ALREADY_EXISTS and stays as it was.
  virtual std::uint32_t Link(const std::string& /*from*/, const std::string& /*to*/) { return kNotServed; }
  // The entries of the folder at path, sorted by name.
  virtual std::uint32_t List(const std::string& /*path*/, std::vector<FileFacts>& /*out*/) { return kNotServed; }
  // A file-system control sent to the handle of the file with this ID.
  virtual std::uint32_t Control(std::uint64_t /*id*/, std::uint32_t /*code*/, std::span<const std::uint8_t> /*in*/,
                                std::uint32_t /*outLength*/, std::vector<std::uint8_t>& /*out*/) {
    return kNotServed;
  }

 private:
  static constexpr std::uint32_t kNotServed = 1;  // ERROR_INVALID_FUNCTION
};

// Mounts a volume of the named file system ("NTFS"); an error for a volume
// it cannot mount.
using Mounter =
    std::function<errs::Result<std::unique_ptr<MountedFileSystem>>(const std::string& fileSystem, BlockDevice device)>;

}  // namespace kelvo::platform::simkernel
