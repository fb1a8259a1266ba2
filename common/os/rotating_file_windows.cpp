#define NOMINMAX
#include <windows.h>

#include <algorithm>

#include "common/fs/rights_windows.h"
#include "common/os/rotating_file_sys.h"
#include "common/os/wide_windows.h"

namespace kelvo::common::os::rotsys {

namespace {

std::string lastErrorText(DWORD code) {
  char* buf = nullptr;
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<LPSTR>(&buf), 0, nullptr);
  std::string text = n && buf ? std::string(buf, n) : "Win32 error " + std::to_string(code);
  if (buf) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  return text;
}

errs::Err winErr(std::string op, DWORD code = ::GetLastError()) {
  return std::make_shared<errs::SysError>(static_cast<int>(code), std::move(op), lastErrorText(code));
}

HANDLE native(Handle h) { return reinterpret_cast<HANDLE>(h); }

// The log's own files come from the data folder's opens (Folder::Open),
// which give a handle exactly the rights asked, and reach here as plain
// handles: each call checks the right it needs (every right of all, one of
// any) as the system granted it, and fails as Windows would without it.
errs::Err need(Handle h, ACCESS_MASK all, ACCESS_MASK any, const std::string& op) {
  return fs::win32::CheckGranted(native(h), all, any, op);
}

// Everyone may read, write and delete or rename the file while it is open:
// log readers must not block a rotation.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// What the open found at name is a link (or other reparse point): the
// system's "cannot resolve the name", as too many links would give.
constexpr DWORD kLinkError = ERROR_CANT_RESOLVE_FILENAME;

// The reparse point itself is opened, never what it leads to, and refused.
errs::Result<Handle> open(const std::string& name, DWORD access, DWORD disposition) {
  HANDLE h = ::CreateFileW(Wide(name).c_str(), access, kShareAll, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(winErr("open " + name));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) {
    errs::Err err = winErr("stat " + name);
    ::CloseHandle(h);
    return std::unexpected(err);
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    ::CloseHandle(h);
    return std::unexpected(winErr("open " + name, kLinkError));
  }
  return reinterpret_cast<Handle>(h);
}

}  // namespace

errs::Result<Handle> OpenRead(const std::string& name) { return open(name, GENERIC_READ, OPEN_EXISTING); }

// Windows has no permission bits of this kind: perm is not used.
errs::Result<Handle> Create(const std::string& name, std::uint32_t) {
  return open(name, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
}

errs::Result<std::uint64_t> Size(Handle h) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(native(h), &size)) return std::unexpected(winErr("stat"));
  return static_cast<std::uint64_t>(size.QuadPart);
}

Written Write(Handle h, std::span<const std::byte> data) {
  Written w;
  if ((w.err = need(h, 0, FILE_WRITE_DATA | FILE_APPEND_DATA, "write"))) return w;
  while (w.n < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - w.n, 1u << 30));
    DWORD done = 0;
    if (!::WriteFile(native(h), data.data() + w.n, chunk, &done, nullptr)) {
      w.err = winErr("write");
      break;
    }
    w.n += done;
  }
  return w;
}

errs::Result<size_t> Read(Handle h, std::span<std::byte> buf) {
  if (errs::Err denied = need(h, FILE_READ_DATA, 0, "read")) return std::unexpected(denied);
  DWORD chunk = static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 30));
  DWORD done = 0;
  if (!::ReadFile(native(h), buf.data(), chunk, &done, nullptr)) return std::unexpected(winErr("read"));
  return static_cast<size_t>(done);
}

errs::Status Close(Handle h) {
  if (!::CloseHandle(native(h))) return std::unexpected(winErr("close"));
  return {};
}

errs::Status Sync(Handle h) {
  if (errs::Err denied = need(h, 0, FILE_WRITE_DATA | FILE_APPEND_DATA, "sync")) return std::unexpected(denied);
  if (!::FlushFileBuffers(native(h))) return std::unexpected(winErr("sync"));
  return {};
}

errs::Status Rename(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return std::unexpected(winErr("rename " + from + " " + to));
  }
  return {};
}

errs::Status Remove(const std::string& name) {
  if (!::DeleteFileW(Wide(name).c_str())) return std::unexpected(winErr("remove " + name));
  return {};
}

bool IsNotExist(const errs::Err& err) {
  auto se = errs::As<errs::SysError>(err);
  return se && (se->code() == ERROR_FILE_NOT_FOUND || se->code() == ERROR_PATH_NOT_FOUND);
}

errs::Err NotOpen(const std::string& op) { return winErr(op, ERROR_INVALID_PARAMETER); }

}  // namespace kelvo::common::os::rotsys
