// The volume stack: writes, reads and controls pass the volume's filters
// top first, without the kernel's lock (a filter may hold a request back),
// and reach the kernel's volume device at the bottom.
#include <cstring>

#include "platform/simkernel/kernel.h"

namespace kelvo::platform::simkernel {

std::uint32_t GrantedFileAccess(std::uint32_t access) {
  std::uint32_t granted = access & (kFileReadData | kFileWriteData);
  if (access & (kGenericRead | kGenericAll)) granted |= kFileReadData;
  if (access & (kGenericWrite | kGenericAll)) granted |= kFileWriteData;
  return granted;
}

std::uint32_t Kernel::volumeWrite(const Handle& h, std::int64_t offset, std::span<const std::uint8_t> data) {
  VolumeRec v;
  std::vector<std::shared_ptr<VolumeFilter>> filters;
  {
    std::lock_guard lock(mu_);
    if (!on_) return kErrNotReady;
    const VolumeRec* p = tables_.Volume(h.volume);
    if (!p) return kErrDeviceNotConnected;
    if (p->readOnly) return kErrWriteProtect;
    if (p->notReady || p->extents.empty()) return kErrNotReady;
    // Checked before the filters see the write: they only see writes that
    // can reach the disk.
    std::uint32_t sector = 512;
    if (const DiskRec* d = tables_.Disk(p->extents.front().disk)) sector = d->sectorSize;
    if ((h.flags & kFlagNoBuffering) && (offset % sector || data.size() % sector)) return kErrInvalidParameter;
    if (!WithinBounds(offset, data.size(), p->Length())) return kErrInvalidParameter;
    v = *p;
    filters = filters_;
  }
  std::function<std::uint32_t(size_t, std::int64_t, std::span<const std::uint8_t>)> down =
      [&](size_t level, std::int64_t off, std::span<const std::uint8_t> bytes) -> std::uint32_t {
    if (level < filters.size()) {
      return filters[level]->Write(v, off, bytes, [&, level](std::int64_t o, std::span<const std::uint8_t> b) {
        return down(level + 1, o, b);
      });
    }
    // The bottom: a held volume keeps the write here until released,
    // unless the write was admitted when a filter handed it down.
    if (writeAdmitted) {
      writeAdmitted = false;
    } else {
      holds_.Enter(v.guid);
    }
    std::uint32_t e;
    {
      std::lock_guard lock(mu_);
      e = !on_ ? kErrNotReady : !tables_.Volume(v.guid) ? kErrDeviceNotConnected : volumeBytesWriteLocked(h, off, bytes);
    }
    holds_.Leave(v.guid);
    return e;
  };
  return down(0, offset, data);
}

std::uint32_t Kernel::readThroughFilters(const std::string& volume, std::int64_t offset, std::uint32_t length) {
  VolumeRec v;
  std::vector<std::shared_ptr<VolumeFilter>> filters;
  {
    std::lock_guard lock(mu_);
    const VolumeRec* p = tables_.Volume(volume);
    if (!p) return kErrDeviceNotConnected;
    v = *p;
    filters = filters_;
  }
  std::function<std::uint32_t(size_t, std::int64_t, std::uint32_t)> down = [&](size_t level, std::int64_t off,
                                                                                 std::uint32_t n) -> std::uint32_t {
    if (level == filters.size()) return 0;
    return filters[level]->Read(v, off, n, [&, level](std::int64_t o, std::uint32_t m) { return down(level + 1, o, m); });
  };
  return down(0, offset, length);
}

ControlAnswer Kernel::controlDown(const std::string& volume, const VolumeControl& control) {
  VolumeRec v;
  std::vector<std::shared_ptr<VolumeFilter>> filters;
  {
    std::lock_guard lock(mu_);
    if (!on_) return {kErrNotReady, {}};
    const VolumeRec* p = tables_.Volume(volume);
    if (!p) return {kErrDeviceNotConnected, {}};
    v = *p;
    filters = filters_;
  }
  std::function<ControlAnswer(size_t, const VolumeControl&)> down = [&](size_t level,
                                                                        const VolumeControl& c) -> ControlAnswer {
    if (level == filters.size()) return bottomControl(v.guid, c);
    return filters[level]->Control(v, c, [&, level](const VolumeControl& next) { return down(level + 1, next); });
  };
  return down(0, control);
}

ControlAnswer Kernel::bottomControl(const std::string& volume, const VolumeControl& c) {
  switch (c.code) {
    case kIoctlVolsnapFlushAndHoldWrites: return {holds_.Hold(volume), {}};
    case kIoctlVolsnapReleaseWrites: return {holds_.Release(volume), {}};
    case kIoctlDiskCopyData: {
      // DISK_COPY_DATA_PARAMETERS: source, destination, length (bytes on
      // the volume). The copy is a write like any other below the filters.
      if (c.in.size() < 24) return {kErrInvalidParameter, {}};
      std::int64_t source = 0, destination = 0, length = 0;
      std::memcpy(&source, c.in.data(), 8);
      std::memcpy(&destination, c.in.data() + 8, 8);
      std::memcpy(&length, c.in.data() + 16, 8);
      if (source < 0 || destination < 0 || length < 0 || length > (64 << 20)) return {kErrInvalidParameter, {}};
      std::vector<std::uint8_t> bytes(static_cast<size_t>(length));
      if (auto e = TransferBelow(volume, source, bytes, false)) return {e, {}};
      holds_.Enter(volume);
      std::uint32_t e = TransferBelow(volume, destination, bytes, true);
      holds_.Leave(volume);
      return {e, {}};
    }
    default: return {kErrInvalidFunction, {}};
  }
}

std::optional<FileLayout> Kernel::ResolveFile(std::uint32_t pid, std::uint64_t handle) {
  FilterCall filter;
  auto target = ResolveHandle(static_cast<int>(pid), handle);
  if (!target || target->path.empty()) return std::nullopt;
  return layoutOf(target->volume, target->fileId, target->path);
}

std::optional<FileLayout> Kernel::OpenFileByName(const std::string& name, std::uint32_t* error) {
  FilterCall filter;
  std::string path, volume;
  std::uint64_t fileId = 0;
  Reply r = withVolumeOf(name, path, [&](const std::string& guid, MountedFileSystem& fs) -> Reply {
    FileFacts f;
    if (std::uint32_t st = fs.Lookup(path, f)) return Reply{st, 0, 0, {}};
    if (f.attributes & kAttrDirectory) return Reply{kErrAccessDenied, 0, 0, {}};
    std::lock_guard lock(mu_);
    if (deletePending_.count({guid, f.id & 0xFFFFFFFFFFFFull})) return Reply{kErrAccessDenied, 0, 0, {}};
    volume = guid;
    fileId = f.id;
    return Reply{};
  });
  if (r.status != 0) {
    *error = r.status;
    return std::nullopt;
  }
  auto out = layoutOf(volume, fileId, path);
  if (!out) *error = kErrFileNotFound;
  return out;
}

std::optional<FileLayout> Kernel::layoutOf(const std::string& volume, std::uint64_t fileId, const std::string& path) {
  FileLayout out;
  out.volume = volume;
  out.fileId = fileId;
  {
    std::lock_guard lock(mu_);
    const VolumeRec* v = tables_.Volume(volume);
    if (!v) return std::nullopt;
    out.name = v->DeviceName() + path;
  }
  // NTFS_VOLUME_DATA_BUFFER: BytesPerCluster at 44.
  Reply vd = FileControl(volume, fileId, kFsctlGetNtfsVolumeData, {}, 96);
  if (vd.status || vd.data.size() < 48) return std::nullopt;
  std::uint32_t cluster = 0;
  std::memcpy(&cluster, vd.data.data() + 44, 4);
  // RETRIEVAL_POINTERS_BUFFER: count, starting VCN at 8, then {next VCN,
  // LCN} pairs; asked again from the last VCN while more remain.
  std::int64_t vcn = 0;
  for (;;) {
    std::vector<std::uint8_t> in(8);
    std::memcpy(in.data(), &vcn, 8);
    Reply rp = FileControl(volume, fileId, kFsctlGetRetrievalPointers, in, 16 + 16 * 64);
    if (rp.status == kErrHandleEOF) break;  // no clusters (a resident file)
    if ((rp.status && rp.status != kErrMoreData) || rp.data.size() < 16) return std::nullopt;
    std::uint32_t count = 0;
    std::int64_t start = 0;
    std::memcpy(&count, rp.data.data(), 4);
    std::memcpy(&start, rp.data.data() + 8, 8);
    for (std::uint32_t i = 0; i < count && 16 + 16 * (i + 1) <= rp.data.size(); ++i) {
      std::int64_t next = 0, lcn = 0;
      std::memcpy(&next, rp.data.data() + 16 + 16 * i, 8);
      std::memcpy(&lcn, rp.data.data() + 24 + 16 * i, 8);
      out.runs.push_back({lcn < 0 ? -1 : lcn * cluster, (next - start) * cluster});
      start = next;
    }
    vcn = start;
    if (rp.status != kErrMoreData || count == 0) break;
  }
  return out;
}

std::uint32_t Kernel::PinFile(const std::string& volume, std::uint64_t fileId) {
  FilterCall filter;
  // MARK_HANDLE_INFO (64-bit): UsnSourceInfo USN_SOURCE_DATA_MANAGEMENT,
  // no volume handle, HandleInfo MARK_HANDLE_PROTECT_CLUSTERS.
  std::vector<std::uint8_t> in(24, 0);
  in[0] = 1;
  in[16] = 1;
  return FileControl(volume, fileId, kFsctlMarkHandle, in, 0).status;
}

std::uint32_t Kernel::SetHeldFileDelete(const std::string& volume, std::uint64_t fileId, bool deleteFile) {
  std::pair<std::string, std::uint64_t> key{volume, fileId & 0xFFFFFFFFFFFFull};
  std::lock_guard lock(mu_);
  if (!on_) return kErrNotReady;
  if (deleteFile) {
    driverDeletes_.insert(key);
    deletePending_.insert(key);
  } else if (driverDeletes_.erase(key)) {
    deletePending_.erase(key);
  }
  return 0;
}

void Kernel::ReleaseHeldFile(const std::string& volume, std::uint64_t fileId, const std::string& name) {
  FilterCall filter;
  std::pair<std::string, std::uint64_t> key{volume, fileId & 0xFFFFFFFFFFFFull};
  {
    std::lock_guard lock(mu_);
    if (!on_ || unmounting_ || !driverDeletes_.erase(key)) return;
    bool clients = std::any_of(handles_.begin(), handles_.end(), [&](auto& kv) {
      return !kv.second.file.empty() && kv.second.volume == volume &&
             (kv.second.fileId & 0xFFFFFFFFFFFFull) == key.second;
    });
    // A client handle still open removes it at its close.
    if (clients || !deletePending_.erase(key)) return;
  }
  std::string path;
  (void)withVolumeOf(name, path, [&](const std::string&, MountedFileSystem& fs) -> Reply {
    FileFacts f;
    if (fs.Lookup(path, f) == 0 && (f.id & 0xFFFFFFFFFFFFull) == key.second) fs.Remove(path);
    return Reply{};
  });
}

Reply Kernel::SendVolumeControl(const std::string& volumeGuid, std::uint32_t code, std::span<const std::uint8_t> in,
                                std::uint32_t outLength) {
  VolumeControl c;
  c.code = code;
  c.in = in;
  c.outLength = outLength;
  c.fromKernel = true;
  ControlAnswer a = controlDown(volumeGuid, c);
  Reply r;
  r.status = a.status;
  r.value = a.data.size();
  r.data = std::move(a.data);
  return r;
}

}  // namespace kelvo::platform::simkernel
