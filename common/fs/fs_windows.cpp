// realFS on Windows: the Win32 file calls.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "common/fs/fs_internal.h"
#include "common/fs/win32_windows.h"
#include "common/util/random.h"

namespace kelvo::common::fs {

namespace {

namespace w32 = win32;

// Only these two tags count as links here; files with other reparse tags are reported as the
// ordinary files or folders they appear to be.
constexpr DWORD kTagSymlink = 0xA000000C;     // IO_REPARSE_TAG_SYMLINK
constexpr DWORD kTagMountPoint = 0xA0000003;  // IO_REPARSE_TAG_MOUNT_POINT

// The reparse data of a symbolic link or junction (REPARSE_DATA_BUFFER is a
// driver-kit type, so its user-mode layout is spelled out here).
struct ReparseHeader {
  // The name offsets and lengths are in bytes, and the offsets count from the path buffer after
  // the header, not from the start of the data. The fields add up to 16 bytes without padding,
  // which lets Readlink copy the raw bytes straight into this struct.
  DWORD tag;
  WORD dataLength;
  WORD reserved;
  WORD substituteNameOffset;
  WORD substituteNameLength;
  WORD printNameOffset;
  WORD printNameLength;
};

// Joins the two halves into one count, moves its zero to 1970 and scales to nanoseconds. A count
// of 116444736010000000 leaves 10000000 intervals, which is 1000000000 ns, one second after the
// start of 1970.
TimePoint timeOf(FILETIME ft) {
  std::uint64_t t = (std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
  // 100 ns intervals since 1601-01-01.
  std::int64_t unix100ns = static_cast<std::int64_t>(t) - 116444736000000000LL;
  return TimePoint(std::chrono::nanoseconds(unix100ns * 100));
}

// Builds Unix-style bits from the attributes: a plain file is 0666, or 0444 when read-only, and a
// folder adds 0111, giving 0777 or 0555. The link test comes first, so a link to a folder gets no
// ModeDir and the isDir derived from it is false.
std::uint32_t modeOf(DWORD attrs, bool symlink) {
  std::uint32_t m = (attrs & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  if (symlink) return m | ModeSymLink;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return m | ModeDir | 0111;
  return m;
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
  size_t cut = path.find_last_of("\\/");
  if (cut == std::string_view::npos || cut + 1 == path.size()) return std::string(path);
  return std::string(path.substr(cut + 1));
}

// The code is a parameter so that callers read GetLastError at the failing call, before another
// API call can replace it.
errs::Err pathError(DWORD code, const char* op, const std::string& path) {
  return std::make_shared<PathError>(op, path, w32::Error(code));
}

// Closes the handle on every way out of Stat and Readlink, including their error returns.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

// The find call describes the entry itself without following it, and puts the reparse tag in
// dwReserved0. That field has meaning only for a reparse point, so Lstat checks the attribute
// before calling this. A failed lookup counts as not a link.
bool isSymlinkTag(const std::wstring& wpath) {
  WIN32_FIND_DATAW fd{};
  HANDLE h = ::FindFirstFileW(wpath.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return false;
  ::FindClose(h);
  return fd.dwReserved0 == kTagSymlink || fd.dwReserved0 == kTagMountPoint;
}

// Owns the handle from construction on. path_ is kept only for error messages.
class WinFile final : public File {
 public:
  WinFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~WinFile() override {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }

  errs::Status Close() override {
    if (h_ == INVALID_HANDLE_VALUE) return std::unexpected(pathError(ERROR_INVALID_HANDLE, "close", path_));
    // The handle is given up before the call, so neither a second Close nor the destructor can
    // close a value the system may have handed out again.
    HANDLE h = std::exchange(h_, INVALID_HANDLE_VALUE);
    if (!::CloseHandle(h)) return std::unexpected(pathError(::GetLastError(), "close", path_));
    return {};
  }
  std::uintptr_t Fd() const override { return reinterpret_cast<std::uintptr_t>(h_); }

  // Makes one system call and may return fewer bytes than asked for. Zero means the end of the
  // input, or an empty buffer.
  errs::Result<size_t> Read(std::span<char> buf) override {
    DWORD n = 0;
    // The length parameter is 32 bits wide; the cap at 1 GiB keeps a larger size_t from being cut
    // off.
    DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 30));
    if (!::ReadFile(h_, buf.data(), want, &n, nullptr)) {
      DWORD e = ::GetLastError();
      // A broken pipe means the writing end has closed, which for a reader is the end of the
      // input.
      if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) return size_t{0};
      return std::unexpected(pathError(e, "read", path_));
    }
    return size_t{n};
  }

  // Unlike Read, goes on until the buffer is full or the file ends, so a short count means the end
  // was reached. After a failure partway only the error is returned, not the count so far. The
  // file position moves during the call and is restored after it, so calls on one file must not
  // overlap.
  errs::Result<size_t> ReadAt(std::span<char> buf, std::int64_t offset) override {
    if (offset < 0) return std::unexpected(pathError(ERROR_NEGATIVE_SEEK, "readat", path_));
    // Moving by zero from the current position just reports where it is.
    auto saved = Seek(0, 1);
    if (!saved) return std::unexpected(saved.error());
    size_t done = 0;
    errs::Err failure;
    while (done < buf.size()) {
      OVERLAPPED o{};
      std::uint64_t at = static_cast<std::uint64_t>(offset) + done;
      // The 64-bit offset is passed in two halves: 0x100000005 becomes Offset 5 and OffsetHigh 1.
      o.Offset = static_cast<DWORD>(at);
      o.OffsetHigh = static_cast<DWORD>(at >> 32);
      DWORD n = 0;
      DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size() - done, 1u << 30));
      if (!::ReadFile(h_, buf.data() + done, want, &n, &o)) {
        DWORD e = ::GetLastError();
        if (e != ERROR_HANDLE_EOF) failure = pathError(e, "readat", path_);
        break;
      }
      // Without this a read that succeeds with no bytes would repeat forever.
      if (n == 0) break;
      done += n;
    }
    (void)Seek(*saved, 0);  // ReadFile with an offset moves the file pointer; put it back
    if (failure) return std::unexpected(failure);
    return done;
  }

  // whence is 0 for the start, 1 for the current position and any other value for the end. The
  // result is the new position from the start of the file.
  errs::Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    LARGE_INTEGER d, pos;
    d.QuadPart = offset;
    DWORD method = whence == 0 ? FILE_BEGIN : whence == 1 ? FILE_CURRENT : FILE_END;
    if (!::SetFilePointerEx(h_, d, &pos, method)) return std::unexpected(pathError(::GetLastError(), "seek", path_));
    return pos.QuadPart;
  }

  // Sets the end of the file through the handle without moving the file position, which a seek
  // followed by SetEndOfFile would do.
  errs::Status Truncate(std::int64_t size) override {
    FILE_END_OF_FILE_INFO info{};
    info.EndOfFile.QuadPart = size;
    if (!::SetFileInformationByHandle(h_, FileEndOfFileInfo, &info, sizeof info)) {
      return std::unexpected(pathError(::GetLastError(), "truncate", path_));
    }
    return {};
  }

  // Loops until all bytes are written, so success returns buf.size().
  errs::Result<size_t> Write(std::span<const char> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      DWORD n = 0;
      DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size() - done, 1u << 30));
      if (!::WriteFile(h_, buf.data() + done, want, &n, nullptr)) {
        return std::unexpected(pathError(::GetLastError(), "write", path_));
      }
      done += n;
    }
    return done;
  }

  // The counterpart of ReadAt: it writes at absolute offsets and puts the file position back,
  // after a failure as well.
  errs::Result<size_t> WriteAt(std::span<const char> buf, std::int64_t offset) override {
    if (offset < 0) return std::unexpected(pathError(ERROR_NEGATIVE_SEEK, "writeat", path_));
    auto saved = Seek(0, 1);
    if (!saved) return std::unexpected(saved.error());
    size_t done = 0;
    errs::Err failure;
    while (done < buf.size()) {
      OVERLAPPED o{};
      std::uint64_t at = static_cast<std::uint64_t>(offset) + done;
      o.Offset = static_cast<DWORD>(at);
      o.OffsetHigh = static_cast<DWORD>(at >> 32);
      DWORD n = 0;
      DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size() - done, 1u << 30));
      if (!::WriteFile(h_, buf.data() + done, want, &n, &o)) {
        failure = pathError(::GetLastError(), "writeat", path_);
        break;
      }
      done += n;
    }
    (void)Seek(*saved, 0);
    if (failure) return std::unexpected(failure);
    return done;
  }

 private:
  HANDLE h_;
  std::string path_;
};

// Supplies the Windows calls; the operations not overridden here come from BaseFS. Each method
// converts its path to UTF-16 first and reports a path that can't be converted as
// ERROR_INVALID_NAME.
class WinFS final : public internal::BaseFS {
 public:
  errs::Status Link(const std::string& oldPath, const std::string& newPath) override {
    auto o = wide(oldPath), n = wide(newPath);
    if (!o || !n) return std::unexpected(pathError(ERROR_INVALID_NAME, "link", oldPath + " " + newPath));
    // The new name comes first in this call, the reverse of the order in Link.
    if (!::CreateHardLinkW(n->c_str(), o->c_str(), nullptr)) {
      return std::unexpected(pathError(::GetLastError(), "link", oldPath + " " + newPath));
    }
    return {};
  }

  errs::Result<FileInfo> Lstat(const std::string& path) override {
    auto wp = wide(path);
    if (!wp) return std::unexpected(pathError(ERROR_INVALID_NAME, "lstat", path));
    WIN32_FILE_ATTRIBUTE_DATA d{};
    // Reads the attributes of the link itself, not of its target; this is what sets Lstat apart
    // from Stat.
    if (!::GetFileAttributesExW(wp->c_str(), GetFileExInfoStandard, &d)) {
      return std::unexpected(pathError(::GetLastError(), "lstat", path));
    }
    bool link = (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && isSymlinkTag(*wp);
    FileInfo fi;
    fi.name = baseName(path);
    fi.size = static_cast<std::int64_t>((std::uint64_t{d.nFileSizeHigh} << 32) | d.nFileSizeLow);
    fi.mode = modeOf(d.dwFileAttributes, link);
    fi.modTime = timeOf(d.ftLastWriteTime);
    fi.isDir = (fi.mode & ModeDir) != 0;
    return fi;
  }

  errs::Result<FileInfo> Stat(const std::string& path) override {
    auto wp = wide(path);
    if (!wp) return std::unexpected(pathError(ERROR_INVALID_NAME, "stat", path));
    // Opening without FILE_FLAG_OPEN_REPARSE_POINT follows links to the target, so the result
    // can't be a link. Access 0 is enough to query metadata, sharing everything avoids clashes
    // with other users of the file, and the backup flag is required to open a folder.
    Handle h{::CreateFileW(wp->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
    if (h.h == INVALID_HANDLE_VALUE) return std::unexpected(pathError(::GetLastError(), "stat", path));
    BY_HANDLE_FILE_INFORMATION d{};
    if (!::GetFileInformationByHandle(h.h, &d)) return std::unexpected(pathError(::GetLastError(), "stat", path));
    FileInfo fi;
    fi.name = baseName(path);
    fi.size = static_cast<std::int64_t>((std::uint64_t{d.nFileSizeHigh} << 32) | d.nFileSizeLow);
    fi.mode = modeOf(d.dwFileAttributes, false);
    fi.modTime = timeOf(d.ftLastWriteTime);
    fi.isDir = (fi.mode & ModeDir) != 0;
    return fi;
  }

  // Translates the portable flags into an access mask, a creation disposition and attributes. The
  // returned WinFile owns the handle.
  errs::Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags, std::uint32_t perm) override {
    auto wp = wide(path);
    if (!wp) return std::unexpected(pathError(ERROR_INVALID_NAME, "open", path));
    DWORD access = 0;
    // The low two bits hold the access mode; the other flags are separate bits.
    switch (flags & 3) {
      case OpenWriteOnly:
        access = GENERIC_WRITE;
        break;
      case OpenReadWrite:
        access = GENERIC_READ | GENERIC_WRITE;
        break;
      default:
        access = GENERIC_READ;
    }
    // GENERIC_WRITE would also allow writing at any position. With only the append right left, the
    // system puts each write at the end of the file.
    if (flags & OpenAppend) access = (access & ~GENERIC_WRITE) | FILE_APPEND_DATA;
    DWORD disposition = OPEN_EXISTING;
    // The order matters: exclusive creation is tested first and so wins over truncation.
    // OpenExclusive without OpenCreate has no effect.
    if ((flags & (OpenCreate | OpenExclusive)) == (OpenCreate | OpenExclusive)) {
      disposition = CREATE_NEW;
    } else if ((flags & (OpenCreate | OpenTruncate)) == (OpenCreate | OpenTruncate)) {
      disposition = CREATE_ALWAYS;
    } else if (flags & OpenCreate) {
      disposition = OPEN_ALWAYS;
    } else if (flags & OpenTruncate) {
      disposition = TRUNCATE_EXISTING;
    }
    // Only the owner-write bit means anything here: without it a new file
    // is read-only.
    DWORD attrs = (flags & OpenCreate) && !(perm & 0200) ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
    if ((flags & 3) == OpenReadOnly) attrs |= FILE_FLAG_BACKUP_SEMANTICS;  // directories open too
    // Delete sharing is not granted, so while this handle is open others can't delete or rename
    // the file.
    HANDLE h = ::CreateFileW(wp->c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition, attrs,
                             nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(pathError(::GetLastError(), "open", path));
    return std::unique_ptr<File>(std::make_unique<WinFile>(h, path));
  }

  // Returns the entries sorted by name, because the find calls promise no order. An error partway
  // through discards the entries read so far.
  errs::Result<std::vector<DirEntry>> ReadDir(const std::string& path) override {
    auto wp = wide(Join(path, "*"));
    if (!wp) return std::unexpected(pathError(ERROR_INVALID_NAME, "open", path));
    WIN32_FIND_DATAW fd{};
    HANDLE h = ::FindFirstFileW(wp->c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(pathError(::GetLastError(), "open", path));
    std::vector<DirEntry> out;
    do {
      std::wstring_view wn(fd.cFileName);
      // In a do-while loop, continue still runs the condition, so skipping an entry moves on to
      // the next one.
      if (wn == L"." || wn == L"..") continue;
      auto name = w32::Narrow(wn);
      if (!name) continue;
      // The tag comes with the find data, so no second lookup per entry is needed, as it is in
      // Lstat.
      bool link = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                  (fd.dwReserved0 == kTagSymlink || fd.dwReserved0 == kTagMountPoint);
      FileInfo fi;
      fi.name = *name;
      fi.size = static_cast<std::int64_t>((std::uint64_t{fd.nFileSizeHigh} << 32) | fd.nFileSizeLow);
      fi.mode = modeOf(fd.dwFileAttributes, link);
      fi.modTime = timeOf(fd.ftLastWriteTime);
      fi.isDir = (fi.mode & ModeDir) != 0;
      out.push_back(internal::EntryFromInfo(fi));
    } while (::FindNextFileW(h, &fd));
    // Must be read before FindClose, which may change it. ERROR_NO_MORE_FILES is the normal end of
    // the listing; anything else is a failure.
    DWORD e = ::GetLastError();
    ::FindClose(h);
    if (e != ERROR_NO_MORE_FILES) return std::unexpected(pathError(e, "readdirent", path));
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.Name() < b.Name(); });
    return out;
  }

  errs::Result<std::string> Readlink(const std::string& path) override {
    auto wp = wide(path);
    if (!wp) return std::unexpected(pathError(ERROR_INVALID_NAME, "readlink", path));
    // The reparse flag opens the link itself rather than its target, and the backup flag allows
    // for links that are folders.
    Handle h{::CreateFileW(wp->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
    if (h.h == INVALID_HANDLE_VALUE) return std::unexpected(pathError(::GetLastError(), "readlink", path));
    std::vector<char> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD got = 0;
    if (!::DeviceIoControl(h.h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(), static_cast<DWORD>(buf.size()),
                           &got, nullptr)) {
      return std::unexpected(pathError(::GetLastError(), "readlink", path));
    }
    if (got < sizeof(ReparseHeader)) return std::unexpected(pathError(ERROR_INVALID_DATA, "readlink", path));
    ReparseHeader hdr;
    std::memcpy(&hdr, buf.data(), sizeof hdr);
    // A symbolic link has a flags word after the header; a junction has not.
    size_t pathBuffer = sizeof(ReparseHeader) + (hdr.tag == kTagSymlink ? 4 : 0);
    if (hdr.tag != kTagSymlink && hdr.tag != kTagMountPoint) {
      return std::unexpected(pathError(ERROR_NOT_A_REPARSE_POINT, "readlink", path));
    }
    size_t at = pathBuffer + hdr.printNameOffset, len = hdr.printNameLength;
    if (len == 0) {
      at = pathBuffer + hdr.substituteNameOffset;
      len = hdr.substituteNameLength;
    }
    // The offset and length come from the file system data, so they are checked against the bytes
    // actually received before the copy.
    if (at + len > got) return std::unexpected(pathError(ERROR_INVALID_DATA, "readlink", path));
    // The length is in bytes and a wchar_t takes two: 20 bytes make 10 characters.
    std::wstring target(len / 2, L'\0');
    std::memcpy(target.data(), buf.data() + at, len);
    if (target.starts_with(L"\\??\\")) target.erase(0, 4);
    auto narrow = w32::Narrow(target);
    if (!narrow) return std::unexpected(pathError(ERROR_INVALID_DATA, "readlink", path));
    return *narrow;
  }

  // Tries the path as a file and then as an empty folder, without asking first which it is. If
  // both calls fail with the same code, that code is returned as it is.
  errs::Status Remove(const std::string& path) override {
    auto wp = wide(path);
    if (!wp) return std::unexpected(pathError(ERROR_INVALID_NAME, "remove", path));
    if (::DeleteFileW(wp->c_str())) return {};
    DWORD e = ::GetLastError();
    if (::RemoveDirectoryW(wp->c_str())) return {};
    DWORD e1 = ::GetLastError();
    if (e1 != e) {
      // Both failed: report the failure that fits what the path is.
      DWORD a = ::GetFileAttributesW(wp->c_str());
      if (a == INVALID_FILE_ATTRIBUTES) {
        e = ::GetLastError();
      } else if (a & FILE_ATTRIBUTE_DIRECTORY) {
        e = e1;
      } else if (a & FILE_ATTRIBUTE_READONLY) {
        // DeleteFileW refuses read-only files, so the attribute is cleared and the deletion tried
        // once more.
        if (::SetFileAttributesW(wp->c_str(), a & ~FILE_ATTRIBUTE_READONLY)) {
          if (::DeleteFileW(wp->c_str())) return {};
          e = ::GetLastError();
        }
      }
    }
    return std::unexpected(pathError(e, "remove", path));
  }

  errs::Status Rename(const std::string& oldPath, const std::string& newPath) override {
    auto o = wide(oldPath), n = wide(newPath);
    if (!o || !n) return std::unexpected(pathError(ERROR_INVALID_NAME, "rename", oldPath + " " + newPath));
    // Replaces an existing file at the new name. Copying is not allowed for, so a rename to
    // another volume fails.
    if (!::MoveFileExW(o->c_str(), n->c_str(), MOVEFILE_REPLACE_EXISTING)) {
      return std::unexpected(pathError(::GetLastError(), "rename", oldPath + " " + newPath));
    }
    return {};
  }

  // Writes a new file beside the target, flushes it, closes it and renames it over the target, in
  // that order, so the name leads to the old bytes or to all of the new ones. Of perm only the
  // read bit for others counts: 0644 also gives the Users group read access, while 0600 leaves
  // access to SYSTEM and the Administrators.
  errs::Status WriteFileAtomic(const std::string& path, std::string_view data, std::uint32_t perm) override {
    auto target = wide(path);
    if (!target) return std::unexpected(pathError(ERROR_INVALID_NAME, "open", path));
    // The protected access list the file has from its creation on, whatever
    // its folder passes on: nothing wider ever exists, not even for a moment.
    // No owner is named: the creator (SYSTEM, or the Administrators for an
    // elevated administrator) owns it.
    const wchar_t* sddl = (perm & 0004) != 0 ? L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)"
                                             : L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";
    // Allocated by the conversion and freed with LocalFree. sa points into it, so it must last
    // until the create loop is done.
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) {
      return std::unexpected(pathError(::GetLastError(), "open", path));
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    std::string tmp;
    std::wstring wtmp;
    HANDLE h = INVALID_HANDLE_VALUE;
    // Only a name already taken is tried again, with a new random suffix; any other error ends the
    // loop at once, and so does a clash at tries == 100, the 101st attempt.
    for (int tries = 0; h == INVALID_HANDLE_VALUE; ++tries) {
      // Keeping the temporary file in the target's folder puts both on one volume, where the
      // rename needs no copy.
      tmp = path + ".tmp-" + std::to_string(util::UniformN(1ull << 32));
      wtmp = *wide(tmp);
      // CREATE_NEW never opens what is there, a reparse point included.
      h = ::CreateFileW(wtmp.c_str(), GENERIC_WRITE | DELETE, 0, &sa, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      DWORD e = h == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_SUCCESS;
      if (h == INVALID_HANDLE_VALUE && ((e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) || tries == 100)) {
        ::LocalFree(sd);
        return std::unexpected(pathError(e, "create", tmp));
      }
    }
    ::LocalFree(sd);
    // Until the rename the temporary file is removed on any failure.
    auto discard = [&](DWORD code, const char* op) -> errs::Status {
      // Marks the file for deletion when its handle closes, which needs the DELETE access asked
      // for at creation. The error code was read by the caller, before these calls could change
      // it.
      FILE_DISPOSITION_INFO gone{TRUE};
      ::SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
      ::CloseHandle(h);
      return std::unexpected(pathError(code, op, tmp));
    };
    for (size_t done = 0; done < data.size();) {
      DWORD n = 0;
      DWORD want = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
      if (!::WriteFile(h, data.data() + done, want, &n, nullptr)) return discard(::GetLastError(), "write");
      done += n;
    }
    // The bytes must be on the disk before the rename, or a power cut could leave the target's
    // name on a file with missing contents.
    if (!::FlushFileBuffers(h)) return discard(::GetLastError(), "sync");
    // The file was opened without sharing, so it has to be closed before it can be renamed. From
    // here on discard can't be used, as it needs the open handle, and cleanup goes by name.
    if (!::CloseHandle(h)) {
      DWORD e = ::GetLastError();
      ::DeleteFileW(wtmp.c_str());
      return std::unexpected(pathError(e, "close", tmp));
    }
    // The rename is written through: its metadata is on the disk when the
    // call returns, as a flush of the folder would make it.
    if (!::MoveFileExW(wtmp.c_str(), target->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      DWORD e = ::GetLastError();
      ::DeleteFileW(wtmp.c_str());
      return std::unexpected(pathError(e, "rename", tmp + " " + path));
    }
    return {};
  }

  errs::Status RemoveAtomicTemporaries(const std::string& path) override {
    return internal::RemoveWindowsAtomicTemporaries(path);
  }

  errs::Status Symlink(const std::string& oldName, const std::string& newName) override {
    auto o = wide(oldName), n = wide(newName);
    if (!o || !n) return std::unexpected(pathError(ERROR_INVALID_NAME, "symlink", oldName + " " + newName));
    // A relative target is relative to the link's folder.
    std::string target = oldName;
    // The target is resolved only to find out whether it is a folder; the link stores oldName as
    // given. For sub and C:\a\link the path looked at is C:\a\sub.
    if (VolumeLen(oldName) == 0 && !(oldName.starts_with("\\") || oldName.starts_with("/"))) {
      size_t cut = newName.find_last_of("\\/");
      if (cut != std::string::npos) target = newName.substr(0, cut + 1) + oldName;
    }
    DWORD flags = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    // Windows keeps file links and folder links apart, so the kind has to be chosen now. A target
    // that can't be examined gets a file link.
    if (auto st = Stat(target); st && st->isDir) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
    if (!::CreateSymbolicLinkW(n->c_str(), o->c_str(), flags)) {
      DWORD e = ::GetLastError();
      // Older systems refuse the unprivileged flag itself.
      if (e != ERROR_INVALID_PARAMETER || !::CreateSymbolicLinkW(n->c_str(), o->c_str(), flags & ~0x2u)) {
        // After a second attempt its own error is the one that matters; otherwise the first error
        // is reported.
        return std::unexpected(pathError(e == ERROR_INVALID_PARAMETER ? ::GetLastError() : e, "symlink",
                                         oldName + " " + newName));
      }
    }
    return {};
  }

 protected:
  // The permission argument is ignored: with no security attributes given, the folder takes its
  // access list from its parent.
  errs::Status Mkdir(const std::string& path, std::uint32_t) override {
    auto wp = wide(path);
    if (!wp) return std::unexpected(pathError(ERROR_INVALID_NAME, "mkdir", path));
    if (!::CreateDirectoryW(wp->c_str(), nullptr)) return std::unexpected(pathError(::GetLastError(), "mkdir", path));
    return {};
  }

  std::string TempDir() override {
    wchar_t buf[MAX_PATH + 2];
    DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
    std::wstring_view w(buf, n > 0 && n <= MAX_PATH + 1 ? n : 0);
    // Drops the trailing backslash that GetTempPathW adds. A drive root must keep it, because C:
    // alone means the current folder on that drive.
    if (w.size() > 3 && w.back() == L'\\') w.remove_suffix(1);  // keep "C:\"
    return w32::Narrow(w).value_or("C:\\Windows\\Temp");
  }
  char Separator(std::string_view) const override { return '\\'; }
  bool IsSeparator(std::string_view, char c) const override { return c == '\\' || c == '/'; }
  // Returns how many leading characters name the volume: 2 for C:\a, 6 for \\?\C:\a and 14 for
  // \\server\share\a. Zero means no volume, which Symlink uses to recognise relative targets.
  size_t VolumeLen(std::string_view path) const override {
    if (path.size() >= 2 && path[1] == ':') return 2;
    // Must come before the share test below, which would take the question mark or dot for a
    // server name.
    if (path.size() >= 6 && (path.starts_with("\\\\?\\") || path.starts_with("\\\\.\\")) && path[5] == ':') return 6;
    if (path.size() >= 2 && path.starts_with("\\\\")) {
      // \\server\share
      size_t host = path.find_first_of("\\/", 2);
      // A server without a share, or a share with nothing after it, is a volume name as a whole.
      if (host == std::string_view::npos) return path.size();
      size_t share = path.find_first_of("\\/", host + 1);
      return share == std::string_view::npos ? path.size() : share;
    }
    return 0;
  }
  // Two codes mean the name is taken: CreateDirectoryW reports ERROR_ALREADY_EXISTS and
  // CreateFileW with CREATE_NEW reports ERROR_FILE_EXISTS.
  bool IsExist(const errs::Err& err) const override {
    auto se = errs::As<errs::SysError>(err);
    return se && (se->code() == ERROR_ALREADY_EXISTS || se->code() == ERROR_FILE_EXISTS);
  }

 private:
  static std::optional<std::wstring> wide(const std::string& path) { return w32::Wide(path); }
};

}  // namespace

std::shared_ptr<FS> NewFS() {
  // Built on the first call and then shared by all callers; the language makes this initialisation
  // happen once even when threads race to it.
  static const std::shared_ptr<FS> shared = std::make_shared<WinFS>();
  return shared;
}

bool IsNotExist(const errs::Err& err) {
  auto se = errs::As<errs::SysError>(err);
  // The first code means the last component is missing, the second that a folder on the way to it
  // is. An error that holds no SysError gives false.
  return se && (se->code() == ERROR_FILE_NOT_FOUND || se->code() == ERROR_PATH_NOT_FOUND);
}

}  // namespace kelvo::common::fs
