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
//                              (set-asides and a failure printed), the CA
//                              folder's set-aside (agent/pair/trustdir.cpp),
//                              the CAs a connection's trust pool takes
//                              (common/api/trust_folder.cpp; what it leaves
//                              out is warned on standard error), the
//                              certificate read by the gate
//                              (ReadJudgedFile); then the names in the
//                              ProgramData and the data folder
//   datafolder-probe squat     a user's vendor folder: made by the user, and
//                              writable by every account
//   datafolder-probe store     an earlier store in the data folder
//                              ("agent.db", made anew: Folder::Remove)
//   datafolder-probe replace   the start's private copy of the store: a new
//                              "agent.db.copy" renamed over "agent.db"
//                              (Folder::Rename), then the store read
//   datafolder-probe copy TEXT|-  a copy other accounts read: the data
//                              folder's "public-copy" given TEXT
//                              (Folder::Overwrite) or removed
//                              (Folder::RemoveUnheld, "-"), then read
//   datafolder-probe rename-ex whether the system takes the rename class
//                              that replaces a held file (a scratch file)
//   datafolder-probe hold PATH file|file-r|file-rw|file-rwd|folder RELEASE
//                              another program's open: a file read with no
//                              sharing at all (file) or sharing reading,
//                              writing and deleting as named, or a folder
//                              held as a command prompt holds its current
//                              folder (every sharing but deleting); prints
//                              "held" and keeps it until the file RELEASE
//                              exists, then prints what it reads from its
//                              handle ("holder-read")
//
// Every line the script looks at starts with a word it greps for. Built with
// KELVO_WINE_PROBE: wine gives every file the user it runs as for owner, so
// that user counts as the service's account here (datafolder_windows.cpp).
#define NOMINMAX
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <winternl.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "agent/pair/csr.h"
#include "common/api/api.h"
#include "common/api/trust_folder.h"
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

namespace kelvo::common::api {

// The one out-of-line member of api.h that the headers of the CA folder's
// set-aside name (api.cpp needs the TLS library, which has no Windows
// build here).
errs::FieldMap Purpose::Fields() const { return {{"purpose", Text()}}; }

}  // namespace kelvo::common::api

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
  // The CA folder's set-aside, as the start runs it: a refusal is set
  // aside, anything else (a CA another open holds) left where it is.
  auto aside = kelvo::agent::pair::SetAsideUntrustedCACerts(*data);
  if (!aside) {
    std::printf("start-failed %s\n", text(aside.error()).c_str());
    return 1;
  }
  for (const auto& a : *aside) {
    std::printf("ca-set-aside %s as %s: %s\n", a.path.c_str(), a.setAsideAs.c_str(), text(a.reason).c_str());
  }
  // A connection's trust pool: the CAs its rule admits; what it leaves out
  // is warned on the log (standard error).
  auto pems = kelvo::common::api::ReadDataFolderCAs(data->PathOf("trusted.d"), kelvo::common::slog::Default());
  if (!pems) std::printf("ca-pool-failed %s\n", text(pems.error()).c_str());
  for (const auto& pem : pems ? *pems : std::vector<std::string>{}) std::printf("ca-read \"%s\"\n", pem.c_str());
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

int store() {
  auto data = makeFolders();
  if (!data) return 1;
  if (auto gone = data->Remove("agent.db"); gone) std::printf("removed %s\n", data->PathOf("agent.db").c_str());
  auto h = data->Open("agent.db", os::ItemOpen::CreateNew, 0600);
  if (!h) {
    std::printf("error agent.db: %s\n", text(h.error()).c_str());
    return 1;
  }
  const std::string_view bytes = "the old store";
  DWORD n = 0;
  ::WriteFile(reinterpret_cast<HANDLE>(h->Get()), bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
  std::printf("made %s\n", data->PathOf("agent.db").c_str());
  return 0;
}

int replace() {
  auto data = makeFolders();
  if (!data) return 1;
  (void)data->Remove("agent.db.copy");
  if (!writeNew(*data, "agent.db.copy", "the new store")) return 1;
  auto st = data->Rename("agent.db.copy", "agent.db");
  if (st) {
    std::printf("replaced\n");
  } else {
    std::printf("replace-failed %s\n", text(st.error()).c_str());
  }
  auto bytes = data->Read("agent.db");
  std::printf("store-reads \"%s\"\n", bytes ? bytes->c_str() : text(bytes.error()).c_str());
  names(kData);
  return 0;
}

int copy(const std::string& textOrRemove) {
  auto data = makeFolders();
  if (!data) return 1;
  auto st = textOrRemove == "-" ? data->RemoveUnheld("public-copy")
                                : data->Overwrite("public-copy", textOrRemove, 0644);
  if (st) {
    std::printf("copy-changed\n");
  } else {
    std::printf("copy-failed %s: %s\n", kind(st.error()), text(st.error()).c_str());
  }
  auto bytes = data->Read("public-copy");
  std::printf("copy-reads %s\n", bytes ? ("\"" + *bytes + "\"").c_str() : kind(bytes.error()));
  return 0;
}

// The rename class that replaces a held file, asked of a scratch file: the
// answer tells which way Folder::Rename goes on this system.
int renameEx() {
  const std::wstring from = L"C:\\rename-ex-from", to = L"C:\\rename-ex-to";
  HANDLE f = ::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    std::printf("error rename-ex: %lu\n", ::GetLastError());
    return 1;
  }
  struct {
    ULONG flags;
    HANDLE root;
    ULONG length;
    WCHAR name[64];
  } info{0x1 | 0x2, nullptr, 0, {}};
  const std::wstring nt = L"\\??\\" + to;
  info.length = static_cast<ULONG>(nt.size() * sizeof(WCHAR));
  std::memcpy(info.name, nt.data(), info.length);
  IO_STATUS_BLOCK io{};
  const NTSTATUS st = ::NtSetInformationFile(f, &io, &info, sizeof info, static_cast<FILE_INFORMATION_CLASS>(65));
  ::CloseHandle(f);
  ::DeleteFileW(from.c_str());
  ::DeleteFileW(to.c_str());
  if (NT_SUCCESS(st)) {
    std::printf("rename-ex taken\n");
  } else {
    std::printf("rename-ex refused 0x%08lx\n", static_cast<unsigned long>(st));
  }
  return 0;
}

int hold(const std::string& path, const std::string& what, const std::string& release) {
  const bool folder = what == "folder";
  DWORD share = 0;
  if (what.starts_with("file-")) {
    for (char c : what.substr(5)) {
      share |= c == 'r' ? FILE_SHARE_READ : c == 'w' ? FILE_SHARE_WRITE : c == 'd' ? FILE_SHARE_DELETE : 0;
    }
  }
  HANDLE h = folder ? ::CreateFileW(os::Wide(path).c_str(), FILE_TRAVERSE | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr)
                    : ::CreateFileW(os::Wide(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::printf("error hold %s: %lu\n", path.c_str(), ::GetLastError());
    return 1;
  }
  std::printf("held %s\n", path.c_str());
  std::fflush(stdout);
  while (::GetFileAttributesW(os::Wide(release).c_str()) == INVALID_FILE_ATTRIBUTES) ::Sleep(50);
  if (!folder) {
    char buf[256];
    DWORD n = 0;
    ::SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    if (::ReadFile(h, buf, sizeof buf, &n, nullptr)) std::printf("holder-read \"%.*s\"\n", static_cast<int>(n), buf);
  }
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
  if (args.size() == 1 && args[0] == "store") return store();
  if (args.size() == 1 && args[0] == "replace") return replace();
  if (args.size() == 1 && args[0] == "rename-ex") return renameEx();
  if (args.size() == 2 && args[0] == "copy") return copy(args[1]);
  if (args.size() == 4 && args[0] == "hold") return hold(args[1], args[2], args[3]);
  std::fprintf(stderr,
               "usage: datafolder-probe make|start|squat|store|replace|copy TEXT|-|rename-ex|hold PATH "
               "file|file-r|file-rw|file-rwd|folder RELEASE\n");
  return 2;
}
