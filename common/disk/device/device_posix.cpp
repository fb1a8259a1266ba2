// Device calls on the simulated machine. Handles of devices are calls to the
// machine's kernel daemon (one connection per handle, so that the handle
// ends with the connection); the volume-management calls answer from the
// machine's volume table. Without a running daemon, devices do not open:
// ERROR_FILE_NOT_FOUND, as for a device Windows does not have.
#include "common/disk/device/device_posix.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/simkernel/client.h"
#include "platform/simkernel/storage.h"
#include "platform/winsim/state_file.h"
#include "platform/winsim/win32_errors.h"

namespace kelvo::common::disk::device {

namespace sk = platform::simkernel;
namespace winsim = platform::winsim;

namespace {

constexpr std::uint32_t kPathNotFound = 3;
constexpr std::uint32_t kInvalidData = 13;
constexpr std::uint32_t kNoSuchPrivilege = 1313;
constexpr std::uint32_t kNtFileDeleteOnClose = 0x1000, kNtFileOpenReparsePoint = 0x200000;
constexpr std::uint32_t kStatusInvalidParameter = 0xC000000D, kStatusObjectPathSyntaxBad = 0xC000003B,
                        kStatusFileIsADirectory = 0xC00000BA, kStatusNotADirectory = 0xC0000103;
constexpr std::uint32_t kNotAReparsePoint = 4390;

errs::Err winErr(std::uint32_t code, std::string_view op) { return winsim::Win32Error(code, op); }

// The NTSTATUS of a file call's Win32 error, and back, as the native API
// and RtlNtStatusToDosError relate them.
struct StatusPair {
  std::uint32_t status, dos;
};
constexpr StatusPair kStatuses[] = {
    {0xC0000034, 2},    {0xC000003A, 3},    {0xC0000022, 5},    {0xC0000008, 6},    {0xC00000A2, 19},
    {0xC00000A3, 21},   {0xC0000043, 32},   {0xC00000BB, 50},   {0xC0000035, 80},   {0xC000000D, 87},
    {0xC000007F, 112},  {0xC0000033, 123},  {0xC0000101, 145},  {0xC0000106, 206},  {0xC0000103, 267},
    {0xC000014F, 1005}, {0xC0000185, 1117}, {0xC000009D, 1167}, {0xC0000061, 1314}, {0xC0000280, 1921},
    {0xC0000056, 5},    {0xC00000BA, 5},    {0xC000003B, 161},  {0xC0000001, 31},   {0xC0000010, 1},
};

std::uint32_t NtStatusOf(std::uint32_t dos) {
  for (const auto& p : kStatuses) {
    if (p.dos == dos) return p.status;
  }
  return 0xC0000001;  // STATUS_UNSUCCESSFUL
}

std::uint32_t DosErrorOf(std::uint32_t status) {
  if (status == 0) return 0;
  for (const auto& p : kStatuses) {
    if (p.status == status) return p.dos;
  }
  return 317;  // ERROR_MR_MID_NOT_FOUND: no message for the status
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class simDevices final : public Devices {
 public:
  explicit simDevices(std::shared_ptr<const winsim::Machine> m) : m_(std::move(m)) {}

  errs::Result<Handle> CreateFileW(const std::string& name, std::uint32_t access, std::uint32_t share,
                                   std::uint32_t disposition, std::uint32_t flags) override {
    bool file = IsVolumeFileName(name);
    auto h = openRemote(name, access, file ? sk::OpenArg(disposition, share) : 0, flags);
    if (!h) return std::unexpected(winErr(h.error(), "CreateFileW"));
    return *h;
  }

  errs::Result<std::uint32_t> DeviceIoControl(Handle h, std::uint32_t code, std::span<const std::uint8_t> in,
                                              std::span<std::uint8_t> out) override {
    auto o = find(h);
    if (!o) return std::unexpected(winErr(sk::kErrInvalidHandle, "DeviceIoControl"));
    if (code == sk::kIoctlScsiPassThroughDirect) return scsiPassThrough(*o, in, out);
    sk::Request r{sk::Op::Ioctl, o->remote};
    r.arg = code;
    r.access = static_cast<std::uint32_t>(out.size());
    r.data = in;
    sk::Reply a = o->conn->Call(r);
    size_t n = std::min(a.data.size(), out.size());
    if (n > 0) std::memcpy(out.data(), a.data.data(), n);
    if (a.status) return std::unexpected(winErr(a.status, "DeviceIoControl"));
    return static_cast<std::uint32_t>(n);
  }

  errs::Result<size_t> ReadFile(Handle h, std::span<std::uint8_t> buf, std::int64_t offset) override {
    auto o = find(h);
    if (!o) return std::unexpected(winErr(sk::kErrInvalidHandle, "ReadFile"));
    if (misaligned(*o, buf.data())) return std::unexpected(winErr(ErrorInvalidParameter, "ReadFile"));
    // One request carries at most kMaxTransfer bytes.
    size_t done = 0;
    while (done < buf.size()) {
      size_t n = std::min<size_t>(buf.size() - done, sk::kMaxTransfer);
      sk::Reply a = o->conn->ReadInto(o->remote, offset + static_cast<std::int64_t>(done), buf.subspan(done, n));
      if (a.status) return std::unexpected(winErr(a.status, "ReadFile"));
      done += a.value;
      if (a.value < n) break;
    }
    return done;
  }

  errs::Result<size_t> WriteFile(Handle h, std::span<const std::uint8_t> buf, std::int64_t offset) override {
    auto o = find(h);
    if (!o) return std::unexpected(winErr(sk::kErrInvalidHandle, "WriteFile"));
    if (misaligned(*o, buf.data())) return std::unexpected(winErr(ErrorInvalidParameter, "WriteFile"));
    size_t done = 0;
    while (done < buf.size()) {
      size_t n = std::min<size_t>(buf.size() - done, sk::kMaxTransfer);
      sk::Request r{sk::Op::Write, o->remote, offset + static_cast<std::int64_t>(done)};
      r.data = buf.subspan(done, n);
      sk::Reply a = o->conn->Call(r);
      if (a.status) return std::unexpected(winErr(a.status, "WriteFile"));
      done += n;
    }
    return done;
  }

  errs::Result<FileInformation> GetFileInformationByHandle(Handle h) override {
    constexpr std::string_view op = "GetFileInformationByHandle";
    auto j = handleCall(h, {{"call", "info"}}, op);
    if (!j) return std::unexpected(j.error());
    FileInformation f;
    f.attributes = j->value("attributes", 0u);
    f.creationTime = j->value("creation_time", std::uint64_t{0});
    f.lastAccessTime = j->value("last_access_time", std::uint64_t{0});
    f.lastWriteTime = j->value("last_write_time", std::uint64_t{0});
    f.volumeSerial = j->value("volume_serial", 0u);
    f.size = j->value("size", std::uint64_t{0});
    f.links = j->value("links", 0u);
    f.fileIndex = j->value("file_id", std::uint64_t{0});
    return f;
  }

  errs::Status SetEndOfFile(Handle h, std::int64_t length) override {
    auto j = handleCall(h, {{"call", "set_end"}, {"length", length}}, "SetEndOfFile");
    if (!j) return std::unexpected(j.error());
    return {};
  }

  errs::Status SetFileValidData(Handle h, std::int64_t validDataLength) override {
    // The kernel checks the caller's token: this process's state travels
    // with the request.
    bool privilege = enabled(SeManageVolumePrivilege);
    auto j = handleCall(h, {{"call", "set_valid"}, {"length", validDataLength}, {"privilege", privilege}},
                        "SetFileValidData");
    if (!j) return std::unexpected(j.error());
    return {};
  }

  errs::Status SetDeleteDisposition(Handle h, bool deleteFile) override {
    auto j = handleCall(h, {{"call", "set_delete"}, {"delete", deleteFile}}, "SetFileInformationByHandle");
    if (!j) return std::unexpected(j.error());
    return {};
  }

  errs::Result<std::uint32_t> GetFileAttributesW(const std::string& path) override {
    auto j = pathCall({{"call", "get_attributes"}, {"path", path}}, "GetFileAttributesW");
    if (!j) return std::unexpected(j.error());
    return j->value("attributes", InvalidFileAttributes);
  }

  errs::Status SetFileAttributesW(const std::string& path, std::uint32_t attributes) override {
    return status(pathCall({{"call", "set_attributes"}, {"path", path}, {"attributes", attributes}},
                           "SetFileAttributesW"));
  }
  errs::Status CreateDirectoryW(const std::string& path) override {
    return status(pathCall({{"call", "mkdir"}, {"path", path}}, "CreateDirectoryW"));
  }
  errs::Status RemoveDirectoryW(const std::string& path) override {
    return status(pathCall({{"call", "rmdir"}, {"path", path}}, "RemoveDirectoryW"));
  }
  errs::Status DeleteFileW(const std::string& path) override {
    return status(pathCall({{"call", "delete"}, {"path", path}}, "DeleteFileW"));
  }
  errs::Status MoveFileExW(const std::string& from, const std::string& to, std::uint32_t flags) override {
    return status(pathCall({{"call", "move"}, {"from", from}, {"to", to}, {"flags", flags}}, "MoveFileExW"));
  }

  errs::Result<std::vector<FindData>> FindFiles(const std::string& pattern) override {
    auto j = pathCall({{"call", "find"}, {"pattern", pattern}}, "FindFirstFileW");
    if (!j) return std::unexpected(j.error());
    std::vector<FindData> out;
    for (const auto& e : j->value("entries", nlohmann::json::array())) {
      out.push_back(FindData{e.value("attributes", 0u), e.value("size", std::uint64_t{0}),
                             e.value("last_write_time", std::uint64_t{0}), e.value("name", "")});
    }
    return out;
  }

  std::uint32_t NtCreateFile(const std::string& ntPath, std::uint32_t access, std::uint32_t attributes,
                             std::uint32_t share, std::uint32_t disposition, std::uint32_t options,
                             Handle& out) override {
    out = 0;
    if (ntPath.empty() || ntPath[0] != '\\' || !IsVolumeFileName(ntPath)) return kStatusObjectPathSyntaxBad;
    static constexpr std::uint32_t win32Disposition[] = {CreateAlways, OpenExisting, CreateNew,
                                                         OpenAlways,   TruncateExisting, CreateAlways};
    if (disposition > 5 || (options & NtFileDirectoryFile && options & NtFileNonDirectoryFile)) {
      return kStatusInvalidParameter;
    }
    // Folders open without backup semantics here; the options say which
    // kind the caller wants.
    std::uint32_t flags = (attributes & 0xFFFF) | FlagBackupSemantics;
    if (options & kNtFileDeleteOnClose) flags |= FlagDeleteOnClose;
    if (options & kNtFileOpenReparsePoint) flags |= FlagOpenReparsePoint;
    auto h = openRemote(ntPath, access, sk::OpenArg(win32Disposition[disposition], share), flags);
    if (!h) return NtStatusOf(h.error());
    if (options & (NtFileDirectoryFile | NtFileNonDirectoryFile)) {
      auto info = GetFileInformationByHandle(*h);
      bool dir = info && (info->attributes & FileAttributeDirectory);
      if (info && dir != static_cast<bool>(options & NtFileDirectoryFile)) {
        (void)CloseHandle(*h);
        return dir ? kStatusFileIsADirectory : kStatusNotADirectory;
      }
    }
    out = *h;
    return 0;
  }

  std::uint32_t RtlNtStatusToDosError(std::uint32_t status) override { return DosErrorOf(status); }

  errs::Result<bool> PrivilegeEnabled(std::string_view privilege) override {
    if (!knownPrivilege(privilege)) return std::unexpected(winErr(kNoSuchPrivilege, "LookupPrivilegeValueW"));
    return enabled(privilege);
  }

  errs::Status AdjustPrivilege(std::string_view privilege, bool enable) override {
    if (!knownPrivilege(privilege)) return std::unexpected(winErr(kNoSuchPrivilege, "LookupPrivilegeValueW"));
    std::lock_guard lock(mu_);
    if (enable) {
      privileges_.insert(std::string(privilege));
    } else {
      privileges_.erase(std::string(privilege));
    }
    return {};
  }

  errs::Status CloseHandle(Handle h) override {
    std::shared_ptr<open> o;
    {
      std::lock_guard lock(mu_);
      auto it = open_.find(h);
      if (it == open_.end()) return std::unexpected(winErr(sk::kErrInvalidHandle, "CloseHandle"));
      o = it->second;
      open_.erase(it);
    }
    sk::Reply a = o->conn->Call(sk::Request{sk::Op::Close, o->remote});
    if (a.status && a.status != sk::kErrDeviceNotConnected) return std::unexpected(winErr(a.status, "CloseHandle"));
    return {};
  }

  errs::Result<std::vector<std::string>> GetLogicalDriveStringsW() override {
    if (auto e = fault("GetLogicalDriveStrings", "*")) return std::unexpected(e);
    auto t = tables();
    if (!t) return std::unexpected(t.error());
    std::vector<std::string> out;
    for (const auto& v : t->volumes) {
      if (!v.letter.empty()) out.push_back(v.letter + ":\\");
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  errs::Result<std::pair<Handle, std::string>> FindFirstVolumeW() override {
    if (auto e = fault("FindFirstVolume", "*")) return std::unexpected(e);
    auto t = tables();
    if (!t) return std::unexpected(t.error());
    if (t->volumes.empty()) return std::unexpected(winErr(ErrorNoMoreFiles, "FindFirstVolumeW"));
    std::vector<std::string> names;
    for (const auto& v : t->volumes) names.push_back(v.GUIDPath());
    std::lock_guard lock(mu_);
    Handle h = next_;
    next_ += 4;
    searches_[h] = {names, 1};
    return std::make_pair(h, names.front());
  }

  errs::Result<std::string> FindNextVolumeW(Handle search) override {
    if (auto e = fault("FindNextVolume", "*")) return std::unexpected(e);
    std::lock_guard lock(mu_);
    auto it = searches_.find(search);
    if (it == searches_.end()) return std::unexpected(winErr(sk::kErrInvalidHandle, "FindNextVolumeW"));
    auto& [names, at] = it->second;
    if (at >= names.size()) return std::unexpected(winErr(ErrorNoMoreFiles, "FindNextVolumeW"));
    return names[at++];
  }

  errs::Status FindVolumeClose(Handle search) override {
    std::lock_guard lock(mu_);
    if (searches_.erase(search) == 0) return std::unexpected(winErr(sk::kErrInvalidHandle, "FindVolumeClose"));
    return {};
  }

  errs::Result<std::string> GetVolumeNameForVolumeMountPointW(const std::string& mountPoint) override {
    constexpr std::string_view op = "GetVolumeNameForVolumeMountPointW";
    if (auto e = fault("GetVolumeNameForVolumeMountPoint", mountPoint)) return std::unexpected(e);
    if (mountPoint.empty() || mountPoint.back() != '\\') return std::unexpected(winErr(ErrorInvalidParameter, op));
    auto t = tables();
    if (!t) return std::unexpected(t.error());
    std::uint32_t code = 0;
    const sk::VolumeRec* v = resolve(*t, mountPoint, code);
    if (!v) return std::unexpected(winErr(code, op));
    return v->GUIDPath();
  }

  errs::Result<std::vector<std::string>> GetVolumePathNamesForVolumeNameW(const std::string& volumeName,
                                                                          std::uint32_t bufferChars) override {
    constexpr std::string_view op = "GetVolumePathNamesForVolumeNameW";
    if (auto e = fault("GetVolumePathNamesForVolumeName", volumeName)) return std::unexpected(e);
    auto t = tables();
    if (!t) return std::unexpected(t.error());
    const sk::VolumeRec* v = byGUIDPath(*t, volumeName);
    if (!v) return std::unexpected(winErr(ErrorFileNotFound, op));
    std::vector<std::string> out;
    if (!v->letter.empty()) out.push_back(v->letter + ":\\");
    out.insert(out.end(), v->mountPoints.begin(), v->mountPoints.end());
    // Each name with its NUL, and the list's final NUL.
    size_t need = 1;
    for (const auto& p : out) need += p.size() + 1;
    if (need > bufferChars) return std::unexpected(winErr(ErrorMoreData, op));
    return out;
  }

  std::uint32_t GetDriveTypeW(const std::string& root) override {
    auto t = tables();
    if (!t) return DriveUnknown;
    std::uint32_t code = 0;
    const sk::VolumeRec* v = resolve(*t, root, code);
    if (!v) return DriveNoRootDir;
    if (v->extents.empty()) return DriveCDROM;
    const sk::DiskRec* d = t->Disk(v->extents.front().disk);
    return d && d->removable ? DriveRemovable : DriveFixed;
  }

  errs::Result<VolumeInformation> GetVolumeInformationW(const std::string& root) override {
    constexpr std::string_view op = "GetVolumeInformationW";
    auto v = usable(root, "GetVolumeInformation", op);
    if (!v) return std::unexpected(v.error());
    VolumeInformation info;
    info.label = v->label;
    info.serial = v->serial;
    info.maxComponentLength = 255;
    info.fileSystem = v->fileSystem;
    info.flags = v->fileSystem == "NTFS" ? 0x000700FF : 0x00000006;
    if (v->readOnly) info.flags |= FileReadOnlyVolume;
    return info;
  }

  errs::Result<FreeSpaceEx> GetDiskFreeSpaceExW(const std::string& root) override {
    auto f = space(root, "GetDiskFreeSpaceEx", "GetDiskFreeSpaceExW");
    if (!f) return std::unexpected(f.error());
    std::uint64_t cluster = f->sectorsPerCluster * f->bytesPerSector;
    return FreeSpaceEx{f->freeClusters * cluster, f->totalClusters * cluster, f->freeClusters * cluster};
  }

  errs::Result<FreeSpace> GetDiskFreeSpaceW(const std::string& root) override {
    return space(root, "GetDiskFreeSpace", "GetDiskFreeSpaceW");
  }

  errs::Result<std::vector<std::string>> QueryDosDeviceW(const std::string& name) override {
    constexpr std::string_view op = "QueryDosDeviceW";
    if (auto e = fault("QueryDosDevice", name)) return std::unexpected(e);
    auto t = tables();
    if (!t) return std::unexpected(t.error());
    std::string u = upper(name);
    if (u.starts_with("PHYSICALDRIVE")) {
      for (const auto& d : t->disks) {
        if (u == "PHYSICALDRIVE" + std::to_string(d.number)) {
          return std::vector<std::string>{"\\Device\\Harddisk" + std::to_string(d.number) + "\\DR0"};
        }
      }
    }
    for (const auto& v : t->volumes) {
      if (u == upper("Volume{" + v.guid + "}") || (!v.letter.empty() && u == v.letter + ":")) {
        return std::vector<std::string>{v.DeviceName()};
      }
    }
    return std::unexpected(winErr(ErrorFileNotFound, op));
  }

  errs::Result<std::string> GetSystemDirectoryW() override {
    if (auto e = fault("GetSystemDirectory", "*")) return std::unexpected(e);
    auto j = winsim::StateFile(m_->File("machine.json")).Read();
    std::string dir = "C:\\Windows\\System32";
    if (j && j->contains("known_folders")) dir = (*j)["known_folders"].value("System", dir);
    return dir;
  }

 private:
  // Opens a device or file on its own connection (so that reads of
  // different handles run side by side, and the handle ends with the
  // connection); the handle is the kernel's own number. The failure is a
  // Win32 error number.
  std::expected<Handle, std::uint32_t> openRemote(const std::string& name, std::uint32_t access, std::uint32_t arg,
                                                  std::uint32_t flags) {
    auto c = sk::Connection::Dial(sk::SocketPath(*m_));
    // Without the kernel there is no such device, nor a volume for a file.
    if (!c) return std::unexpected(arg ? kPathNotFound : ErrorFileNotFound);
    // Reads take the data pipe when the kernel gives one; else the socket.
    (void)(*c)->UseDataPipe();
    sk::Request r{sk::Op::Open};
    r.name = name;
    r.access = access;
    r.flags = flags;
    r.arg = arg;
    sk::Reply a = (*c)->Call(r);
    if (a.status) return std::unexpected(a.status);
    std::lock_guard lock(mu_);
    Handle h = a.value;
    open_[h] = std::make_shared<open>(open{std::move(*c), a.value, a.aux, !a.data.empty() && a.data[0] == 1});
    return h;
  }

  errs::Result<nlohmann::json> fileCall(sk::Connection& c, const nlohmann::json& req, std::string_view op) {
    std::string text = req.dump();
    sk::Request r{sk::Op::File};
    r.data = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    sk::Reply a = c.Call(r);
    if (a.status) return std::unexpected(winErr(a.status, op));
    if (a.data.empty()) return nlohmann::json::object();
    auto j = nlohmann::json::parse(a.data.begin(), a.data.end(), nullptr, false);
    if (j.is_discarded()) return std::unexpected(winErr(kInvalidData, op));
    return j;
  }

  // A call on a file handle travels on the handle's own connection.
  errs::Result<nlohmann::json> handleCall(Handle h, nlohmann::json req, std::string_view op) {
    auto o = find(h);
    if (!o) return std::unexpected(winErr(sk::kErrInvalidHandle, op));
    req["handle"] = o->remote;
    return fileCall(*o->conn, req, op);
  }

  // Calls on paths share one connection of this process, dialled again
  // when the kernel restarted.
  errs::Result<nlohmann::json> pathCall(const nlohmann::json& req, std::string_view op) {
    std::lock_guard lock(ctlMu_);
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!ctl_) {
        auto c = sk::Connection::Dial(sk::SocketPath(*m_));
        if (!c) return std::unexpected(winErr(kPathNotFound, op));
        ctl_ = std::move(*c);
      }
      auto j = fileCall(*ctl_, req, op);
      if (j || errs::As<errs::SysError>(j.error())->code() != sk::kErrDeviceNotConnected) return j;
      ctl_.reset();
    }
    return std::unexpected(winErr(sk::kErrDeviceNotConnected, op));
  }

  static errs::Status status(const errs::Result<nlohmann::json>& r) {
    if (!r) return std::unexpected(r.error());
    return {};
  }

  static bool knownPrivilege(std::string_view p) { return p.starts_with("Se") && p.ends_with("Privilege"); }
  bool enabled(std::string_view p) {
    std::lock_guard lock(mu_);
    return privileges_.count(std::string(p)) > 0;
  }

  struct open {
    std::unique_ptr<sk::Connection> conn;
    std::uint64_t remote = 0;
    std::uint32_t sector = 512;
    bool unbuffered = false;
  };

  std::shared_ptr<open> find(Handle h) {
    std::lock_guard lock(mu_);
    auto it = open_.find(h);
    return it == open_.end() ? nullptr : it->second;
  }

  // Unbuffered transfers need buffers aligned to the sector, as the storage
  // adapter's alignment mask says.
  static bool misaligned(const open& o, const void* p) {
    return o.unbuffered && reinterpret_cast<std::uintptr_t>(p) % o.sector != 0;
  }

  errs::Err fault(std::string_view op, const std::string& object) {
    auto f = m_->Faults().Check(op, object);
    if (!f || f->kind == winsim::Fault::Kind::Empty || f->kind == winsim::Fault::Kind::ShortRead) return nullptr;
    return f->AsError();
  }

  errs::Result<sk::Tables> tables() const { return sk::Storage(m_).Load(); }

  static const sk::VolumeRec* byGUIDPath(const sk::Tables& t, std::string_view path) {
    std::string u = upper(std::string(path));
    for (const auto& v : t.volumes) {
      if (u == upper(v.GUIDPath())) return &v;
    }
    return nullptr;
  }

  // The volume a root path names: "X:\", a mounted folder "X:\dir\" or a
  // volume GUID path.
  static const sk::VolumeRec* resolve(const sk::Tables& t, const std::string& root, std::uint32_t& code) {
    if (const auto* v = byGUIDPath(t, root)) return v;
    std::string u = upper(root);
    if (!u.ends_with('\\')) u += '\\';
    for (const auto& v : t.volumes) {
      if (!v.letter.empty() && u == v.letter + ":\\") return &v;
      for (const auto& mp : v.mountPoints) {
        if (u == upper(mp)) return &v;
      }
    }
    bool driveRoot = u.size() == 3 && u[1] == ':';
    code = driveRoot || u.starts_with("\\\\?\\VOLUME{") ? ErrorFileNotFound : kNotAReparsePoint;
    return nullptr;
  }

  // The volume of a root whose file system answers, or the error Windows
  // gives for it.
  errs::Result<sk::VolumeRec> usable(const std::string& root, std::string_view faultOp, std::string_view op) {
    if (auto e = fault(faultOp, root)) return std::unexpected(e);
    auto t = tables();
    if (!t) return std::unexpected(t.error());
    std::uint32_t code = 0;
    const sk::VolumeRec* v = resolve(*t, root, code);
    if (!v) return std::unexpected(winErr(kPathNotFound, op));
    if (v->notReady || v->extents.empty()) return std::unexpected(winErr(ErrorNotReady, op));
    if (v->bitlockerLocked) return std::unexpected(winErr(FveELockedVolume, op));
    if (v->fileSystem.empty()) return std::unexpected(winErr(ErrorUnrecognizedVolume, op));
    return *v;
  }

  errs::Result<FreeSpace> space(const std::string& root, std::string_view faultOp, std::string_view op) {
    auto v = usable(root, faultOp, op);
    if (!v) return std::unexpected(v.error());
    auto t = tables();
    std::uint64_t sector = 512;
    if (t) {
      if (const sk::DiskRec* d = t->Disk(v->extents.front().disk)) sector = d->sectorSize;
    }
    // The file systems here hold no files of their own: every whole
    // cluster is free.
    std::uint64_t cluster = std::max<std::uint64_t>(4096, sector);
    std::uint64_t clusters = static_cast<std::uint64_t>(v->Length()) / cluster;
    return FreeSpace{cluster / sector, sector, clusters, clusters};
  }

  std::shared_ptr<const winsim::Machine> m_;
  std::mutex mu_;
  // Volume searches are this process's own handles, far from the kernel's.
  Handle next_ = Handle{1} << 40;
  std::set<std::string> privileges_;  // under mu_: the token's enabled privileges
  std::mutex ctlMu_;
  std::unique_ptr<sk::Connection> ctl_;  // under ctlMu_
  std::map<Handle, std::shared_ptr<open>> open_;
  std::map<Handle, std::pair<std::vector<std::string>, size_t>> searches_;

  errs::Result<std::uint32_t> scsiPassThrough(open& o, std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
};

// SCSI_PASS_THROUGH_DIRECT (x64): ScsiStatus at 2, CdbLength 6,
// SenseInfoLength 7, DataIn 8, DataTransferLength 12, DataBuffer 24,
// SenseInfoOffset 32, Cdb 36; 56 bytes. The data buffer is this process's
// memory, so the command travels without it and the answer is copied in.
errs::Result<std::uint32_t> simDevices::scsiPassThrough(open& o, std::span<const std::uint8_t> in,
                                                        std::span<std::uint8_t> out) {
  constexpr std::string_view op = "DeviceIoControl";
  constexpr size_t sptdSize = 56;
  if (in.size() < sptdSize || out.size() < sptdSize) return std::unexpected(winErr(ErrorInvalidParameter, op));
  auto le32 = [&](size_t at) {
    return static_cast<std::uint32_t>(in[at]) | in[at + 1] << 8 | in[at + 2] << 16 |
           static_cast<std::uint32_t>(in[at + 3]) << 24;
  };
  std::uint32_t transfer = le32(12), senseOffset = le32(32);
  std::uint8_t senseLength = in[7];
  std::uint8_t* data = nullptr;
  std::memcpy(&data, in.data() + 24, sizeof data);
  std::vector<std::uint8_t> wire(sk::kScsiWireInput, 0);
  std::memcpy(wire.data(), in.data() + 36, 16);
  for (int i = 0; i < 4; ++i) wire[16 + i] = static_cast<std::uint8_t>(transfer >> (8 * i));
  sk::Request r{sk::Op::Ioctl, o.remote};
  r.arg = sk::kIoctlScsiPassThroughDirect;
  r.data = wire;
  sk::Reply a = o.conn->Call(r);
  if (a.status) return std::unexpected(winErr(a.status, op));
  if (a.data.size() < 1 + sk::kScsiSenseBytes) return std::unexpected(winErr(ErrorInvalidParameter, op));
  size_t got = std::min<size_t>(a.data.size() - 1 - sk::kScsiSenseBytes, transfer);
  if (got && !data) return std::unexpected(winErr(ErrorInvalidParameter, op));
  if (got) std::memcpy(data, a.data.data() + 1 + sk::kScsiSenseBytes, got);
  if (out.data() != in.data()) std::memcpy(out.data(), in.data(), sptdSize);
  out[2] = a.data[0];
  for (int i = 0; i < 4; ++i) out[12 + i] = static_cast<std::uint8_t>(got >> (8 * i));
  size_t sense = std::min<size_t>(senseLength, sk::kScsiSenseBytes);
  if (senseOffset >= sptdSize && senseOffset + sense <= out.size()) {
    std::memcpy(out.data() + senseOffset, a.data.data() + 1, sense);
  }
  return static_cast<std::uint32_t>(std::min<size_t>(out.size(), senseOffset + sense));
}

}  // namespace

bool IsVolumeFileName(std::string_view name) {
  auto starts = [&](std::string_view p) {
    if (name.size() < p.size()) return false;
    for (size_t i = 0; i < p.size(); ++i) {
      if (std::toupper(static_cast<unsigned char>(name[i])) != std::toupper(static_cast<unsigned char>(p[i]))) {
        return false;
      }
    }
    return true;
  };
  for (std::string_view p : {"\\\\?\\GLOBALROOT\\", "\\\\.\\GLOBALROOT\\"}) {
    if (starts(p)) name.remove_prefix(p.size() - 1);
  }
  auto drivePath = [&](size_t at) {
    return name.size() >= at + 3 && std::isalpha(static_cast<unsigned char>(name[at])) && name[at + 1] == ':' &&
           (name[at + 2] == '\\' || name[at + 2] == '/');
  };
  if (drivePath(0)) return true;
  if (starts("\\\\?\\") || starts("\\\\.\\") || starts("\\??\\")) {
    if (drivePath(4)) return true;
    if (!starts("\\\\?\\Volume{") && !starts("\\\\.\\Volume{") && !starts("\\??\\Volume{")) return false;
    size_t at = name.find('}');
    return at != std::string_view::npos && at + 2 < name.size() && name[at + 1] == '\\';
  }
  if (starts("\\Device\\")) {
    size_t at = name.find('\\', 8);
    return at != std::string_view::npos && at + 1 < name.size();
  }
  return false;
}

std::shared_ptr<Devices> NewOnMachine(std::shared_ptr<const winsim::Machine> machine) {
  return std::make_shared<simDevices>(std::move(machine));
}

std::shared_ptr<Devices> Default() {
  static auto d = NewOnMachine(winsim::Machine::Default());
  return d;
}

}  // namespace kelvo::common::disk::device
