// Windows: the restore folder's handle and NtCreateFile relative to it, a
// hard link that never replaces (FileLinkInformation without
// ReplaceIfExists), and the folder's own identity read without following a
// reparse point.
#include <windows.h>
#include <winternl.h>

#include <cstring>
#include <vector>

#include "agent/push/push.h"
#include "common/fs/fs.h"
#include "common/fs/rights_windows.h"
#include "common/fs/win32_windows.h"

namespace kelvo::agent::push {

namespace {

namespace win32 = common::fs::win32;

// The literal does not fit a signed 32-bit long, so it is unsigned until the cast; as an NTSTATUS
// it is negative and compares equal to what the native calls return. LinkNoReplace tests for it to
// tell a taken name from other failures.
constexpr NTSTATUS statusObjectNameCollision = static_cast<NTSTATUS>(0xC0000035L);

// The Nt calls hand back their failure as the return value rather than through GetLastError, so
// the status is translated to a Win32 code. Errors from relative opens then have the same form as
// those built with win32::LastError.
errs::Err ntError(NTSTATUS status, std::string_view op) {
  return win32::Error(::RtlNtStatusToDosError(status), op);
}

// A name relative to a folder: no separator, no stream, nothing Windows
// would read as a path of its own.
bool plainName(const std::string& name) {
  // An empty name has to be refused here, because openRelative would take it as the root folder
  // itself.
  if (name.empty() || name == "." || name == "..") return false;
  // A separator would lead out of the folder's own level and a colon would name a stream: "a.txt"
  // passes, while "sub\a.txt" and "a.txt:x" are refused.
  return name.find_first_of("\\/:") == std::string::npos;
}

// NtCreateFile of name relative to root (an empty name opens root itself),
// with exactly the rights Access: each call on the handle states the right
// it needs (rights_windows.h).
template <ACCESS_MASK Access>
errs::Result<win32::Handle<Access>> openRelative(HANDLE root, const std::string& name, ULONG attributes, ULONG share,
                                                 ULONG disposition, ULONG options, std::string_view op) {
  // The UNICODE_STRING below only points into this buffer, so it must live until NtCreateFile has
  // returned.
  auto wide = win32::Wide(name);
  if (!wide) return std::unexpected(win32::Error(ERROR_INVALID_NAME, op));
  UNICODE_STRING us;
  us.Buffer = wide->data();
  // Length counts bytes, not characters, and leaves out the terminator: "ab.txt" has 6 characters
  // and gives 12.
  us.Length = static_cast<USHORT>(wide->size() * sizeof(wchar_t));
  us.MaximumLength = us.Length;
  OBJECT_ATTRIBUTES oa;
  // With root as the starting point the name is resolved from the open handle, not from a path.
  // Renaming the folder or putting another in its place does not redirect later opens.
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, root, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  // FILE_SYNCHRONOUS_IO_NONALERT requires the SYNCHRONIZE right, so the two are added together
  // whatever Access asks for. Synchronous mode lets a write finish before its call returns, which
  // WriteAt's loop relies on.
  NTSTATUS st = ::NtCreateFile(&h, Access | SYNCHRONIZE, &oa, &io, nullptr, attributes, share, disposition,
                               options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (!NT_SUCCESS(st)) return std::unexpected(ntError(st, op));
  return win32::Handle<Access>(h);
}

// Closes h once, reporting a failure; a handle not closed so closes when
// its owner goes.
template <ACCESS_MASK Rights>
errs::Status closeReported(win32::Handle<Rights>& h) {
  // Release gives up ownership before the close, so the destructor does not close the same handle
  // value again, even when CloseHandle reports a failure.
  if (!::CloseHandle(h.Release())) return std::unexpected(win32::LastError("close"));
  return {};
}

// What a handle's identity is read with (GetFileInformationByHandle).
constexpr ACCESS_MASK kIdentityAccess = FILE_READ_ATTRIBUTES;

class winHandle final : public Handle {
 public:
  explicit winHandle(win32::Handle<kIdentityAccess> h) : h_(std::move(h)) {}
  errs::Result<FileIdentity> Identity() override {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!win32::GetInformation(h_, info)) {
      return std::unexpected(win32::LastError("GetFileInformationByHandle"));
    }
    // The volume serial number and the two halves of the file index together name a file, so two
    // handles can be compared without their paths. The reparse flag describes what was opened: a
    // link shows up only if the open did not follow it.
    return FileIdentity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow,
                        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0};
  }

 private:
  win32::Handle<kIdentityAccess> h_;
};

// A restored file is written at offsets and cut to its size.
constexpr ACCESS_MASK kFileAccess = FILE_GENERIC_WRITE;

class winFile final : public RestoreFile {
 public:
  explicit winFile(win32::Handle<kFileAccess> h) : h_(std::move(h)) {}
  errs::Status Truncate(std::int64_t size) override {
    if (!win32::SetEnd(h_, size)) return std::unexpected(win32::LastError("truncate"));
    return {};
  }
  // Writes the whole span or returns an error; after an error, earlier chunks may already be in
  // the file. Empty data succeeds without a write.
  errs::Status WriteAt(std::span<const char> data, std::int64_t offset) override {
    size_t done = 0;
    while (done < data.size()) {
      // The OVERLAPPED carries the position, so the writes do not depend on a current file
      // pointer. The 64-bit offset is split in two: 5 GiB is 0x140000000, giving OffsetHigh 1 and
      // Offset 0x40000000.
      OVERLAPPED ov{};
      auto at = static_cast<std::uint64_t>(offset) + done;
      ov.Offset = static_cast<DWORD>(at);
      ov.OffsetHigh = static_cast<DWORD>(at >> 32);
      // The length of one write is a DWORD, so it is capped at 1 GiB: 2.5 GiB goes out as 1, 1 and
      // 0.5 GiB.
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
      DWORD n = 0;
      if (!win32::Write(h_, data.data() + done, chunk, &n, &ov)) return std::unexpected(win32::LastError("write"));
      // Advancing by what was written, not by what was asked, lets a short write resume where it
      // stopped.
      done += n;
    }
    return {};
  }
  errs::Status Close() override { return closeReported(h_); }

 private:
  win32::Handle<kFileAccess> h_;
};

// The restore folder: the folder of the relative opens, nothing more.
constexpr ACCESS_MASK kDirAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;

class winDir final : public AnchoredDir {
 public:
  explicit winDir(win32::Handle<kDirAccess> h) : h_(std::move(h)) {}
  errs::Result<std::unique_ptr<Handle>> OpenSelf() override {
    // Opened through the held handle, so this is the identity of the folder the relative calls
    // work in, whatever its path leads to by now.
    auto h = openRelative<kIdentityAccess>(h_.Root(), "", 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           FILE_OPEN, FILE_DIRECTORY_FILE, "open .");
    if (!h) return std::unexpected(h.error());
    return std::make_unique<winHandle>(std::move(*h));
  }
  // The mode is reduced to its owner write bit: 0644 gives a normal file, 0444 a read-only one.
  // The attribute does not stop writes through the handle that creates the file.
  errs::Result<std::unique_ptr<RestoreFile>> CreateExclusive(const std::string& name, std::uint32_t perm) override {
    if (!plainName(name)) return std::unexpected(win32::Error(ERROR_INVALID_NAME, "open " + name));
    // Not read-only unless the owner may not write.
    ULONG attrs = (perm & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    // FILE_CREATE fails when the name exists, so an existing file is neither opened nor cut.
    // Sharing only reads keeps others from opening the file for writing or deletion while it is
    // being restored.
    auto h = openRelative<kFileAccess>(h_.Root(), name, attrs, FILE_SHARE_READ, FILE_CREATE,
                                       FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, "open " + name);
    if (!h) return std::unexpected(h.error());
    return std::make_unique<winFile>(std::move(*h));
  }
  // Gives the file a second name in the same folder; the old name stays until it is unlinked.
  errs::Status LinkNoReplace(const std::string& oldName, const std::string& newName) override {
    if (!plainName(oldName) || !plainName(newName)) {
      return std::unexpected(win32::Error(ERROR_INVALID_NAME, "link " + oldName + " " + newName));
    }
    auto wideNew = win32::Wide(newName);
    if (!wideNew) return std::unexpected(win32::Error(ERROR_INVALID_NAME, "link " + newName));
    auto h = openRelative<FILE_READ_ATTRIBUTES>(h_.Root(), oldName, 0,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                                FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, "open " + oldName);
    if (!h) return std::unexpected(h.error());
    size_t bytes = wideNew->size() * sizeof(wchar_t);
    // The structure ends in a one-character name array, so the name's bytes are added to its size.
    // The name goes in unterminated, with its length in bytes: "a.txt" takes 10.
    std::vector<std::uint8_t> buf(sizeof(FILE_LINK_INFORMATION) + bytes);
    auto* info = reinterpret_cast<FILE_LINK_INFORMATION*>(buf.data());
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = h_.Root();
    info->FileNameLength = static_cast<ULONG>(bytes);
    std::memcpy(info->FileName, wideNew->data(), bytes);
    NTSTATUS st = win32::SetLinkInformation(*h, info, static_cast<ULONG>(buf.size()));
    h->Close();
    // Tested before the general failure check, which would also catch it, so that callers can
    // recognize a taken target name.
    if (st == statusObjectNameCollision) return std::unexpected(errRenameTargetExists());
    if (!NT_SUCCESS(st)) return std::unexpected(ntError(st, "link " + oldName + " " + newName));
    return {};
  }
  // A link is removed itself, not what it points to, and a directory is refused by
  // FILE_NON_DIRECTORY_FILE.
  errs::Status Unlink(const std::string& name) override {
    if (!plainName(name)) return std::unexpected(win32::Error(ERROR_INVALID_NAME, "remove " + name));
    // Removed as the handle closes: the open itself needs DELETE.
    auto h = openRelative<DELETE>(h_.Root(), name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  FILE_OPEN, FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_DELETE_ON_CLOSE,
                                  "remove " + name);
    if (!h) return std::unexpected(h.error());
    h->Close();
    return {};
  }
  errs::Status Close() override { return closeReported(h_); }

 private:
  win32::Handle<kDirAccess> h_;
};

class winRestoreFS final : public RestoreFS {
 public:
  errs::Status MkdirAll(const std::string& path, std::uint32_t perm) override {
    return common::fs::NewFS()->MkdirAll(path, perm);
  }
  errs::Result<std::unique_ptr<AnchoredDir>> OpenDir(const std::string& path) override {
    auto wide = win32::Wide(path);
    if (!wide) return std::unexpected(win32::Error(ERROR_INVALID_NAME, "open " + path));
    // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS. A reparse point at the
    // end of path is followed here, so the handle is on its target.
    HANDLE h = ::CreateFileW(wide->c_str(), kDirAccess | SYNCHRONIZE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(win32::LastError("open " + path));
    return std::make_unique<winDir>(win32::Handle<kDirAccess>(h));
  }
  errs::Result<std::unique_ptr<Handle>> OpenNoFollow(const std::string& path) override {
    auto wide = win32::Wide(path);
    if (!wide) return std::unexpected(win32::Error(ERROR_INVALID_NAME, "open " + path));
    // Unlike OpenDir, this opens a reparse point itself. For a junction the identity read here
    // therefore differs from that of OpenDir's OpenSelf, and its reparse flag is set.
    HANDLE h = ::CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(win32::LastError("open " + path));
    // GENERIC_READ holds what the identity is read with.
    return std::make_unique<winHandle>(win32::Handle<kIdentityAccess>(h));
  }
  bool IsNotExist(const errs::Err& err) override { return common::fs::IsNotExist(err); }
  errs::Result<std::uint64_t> FreeBytes(const std::string& path) override {
    // GetDiskFreeSpaceExW needs the trailing backslash when the path is a network share.
    auto wide = win32::Wide(path + "\\");
    if (!wide) return std::unexpected(win32::Error(ERROR_INVALID_NAME, "GetDiskFreeSpaceExW " + path));
    ULARGE_INTEGER caller{}, total{}, free{};
    if (!::GetDiskFreeSpaceExW(wide->c_str(), &caller, &total, &free)) {
      return std::unexpected(win32::LastError("GetDiskFreeSpaceExW " + path));
    }
    // The figure available to the caller respects disk quotas, so it can be lower than the
    // volume's total free space.
    return static_cast<std::uint64_t>(caller.QuadPart);
  }
};

}  // namespace

std::shared_ptr<RestoreFS> NewRestoreFS() { return std::make_shared<winRestoreFS>(); }

}  // namespace kelvo::agent::push
