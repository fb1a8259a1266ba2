#define NOMINMAX
#include <windows.h>
#include <aclapi.h>

#include <algorithm>

#include "common/fs/fs.h"
#include "common/fs/win32_windows.h"
#include "common/os/datafile.h"
#include "common/os/security_windows.h"
#include "common/os/wide_windows.h"

namespace kelvo::common::os {

namespace {

errs::Err refused(std::string msg, const std::string& path) {
  return errs::NewCode(kUntrustedCode, std::move(msg), "path", path);
}

struct handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~handle() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

// The file at path open for reading. A reparse point (link, junction) is
// opened itself, never what it leads to, and refused; a folder opens (with
// backup semantics) only to be refused. The data folder's own protected
// access list, which SecureDataDir sets on the vendor folder and passes on
// to every folder below, keeps other accounts from swapping the folders on
// the way, so only the file itself is judged here.
errs::Status openJudged(const std::string& path, bool judged, handle& out) {
  out.h = ::CreateFileW(Wide(path).c_str(), GENERIC_READ | READ_CONTROL,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (out.h == INVALID_HANDLE_VALUE) return std::unexpected(fs::win32::LastError("open " + path));
  if (!judged && !InDataVendorFolder(path)) return {};
  if (::GetFileType(out.h) != FILE_TYPE_DISK) return std::unexpected(refused("not a plain file", path));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(out.h, &info)) return std::unexpected(fs::win32::LastError("stat " + path));
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) {
    return std::unexpected(refused("not a plain file", path));
  }
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetSecurityInfo(out.h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                               nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return std::unexpected(fs::win32::Error(rc, "GetSecurityInfo " + path));
  errs::Err bad = NotServiceOwned(owner, dacl, path);
  ::LocalFree(sd);
  if (bad) return std::unexpected(errs::WrapCode(kUntrustedCode, bad));
  return {};
}

}  // namespace

errs::Status CheckDataFile(const std::string& path) {
  handle h;
  return openJudged(path, true, h);
}

namespace {

errs::Result<std::string> readFrom(const std::string& path, bool judged) {
  handle h;
  if (auto st = openJudged(path, judged, h); !st) return std::unexpected(st.error());
  std::string data;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.h, buf, sizeof buf, &n, nullptr)) return std::unexpected(fs::win32::LastError("read " + path));
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

}  // namespace

errs::Result<std::string> ReadDataFile(const std::string& path) { return readFrom(path, false); }
errs::Result<std::string> ReadJudgedFile(const std::string& path) { return readFrom(path, true); }

errs::Status SetAside(const std::string& path) {
  const std::string aside = SetAsideName(path);
  auto files = fs::NewFS();
  // RemoveAll does not follow reparse points inside.
  if (auto st = files->RemoveAll(aside); !st && !fs::IsNotExist(st.error())) return st;
  if (!::MoveFileExW(Wide(path).c_str(), Wide(aside).c_str(), 0)) {
    return std::unexpected(fs::win32::LastError("rename " + path + " " + aside));
  }
  return {};
}

}  // namespace kelvo::common::os
