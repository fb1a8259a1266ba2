#include "platform/simkernel/kernel.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>

#include <nlohmann/json.hpp>

#include "Src/common/control.h"
#include "common/disk/diskfs/partition/gpt/guid.h"
#include "common/disk/ioctl/records.h"
#include "platform/simkernel/json_fields.h"
#include "platform/winsim/registry.h"

namespace kelvo::platform::simkernel {

namespace rec = common::disk::ioctl;
namespace gpt = common::disk::diskfs::partition::gpt;
using nlohmann::json;

namespace {

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

std::optional<std::uint32_t> decimal(std::string_view s) {
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

void putLE32(std::vector<std::uint8_t>& b, size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void putLE64(std::vector<std::uint8_t>& b, size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void putBE(std::vector<std::uint8_t>& b, size_t at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * (bytes - 1 - i)));
}

// What a device name names: a physical disk or a volume.
struct Named {
  bool disk = false;
  std::uint32_t number = 0;  // disk number or HarddiskVolumeN
  std::string letter;        // \\.\X:
  std::string guid;          // Volume{GUID}
  std::uint32_t shadow = 0;  // HarddiskVolumeShadowCopyN
};

std::optional<Named> parseName(std::string_view name) {
  Named n;
  std::string_view rest;
  if (startsWithNoCase(name, "\\\\?\\GLOBALROOT\\") || startsWithNoCase(name, "\\\\.\\GLOBALROOT\\")) {
    name.remove_prefix(std::string_view("\\\\?\\GLOBALROOT").size());
  }
  if (startsWithNoCase(name, "\\Device\\HarddiskVolumeShadowCopy")) {
    auto v = decimal(name.substr(std::string_view("\\Device\\HarddiskVolumeShadowCopy").size()));
    if (!v || *v == 0) return std::nullopt;
    n.shadow = *v;
    return n;
  }
  if (startsWithNoCase(name, "\\Device\\HarddiskVolume")) {
    auto v = decimal(name.substr(std::string_view("\\Device\\HarddiskVolume").size()));
    if (!v) return std::nullopt;
    n.number = *v;
    return n;
  }
  if (!startsWithNoCase(name, "\\\\.\\") && !startsWithNoCase(name, "\\\\?\\")) return std::nullopt;
  rest = name.substr(4);
  if (startsWithNoCase(rest, "PhysicalDrive")) {
    auto v = decimal(rest.substr(13));
    if (!v) return std::nullopt;
    n.disk = true;
    n.number = *v;
    return n;
  }
  if (rest.size() == 2 && rest[1] == ':' && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    n.letter = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0]))));
    return n;
  }
  if (startsWithNoCase(rest, "Volume{")) {
    rest.remove_prefix(7);
    if (rest.ends_with('\\')) rest.remove_suffix(1);
    if (!rest.ends_with('}')) return std::nullopt;
    rest.remove_suffix(1);
    if (!gpt::ParseGUID(rest)) return std::nullopt;
    n.guid = std::string(rest);
    for (auto& c : n.guid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return n;
  }
  return std::nullopt;
}

// A file's name on a volume (\\.\D:\dir\file, \\?\Volume{G}\dir\file,
// \Device\HarddiskVolumeN\dir\file): the volume's device name and the
// path inside it; none for a device name.
std::optional<std::pair<std::string, std::string>> splitFileName(std::string_view name) {
  size_t at = std::string_view::npos;
  if (startsWithNoCase(name, "\\\\?\\GLOBALROOT\\Device\\") || startsWithNoCase(name, "\\\\.\\GLOBALROOT\\Device\\")) {
    auto inner = splitFileName(name.substr(std::string_view("\\\\?\\GLOBALROOT").size()));
    if (!inner) return std::nullopt;
    return std::pair{std::string(name.substr(0, std::string_view("\\\\?\\GLOBALROOT").size())) + inner->first,
                     inner->second};
  }
  if ((startsWithNoCase(name, "\\\\.\\") || startsWithNoCase(name, "\\\\?\\")) && name.size() > 7 &&
      name[5] == ':' && name[6] == '\\') {
    at = 6;
  } else if (startsWithNoCase(name, "\\\\?\\Volume{")) {
    at = name.find('}');
    if (at != std::string_view::npos) ++at;
  } else if (startsWithNoCase(name, "\\Device\\HarddiskVolume")) {
    at = name.find('\\', std::string_view("\\Device\\HarddiskVolume").size());
  }
  if (at == std::string_view::npos || at + 1 >= name.size() || name[at] != '\\') return std::nullopt;
  return std::pair{std::string(name.substr(0, at)), std::string(name.substr(at))};
}

}  // namespace

std::string_view ControlName(std::uint32_t code) {
  switch (code) {
    case kIoctlDiskGetDriveGeometry: return "IOCTL_DISK_GET_DRIVE_GEOMETRY";
    case kIoctlDiskGetDriveLayoutEx: return "IOCTL_DISK_GET_DRIVE_LAYOUT_EX";
    case kIoctlDiskGetDriveGeometryEx: return "IOCTL_DISK_GET_DRIVE_GEOMETRY_EX";
    case kIoctlDiskGetLengthInfo: return "IOCTL_DISK_GET_LENGTH_INFO";
    case kIoctlStorageQueryProperty: return "IOCTL_STORAGE_QUERY_PROPERTY";
    case kIoctlVolumeGetVolumeDiskExtents: return "IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS";
    case kIoctlVolumeIsClustered: return "IOCTL_VOLUME_IS_CLUSTERED";
    case kFsctlAllowExtendedDasdIo: return "FSCTL_ALLOW_EXTENDED_DASD_IO";
    case kIoctlScsiPassThroughDirect: return "IOCTL_SCSI_PASS_THROUGH_DIRECT";
    case kFsctlGetNtfsVolumeData: return "FSCTL_GET_NTFS_VOLUME_DATA";
    case kFsctlGetVolumeBitmap: return "FSCTL_GET_VOLUME_BITMAP";
    case kFsctlGetRetrievalPointers: return "FSCTL_GET_RETRIEVAL_POINTERS";
    case kIoctlVolsnapQueryOriginalVolumeName: return "IOCTL_VOLSNAP_QUERY_ORIGINAL_VOLUME_NAME";
    case kFsctlMarkHandle: return "FSCTL_MARK_HANDLE";
    case kFsctlSetCompression: return "FSCTL_SET_COMPRESSION";
    case kFsctlSetSparse: return "FSCTL_SET_SPARSE";
    case kFsctlSetReparsePoint: return "FSCTL_SET_REPARSE_POINT";
    case kFsctlGetReparsePoint: return "FSCTL_GET_REPARSE_POINT";
    default: return {};
  }
}

std::uint32_t FilterOutputCap(std::uint32_t code, std::uint32_t outLength) {
  namespace cc = Src::common;
  // The output buffer is allocated as long as declared before the driver
  // sees the control: never longer than its answer can be.
  std::uint32_t most = wire::kMaxTransfer;  // what one answer can carry back
  switch (code) {
    case cc::IOCTL_KELVOCBT_VOLUME_GET_STATE:
    case cc::IOCTL_KELVOCBT_VOLUME_WRITE_CHANGE_FILE: most = 4; break;
    case cc::IOCTL_KELVOCBT_VOLUME_END_SNAPSHOT: most = sizeof(cc::Guid); break;
    case cc::IOCTL_KELVOCBT_VOLUME_GET_TRACKING_ID_INFO: most = sizeof(cc::KELVOCBT_TRACKING_ID_INFO); break;
    case cc::IOCTL_KELVOCBT_VOLUME_PREPARE_FOR_SNAPSHOT:
    case cc::IOCTL_KELVOCBT_VOLUME_ENABLE_SHUTDOWN_TRACKING:
    case cc::IOCTL_KELVOCBT_VOLUME_ENABLE:
    case cc::IOCTL_KELVOCBT_VOLUME_DISABLE:
    case cc::IOCTL_KELVOCBT_VOLUME_DELETE_TRACKING_ID:
    case cc::IOCTL_KELVOCBT_VOLUME_DISABLE_SHUTDOWN_TRACKING:
    case cc::IOCTL_KELVOCBT_VOLUME_REOPEN_SHUTDOWN_FILE: most = 0; break;
    default: break;  // the tracking-ID list grows with the history
  }
  return std::min(outLength, most);
}

Kernel::Kernel(std::shared_ptr<const winsim::Machine> machine)
    : shadows_(std::make_unique<Shadows>(machine->File("vss"))), machine_(machine), storage_(machine) {}

Kernel::~Kernel() {
  // A driver's thread may be inside the kernel at power-off (a boot-time
  // reopen of its file): it ends first, and never drops the last hold on
  // its own filter.
  haltFilters();
  unmountAll();
}

void Kernel::haltFilters() {
  std::vector<std::shared_ptr<VolumeFilter>> filters;
  {
    std::lock_guard lock(mu_);
    filters = filters_;
  }
  for (auto& f : filters) f->Halt();
}

errs::Status Kernel::reloadLocked() {
  auto t = storage_.Load();
  if (!t) return std::unexpected(t.error());
  tables_ = std::move(*t);
  shadows_->Bind(tables_);
  // Images of disks that left are closed once their last read ends.
  std::erase_if(images_, [&](auto& kv) { return !tables_.Disk(kv.first); });
  std::erase_if(vhdxDisks_, [&](auto& kv) { return !tables_.Disk(kv.first); });
  return {};
}

std::shared_ptr<ImageFile> Kernel::imageLocked(std::uint32_t disk) {
  auto it = images_.find(disk);
  if (it != images_.end()) return it->second;
  const DiskRec* d = tables_.Disk(disk);
  // An attached virtual disk has no image of its own.
  if (!d || d->image.empty()) return nullptr;
  auto f = ImageFile::Open(storage_.ImagePath(*d));
  if (!f) return nullptr;
  std::shared_ptr<ImageFile> img = std::move(*f);
  images_[disk] = img;
  return img;
}

void Kernel::startFiltersLocked(const VolumeRec& v) {
  if (started_[v.guid]) return;
  started_[v.guid] = true;
  for (auto& f : filters_) f->Start(v);
  // The simulated machine has no start-up applications to wait for: a
  // volume started at power-on or while running is ready at once.
  if (on_) {
    for (auto& f : filters_) f->StartupCompleted(v);
  }
}

errs::Status Kernel::Boot() {
  haltFilters();  // those of an earlier boot, about to be replaced
  std::lock_guard lock(mu_);
  if (auto s = shadows_->Load(); !s) return s;
  // Virtual disks stay attached only while their handles are open, which
  // no power cycle keeps.
  vdisks_.clear();
  if (auto s = reloadLocked(); !s) return s;
  if (std::any_of(tables_.disks.begin(), tables_.disks.end(), [](const DiskRec& d) { return !d.virtualSource.empty(); })) {
    if (auto s = storage_.RemoveVirtualDisks(); !s) return s;
    if (auto s = reloadLocked(); !s) return s;
  }
  filters_.clear();
  auto names = winsim::Registry(machine_).Query(kVolumeClassKey, kUpperFilters);
  if (names && names->type == winsim::RegType::MultiSz) {
    for (const auto& n : names->strings) {
      if (auto f = NewFilter(n, *machine_, this)) filters_.push_back(f);
    }
  }
  on_ = true;
  unmounting_ = false;
  for (const auto& v : tables_.volumes) startFiltersLocked(v);
  startShadowFiltersLocked();
  return {};
}

void Kernel::Shutdown(const std::function<void()>& afterNotices) {
  unmountAll();
  std::vector<VolumeRec> volumes;
  std::vector<std::shared_ptr<VolumeFilter>> filters;
  {
    std::lock_guard lock(mu_);
    if (!on_) return;
    volumes = tables_.volumes;
    filters = filters_;
  }
  // Without the lock: a filter may still write (a bitmap saved into its
  // file underneath the file system).
  for (const auto& v : volumes) {
    for (auto& f : filters) f->Shutdown(v);
  }
  if (afterNotices) afterNotices();
  std::lock_guard lock(mu_);
  on_ = false;
}

std::uint64_t Kernel::NewSession() {
  std::lock_guard lock(mu_);
  return nextSession_++;
}

void Kernel::EndSession(std::uint64_t session) {
  // Files close as CloseHandle closes them: delete dispositions apply.
  std::vector<std::uint64_t> files;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, h] : handles_) {
      if (h.session == session && !h.file.empty()) files.push_back(id);
    }
  }
  for (auto id : files) closeFile(session, id);
  // Virtual disks attached without the permanent flag end with their handle.
  std::vector<std::uint64_t> vdisks;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, v] : vdisks_) {
      if (v.session == session) vdisks.push_back(id);
    }
  }
  for (auto id : vdisks) closeVirtualDisk(session, id);
  std::lock_guard lock(mu_);
  sessionPids_.erase(session);
  std::erase_if(handles_, [&](auto& kv) { return kv.second.session == session; });
}

size_t Kernel::OpenHandles() const {
  std::lock_guard lock(mu_);
  return handles_.size();
}

size_t Kernel::SessionHandles(std::uint64_t session) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(
      std::count_if(handles_.begin(), handles_.end(), [&](const auto& kv) { return kv.second.session == session; }));
}

std::uint32_t Kernel::faultLocked(std::string_view op, const std::string& object, std::uint64_t* shortRead) {
  auto f = machine_->Faults().Check(op, object);
  if (!f) return 0;
  switch (f->kind) {
    case winsim::Fault::Kind::Error: return f->code;
    case winsim::Fault::Kind::Timeout: return kErrTimeout;
    case winsim::Fault::Kind::ShortRead:
      if (shortRead) *shortRead = f->bytes;
      return 0;
    case winsim::Fault::Kind::Empty: return 0;
    case winsim::Fault::Kind::Method: return 0;  // WMI methods only
    case winsim::Fault::Kind::Delay: return 0;   // served by the table
    case winsim::Fault::Kind::Crash: return 0;   // the table ended the daemon
  }
  return 0;
}

Kernel::Handle* Kernel::handleLocked(std::uint64_t session, std::uint64_t handle, std::uint32_t& status) {
  auto it = handles_.find(handle);
  if (it == handles_.end() || it->second.session != session) {
    status = kErrInvalidHandle;
    return nullptr;
  }
  if (!on_) {
    status = kErrNotReady;
    return nullptr;
  }
  Handle& h = it->second;
  bool present = h.disk ? tables_.Disk(h.diskNumber) != nullptr : deviceLocked(h) != nullptr;
  status = present ? 0 : kErrDeviceNotConnected;
  return present ? &h : nullptr;
}

Reply Kernel::Open(std::uint64_t session, std::string_view name, std::uint32_t access, std::uint32_t flags) {
  // A file's name: its file system's file, sharing everything.
  if (splitFileName(name)) return OpenFile(session, name, access, 7, 3, flags);
  std::lock_guard lock(mu_);
  if (!on_) return Failed(kErrNotReady);
  std::string object(name);
  if (auto e = faultLocked("CreateFile", object)) return Failed(e);
  auto n = parseName(name);
  if (!n) return Failed(kErrFileNotFound);
  Handle h;
  h.session = session;
  h.name = object;
  h.access = access;
  h.flags = flags;
  std::uint32_t sector = 512;
  if (n->disk) {
    const DiskRec* d = tables_.Disk(n->number);
    if (!d) return Failed(kErrFileNotFound);
    h.disk = true;
    h.diskNumber = d->number;
    sector = d->sectorSize;
  } else if (n->shadow) {
    const VolumeRec* dev = shadows_->Device(n->shadow);
    if (!dev) return Failed(kErrFileNotFound);
    h.shadow = n->shadow;
    h.volume = shadows_->ByNumber(n->shadow)->volume;
    if (const DiskRec* d = tables_.Disk(dev->extents.front().disk)) sector = d->sectorSize;
  } else {
    const VolumeRec* found = findVolumeLocked(name);
    if (!found) return Failed(kErrFileNotFound);
    h.volume = found->guid;
    if (!found->extents.empty()) {
      if (const DiskRec* d = tables_.Disk(found->extents.front().disk)) sector = d->sectorSize;
    }
    bool wantsWrite = access & (kGenericWrite | kGenericAll | kFileWriteData);
    if (wantsWrite && found->readOnly) return Failed(kErrWriteProtect);
  }
  std::uint64_t id = nextHandle_;
  nextHandle_ += 4;
  handles_[id] = h;
  Reply r;
  r.value = id;
  r.aux = sector;
  r.data = {static_cast<std::uint8_t>((flags & kFlagNoBuffering) ? 1 : 0)};
  return r;
}

const VolumeRec* Kernel::findVolumeLocked(std::string_view name) const {
  auto n = parseName(name);
  if (!n || n->disk) return nullptr;
  if (n->shadow) return shadows_->Device(n->shadow);
  for (const auto& v : tables_.volumes) {
    if ((!n->guid.empty() && v.guid == n->guid) || (!n->letter.empty() && v.letter == n->letter) ||
        (n->guid.empty() && n->letter.empty() && v.number == n->number)) {
      return &v;
    }
  }
  return nullptr;
}

Reply Kernel::Close(std::uint64_t session, std::uint64_t handle) {
  if (isFileHandle(session, handle)) return closeFile(session, handle);
  {
    std::unique_lock lock(mu_);
    if (vdisks_.contains(handle)) {
      lock.unlock();
      return Failed(closeVirtualDisk(session, handle));
    }
  }
  std::lock_guard lock(mu_);
  auto it = handles_.find(handle);
  if (it == handles_.end() || it->second.session != session) return Failed(kErrInvalidHandle);
  std::string object = it->second.name;
  handles_.erase(it);
  // The handle is gone whatever the fault says, as CloseHandle on Windows.
  return Failed(faultLocked("CloseHandle", object));
}

std::uint32_t Kernel::mapLocked(const Handle& h, std::int64_t offset, size_t length, std::vector<Segment>& out,
                                bool forWrite) {
  std::uint32_t sector = 512;
  std::vector<Extent> extents;
  std::int64_t total = 0;
  if (h.disk) {
    const DiskRec* d = tables_.Disk(h.diskNumber);
    sector = d->sectorSize;
    extents.push_back({d->number, 0, d->size});
    total = d->size;
  } else {
    const VolumeRec* v = tables_.Volume(h.volume);
    if (v->notReady || v->extents.empty()) return kErrNotReady;
    extents = v->extents;
    total = v->Length();
    if (const DiskRec* d = tables_.Disk(extents.front().disk)) sector = d->sectorSize;
  }
  if (offset < 0) return kErrInvalidParameter;
  if ((h.flags & kFlagNoBuffering) && (offset % sector || length % sector)) return kErrInvalidParameter;
  if (offset >= total) return forWrite && length ? kErrInvalidParameter : 0;
  if (static_cast<std::int64_t>(length) > total - offset) {
    if (forWrite) return kErrInvalidParameter;
    length = static_cast<size_t>(total - offset);
  }
  std::int64_t base = 0;
  for (const auto& e : extents) {
    if (length == 0) break;
    if (offset < base + e.length) {
      std::int64_t inExt = offset - base;
      size_t n = static_cast<size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(length), e.length - inExt));
      if (auto err = diskSegmentsLocked(e.disk, e.offset + inExt, n, forWrite, out)) return err;
      offset += static_cast<std::int64_t>(n);
      length -= n;
    }
    base += e.length;
  }
  return 0;
}

size_t SegmentsLength(std::span<const Segment> segs) {
  size_t n = 0;
  for (const auto& s : segs) n += s.length;
  return n;
}

std::span<std::uint8_t> CopyBuffer::Take(size_t n) {
  if (n > capacity_) {
    // Uninitialised on purpose: the read overwrites every byte it hands out.
    p_.reset(new std::uint8_t[n]);
    capacity_ = n;
  }
  return {p_.get(), n};
}

void CopyBuffer::Trim(size_t keep) {
  if (capacity_ > keep) p_.reset(), capacity_ = 0;
}

std::uint32_t ReadSegments(std::span<const Segment> segs, std::span<std::uint8_t> out) {
  size_t at = 0;
  for (const auto& s : segs) {
    auto piece = out.subspan(at, s.length);
    size_t got = 0;
    if (s.bytes) {
      std::memcpy(piece.data(), s.bytes, s.length);
      got = s.length;
    } else if (s.file) {
      auto n = s.file->ReadAt(std::span<char>(reinterpret_cast<char*>(piece.data()), piece.size()), s.offset);
      if (!n) return kErrDeviceNotConnected;
      got = *n;
    }
    std::fill(piece.begin() + static_cast<std::ptrdiff_t>(got), piece.end(), 0);
    at += s.length;
  }
  return 0;
}

std::uint32_t Kernel::diskSegmentsLocked(std::uint32_t disk, std::int64_t offset, size_t length, bool forWrite,
                                         std::vector<Segment>& out) {
  if (auto v = vhdxDisks_.find(disk); v != vhdxDisks_.end()) {
    if (forWrite) return kErrWriteProtect;
    v->second->Segments(static_cast<std::uint64_t>(offset), length, out);
    return 0;
  }
  auto img = imageLocked(disk);
  if (!img) return kErrDeviceNotConnected;
  out.push_back({img, offset, length});
  return 0;
}

Reply Kernel::PlanRead(std::uint64_t session, std::uint64_t handle, std::int64_t offset, std::uint32_t length,
                       std::vector<Segment>& out, CopyBuffer& copied) {
  // A file's bytes come from its file system, in the answer's data.
  if (isFileHandle(session, handle)) return fileRead(session, handle, offset, length);
  std::unique_lock lock(mu_);
  std::uint32_t status = 0;
  Handle* h = handleLocked(session, handle, status);
  if (!h) return Failed(status);
  if (h->file.empty()) {
    // Disk, volume and shadow-copy devices transfer whole sectors: Windows
    // refuses a read whose offset or length is not a multiple of the sector
    // size on every handle of such a device, buffered or not. (The kernel's
    // own reads beneath the file systems are no handle reads.)
    std::uint32_t sector = 512;
    const VolumeRec* v = h->disk ? nullptr : h->shadow ? shadows_->Device(h->shadow) : tables_.Volume(h->volume);
    const DiskRec* d = h->disk ? tables_.Disk(h->diskNumber)
                       : v && !v->extents.empty() ? tables_.Disk(v->extents.front().disk)
                                                  : nullptr;
    if (d) sector = d->sectorSize;
    if (offset % sector || length % sector) return Failed(kErrInvalidParameter);
  }
  if (!h->disk && h->file.empty() && !filters_.empty()) {
    // The volume's filters see the read first, without the kernel's lock:
    // one may hold it back while it loads its own state.
    std::string volume = h->volume;
    lock.unlock();
    if (auto e = readThroughFilters(volume, offset, length)) return Failed(e);
    lock.lock();
    h = handleLocked(session, handle, status);
    if (!h) return Failed(status);
  }
  if (!h->file.empty()) return Failed(kErrInvalidFunction);
  if (!(h->access & (kGenericRead | kGenericAll | kFileReadData))) return Failed(kErrAccessDenied);
  std::uint64_t shortRead = UINT64_MAX;
  if (auto e = faultLocked("ReadFile", h->name, &shortRead)) return Failed(e);
  if (h->shadow) return shadowPlanReadLocked(*h, offset, length, out, copied);
  if (auto e = mapLocked(*h, offset, length, out, false)) return Failed(e);
  Reply r;
  for (auto& s : out) r.value += s.length;
  // An injected short read delivers fewer bytes.
  while (r.value > shortRead) {
    std::uint64_t cut = std::min<std::uint64_t>(r.value - shortRead, out.back().length);
    out.back().length -= cut;
    r.value -= cut;
    if (out.back().length == 0) out.pop_back();
  }
  return r;
}

Reply Kernel::Read(std::uint64_t session, std::uint64_t handle, std::int64_t offset, std::uint32_t length) {
  std::vector<Segment> segs;
  CopyBuffer copied;
  Reply r = PlanRead(session, handle, offset, length, segs, copied);
  if (r.status) return r;
  r.data.resize(r.value);
  if (auto e = ReadSegments(segs, r.data)) return Failed(e);
  return r;
}

std::uint32_t ImageWriteError(const errs::Err& e) {
  // A host disk without room is the simulated disk's own full disk; any
  // other failure of the image is a device gone.
  auto se = errs::As<errs::SysError>(e);
  if (se && (se->code() == ENOSPC || se->code() == EDQUOT)) return kErrDiskFull;
  return kErrDeviceNotConnected;
}

std::uint32_t Kernel::writeSegmentsLocked(const Handle& h, std::int64_t offset, std::span<const std::uint8_t> data) {
  std::vector<Segment> segs;
  if (auto e = mapLocked(h, offset, data.size(), segs, true)) return e;
  size_t at = 0;
  for (auto& s : segs) {
    auto n = s.file->WriteAt(std::span<const char>(reinterpret_cast<const char*>(data.data() + at), s.length),
                             s.offset);
    if (!n) return ImageWriteError(n.error());
    at += s.length;
  }
  return 0;
}

Reply Kernel::Write(std::uint64_t session, std::uint64_t handle, std::int64_t offset,
                    std::span<const std::uint8_t> data) {
  if (isFileHandle(session, handle)) return fileWrite(session, handle, offset, data);
  std::unique_lock lock(mu_);
  std::uint32_t status = 0;
  Handle* h = handleLocked(session, handle, status);
  if (!h) return Failed(status);
  if (!h->file.empty()) return Failed(kErrInvalidFunction);
  if (!(h->access & (kGenericWrite | kGenericAll | kFileWriteData))) return Failed(kErrAccessDenied);
  if (auto e = faultLocked("WriteFile", h->name)) return Failed(e);
  if (h->disk) {
    // A physical disk's writes bypass the volume filters.
    if (const DiskRec* d = tables_.Disk(h->diskNumber); d && d->readOnly) return Failed(kErrWriteProtect);
    if (auto e = writeSegmentsLocked(*h, offset, data)) return Failed(e);
    return Reply{0, data.size(), 0, {}};
  }
  Handle copy = *h;
  lock.unlock();
  if (copy.shadow) {
    if (auto e = shadowWrite(copy, offset, data)) return Failed(e);
    return Reply{0, data.size(), 0, {}};
  }
  if (auto e = volumeWrite(copy, offset, data)) return Failed(e);
  return Reply{0, data.size(), 0, {}};
}

std::uint32_t Kernel::blockRead(const std::string& guid, std::int64_t offset, std::span<std::uint8_t> out) {
  if (auto e = readThroughFilters(guid, offset, static_cast<std::uint32_t>(out.size()))) return e;
  return TransferBelow(guid, offset, out, false);
}

std::uint32_t Kernel::TransferBelow(const std::string& guid, std::int64_t offset, std::span<std::uint8_t> out,
                                    bool write) {
  std::lock_guard lock(mu_);
  if (!on_) return kErrNotReady;
  if (!tables_.Volume(guid)) return kErrDeviceNotConnected;
  Handle h;
  h.volume = guid;
  if (write) {
    const VolumeRec* v = tables_.Volume(guid);
    if (v->readOnly) return kErrWriteProtect;
    return volumeBytesWriteLocked(h, offset, out);
  }
  std::vector<Segment> segs;
  if (auto e = mapLocked(h, offset, out.size(), segs, false)) return e;
  if (auto e = ReadSegments(segs, out)) return e;
  // Past the volume's end nothing is read.
  return SegmentsLength(segs) == out.size() ? 0 : kErrInvalidParameter;
}

std::uint32_t Kernel::blockWrite(const std::string& guid, std::int64_t offset, std::span<const std::uint8_t> data) {
  Handle h;
  h.volume = guid;
  return volumeWrite(h, offset, data);
}

std::shared_ptr<Kernel::Mount> Kernel::mountLocked(const VolumeRec& v, BlockDevice& dev) {
  if (unmounting_) return nullptr;
  auto& slot = mounts_[v.guid];
  if (!slot) {
    slot = std::make_shared<Mount>();
    slot->guid = v.guid;
    // A copy's view is read below the filters: there is nothing to prime.
    if (v.shadowCopy) slot->primed = true;
  }
  std::string guid = v.guid;
  dev.name = v.DeviceName();
  if (v.shadowCopy) {
    // A shadow copy's view is read-only.
    std::uint32_t n = v.shadowCopy;
    dev.length = shadows_->ByNumber(n)->length;
    dev.readOnly = true;
    if (const DiskRec* d = tables_.Disk(v.extents.front().disk)) dev.sectorSize = d->sectorSize;
    dev.read = [this, n](std::int64_t o, std::span<std::uint8_t> b) { return shadowBlockRead(n, o, b); };
    dev.write = [](std::int64_t, std::span<const std::uint8_t>) { return kErrWriteProtect; };
    return slot;
  }
  dev.length = v.Length();
  dev.readOnly = v.readOnly;
  if (const DiskRec* d = tables_.Disk(v.extents.front().disk)) dev.sectorSize = d->sectorSize;
  dev.read = [this, guid](std::int64_t o, std::span<std::uint8_t> b) { return blockRead(guid, o, b); };
  dev.write = [this, guid](std::int64_t o, std::span<const std::uint8_t> b) { return blockWrite(guid, o, b); };
  return slot;
}

namespace {
Reply refuse(std::uint32_t status, const std::string& text) {
  Reply r;
  r.status = status;
  std::string body = json{{"error", text}}.dump();
  r.data.assign(body.begin(), body.end());
  return r;
}
}  // namespace

namespace {
// Set while a filter's own call into the kernel runs on this thread (a
// driver opening a file by name): it does not wait for a quiet volume,
// whose quieter may be waiting for that very filter.
thread_local int filterCalls = 0;
}  // namespace

Kernel::FilterCall::FilterCall() { ++filterCalls; }
Kernel::FilterCall::~FilterCall() { --filterCalls; }

void Kernel::primeMount(Mount& m) {
  if (m.primed.load()) return;
  std::uint32_t sector = 512;
  {
    std::lock_guard lock(mu_);
    if (const VolumeRec* v = tables_.Volume(m.guid); v && !v->extents.empty()) {
      if (const DiskRec* d = tables_.Disk(v->extents.front().disk)) sector = d->sectorSize;
    }
  }
  // Its outcome is the mount's own first read's: nothing to report here.
  (void)readThroughFilters(m.guid, 0, sector);
  m.primed = true;
}

std::unique_lock<std::mutex> Kernel::lockMount(Mount& m) {
  primeMount(m);
  std::unique_lock lock(m.mu);
  if (filterCalls == 0) m.cv.wait(lock, [&] { return !m.quiet; });
  return lock;
}

Reply Kernel::withMount(const std::shared_ptr<Mount>& m, const std::string& fileSystem, BlockDevice dev,
                        const std::function<Reply(MountedFileSystem&)>& fn, bool* unmountable) {
  // The machine is shutting down.
  if (!m) return refuse(kErrNotReady, "the machine is shutting down");
  auto lock = lockMount(*m);
  if (!m->fs) {
    auto fs = mounter_(fileSystem, std::move(dev));
    if (!fs) {
      if (unmountable) *unmountable = true;
      return refuse(kErrInvalidParameter, fs.error()->Text());
    }
    m->fs = std::move(*fs);
  }
  return fn(*m->fs);
}

Reply Kernel::fileCall(const json& req) {
  std::shared_ptr<Mount> m;
  std::string fileSystem;
  BlockDevice dev;
  {
    std::lock_guard lock(mu_);
    if (!on_) return refuse(kErrNotReady, "the machine is off");
    std::string name = Field<std::string>(req, "volume", "");
    const VolumeRec* v = findVolumeLocked(name);
    if (!v) return refuse(kErrFileNotFound, "no volume " + name);
    if (v->notReady || v->extents.empty()) return refuse(kErrNotReady, "volume " + name + " is not ready");
    if (!mounter_) return refuse(kErrInvalidFunction, "no file-system driver");
    m = mountLocked(*v, dev);
    fileSystem = v->fileSystem;
  }
  return withMount(m, fileSystem, std::move(dev), [&](MountedFileSystem& fs) {
    auto a = fs.Call(req);
    if (!a) return refuse(kErrInvalidParameter, a.error()->Text());
    Reply r;
    std::string body = a->dump();
    r.data.assign(body.begin(), body.end());
    return r;
  });
}

void Kernel::unmountAll() {
  std::map<std::string, std::shared_ptr<Mount>> mounts;
  {
    std::lock_guard lock(mu_);
    unmounting_ = true;
    mounts.swap(mounts_);
  }
  // The unmount's writes pass the filters before their shutdown
  // notification.
  for (auto& [guid, m] : mounts) {
    std::lock_guard lock(m->mu);
    m->fs.reset();
  }
}

Reply Kernel::diskIoctlLocked(const DiskRec& d, std::uint32_t code, std::span<const std::uint8_t> in,
                              std::uint32_t outLength) {
  Reply r;
  auto sized = [&](std::vector<std::uint8_t> b, size_t needed) -> Reply {
    if (outLength < needed) return Failed(kErrInsufficientBuffer);
    if (b.size() > outLength) b.resize(outLength);
    r.data = std::move(b);
    r.value = r.data.size();
    return r;
  };
  std::uint32_t media = d.removable ? rec::RemovableMedia : 12;  // FixedMedia
  std::int64_t sectorsPerCyl = 255 * 63;
  switch (code) {
    case kIoctlDiskGetDriveGeometry:
    case kIoctlDiskGetDriveGeometryEx: {
      std::vector<std::uint8_t> b(code == kIoctlDiskGetDriveGeometry ? 24 : rec::diskGeometryExSize, 0);
      putLE64(b, 0, static_cast<std::uint64_t>(d.size / d.sectorSize / sectorsPerCyl));
      putLE32(b, 8, media);
      putLE32(b, 12, 255);
      putLE32(b, 16, 63);
      putLE32(b, 20, d.sectorSize);
      if (code == kIoctlDiskGetDriveGeometryEx) putLE64(b, 24, static_cast<std::uint64_t>(d.size));
      return sized(std::move(b), b.size());
    }
    case kIoctlDiskGetLengthInfo: {
      std::vector<std::uint8_t> b(8);
      putLE64(b, 0, static_cast<std::uint64_t>(d.size));
      return sized(std::move(b), 8);
    }
    case kIoctlDiskGetDriveLayoutEx: {
      rec::DriveLayout l;
      if (d.style == "gpt") {
        l.PartitionStyle = rec::PARTITION_STYLE_GPT;
        auto g = gpt::ParseGUID(d.tableId);
        if (g) l.GUID = gpt::bytesToUUIDBytes(*g);
      } else if (d.style == "mbr") {
        l.PartitionStyle = rec::PARTITION_STYLE_MBR;
        l.Signature = static_cast<std::uint32_t>(std::stoul(d.tableId, nullptr, 16));
      }
      l.PartitionCount = static_cast<std::uint32_t>(d.partitions.size());
      size_t needed = rec::driveLayoutPartitionsOffset + l.PartitionCount * rec::partitionInformationExSize;
      return sized(rec::EncodeDriveLayout(l), needed);
    }
    case kIoctlStorageQueryProperty: {
      if (in.size() < 8) return Failed(kErrInvalidParameter);
      std::uint32_t property = in[0] | in[1] << 8 | in[2] << 16 | static_cast<std::uint32_t>(in[3]) << 24;
      std::uint32_t query = in[4] | in[5] << 8 | in[6] << 16 | static_cast<std::uint32_t>(in[7]) << 24;
      if (query != 0) return Failed(kErrInvalidFunction);
      if (property == 0) {  // StorageDeviceProperty
        auto b = rec::EncodeStorageDeviceDescriptor({d.model, d.serial});
        putLE32(b, 4, static_cast<std::uint32_t>(b.size()));
        b[10] = d.removable ? 1 : 0;
        static const std::map<std::string, std::uint32_t> buses = {
            {"scsi", 1}, {"atapi", 2}, {"ata", 3}, {"usb", 7}, {"sas", 10}, {"sata", 11}, {"virtual", 15}, {"nvme", 17}};
        auto it = buses.find(d.bus);
        putLE32(b, 28, it == buses.end() ? 0 : it->second);
        return sized(std::move(b), 8);
      }
      if (property == 1) {  // StorageAdapterProperty
        std::vector<std::uint8_t> b(32, 0);
        putLE32(b, 0, 32);
        putLE32(b, 4, 32);
        putLE32(b, 8, 1 << 20);  // MaximumTransferLength
        putLE32(b, 12, 257);     // MaximumPhysicalPages
        // Unbuffered transfers need buffers aligned to the sector.
        putLE32(b, 16, d.sectorSize - 1);
        return sized(std::move(b), 8);
      }
      return Failed(kErrInvalidFunction);
    }
    case kIoctlScsiPassThroughDirect: return lbaStatusLocked(d, in);
    default: return Failed(kErrInvalidFunction);
  }
}

Reply Kernel::lbaStatusLocked(const DiskRec& d, std::span<const std::uint8_t> in) {
  if (in.size() != kScsiWireInput) return Failed(kErrInvalidParameter);
  std::uint32_t alloc = static_cast<std::uint32_t>(in[16]) | in[17] << 8 | in[18] << 16 |
                        static_cast<std::uint32_t>(in[19]) << 24;
  Reply r;
  r.data.assign(1 + kScsiSenseBytes, 0);
  if (in[0] != 0x9E || (in[1] & 0x1F) != 0x12) {
    // CHECK CONDITION, ILLEGAL REQUEST, INVALID COMMAND OPERATION CODE.
    r.data[0] = 2;
    r.data[1] = 0x70;
    r.data[1 + 2] = 5;
    r.data[1 + 12] = 0x20;
    return r;
  }
  std::uint64_t lba = 0;
  for (int i = 0; i < 8; ++i) lba = lba << 8 | in[2 + i];
  std::uint64_t blocks = static_cast<std::uint64_t>(d.size) / d.sectorSize;
  if (lba >= blocks) {
    // CHECK CONDITION, ILLEGAL REQUEST, LOGICAL BLOCK ADDRESS OUT OF RANGE.
    r.data[0] = 2;
    r.data[1] = 0x70;
    r.data[1 + 2] = 5;
    r.data[1 + 12] = 0x21;
    return r;
  }
  // The run that starts at pos: its end and whether it is mapped (0) or
  // deallocated (1). An attached virtual disk answers from its allocation
  // table (blocks without data are deallocated), any other disk from its
  // image's holes.
  std::function<std::pair<std::int64_t, std::uint8_t>(std::int64_t)> run;
  auto roundDown = [&](std::int64_t v) { return v / d.sectorSize * d.sectorSize; };
  if (auto v = vhdxDisks_.find(d.number); v != vhdxDisks_.end()) {
    const winsim::VhdxImage& t = v->second->table;
    run = [&t, &d](std::int64_t pos) {
      std::uint64_t bs = t.Info().blockSize, b = static_cast<std::uint64_t>(pos) / bs;
      bool data = t.BlockOffset(b) != 0;
      while (++b < t.BlockCount() && (t.BlockOffset(b) != 0) == data) {
      }
      return std::pair{std::min<std::int64_t>(d.size, static_cast<std::int64_t>(b * bs)),
                       static_cast<std::uint8_t>(data ? 0 : 1)};
    };
  } else {
    auto img = imageLocked(d.number);
    if (!img) return Failed(kErrDeviceNotConnected);
    run = [img, &d, roundDown](std::int64_t pos) {
      off_t data = ::lseek(img->Fd(), pos, SEEK_DATA);
      if (data < 0) data = d.size;  // ENXIO: only a hole remains
      if (roundDown(data) > pos) return std::pair{std::min<std::int64_t>(d.size, roundDown(data)), std::uint8_t{1}};
      off_t hole = ::lseek(img->Fd(), pos, SEEK_HOLE);
      return std::pair{hole < 0 ? d.size
                                : std::min<std::int64_t>(d.size, (hole + d.sectorSize - 1) / d.sectorSize * d.sectorSize),
                       std::uint8_t{0}};
    };
  }
  size_t maxDesc = alloc < 8 ? 0 : (alloc - 8) / 16;
  std::vector<std::uint8_t> payload(8, 0);
  std::int64_t pos = static_cast<std::int64_t>(lba) * d.sectorSize;
  size_t n = 0;
  while (pos < d.size && n < maxDesc) {
    auto [end, status] = run(pos);
    std::uint64_t count = static_cast<std::uint64_t>(end - pos) / d.sectorSize;
    count = std::min<std::uint64_t>(count, 0xFFFFFFFFu);
    if (count == 0) break;
    payload.resize(payload.size() + 16, 0);
    size_t at = 8 + 16 * n;
    putBE(payload, at, static_cast<std::uint64_t>(pos) / d.sectorSize, 8);
    putBE(payload, at + 8, count, 4);
    payload[at + 12] = status;
    pos += static_cast<std::int64_t>(count) * d.sectorSize;
    ++n;
  }
  putBE(payload, 0, 4 + 16 * n, 4);
  if (payload.size() > alloc) payload.resize(alloc);
  r.data.insert(r.data.end(), payload.begin(), payload.end());
  r.value = payload.size();
  return r;
}

Reply Kernel::volumeIoctlLocked(Handle& h, const VolumeRec& v, std::uint32_t code, std::span<const std::uint8_t> in,
                                std::uint32_t outLength) {
  switch (code) {
    case kIoctlVolumeGetVolumeDiskExtents: {
      if (v.notReady || v.extents.empty()) return Failed(kErrNotReady);
      // VOLUME_DISK_EXTENTS: count, filler, then 24 bytes per extent.
      if (outLength < rec::volumeDiskExtentsSize) return Failed(kErrInsufficientBuffer);
      std::vector<std::uint8_t> b(8 + 24 * v.extents.size(), 0);
      putLE32(b, 0, static_cast<std::uint32_t>(v.extents.size()));
      for (size_t i = 0; i < v.extents.size(); ++i) {
        putLE32(b, 8 + 24 * i, v.extents[i].disk);
        putLE64(b, 16 + 24 * i, static_cast<std::uint64_t>(v.extents[i].offset));
        putLE64(b, 24 + 24 * i, static_cast<std::uint64_t>(v.extents[i].length));
      }
      Reply r;
      if (b.size() > outLength) {
        // Windows fills in the count and refuses the rest.
        b.resize(outLength);
        r.status = kErrMoreData;
      }
      r.data = std::move(b);
      r.value = r.data.size();
      return r;
    }
    case kIoctlVolumeIsClustered: return Failed(v.clusterShared ? 0 : kErrInvalidFunction);
    case kFsctlAllowExtendedDasdIo:
      h.extendedDASD = true;
      return {};
    case kIoctlDiskGetLengthInfo: {
      if (v.notReady || v.extents.empty()) return Failed(kErrNotReady);
      if (outLength < 8) return Failed(kErrInsufficientBuffer);
      Reply r;
      r.data.resize(8);
      putLE64(r.data, 0, static_cast<std::uint64_t>(v.Length()));
      r.value = 8;
      return r;
    }
    case kIoctlDiskGetDriveGeometry:
    case kIoctlDiskGetDriveGeometryEx:
    case kIoctlStorageQueryProperty: {
      // Sent down to the disk of a volume that lies on one disk.
      if (v.notReady || v.extents.empty()) return Failed(kErrNotReady);
      if (v.extents.size() > 1) return Failed(kErrInvalidFunction);
      const DiskRec* d = tables_.Disk(v.extents.front().disk);
      if (!d) return Failed(kErrDeviceNotConnected);
      return diskIoctlLocked(*d, code, in, outLength);
    }
    default: return Failed(kErrInvalidFunction);
  }
}

Reply Kernel::Ioctl(std::uint64_t session, std::uint64_t handle, std::uint32_t code, std::span<const std::uint8_t> in,
                    std::uint32_t outLength) {
  if (isFileHandle(session, handle)) return fileIoctl(session, handle, code, in, outLength);
  std::shared_ptr<Mount> m;
  std::string fileSystem, file;
  BlockDevice dev;
  {
    std::lock_guard lock(mu_);
    std::uint32_t status = 0;
    Handle* h = handleLocked(session, handle, status);
    if (!h) return Failed(status);
    // A control sent down a stack from the top, naming the sender and what
    // its handle may do; the kernel's lock is let go while the stack works.
    auto passDown = [&](const std::function<ControlAnswer(const VolumeControl&)>& down) {
      VolumeControl c;
      c.code = code;
      c.in = in;
      c.outLength = FilterOutputCap(code, outLength);
      auto pid = sessionPids_.find(session);
      c.pid = pid == sessionPids_.end() ? 0 : static_cast<std::uint32_t>(pid->second);
      c.access = GrantedFileAccess(h->access);
      mu_.unlock();
      ControlAnswer a = down(c);
      mu_.lock();
      Reply r;
      r.status = a.status;
      r.value = a.data.size();
      r.data = std::move(a.data);
      return r;
    };
    if (h->shadow && h->file.empty() && code != kFsctlGetNtfsVolumeData && code != kFsctlGetVolumeBitmap) {
      // A shadow copy's device controls pass its own stack.
      std::uint32_t n = h->shadow;
      return passDown([this, n](const VolumeControl& c) { return shadowControlDown(n, c); });
    }
    if (!h->disk && h->file.empty() && IsFilterControl(code)) {
      // The volume filter driver's own controls travel down the volume's
      // stack.
      std::string volume = h->volume;
      return passDown([this, volume](const VolumeControl& c) { return controlDown(volume, c); });
    }
    std::string_view name = ControlName(code);
    if (name.empty()) return Failed(kErrInvalidFunction);
    if (auto e = faultLocked(name, h->name)) return Failed(e);
    if (h->disk) return diskIoctlLocked(*tables_.Disk(h->diskNumber), code, in, outLength);
    const VolumeRec& v = *deviceLocked(*h);
    file = h->file;
    if (file.empty() != (code != kFsctlGetRetrievalPointers)) return Failed(kErrInvalidFunction);
    if (code != kFsctlGetNtfsVolumeData && code != kFsctlGetVolumeBitmap && code != kFsctlGetRetrievalPointers) {
      return volumeIoctlLocked(*h, v, code, in, outLength);
    }
    // The file system's controls: a volume without one (or none that
    // mounts) has no answer for them.
    if (v.notReady || v.extents.empty()) return Failed(kErrNotReady);
    if (!mounter_ || v.fileSystem != "NTFS") return Failed(kErrInvalidFunction);
    m = mountLocked(v, dev);
    fileSystem = v.fileSystem;
  }
  bool unmountable = false;
  Reply r = withMount(
      m, fileSystem, std::move(dev),
      [&](MountedFileSystem& fs) {
        Reply a;
        a.status = file.empty() ? fs.VolumeControl(code, in, outLength, a.data)
                                : fs.FileControl(file, code, in, outLength, a.data);
        a.value = a.data.size();
        return a;
      },
      &unmountable);
  // A volume that does not mount holds no file system the control knows.
  if (unmountable) return Failed(kErrUnrecognizedVolume);
  return r.status == kErrNotReady && !m ? Failed(kErrNotReady) : r;
}

Reply Kernel::Admin(const json& req) {
  // Every field of a request is checked where it is read: one of the wrong
  // type is refused with what was wrong.
  try {
    std::string op = Required<std::string>(req, "op");
    if (op.starts_with("file_")) return fileCall(req);
    if (op.starts_with("vss_")) return shadowAdmin(req);
  } catch (const json::exception& e) {
    return refuse(kErrInvalidParameter, std::string("malformed request: ") + e.what());
  }
  std::lock_guard lock(mu_);
  auto answer = storage_.Apply(req);
  errs::Status st;
  if (!answer) st = std::unexpected(answer.error());
  if (st) st = reloadLocked();
  Reply r;
  json out;
  if (!st) {
    r.status = kErrInvalidParameter;
    out = {{"error", st.error()->Text()}};
  } else {
    out = *answer;
    if (on_) {
      for (const auto& v : tables_.volumes) startFiltersLocked(v);
    }
  }
  std::string text = out.dump();
  r.data.assign(text.begin(), text.end());
  return r;
}

}  // namespace kelvo::platform::simkernel
