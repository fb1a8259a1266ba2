#include "Src/KelvoDll/library.h"

#include <cstring>
#include <mutex>

#include "Src/common/change_file.h"
#include "Src/common/control.h"

namespace kelvo::Src::KelvoDll {

namespace c = Src::common;

namespace {

static_assert(sizeof(GUID) == sizeof(c::Guid));

// The privilege that setting a file's valid data length needs is a property
// of the process token: two calls toggling it at once would switch it off
// under each other. Every call that tests or toggles it runs alone.
std::mutex privilegeMu;

std::uint64_t rd64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
std::uint32_t rd32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// A handle closed at the end of the scope.
class Closer {
 public:
  Closer(Os& os, Handle h) : os_(os), h_(h) {}
  ~Closer() {
    if (h_ != 0) os_.CloseHandle(h_);
  }
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;

 private:
  Os& os_;
  Handle h_;
};

// A buffer of the platform's allocator, released at the end of the scope
// unless taken.
class Buffer {
 public:
  Buffer(Os& os, std::size_t bytes) : os_(os), p_(bytes != 0 ? os.Allocate(bytes) : nullptr) {}
  ~Buffer() {
    if (p_ != nullptr) os_.Free(p_);
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  std::uint8_t* get() const { return static_cast<std::uint8_t*>(p_); }
  void* take() {
    void* p = p_;
    p_ = nullptr;
    return p;
  }

 private:
  Os& os_;
  void* p_;
};

std::uint32_t openVolume(Os& os, const Char* volume, std::uint32_t access, Handle* out) {
  Char name[kMaxVolumeName];
  if (auto rc = VolumeDeviceName(volume, name); rc != 0) return rc;
  return os.OpenFile(name, access, kShareRead | kShareWrite | kShareDelete, kOpenExisting, kFlagBackupSemantics,
                       out);
}

// Opens the volume, sends one control and closes the volume again. The
// driver answers queries (state, tracking-ID information and list) on a
// handle with read access; every control that changes its state needs
// write access, as only a volume's administrators may turn tracking off or
// drop what it recorded.
std::uint32_t volumeControl(Os& os, const Char* volume, std::uint32_t access, std::uint32_t code, const void* in,
                            std::uint32_t inLength, void* out, std::uint32_t outLength, std::uint32_t* returned) {
  Handle h = 0;
  if (auto rc = openVolume(os, volume, access, &h); rc != 0) return rc;
  Closer closer(os, h);
  std::uint32_t got = 0;
  return os.DeviceIoControl(h, code, in, inLength, out, outLength, returned != nullptr ? returned : &got);
}

// The cluster size and cluster count of the volume a file lies on, from
// the NTFS volume data or, on a volume that has none, the ReFS data.
std::uint32_t volumeGeometry(Os& os, Handle file, std::uint32_t* bytesPerCluster, std::uint64_t* totalClusters) {
  std::uint8_t data[128] = {};
  std::uint32_t got = 0;
  std::uint32_t rc = os.DeviceIoControl(file, kFsctlGetNtfsVolumeData, nullptr, 0, data, 96, &got);
  if (rc == 0) {
    *totalClusters = rd64(data + 16);
    *bytesPerCluster = rd32(data + 44);
  } else if (rc == kErrorInvalidFunction) {
    std::uint32_t byteCount = sizeof data;
    std::memcpy(data, &byteCount, 4);
    rc = os.DeviceIoControl(file, kFsctlGetRefsVolumeData, nullptr, 0, data, sizeof data, &got);
    if (rc != 0) return rc;
    *totalClusters = rd64(data + 32);
    *bytesPerCluster = rd32(data + 60);
  } else {
    return rc;
  }
  if (*bytesPerCluster == 0 || (*bytesPerCluster & (*bytesPerCluster - 1)) != 0) return kErrorInvalidData;
  return 0;
}

// A file the library opens is one plain file: a reparse point could send
// the driver's raw writes, or the merge's reads, to some other file, and a
// second link would let a file outside the change-file folder be handed in.
std::uint32_t checkPlainFile(Os& os, Handle h, FileFacts* facts) {
  if (auto rc = os.GetFileInformation(h, facts); rc != 0) return rc;
  if ((facts->attributes & kAttributeReparsePoint) != 0) return kErrorCantAccessFile;
  if (facts->links > 1) return kErrorTooManyLinks;
  return 0;
}

// A change file prepared for the driver to write into: the open file and
// its descriptor.
struct PreparedFile {
  Handle file = 0;
  void* descriptor = nullptr;
  std::uint32_t descriptorSize = 0;
};

void releasePrepared(Os& os, PreparedFile& p) {
  if (p.descriptor != nullptr) os.Free(p.descriptor);
  if (p.file != 0) os.CloseHandle(p.file);
  p = PreparedFile{};
}

std::uint32_t buildDescriptor(Os& os, Handle file, std::uint64_t fileIndex, std::uint32_t kind,
                              const c::Guid& trackingId, const c::Guid& secondId, PreparedFile* out) {
  // Where the file's clusters lie, from cluster 0.
  std::uint32_t size = 4096;
  std::uint8_t* pointers = nullptr;
  std::uint32_t got = 0;
  for (;;) {
    pointers = static_cast<std::uint8_t*>(os.Allocate(size));
    if (pointers == nullptr) return kErrorOutOfMemory;
    const std::int64_t startingVcn = 0;
    std::uint32_t rc = os.DeviceIoControl(file, kFsctlGetRetrievalPointers, &startingVcn, sizeof startingVcn,
                                          pointers, size, &got);
    if (rc == 0) break;
    os.Free(pointers);
    if (rc != kErrorMoreData) return rc;
    if (size > 0x40000000u) return kErrorOutOfMemory;
    size *= 2;
  }
  std::uint32_t bytesPerCluster = 0;
  std::uint64_t totalClusters = 0;
  if (auto rc = volumeGeometry(os, file, &bytesPerCluster, &totalClusters); rc != 0) {
    os.Free(pointers);
    return rc;
  }
  // RETRIEVAL_POINTERS_BUFFER: extent count, starting VCN, then {next VCN,
  // LCN} pairs; never more extents than the answer holds.
  std::uint32_t extents = 0;
  if (got >= 16) {
    extents = rd32(pointers);
    if (extents > (got - 16) / 16) extents = (got - 16) / 16;
  }
  std::uint32_t descSize = 0;
  if (c::ChangeFileDescriptorSize(extents, &descSize) != c::STATUS_SUCCESS) {
    os.Free(pointers);
    return kErrorOutOfMemory;
  }
  auto* desc = static_cast<c::KELVOCBT_CHANGE_FILE_DESCRIPTOR*>(os.Allocate(descSize));
  if (desc == nullptr) {
    os.Free(pointers);
    return kErrorOutOfMemory;
  }
  desc->Kind = kind;
  desc->TrackingID = trackingId;
  desc->SecondID = secondId;
  desc->FileHandle = file;
  desc->FileIndex = fileIndex;
  desc->ExtentCount = extents;
  std::uint64_t previousEnd = 0;
  std::uint32_t rc = 0;
  for (std::uint32_t i = 0; i < extents; ++i) {
    const std::uint8_t* e = pointers + 16 + 16 * std::size_t{i};
    std::uint64_t nextVcn = rd64(e);
    auto lcn = static_cast<std::int64_t>(rd64(e + 8));
    // A run without clusters (a sparse file's hole) has no place on the
    // volume the driver could write to.
    if (lcn < 0 || nextVcn <= previousEnd) {
      rc = kErrorInvalidData;
      break;
    }
    c::KELVOCBT_FILE_EXTENT& x = desc->Extents[i];
    x.FileOffset = previousEnd * bytesPerCluster;
    x.VolumeOffset = static_cast<std::uint64_t>(lcn) * bytesPerCluster;
    x.Length = nextVcn * bytesPerCluster - x.FileOffset;
    previousEnd = nextVcn;
  }
  os.Free(pointers);
  if (rc != 0) {
    os.Free(desc);
    return rc;
  }
  desc->TotalBytes = previousEnd * bytesPerCluster;
  out->descriptor = desc;
  out->descriptorSize = descSize;
  return 0;
}

// Creates or reuses the change file, keeps its clusters in place while it
// is open, sizes it and describes where it lies.
std::uint32_t prepareChangeFile(Os& os, const Char* volume, const Char* path, std::uint64_t length, std::uint32_t kind,
                                const c::Guid& trackingId, const c::Guid& secondId, PreparedFile* out) {
  if (path == nullptr) return kErrorInvalidParameter;
  PreparedFile p;
  if (auto rc = os.OpenFile(path, kGenericAll, 0, kOpenAlways, kFlagNoBuffering | kFlagOpenReparsePoint, &p.file);
      rc != 0) {
    return rc;
  }
  FileFacts facts;
  std::uint32_t rc = checkPlainFile(os, p.file, &facts);
  if (rc == 0) {
    Handle vol = 0;
    rc = openVolume(os, volume, kFileReadData, &vol);
    if (rc == 0) {
      // MARK_HANDLE_INFO: source information, the volume handle, handle
      // information.
      std::uint8_t mark[24] = {};
      const std::uint32_t usnSourceDataManagement = 1, protectClusters = 1;
      const std::uint64_t volumeHandle = vol;
      std::memcpy(mark, &usnSourceDataManagement, 4);
      std::memcpy(mark + 8, &volumeHandle, 8);
      std::memcpy(mark + 16, &protectClusters, 4);
      std::uint32_t got = 0;
      rc = os.DeviceIoControl(p.file, kFsctlMarkHandle, mark, sizeof mark, nullptr, 0, &got);
      os.CloseHandle(vol);
    }
  }
  if (rc == 0) rc = os.SetFileLength(p.file, length);
  if (rc == 0) rc = buildDescriptor(os, p.file, facts.fileIndex, kind, trackingId, secondId, &p);
  if (rc != 0) {
    releasePrepared(os, p);
    return rc;
  }
  *out = p;
  return 0;
}

// Has the driver write one bitmap into a prepared file, then makes what it
// wrote underneath the file system readable through the file.
std::uint32_t writeChangeFile(Os& os, const Char* volume, const Char* path, std::uint32_t l3Bitmaps,
                              std::uint32_t kind, const c::Guid& trackingId, const c::Guid& secondId) {
  PreparedFile p;
  std::uint64_t length = (std::uint64_t{l3Bitmaps} + 5) * c::KELVOCBT_PAGE_SIZE;
  if (auto rc = prepareChangeFile(os, volume, path, length, kind, trackingId, secondId, &p); rc != 0) return rc;
  std::uint32_t written = 0, got = 0;
  std::uint32_t rc = volumeControl(os, volume, kFileWriteData, c::IOCTL_KELVOCBT_VOLUME_WRITE_CHANGE_FILE,
                                   p.descriptor, p.descriptorSize, &written, sizeof written, &got);
  if (rc == 0) {
    rc = os.SetFileValidData(p.file, written);
    if (rc == kErrorInvalidParameter) rc = 0;
  }
  releasePrepared(os, p);
  return rc;
}

std::uint32_t fromStatus(c::NTSTATUS s) {
  if (s == c::STATUS_END_OF_FILE) return kErrorHandleEof;
  if (s == c::STATUS_FILE_CORRUPT_ERROR) return kErrorFileCorrupt;
  if (s == c::STATUS_INSUFFICIENT_RESOURCES) return kErrorOutOfMemory;
  return kErrorGenFailure;
}

// Page reads of an open change file for the change-file walker, through one
// aligned page (unbuffered reads want aligned memory).
class FileIo final : public c::ChangeFileIo {
 public:
  FileIo(Os& os, Handle h, std::uint8_t* page) : os_(os), h_(h), page_(page) {}

  c::NTSTATUS Read(std::uint64_t fileOffset, std::uint8_t* const* pages, std::uint32_t pageCount,
                   std::uint64_t* bytesRead) override {
    *bytesRead = 0;
    for (std::uint32_t i = 0; i < pageCount; ++i) {
      std::uint32_t got = 0;
      if (auto rc = os_.ReadFile(h_, fileOffset + std::uint64_t{i} * c::KELVOCBT_PAGE_SIZE, page_,
                                 c::KELVOCBT_PAGE_SIZE, &got);
          rc != 0) {
        error = rc;
        return c::STATUS_UNSUCCESSFUL;
      }
      std::memcpy(pages[i], page_, got);
      *bytesRead += got;
      if (got < c::KELVOCBT_PAGE_SIZE) break;
    }
    return c::STATUS_SUCCESS;
  }
  c::NTSTATUS Write(std::uint64_t, const std::uint8_t* const*, std::uint32_t, std::uint64_t*) override {
    return c::STATUS_INVALID_DEVICE_REQUEST;
  }

  std::uint32_t error = 0;  // the platform's code behind a failed read

 private:
  Os& os_;
  Handle h_;
  std::uint8_t* page_;
};

// An open, validated change file and the volume it lies on.
struct OpenChangeFile {
  Handle file = 0;
  c::KELVOCBT_CHANGE_FILE_HEADER* header = nullptr;  // a platform allocation
  std::uint32_t bytesPerCluster = 0;
  std::uint64_t totalClusters = 0;
};

void closeChangeFile(Os& os, OpenChangeFile& f) {
  if (f.header != nullptr) os.Free(f.header);
  if (f.file != 0) os.CloseHandle(f.file);
  f = OpenChangeFile{};
}

// Whether a bitmap's blocks cover the volume's clusters exactly: every
// cluster has its block, and the last block starts at most one cluster past
// the volume's last whole cluster (the block count was taken from the
// volume's size, which may end in a partial cluster).
bool coversVolume(const c::KELVOCBT_BITMAP_STATS& stats, std::uint64_t clusters, std::uint64_t bytesPerCluster) {
  const std::uint64_t blockSize = stats.BlockSize, blocks = stats.BlockCount;
  const std::uint64_t volumeBytes = clusters * bytesPerCluster;
  if (blocks * blockSize < volumeBytes) return false;
  return blocks == 0 || (blocks - 1) * blockSize < volumeBytes + bytesPerCluster;
}

// Opens a change file for reading: a plain file whose header is valid and
// describes the volume it lies on (its blocks cover the volume exactly), so
// that a file planted or left from before the volume changed is refused
// rather than read as if it told which clusters changed.
std::uint32_t openChangeFile(Os& os, const Char* path, OpenChangeFile* out) {
  if (path == nullptr) return kErrorInvalidParameter;
  OpenChangeFile f;
  if (auto rc = os.OpenFile(path, kGenericRead, kShareRead, kOpenExisting, kFlagNoBuffering | kFlagOpenReparsePoint,
                              &f.file);
      rc != 0) {
    return rc;
  }
  FileFacts facts;
  std::uint32_t rc = checkPlainFile(os, f.file, &facts);
  if (rc == 0) {
    f.header = static_cast<c::KELVOCBT_CHANGE_FILE_HEADER*>(os.Allocate(sizeof(c::KELVOCBT_CHANGE_FILE_HEADER)));
    if (f.header == nullptr) rc = kErrorOutOfMemory;
  }
  std::uint32_t got = 0;
  if (rc == 0) rc = os.ReadFile(f.file, 0, f.header, sizeof(c::KELVOCBT_CHANGE_FILE_HEADER), &got);
  if (rc == 0) {
    if (auto s = c::ChangeFileValidateHeader(f.header, got); s != c::STATUS_SUCCESS) rc = fromStatus(s);
  }
  if (rc == 0) rc = volumeGeometry(os, f.file, &f.bytesPerCluster, &f.totalClusters);
  if (rc == 0 && !coversVolume(f.header->Stats, f.totalClusters, f.bytesPerCluster)) rc = kErrorInvalidData;
  if (rc != 0) {
    closeChangeFile(os, f);
    return rc;
  }
  *out = f;
  return 0;
}

void setBits(std::uint8_t* bits, std::uint64_t first, std::uint64_t end) {
  while (first < end && (first & 7) != 0) {
    bits[first >> 3] |= static_cast<std::uint8_t>(1u << (first & 7));
    ++first;
  }
  if (end - first >= 8) {
    std::memset(bits + (first >> 3), 0xFF, (end - first) >> 3);
    first += (end - first) & ~std::uint64_t{7};
  }
  while (first < end) {
    bits[first >> 3] |= static_cast<std::uint8_t>(1u << (first & 7));
    ++first;
  }
}

// Marks the clusters a run of changed blocks covers; a run past the end of
// the merged bitmap is cut off there.
struct MergeTarget {
  std::uint8_t* bits;
  std::uint64_t clusters;
  std::uint64_t blockSize;
  std::uint64_t bytesPerCluster;
};

c::NTSTATUS mergeRun(void* context, std::uint64_t, std::uint64_t, std::uint32_t firstBlock, std::uint32_t blockCount) {
  auto* t = static_cast<MergeTarget*>(context);
  const std::uint64_t startByte = std::uint64_t{firstBlock} * t->blockSize;
  const std::uint64_t endByte = (std::uint64_t{firstBlock} + blockCount) * t->blockSize;
  std::uint64_t first = startByte / t->bytesPerCluster;
  std::uint64_t end = (endByte + t->bytesPerCluster - 1) / t->bytesPerCluster;
  if (end > t->clusters) end = t->clusters;
  if (first < end) setBits(t->bits, first, end);
  return c::STATUS_SUCCESS;
}

const c::Guid& asGuid(const GUID* g) { return *reinterpret_cast<const c::Guid*>(g); }

}  // namespace

std::uint32_t VolumeDeviceName(const Char* volume, Char (&out)[kMaxVolumeName]) {
  if (volume == nullptr) return kErrorInvalidParameter;
  static constexpr Char prefix[] = u"\\\\.\\";
  std::size_t n = 0;
  if (volume[0] != u'\\') {
    for (std::size_t i = 0; prefix[i] != 0; ++i) out[n++] = prefix[i];
  }
  for (const Char* p = volume; *p != 0; ++p) {
    // One unit more may still be a trailing backslash that goes.
    if (n >= kMaxVolumeName) return kErrorInsufficientBuffer;
    out[n++] = *p;
  }
  if (n > 0 && out[n - 1] == u'\\') --n;
  if (n + 1 > kMaxVolumeName) return kErrorInsufficientBuffer;
  out[n] = 0;
  return 0;
}

std::uint32_t VolumeGetState(Os& os, const Char* volume, std::uint32_t* state) {
  if (state == nullptr) return kErrorInvalidParameter;
  std::uint32_t answer = 0;
  auto rc = volumeControl(os, volume, kFileReadData, c::IOCTL_KELVOCBT_VOLUME_GET_STATE, nullptr, 0, &answer,
                          sizeof answer, nullptr);
  if (rc == 0) *state = answer;
  return rc;
}

std::uint32_t VolumeEnable(Os& os, const Char* volume) {
  return volumeControl(os, volume, kFileWriteData, c::IOCTL_KELVOCBT_VOLUME_ENABLE, nullptr, 0, nullptr, 0, nullptr);
}

std::uint32_t VolumeDisable(Os& os, const Char* volume) {
  return volumeControl(os, volume, kFileWriteData, c::IOCTL_KELVOCBT_VOLUME_DISABLE, nullptr, 0, nullptr, 0, nullptr);
}

std::uint32_t VolumePrepareForSnapshot(Os& os, const Char* volume, const GUID* snapshotSetId, std::uint32_t blockSize,
                                       std::uint32_t flags) {
  if (volume == nullptr || snapshotSetId == nullptr) return kErrorInvalidParameter;
  if (blockSize == 0 || (blockSize & (blockSize - 1)) != 0) return kErrorInvalidParameter;
  std::uint64_t total = 0;
  if (auto rc = os.GetVolumeTotalBytes(volume, &total); rc != 0) return rc;
  const std::uint64_t blocks = total / blockSize + (total % blockSize != 0 ? 1 : 0);
  if (blocks > 0xFFFFFFFFu) return kErrorFileTooLarge;
  c::KELVOCBT_PREPARE_SNAPSHOT_INPUT in{};
  in.SnapshotSetID = asGuid(snapshotSetId);
  in.BlockCount = static_cast<std::uint32_t>(blocks);
  in.BlockSize = blockSize;
  in.Flags = flags;
  return volumeControl(os, volume, kFileWriteData, c::IOCTL_KELVOCBT_VOLUME_PREPARE_FOR_SNAPSHOT, &in, sizeof in,
                       nullptr, 0, nullptr);
}

std::uint32_t VolumeEndSnapshot(Os& os, const Char* volume, const GUID* snapshotSetId, std::uint8_t succeeded,
                                GUID* newTrackingId) {
  if (snapshotSetId == nullptr || newTrackingId == nullptr) return kErrorInvalidParameter;
  c::KELVOCBT_END_SNAPSHOT_INPUT in{};
  in.SnapshotSetID = asGuid(snapshotSetId);
  in.SnapshotSucceeded = succeeded;
  std::uint8_t answer[16] = {};
  std::uint32_t got = 0;
  auto rc = volumeControl(os, volume, kFileWriteData, c::IOCTL_KELVOCBT_VOLUME_END_SNAPSHOT, &in, sizeof in, answer,
                          sizeof answer, &got);
  if (rc == 0) std::memcpy(newTrackingId, answer, sizeof answer);
  return rc;
}

std::uint32_t VolumeGetTrackingIds(Os& os, const Char* volume, void** list) {
  if (list == nullptr) return kErrorInvalidParameter;
  *list = nullptr;
  std::uint32_t size = 1024;
  for (;;) {
    Buffer buf(os, size);
    if (buf.get() == nullptr) return kErrorOutOfMemory;
    std::uint32_t got = 0;
    auto rc = volumeControl(os, volume, kFileReadData, c::IOCTL_KELVOCBT_VOLUME_GET_TRACKING_IDS, nullptr, 0,
                            buf.get(), size, &got);
    if (rc == kErrorInsufficientBuffer) {
      if (size > 0x40000000u) return kErrorOutOfMemory;
      size *= 2;
      continue;
    }
    if (rc != 0) return rc;
    // The count never promises more IDs than the answer holds.
    std::uint32_t count = rd32(buf.get());
    std::uint32_t room = (size - 4) / 16;
    if (count > room) count = room;
    std::memcpy(buf.get(), &count, 4);
    *list = buf.take();
    return 0;
  }
}

std::uint32_t VolumeGetTrackingIdInfo(Os& os, const Char* volume, const GUID* trackingId, void* info) {
  if (trackingId == nullptr || info == nullptr) return kErrorInvalidParameter;
  return volumeControl(os, volume, kFileReadData, c::IOCTL_KELVOCBT_VOLUME_GET_TRACKING_ID_INFO, trackingId,
                       sizeof(GUID), info, sizeof(c::KELVOCBT_TRACKING_ID_INFO), nullptr);
}

std::uint32_t VolumeGetTrackingIdChanges(Os& os, const Char* volume, const GUID* trackingId, const Char* volumeFile,
                                         const Char* shadowFile) {
  if (trackingId == nullptr || volumeFile == nullptr || shadowFile == nullptr) return kErrorInvalidParameter;
  const c::Guid& id = asGuid(trackingId);
  // The live bitmap cannot be written out this way.
  if (id == c::KELVOCBT_CURRENT_TRACKING_ID) return kErrorInvalidParameter;

  std::lock_guard lock(privilegeMu);
  bool enabled = false;
  if (auto rc = os.ManageVolumePrivilegeEnabled(&enabled); rc != 0) return rc;
  if (!enabled) {
    if (auto rc = os.AdjustManageVolumePrivilege(true); rc != 0) return rc;
  }

  c::KELVOCBT_TRACKING_ID_INFO info{};
  std::uint32_t rc = volumeControl(os, volume, kFileReadData, c::IOCTL_KELVOCBT_VOLUME_GET_TRACKING_ID_INFO, &id,
                                   sizeof id, &info, sizeof info, nullptr);
  if (rc == 0) {
    rc = writeChangeFile(os, volume, volumeFile, info.VolumeStats.L3BitmapsAllocated, c::KELVOCBT_CHANGE_FILE_VOLUME,
                         id, c::Guid{});
  }
  if (rc == 0) {
    rc = writeChangeFile(os, volume, shadowFile, info.ShadowStats.L3BitmapsAllocated, c::KELVOCBT_CHANGE_FILE_SHADOW,
                         id, info.SnapshotID);
  }
  if (!enabled) os.AdjustManageVolumePrivilege(false);
  return rc;
}

std::uint32_t VolumeDeleteTrackingId(Os& os, const Char* volume, const GUID* trackingId) {
  if (trackingId == nullptr) return kErrorInvalidParameter;
  return volumeControl(os, volume, kFileWriteData, c::IOCTL_KELVOCBT_VOLUME_DELETE_TRACKING_ID, trackingId,
                       sizeof(GUID), nullptr, 0, nullptr);
}

std::uint32_t VolumeEnableShutdownTracking(Os& os, const Char* volume, const Char* shutdownFile) {
  Char name[kMaxVolumeName];
  if (auto rc = VolumeDeviceName(volume, name); rc != 0) return rc;
  PreparedFile p;
  if (auto rc = prepareChangeFile(os, volume, shutdownFile, kShutdownFileBytes, c::KELVOCBT_CHANGE_FILE_SHUTDOWN,
                                  c::KELVOCBT_CURRENT_TRACKING_ID, c::Guid{}, &p);
      rc != 0) {
    return rc;
  }
  // The driver keeps its own duplicate of the file's handle.
  auto rc = volumeControl(os, volume, kFileWriteData, c::IOCTL_KELVOCBT_VOLUME_ENABLE_SHUTDOWN_TRACKING,
                          p.descriptor, p.descriptorSize, nullptr, 0, nullptr);
  releasePrepared(os, p);
  return rc;
}

std::uint32_t VolumeDisableShutdownTracking(Os& os, const Char* volume) {
  return volumeControl(os, volume, kFileWriteData, c::IOCTL_KELVOCBT_VOLUME_DISABLE_SHUTDOWN_TRACKING, nullptr, 0,
                       nullptr, 0, nullptr);
}

std::uint32_t ChangeFileGetInfo(Os& os, const Char* file, void* info) {
  if (info == nullptr) return kErrorInvalidParameter;
  OpenChangeFile f;
  if (auto rc = openChangeFile(os, file, &f); rc != 0) return rc;
  std::uint8_t out[76] = {};
  std::memcpy(out, &f.header->TrackingID, 16);
  std::memcpy(out + 16, &f.header->SnapshotID, 16);
  std::memcpy(out + 32, &f.header->NextTrackingID, 16);
  std::memcpy(out + 48, &f.header->Kind, 4);
  std::memcpy(out + 52, &f.header->Stats, 24);
  closeChangeFile(os, f);
  std::memcpy(info, out, sizeof out);
  return 0;
}

std::uint32_t ChangeFilesGetBitmap(Os& os, const Char* const* files, std::uint32_t count, std::uint8_t** bitmap,
                                   std::uint32_t* size) {
  if (count == 0) return kErrorOutOfMemory;
  if (files == nullptr || size == nullptr) return kErrorInvalidParameter;
  Buffer table(os, sizeof(OpenChangeFile) * std::size_t{count});
  if (table.get() == nullptr) return kErrorOutOfMemory;
  auto* open = reinterpret_cast<OpenChangeFile*>(table.get());
  std::uint32_t opened = 0;
  std::uint32_t rc = 0;
  for (; opened < count; ++opened) {
    OpenChangeFile f;
    rc = openChangeFile(os, files[opened], &f);
    if (rc != 0) break;
    open[opened] = f;
    // The bits of a chain are merged cluster by cluster; files tracked in
    // blocks of different sizes are not one chain.
    if (f.header->Stats.BlockSize != open[0].header->Stats.BlockSize) {
      rc = kErrorInvalidData;
      ++opened;
      break;
    }
  }

  // One bit per cluster of the largest volume seen (all of them are one).
  std::uint64_t clusters = 0;
  if (rc == 0) {
    for (std::uint32_t i = 0; i < count; ++i) {
      if (open[i].totalClusters > clusters) clusters = open[i].totalClusters;
    }
    if ((clusters + 7) / 8 > 0xFFFFFFFFu) rc = kErrorOutOfMemory;
  }
  const auto bytes = static_cast<std::uint32_t>((clusters + 7) / 8);
  if (rc == 0 && bitmap == nullptr) {
    *size = bytes;
  } else if (rc == 0) {
    Buffer merged(os, bytes);
    Buffer page(os, c::KELVOCBT_PAGE_SIZE);
    if (merged.get() == nullptr || page.get() == nullptr) rc = kErrorOutOfMemory;
    for (std::uint32_t i = 0; rc == 0 && i < count; ++i) {
      MergeTarget target{merged.get(), clusters, open[i].header->Stats.BlockSize, open[i].bytesPerCluster};
      FileIo io(os, open[i].file, page.get());
      auto s = c::ChangeFileEnumerateRuns(open[i].header, &io, mergeRun, &target);
      if (s != c::STATUS_SUCCESS) rc = io.error != 0 ? io.error : fromStatus(s);
    }
    if (rc == 0) {
      *bitmap = static_cast<std::uint8_t*>(merged.take());
      *size = bytes;
    }
  }
  for (std::uint32_t i = 0; i < opened; ++i) closeChangeFile(os, open[i]);
  return rc;
}

std::int32_t BufferFree(Os& os, void* buffer) {
  if (buffer == nullptr) return 0;
  return os.Free(buffer) ? 1 : 0;
}

}  // namespace kelvo::Src::KelvoDll
