// The service's data folder on Windows (common/os/datafolder_windows.cpp and
// the gate of common/os/datafile.cpp), built with mingw-w64 and run under
// wine by scripts/check-datafolder-wine.sh, with other programs' opens held
// on the service's files and on a vendor folder a user made.
//
//   datafolder-probe make      the service's start: the vendor and the data
//                              folder (Folder::MakeService), the certificate
//                              (read by every local user) and a CA in
//                              trusted.d, made when missing
//   datafolder-probe start     what a start does with them: the folders made
//                              (set-asides and a failure printed), each CA
//                              judged as the CA folder's set-aside judges it
//                              (a refusal set aside, anything else left),
//                              the CAs read as a connection's trust pool
//                              reads them, the certificate read by the gate
//                              (ReadJudgedFile); then the names in the
//                              ProgramData and the data folder
//   datafolder-probe squat     a user's vendor folder: made by the user, and
//                              writable by every account
//   datafolder-probe hold PATH file|folder RELEASE
//                              another program's open: a file read with no
//                              sharing at all, or a folder held as a
//                              command prompt holds its current folder
//                              (every sharing but deleting); prints "held"
//                              and keeps it until the file RELEASE exists
//
// Every line the script looks at starts with a word it greps for. Built with
// KELVO_WINE_PROBE: wine gives every file the user it runs as for owner, so
// that user counts as the service's account here (datafolder_windows.cpp).
#define NOMINMAX
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/errs/errors.h"
#include "common/os/datafile.h"
#include "common/os/datafolder.h"
#include "common/os/os.h"
#include "common/os/wide_windows.h"

namespace kelvo::common::os {

// What the probe takes from os.cpp, which needs the whole platform: paths
// as Windows takes them, and ProgramData from the environment.
errs::Result<std::string> NativePath(std::string_view path) { return std::string(path); }

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!joined.empty() && joined.back() != '\\') joined += '\\';
    joined += p;
  }
  return joined;
}

errs::Result<std::string> ProgramDataFolder() {
  char buf[MAX_PATH];
  const DWORD n = ::GetEnvironmentVariableA("ProgramData", buf, sizeof buf);
  if (n == 0 || n >= sizeof buf) return std::string("C:\\ProgramData");
  return std::string(buf, n);
}

}  // namespace kelvo::common::os

namespace os = kelvo::common::os;

namespace {

const std::string kData = os::DataVendorFolder() + "\\agent";

// The error's message with its path, without its stack.
std::string text(const kelvo::common::errs::Err& e) {
  if (!e) return "";
  auto n = kelvo::common::errs::As<kelvo::common::errs::Error>(e);
  if (!n) return e->Text();
  std::string out = n->Message();
  for (const auto& [k, v] : n->Fields()) {
    if (k == "path" && v.AsText()) out += " (path " + *v.AsText() + ")";
  }
  return out;
}

// "untrusted", "in-use", "missing" or "error": what a failure is to its
// callers.
const char* kind(const kelvo::common::errs::Err& e) {
  if (os::IsUntrusted(e)) return "untrusted";
  if (os::IsInUse(e)) return "in-use";
  auto se = kelvo::common::errs::As<kelvo::common::errs::SysError>(e);
  if (se && (se->code() == ERROR_FILE_NOT_FOUND || se->code() == ERROR_PATH_NOT_FOUND)) return "missing";
  return "error";
}

void names(const std::string& folder) {
  WIN32_FIND_DATAW fd;
  HANDLE h = ::FindFirstFileW(os::Wide(folder + "\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring n = fd.cFileName;
    if (n == L"." || n == L"..") continue;
    std::printf("name %s\\%ls\n", folder.c_str(), n.c_str());
  } while (::FindNextFileW(h, &fd));
  ::FindClose(h);
}

os::SetAsides made;

kelvo::common::errs::Result<os::Folder> makeFolders() {
  auto data = os::Folder::MakeService(kData, &made);
  for (const auto& s : made) std::printf("set-aside %s as %s: %s\n", s.path.c_str(), s.as.c_str(), text(s.reason).c_str());
  if (!data) std::printf("start-failed %s\n", text(data.error()).c_str());
  return data;
}

bool writeNew(const os::Folder& in, const char* name, std::string_view bytes) {
  auto h = in.Open(name, os::ItemOpen::CreateNew, 0644);
  if (!h) {
    std::printf("error %s: %s\n", name, text(h.error()).c_str());
    return false;
  }
  DWORD n = 0;
  ::WriteFile(reinterpret_cast<HANDLE>(h->Get()), bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
  std::printf("made %s\n", in.PathOf(name).c_str());
  return true;
}

int make() {
  auto data = makeFolders();
  if (!data) return 1;
  auto trusted = data->Sub("trusted.d", true, 0755);
  if (!trusted) {
    std::printf("error trusted.d: %s\n", text(trusted.error()).c_str());
    return 1;
  }
  return writeNew(*data, "endpoint.crt", "the service's certificate") && writeNew(*trusted, "ca.crt", "the service's CA")
             ? 0
             : 1;
}

int start() {
  auto data = makeFolders();
  names(os::FolderAndName(os::DataVendorFolder()).first);
  if (!data) return 1;
  auto trusted = data->Sub("trusted.d", true, 0755, &made);
  if (!trusted) {
    std::printf("start-failed %s\n", text(trusted.error()).c_str());
    return 1;
  }
  auto listed = trusted->Names();
  for (const auto& name : listed ? *listed : std::vector<std::string>{}) {
    if (!name.ends_with(".crt")) continue;
    // The CA folder's set-aside (agent/pair/trustdir.cpp): a refusal is set
    // aside, anything else left where it is.
    auto own = trusted->Open(name, os::ItemOpen::Read);
    if (!own && os::IsUntrusted(own.error())) {
      auto as = trusted->SetAsideFresh(name);
      std::printf("ca-set-aside %s %s\n", name.c_str(), as ? as->c_str() : text(as.error()).c_str());
      continue;
    }
    if (!own) std::printf("ca-left %s %s: %s\n", name.c_str(), kind(own.error()), text(own.error()).c_str());
    // A connection's trust pool (common/api/trust.cpp): a CA in use is left
    // out of this connection's pool, and read again at the next.
    auto bytes = trusted->Read(name);
    if (bytes) {
      std::printf("ca-read %s \"%s\"\n", name.c_str(), bytes->c_str());
    } else {
      std::printf("ca-not-read %s %s: %s\n", name.c_str(), kind(bytes.error()), text(bytes.error()).c_str());
    }
  }
  auto cert = os::ReadJudgedFile(data->PathOf("endpoint.crt"));
  if (cert) {
    std::printf("cert-read \"%s\"\n", cert->c_str());
  } else {
    std::printf("cert-not-read %s: %s\n", kind(cert.error()), text(cert.error()).c_str());
  }
  names(kData);
  names(kData + "\\trusted.d");
  return 0;
}

int squat() {
  const std::wstring vendor = os::Wide(os::DataVendorFolder());
  if (!::CreateDirectoryW(vendor.c_str(), nullptr)) {
    std::printf("error mkdir: %lu\n", ::GetLastError());
    return 1;
  }
  // Every account may write it: wine keeps the grant as the folder's mode.
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;WD)", SDDL_REVISION_1, &sd, nullptr) ||
      !::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
    std::printf("error sddl: %lu\n", ::GetLastError());
    return 1;
  }
  const DWORD rc = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(vendor.c_str()), SE_FILE_OBJECT,
                                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                           nullptr, dacl, nullptr);
  ::LocalFree(sd);
  if (rc != ERROR_SUCCESS) {
    std::printf("error set list: %lu\n", rc);
    return 1;
  }
  HANDLE f = ::CreateFileW((vendor + L"\\the user's").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ::CloseHandle(f);
  std::printf("squatted %s\n", os::DataVendorFolder().c_str());
  return 0;
}

int hold(const std::string& path, const std::string& what, const std::string& release) {
  const bool folder = what == "folder";
  HANDLE h = folder ? ::CreateFileW(os::Wide(path).c_str(), FILE_TRAVERSE | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr)
                    : ::CreateFileW(os::Wide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::printf("error hold %s: %lu\n", path.c_str(), ::GetLastError());
    return 1;
  }
  std::printf("held %s\n", path.c_str());
  std::fflush(stdout);
  while (::GetFileAttributesW(os::Wide(release).c_str()) == INVALID_FILE_ATTRIBUTES) ::Sleep(50);
  ::CloseHandle(h);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "make") return make();
  if (args.size() == 1 && args[0] == "start") return start();
  if (args.size() == 1 && args[0] == "squat") return squat();
  if (args.size() == 4 && args[0] == "hold") return hold(args[1], args[2], args[3]);
  std::fprintf(stderr, "usage: datafolder-probe make|start|squat|hold PATH file|folder RELEASE\n");
  return 2;
}
