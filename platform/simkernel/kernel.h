// The simulated kernel: the disk and volume devices of one machine, their
// handles, the block layer with its volume filters, and the answers to the
// device I/O controls in Windows' byte layouts. The daemon (kelvo-simd)
// hosts one Kernel and serves it over a Unix socket; unit tests host it
// in-process. Every answer is a Win32 error number (0 for success) with the
// bytes of the answer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/simkernel/filesystem.h"
#include "platform/simkernel/filter.h"
#include "platform/simkernel/image_file.h"
#include "platform/simkernel/shadow.h"
#include "platform/simkernel/storage.h"

namespace kelvo::platform::simkernel {

// Access and flag bits of CreateFileW that the kernel looks at.
inline constexpr std::uint32_t kGenericRead = 0x80000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
inline constexpr std::uint32_t kGenericAll = 0x10000000;
inline constexpr std::uint32_t kFileReadData = 0x1;
inline constexpr std::uint32_t kFileWriteData = 0x2;
inline constexpr std::uint32_t kFlagNoBuffering = 0x20000000;

// Control codes the kernel answers.
inline constexpr std::uint32_t kIoctlDiskGetDriveGeometry = 0x70000;
inline constexpr std::uint32_t kIoctlDiskGetDriveLayoutEx = 0x70050;
inline constexpr std::uint32_t kIoctlDiskGetDriveGeometryEx = 0x700A0;
inline constexpr std::uint32_t kIoctlDiskGetLengthInfo = 0x7405C;
inline constexpr std::uint32_t kIoctlStorageQueryProperty = 0x2D1400;
inline constexpr std::uint32_t kIoctlVolumeGetVolumeDiskExtents = 0x560000;
inline constexpr std::uint32_t kIoctlVolumeIsClustered = 0x560030;
inline constexpr std::uint32_t kFsctlAllowExtendedDasdIo = 0x90083;
inline constexpr std::uint32_t kIoctlScsiPassThroughDirect = 0x4D014;
// Answered by the volume's file system.
inline constexpr std::uint32_t kFsctlGetNtfsVolumeData = 0x90064;
inline constexpr std::uint32_t kFsctlGetVolumeBitmap = 0x9006F;
inline constexpr std::uint32_t kFsctlGetRetrievalPointers = 0x90073;
// The name of a control code (also the fault table's operation), or empty.
std::string_view ControlName(std::uint32_t code);

// Win32 error numbers of the device calls.
inline constexpr std::uint32_t kErrInvalidFunction = 1;
inline constexpr std::uint32_t kErrFileNotFound = 2;
inline constexpr std::uint32_t kErrAccessDenied = 5;
inline constexpr std::uint32_t kErrInvalidHandle = 6;
inline constexpr std::uint32_t kErrWriteProtect = 19;
inline constexpr std::uint32_t kErrNotReady = 21;
inline constexpr std::uint32_t kErrInvalidParameter = 87;
inline constexpr std::uint32_t kErrInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrMoreData = 234;
inline constexpr std::uint32_t kErrDeviceNotConnected = 1167;
inline constexpr std::uint32_t kErrTimeout = 1460;
inline constexpr std::uint32_t kErrUnrecognizedVolume = 1005;
inline constexpr std::uint32_t kErrHandleEOF = 38;

struct Reply {
  std::uint32_t status = 0;  // Win32 error number
  std::uint64_t value = 0;   // handle, byte count, sector size: by call
  std::uint32_t aux = 0;
  std::vector<std::uint8_t> data;
};

// A piece of a read: bytes of one image file.
struct Segment {
  std::shared_ptr<ImageFile> file;
  std::int64_t offset = 0;
  size_t length = 0;
};

// The SCSI pass-through as it travels to the kernel: the 16-byte command
// block and the allocation length; the answer is the SCSI status byte, 32
// sense bytes, then the data.
inline constexpr size_t kScsiWireInput = 20;
inline constexpr size_t kScsiSenseBytes = 32;

class Kernel {
 public:
  explicit Kernel(std::shared_ptr<const winsim::Machine> machine);
  // Unmounts the file systems (a crash is the daemon's death, not this).
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  // Power-on: loads the tables, attaches the filters of the registry to
  // every volume and gives each its boot-time start.
  errs::Status Boot();
  // Orderly shutdown: each filter's shutdown notification for each volume;
  // later calls answer ERROR_NOT_READY.
  void Shutdown();

  // A session is one client connection: its handles end with it.
  std::uint64_t NewSession();
  void EndSession(std::uint64_t session);

  // CreateFileW on a device name: value = handle, aux = the sector size
  // (the alignment of unbuffered transfers), data[0] = 1 when unbuffered.
  Reply Open(std::uint64_t session, std::string_view name, std::uint32_t access, std::uint32_t flags);
  Reply Close(std::uint64_t session, std::uint64_t handle);
  // Plans a read: the segments whose bytes, in order, are the answer.
  Reply PlanRead(std::uint64_t session, std::uint64_t handle, std::int64_t offset, std::uint32_t length,
                 std::vector<Segment>& out);
  // Reads into the answer's data (in-process callers).
  Reply Read(std::uint64_t session, std::uint64_t handle, std::int64_t offset, std::uint32_t length);
  Reply Write(std::uint64_t session, std::uint64_t handle, std::int64_t offset, std::span<const std::uint8_t> data);
  Reply Ioctl(std::uint64_t session, std::uint64_t handle, std::uint32_t code, std::span<const std::uint8_t> in,
              std::uint32_t outLength);
  // The operator's changes while the machine runs (kelvo-sim's disk and
  // volume verbs): {"op":"disk_add"|"disk_remove"|"volume_add"|"punch",...};
  // shadow copies: {"op":"vss_create"|"vss_list"|"vss_delete",...}
  // (shadow_kernel.cpp); the answer's data is a JSON text.
  Reply Admin(const nlohmann::json& request);

  // The file-system driver of the volumes; without one, file requests are
  // refused. Set before the kernel serves.
  void SetMounter(Mounter m) { mounter_ = std::move(m); }

  size_t OpenHandles() const;
  const Storage& Disks() const { return storage_; }

 private:
  struct Handle {
    std::uint64_t session = 0;
    std::string name;
    bool disk = false;
    std::uint32_t diskNumber = 0;
    std::string volume;
    std::string file;  // a file of the volume's file system: its path
    std::uint32_t shadow = 0;  // a shadow copy's device (volume: its origin)
    std::uint32_t access = 0, flags = 0;
    bool extendedDASD = false;
  };
  // Under mu_.
  errs::Status reloadLocked();
  std::shared_ptr<ImageFile> imageLocked(std::uint32_t disk);
  Handle* handleLocked(std::uint64_t session, std::uint64_t handle, std::uint32_t& status);
  std::uint32_t faultLocked(std::string_view op, const std::string& object, std::uint64_t* shortRead = nullptr);
  std::uint32_t mapLocked(const Handle& h, std::int64_t offset, size_t length, std::vector<Segment>& out,
                          bool forWrite);
  std::uint32_t writeSegmentsLocked(const Handle& h, std::int64_t offset, std::span<const std::uint8_t> data);
  Reply diskIoctlLocked(const DiskRec& d, std::uint32_t code, std::span<const std::uint8_t> in,
                        std::uint32_t outLength);
  Reply volumeIoctlLocked(Handle& h, const VolumeRec& v, std::uint32_t code, std::span<const std::uint8_t> in,
                          std::uint32_t outLength);
  Reply lbaStatusLocked(const DiskRec& d, std::span<const std::uint8_t> in);
  void startFiltersLocked(const VolumeRec& v);
  const VolumeRec* findVolumeLocked(std::string_view name) const;
  std::uint32_t volumeWriteLocked(const VolumeRec& v, const Handle& h, std::int64_t offset,
                                  std::span<const std::uint8_t> data);
  // The block layer as a mounted file system sees it.
  std::uint32_t blockRead(const std::string& guid, std::int64_t offset, std::span<std::uint8_t> out);
  std::uint32_t blockWrite(const std::string& guid, std::int64_t offset, std::span<const std::uint8_t> data);
  Reply fileCall(const nlohmann::json& request);
  Reply openFile(std::uint64_t session, const std::string& name, const std::string& volume, const std::string& path,
                 std::uint32_t access, std::uint32_t flags);
  struct Mount;
  // The volume's mount slot and, for a first mount, its device; under mu_.
  std::shared_ptr<Mount> mountLocked(const VolumeRec& v, BlockDevice& dev);
  // Runs fn on the volume's mounted file system under its lock (mounting
  // it first); mu_ must not be held.
  Reply withMount(const std::shared_ptr<Mount>& m, const std::string& fileSystem, BlockDevice dev,
                  const std::function<Reply(MountedFileSystem&)>& fn, bool* unmountable = nullptr);
  void unmountAll();

  // Shadow copies (shadow_kernel.cpp).
  Reply shadowAdmin(const nlohmann::json& request);
  Reply createShadows(const nlohmann::json& request);
  Reply deleteShadows(const nlohmann::json& request);
  // The device record of a handle: its volume's, or its shadow copy's.
  const VolumeRec* deviceLocked(const Handle& h) const;
  OriginRead originLocked(const std::string& guid);
  std::uint32_t shadowReadLocked(std::uint32_t n, std::int64_t offset, std::span<std::uint8_t> out);
  std::uint32_t shadowWriteLocked(const Handle& h, std::int64_t offset, std::span<const std::uint8_t> data);
  Reply shadowPlanReadLocked(const Handle& h, std::int64_t offset, std::uint32_t length, std::vector<Segment>& out);
  Reply shadowIoctlLocked(const Handle& h, std::uint32_t code, std::uint32_t outLength, bool& handled);
  std::uint32_t shadowBlockRead(std::uint32_t n, std::int64_t offset, std::span<std::uint8_t> out);
  void startShadowFiltersLocked();
  std::unique_ptr<Shadows> shadows_;

  // A volume's file system, mounted on first use; its lock serialises every
  // call into it (the driver is not thread-safe) and is never held together
  // with mu_ taken first.
  struct Mount {
    std::mutex mu;
    std::unique_ptr<MountedFileSystem> fs;
  };
  Mounter mounter_;
  std::map<std::string, std::shared_ptr<Mount>> mounts_;  // under mu_
  bool unmounting_ = false;  // under mu_: from shutdown's start, no new mounts

  std::shared_ptr<const winsim::Machine> machine_;
  Storage storage_;
  mutable std::mutex mu_;
  bool on_ = false;
  Tables tables_;
  std::map<std::uint32_t, std::shared_ptr<ImageFile>> images_;
  std::vector<std::shared_ptr<VolumeFilter>> filters_;
  std::map<std::string, bool> started_;  // volumes whose filters started
  std::map<std::uint64_t, Handle> handles_;
  std::uint64_t nextHandle_ = 0x100;
  std::uint64_t nextSession_ = 1;
};

}  // namespace kelvo::platform::simkernel
