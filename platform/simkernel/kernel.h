// The simulated kernel: the disk and volume devices of one machine, their
// handles, the block layer with its volume filters, and the answers to the
// device I/O controls in Windows' byte layouts. The daemon (kelvo-simd)
// hosts one Kernel and serves it over a Unix socket; unit tests host it
// in-process. Every answer is a Win32 error number (0 for success) with the
// bytes of the answer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/simkernel/filesystem.h"
#include "platform/simkernel/filter.h"
#include "platform/simkernel/holds.h"
#include "platform/simkernel/image_file.h"
#include "platform/simkernel/shadow.h"
#include "platform/simkernel/storage.h"
#include "platform/simkernel/wire/wire.h"
#include "platform/winsim/vhdx.h"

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
// Controls of the volume stack: the change-tracking filter's own (its
// device type, which DeviceIoControl on a volume handle sends down the
// stack) and the snapshot provider's hold and release that the bottom of the
// stack answers.
inline constexpr std::uint32_t kFilterDeviceType = 0xAC79;
inline constexpr std::uint32_t kIoctlVolsnapFlushAndHoldWrites = 0x53C000;
inline constexpr std::uint32_t kIoctlVolsnapReleaseWrites = 0x53C004;
inline constexpr std::uint32_t kIoctlDiskCopyData = 0x7C064;
inline constexpr bool IsFilterControl(std::uint32_t code) { return code >> 16 == kFilterDeviceType; }
// FILE_READ_DATA and FILE_WRITE_DATA that a handle's requested access grants.
std::uint32_t GrantedFileAccess(std::uint32_t access);
// The longest output a control sent down a volume's stack can fill: the
// declared length capped at it.
std::uint32_t FilterOutputCap(std::uint32_t code, std::uint32_t outLength);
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

// The Win32 error number of a failed write into a disk image.
std::uint32_t ImageWriteError(const errs::Err& e);

using wire::Failed;
using wire::Reply;

// Whether [offset, offset + length) lies inside [0, total). Offsets and
// lengths come from clients: the check never adds them, so a write near
// 2^63 is refused instead of wrapping past the end.
inline bool WithinBounds(std::int64_t offset, std::uint64_t length, std::int64_t total) {
  return offset >= 0 && offset <= total && length <= static_cast<std::uint64_t>(total - offset);
}

// A piece of a read: bytes of one image file, bytes already in memory
// (copied under the kernel's lock, see CopyBuffer), or zeros without either
// (a virtual disk's block that holds no data).
struct Segment {
  std::shared_ptr<ImageFile> file;
  std::int64_t offset = 0;
  size_t length = 0;
  const std::uint8_t* bytes = nullptr;
};

// Room for the bytes a read must copy while the kernel's lock is held (a
// shadow copy's: a write to the volume after the answer must not change
// them, and a page of the image handed to a pipe by reference would). The
// reader keeps it from one read to the next, so a large read neither
// allocates nor faults in fresh memory each time; every byte a read hands
// out is one it wrote there.
class CopyBuffer {
 public:
  // n bytes of room; the contents are whatever the last read left.
  std::span<std::uint8_t> Take(size_t n);
  // Lets go of the memory when it has grown past keep bytes.
  void Trim(size_t keep);

 private:
  std::unique_ptr<std::uint8_t[]> p_;
  size_t capacity_ = 0;
};

// The bytes the segments cover together.
size_t SegmentsLength(std::span<const Segment> segs);

// Reads the segments into out, back to back: zeros for a segment without a
// file and past an image's end. 0, or the error a failed read gives a
// device.
std::uint32_t ReadSegments(std::span<const Segment> segs, std::span<std::uint8_t> out);

// An attached virtual disk's bytes (vdisk_kernel.cpp): its VHDX file read
// through the file's allocation table, nothing copied. The file is opened
// for reading only.
struct AttachedVhdx {
  winsim::VhdxImage table;
  std::shared_ptr<ImageFile> file;
  // Appends the segments of [offset, offset + length), cut at the virtual
  // size.
  void Segments(std::uint64_t offset, std::uint64_t length, std::vector<Segment>& out) const;
};

// The SCSI pass-through as it travels to the kernel: the 16-byte command
// block and the allocation length; the answer is the SCSI status byte, 32
// sense bytes, then the data.
inline constexpr size_t kScsiWireInput = 20;
inline constexpr size_t kScsiSenseBytes = 32;

class Kernel final : public FilterHost {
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
  // later calls answer ERROR_NOT_READY. afterNotices runs between the two,
  // while volumes still take writes (as a machine's do after the notice).
  void Shutdown(const std::function<void()>& afterNotices = {});

  // A session is one client connection: its handles end with it.
  std::uint64_t NewSession();
  void EndSession(std::uint64_t session);

  // CreateFileW on a device name: value = handle, aux = the sector size
  // (the alignment of unbuffered transfers), data[0] = 1 when unbuffered.
  Reply Open(std::uint64_t session, std::string_view name, std::uint32_t access, std::uint32_t flags);
  Reply Close(std::uint64_t session, std::uint64_t handle);
  // Plans a read: the segments whose bytes, in order, are the answer.
  // Bytes copied now go into copied, which must outlive the segments.
  Reply PlanRead(std::uint64_t session, std::uint64_t handle, std::int64_t offset, std::uint32_t length,
                 std::vector<Segment>& out, CopyBuffer& copied);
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

  // A device control sent from inside the kernel to the top of a volume's
  // stack (a snapshot provider's hold and release): data = the output.
  Reply SendVolumeControl(const std::string& volumeGuid, std::uint32_t code, std::span<const std::uint8_t> in,
                          std::uint32_t outLength);
  // The bound of a volume hold (a minute unless set).
  void SetHoldBound(std::chrono::milliseconds bound) { holds_.SetBound(bound); }
  std::uint32_t TransferBelow(const std::string& volume, std::int64_t offset, std::span<std::uint8_t> buffer,
                              bool write) override;
  std::optional<FileLayout> ResolveFile(std::uint32_t pid, std::uint64_t handle) override;
  bool AdmitWrite(const std::string& volume) override { return holds_.Admit(volume); }
  std::uint32_t PinFile(const std::string& volume, std::uint64_t fileId) override;
  std::uint32_t SetHeldFileDelete(const std::string& volume, std::uint64_t fileId, bool deleteFile) override;
  void ReleaseHeldFile(const std::string& volume, std::uint64_t fileId, const std::string& name) override;
  std::optional<FileLayout> OpenFileByName(const std::string& name, std::uint32_t* error) override;
  void DropAdmittedWrite(const std::string& volume) override { holds_.Leave(volume); }
  // A volume's device, or a shadow copy's (shadow_kernel.cpp).
  ControlAnswer ControlBelow(const std::string& volume, const VolumeControl& control) override;
  // Files on volumes (kernel_files.cpp). CreateFileW on a file's name
  // ("\\?\D:\dir\f", "\\?\Volume{G}\f", "\Device\HarddiskVolumeN\f",
  // "\??\D:\f") with CreateFileW's share mode and disposition; Open
  // serves file names as OPEN_EXISTING sharing everything.
  Reply OpenFile(std::uint64_t session, std::string_view name, std::uint32_t access, std::uint32_t share,
                 std::uint32_t disposition, std::uint32_t flags);
  // The other file calls, {"call": ..., ...} (see kernel_files.cpp); the
  // answer's data is a JSON text.
  Reply FileCall(std::uint64_t session, const nlohmann::json& request);
  // A session of a client process: its process ID, as its socket's peer
  // credentials give it.
  std::uint64_t NewSession(int pid);
  // What a handle value of a process names, as a driver duplicating the
  // process's handle sees it: its volume (GUID), the file's path inside
  // it (empty for a volume or disk handle), the file ID and the access
  // granted.
  struct HandleTarget {
    std::string volume, path;
    std::uint64_t fileId = 0;
    std::uint32_t access = 0;
  };
  std::optional<HandleTarget> ResolveHandle(int pid, std::uint64_t value) const;
  // A file-system control on a file by its ID (the retrieval pointers of
  // a resolved handle's file, for in-daemon callers). Both take the
  // kernel's lock (and this one the volume's mount lock): call them from a
  // control's handling outside the block layer, never from inside a
  // filter's write or read hook, which runs under those locks.
  Reply FileControl(const std::string& volumeGuid, std::uint64_t fileId, std::uint32_t code,
                    std::span<const std::uint8_t> in, std::uint32_t outLength);

  // The virtual disk API (vdisk_kernel.cpp): {"call": "vdisk_open" |
  // "vdisk_info" | "vdisk_attach" | "vdisk_physical_path" | "vdisk_detach" |
  // "vdisk_query_changes", ...}; a virtual disk handle closes with Close.
  Reply VirtualDiskCall(std::uint64_t session, const std::string& call, const nlohmann::json& request);
  // Attached virtual disks (their disk numbers).
  std::vector<std::uint32_t> AttachedVirtualDisks() const;

  size_t OpenHandles() const;
  // The handles a session holds.
  size_t SessionHandles(std::uint64_t session) const;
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
    // Files: the file ID (the file's key for sharing), the share mode.
    std::uint64_t fileId = 0;
    std::uint32_t share = 0;
    bool deleteOnClose = false, directory = false;
  };
  // The file calls (kernel_files.cpp).
  struct FsRef;
  std::uint32_t fsLocked(const VolumeRec& v, FsRef& out);
  Reply onFs(FsRef& r, const std::function<Reply(MountedFileSystem&)>& fn);
  bool isFileHandle(std::uint64_t session, std::uint64_t handle) const;
  std::uint32_t alignedLocked(const Handle& h, std::int64_t offset, size_t length) const;
  Reply fileRead(std::uint64_t session, std::uint64_t handle, std::int64_t offset, std::uint32_t length);
  Reply fileWrite(std::uint64_t session, std::uint64_t handle, std::int64_t offset, std::span<const std::uint8_t> data);
  Reply fileIoctl(std::uint64_t session, std::uint64_t handle, std::uint32_t code, std::span<const std::uint8_t> in,
                  std::uint32_t outLength);
  Reply closeFile(std::uint64_t session, std::uint64_t handle);
  Reply fileCallAt(std::uint64_t session, const std::string& call, const nlohmann::json& req);
  Reply withFileHandle(std::uint64_t session, std::uint64_t handle,
                       const std::function<Reply(Handle&, MountedFileSystem&)>& fn);
  // A file's device name and its runs on the volume, from the file system.
  std::optional<FileLayout> layoutOf(const std::string& volume, std::uint64_t fileId, const std::string& path);
  Reply withVolumeOf(const std::string& name, std::string& path,
                     const std::function<Reply(const std::string& guid, MountedFileSystem&)>& fn);
  std::uint32_t sharingLocked(const std::string& guid, std::uint64_t fileId, std::uint32_t access,
                              std::uint32_t share) const;
  std::map<std::uint64_t, int> sessionPids_;                        // under mu_
  std::set<std::pair<std::string, std::uint64_t>> deletePending_;  // under mu_: volume GUID, record
  // Files whose delete disposition a driver set through its own handle: the
  // driver's handle keeps them, as a client handle would. Under mu_.
  std::set<std::pair<std::string, std::uint64_t>> driverDeletes_;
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
  // Ends the filters' own threads; without the lock, which they may need.
  void haltFilters();
  // The volume stack (stack.cpp); mu_ must not be held: filters may wait.
  std::uint32_t volumeWrite(const Handle& h, std::int64_t offset, std::span<const std::uint8_t> data);
  std::uint32_t readThroughFilters(const std::string& volume, std::int64_t offset, std::uint32_t length);
  ControlAnswer controlDown(const std::string& volume, const VolumeControl& control);
  ControlAnswer bottomControl(const std::string& volume, const VolumeControl& control);
  const VolumeRec* findVolumeLocked(std::string_view name) const;
  // The block layer as a mounted file system sees it.
  std::uint32_t blockRead(const std::string& guid, std::int64_t offset, std::span<std::uint8_t> out);
  std::uint32_t blockWrite(const std::string& guid, std::int64_t offset, std::span<const std::uint8_t> data);
  Reply fileCall(const nlohmann::json& request);
  struct Mount;
  // The volume's mount slot and, for a first mount, its device; under mu_.
  std::shared_ptr<Mount> mountLocked(const VolumeRec& v, BlockDevice& dev);
  // Runs fn on the volume's mounted file system under its lock (mounting
  // it first); mu_ must not be held.
  Reply withMount(const std::shared_ptr<Mount>& m, const std::string& fileSystem, BlockDevice dev,
                  const std::function<Reply(MountedFileSystem&)>& fn, bool* unmountable = nullptr);
  void unmountAll();
  // Marks a filter's own call into the kernel on this thread (see Mount).
  struct FilterCall {
    FilterCall();
    ~FilterCall();
    FilterCall(const FilterCall&) = delete;
    FilterCall& operator=(const FilterCall&) = delete;
  };
  // The volume's filters see a read before its file system is first
  // mounted; mu_ and no mount lock may be held.
  void primeMount(Mount& m);
  // A volume's mount lock once its file system may be used: client
  // requests wait while a shadow copy set quiets the volume.
  std::unique_lock<std::mutex> lockMount(Mount& m);

  // Under mu_, by disk number; an entry leaves with its disk.
  std::map<std::uint32_t, std::shared_ptr<const AttachedVhdx>> vhdxDisks_;
  // The segments of a disk's range; a virtual disk refuses writes.
  std::uint32_t diskSegmentsLocked(std::uint32_t disk, std::int64_t offset, size_t length, bool forWrite,
                                   std::vector<Segment>& out);
  // Virtual disk handles (vdisk_kernel.cpp): the image file and, while
  // attached, its disk's number. Under mu_.
  struct VirtualDisk {
    std::uint64_t session = 0;
    std::string path, hostPath;
    std::optional<std::uint32_t> attached;
  };
  std::map<std::uint64_t, VirtualDisk> vdisks_;
  // Detaches (when attached) and forgets the handle; mu_ must not be held.
  std::uint32_t closeVirtualDisk(std::uint64_t session, std::uint64_t handle);
  std::uint32_t detachLocked(VirtualDisk& v);

  // Shadow copies (shadow_kernel.cpp).
  Reply shadowAdmin(const nlohmann::json& request);
  Reply createShadows(const nlohmann::json& request);
  Reply deleteShadows(const nlohmann::json& request);
  // The device record of a handle: its volume's, or its shadow copy's.
  const VolumeRec* deviceLocked(const Handle& h) const;
  // A volume's record by GUID, or a shadow copy device's by its own.
  const VolumeRec* volumeLocked(std::string_view guid) const;
  // Bytes of a volume below its filters: the shadow copies of the volume
  // save what the write replaces first.
  std::uint32_t volumeBytesWriteLocked(const Handle& h, std::int64_t offset, std::span<const std::uint8_t> data);
  std::uint32_t shadowWrite(const Handle& h, std::int64_t offset, std::span<const std::uint8_t> data);
  ControlAnswer shadowControlDown(std::uint32_t n, const VolumeControl& control);
  ControlAnswer shadowBottomControl(std::uint32_t n, const VolumeControl& control);
  OriginRead originLocked(const std::string& guid);
  std::uint32_t shadowReadLocked(std::uint32_t n, std::int64_t offset, std::span<std::uint8_t> out);
  Reply shadowPlanReadLocked(const Handle& h, std::int64_t offset, std::uint32_t length, std::vector<Segment>& out,
                             CopyBuffer& copied);
  std::uint32_t shadowBlockRead(std::uint32_t n, std::int64_t offset, std::span<std::uint8_t> out);
  void startShadowFiltersLocked();
  std::unique_ptr<Shadows> shadows_;

  // A volume's file system, mounted on first use; its lock serialises every
  // call into it (the driver is not thread-safe) and is never held together
  // with mu_ taken first.
  //
  // A volume filter may call the file system itself (the change-tracking
  // driver reopens its shutdown file by name) from any thread its queues
  // run on, also one that waits for it. So the lock is never held while
  // the kernel waits for a filter outside a block transfer: the filters'
  // first read after boot, where the driver loads its saved state, is done
  // before the first mount takes the lock (primed), and a shadow copy set
  // quiets the volume with a flag instead of keeping the lock across its
  // hold. Client requests wait while the volume is quiet; the filters' own
  // file calls do not.
  struct Mount {
    std::mutex mu;
    std::condition_variable cv;
    bool quiet = false;  // under mu
    std::unique_ptr<MountedFileSystem> fs;
    std::string guid;  // the volume's, for its filters' first read
    std::atomic<bool> primed{false};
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
  WriteHolds holds_;
  std::uint64_t nextHandle_ = 0x100;
  std::uint64_t nextSession_ = 1;
};

}  // namespace kelvo::platform::simkernel
