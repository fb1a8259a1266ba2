// Processes on Windows: CreateProcessW with the standard handles attached
// (only those three are inherited, through the handle-list attribute), no
// console window, the command line quoted by the standard rules.
#include <windows.h>

#include <mutex>
#include <vector>

#include "common/command/process.h"
#include "common/fs/win32_windows.h"

namespace kelvo::common::command::internal {

namespace {

namespace w32 = fs::win32;

HANDLE toHandle(NativeHandle h) { return reinterpret_cast<HANDLE>(h); }
NativeHandle fromHandle(HANDLE h) { return reinterpret_cast<NativeHandle>(h); }

// Owns the process handle. Closing it in the destructor does not end the process.
class WinProcess final : public Process {
 public:
  explicit WinProcess(HANDLE h) : h_(h) {}
  ~WinProcess() override { ::CloseHandle(h_); }

  // The lock is taken only after the process has ended, so Kill is free to run during the wait.
  // Codes above the int range wrap: 0xC0000005 becomes -1073741819.
  errs::Result<ExitStatus> Wait() override {
    if (::WaitForSingleObject(h_, INFINITE) != WAIT_OBJECT_0) return std::unexpected(w32::LastError("wait"));
    DWORD code = 0;
    if (!::GetExitCodeProcess(h_, &code)) return std::unexpected(w32::LastError("GetExitCodeProcess"));
    std::lock_guard lock(mu_);
    done_ = true;
    return ExitStatus{static_cast<int>(code), ""};
  }

  // The exit code given here is 1, so Wait reports a killed process as code 1 with an empty
  // signal, not as -1 as on POSIX.
  void Kill() override {
    std::lock_guard lock(mu_);
    // The process handle keeps the process object alive, so this never
    // reaches another process.
    if (!done_) ::TerminateProcess(h_, 1);
  }

 private:
  HANDLE h_;
  std::mutex mu_;
  bool done_ = false;
};

bool isFile(const std::wstring& path) {
  DWORD a = ::GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// The sizing call counts the terminating null and the second call does not: for "abc" n is 4, then
// 3, and resize drops the extra character. Unset and empty both give an empty string.
std::wstring env(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return L"";
  std::wstring v(n, L'\0');
  n = ::GetEnvironmentVariableW(name, v.data(), n);
  v.resize(n);
  return v;
}

// Empty entries are dropped, so "a;;b" gives two parts and an empty PATH entry does not mean the
// current directory.
std::vector<std::wstring> split(const std::wstring& s) {
  std::vector<std::wstring> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(L';', start);
    if (end == std::wstring::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The file for a name with the executable extensions tried when it has none.
std::optional<std::wstring> withExtension(const std::wstring& base, const std::vector<std::wstring>& exts) {
  size_t slash = base.find_last_of(L"\\/");
  size_t dot = base.find_last_of(L'.');
  // A dot counts as an extension only after the last separator, so in "v1.2\tool" it does not. A
  // name with one is tried as it stands, then with each extension added; a bare name is not tried
  // alone.
  if (dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash) && isFile(base)) return base;
  for (const auto& e : exts) {
    if (isFile(base + e)) return base + e;
  }
  return std::nullopt;
}

}  // namespace

errs::Result<Program> LookPath(const std::string& name) {
  auto wname = w32::Wide(name);
  if (!wname) return std::unexpected(errs::Plain("exec: \"" + name + "\": invalid UTF-8 in the name"));
  std::wstring pathext = env(L"PATHEXT");
  auto exts = split(pathext.empty() ? L".com;.exe;.bat;.cmd" : pathext);
  // A colon counts as a directory part, so a drive-relative name such as "C:tool" skips the PATH
  // search.
  if (wname->find_first_of(L"\\/:") != std::wstring::npos) {
    if (auto f = withExtension(*wname, exts)) {
      std::string p = w32::Narrow(*f).value_or(name);
      return Program{p, p};
    }
    return std::unexpected(errs::Plain("exec: \"" + name + "\": file does not exist"));
  }
  // An earlier directory wins over an earlier extension: with the default list, tool.exe in the
  // first directory beats tool.com in the second.
  for (const auto& dir : split(env(L"PATH"))) {
    if (auto f = withExtension(dir + L"\\" + *wname, exts)) {
      std::string p = w32::Narrow(*f).value_or(name);
      return Program{p, p};
    }
  }
  return std::unexpected(errs::Plain("exec: \"" + name + "\": executable file not found in %PATH%"));
}

errs::Result<std::unique_ptr<Process>> Spawn(const SpawnParams& launch) {
  auto app = w32::Wide(launch.path);
  // The application is passed on its own, so CreateProcessW does not search for it; this line only
  // supplies the child's arguments.
  auto cmdline = w32::Wide(BuildCommandLine(launch.path, launch.args));
  if (!app || !cmdline) return std::unexpected(errs::Plain("exec: invalid UTF-8 in the command line"));

  // Inheritable duplicates of the three handles (the null device where none
  // is attached); the originals stay private to this process.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  // Holds one fresh duplicate per stream, so the values differ even when out and err are the same
  // handle. closer closes them on every return; a write end left open here would keep the reader
  // from seeing the end.
  std::vector<HANDLE> owned;
  struct Closer {
    std::vector<HANDLE>& hs;
    ~Closer() {
      for (HANDLE h : hs) ::CloseHandle(h);
    }
  } closer{owned};
  HANDLE std3[3];
  const NativeHandle given[3] = {launch.in, launch.out, launch.err};
  for (int i = 0; i < 3; ++i) {
    HANDLE h = INVALID_HANDLE_VALUE;
    if (given[i] == kNoHandle) {
      h = ::CreateFileW(L"NUL", i == 0 ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                        OPEN_EXISTING, 0, nullptr);
    } else if (!::DuplicateHandle(::GetCurrentProcess(), toHandle(given[i]), ::GetCurrentProcess(), &h, 0, TRUE,
                                  DUPLICATE_SAME_ACCESS)) {
      h = INVALID_HANDLE_VALUE;
    }
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(w32::LastError("fork/exec " + launch.path));
    owned.push_back(h);
    std3[i] = h;
  }

  // This first call is expected to fail; it only reports the buffer size needed for one attribute.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<std::uint8_t> attrBuf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
    return std::unexpected(w32::LastError("fork/exec " + launch.path));
  }
  // Declared after attrBuf and owned, so the list is deleted while both still exist. It points to
  // the handle array instead of copying it, so owned must not change after the update.
  struct AttrDeleter {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrDeleter() { ::DeleteProcThreadAttributeList(a); }
  } attrDeleter{attrs};
  // Only these handles reach the child, whatever else is inheritable.
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, owned.data(),
                                   owned.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return std::unexpected(w32::LastError("fork/exec " + launch.path));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = std3[0];
  si.StartupInfo.hStdOutput = std3[1];
  si.StartupInfo.hStdError = std3[2];
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  std::wstring line = *cmdline;  // CreateProcessW may write into it
  // Inheritance must be TRUE for the handle list to work. The null environment and directory are
  // taken from this process.
  if (!::CreateProcessW(app->c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &si.StartupInfo, &pi)) {
    return std::unexpected(w32::LastError("fork/exec " + launch.path));
  }
  ::CloseHandle(pi.hThread);
  return std::unique_ptr<Process>(std::make_unique<WinProcess>(pi.hProcess));
}

errs::Result<std::pair<NativeHandle, NativeHandle>> MakePipe() {
  HANDLE r = nullptr, w = nullptr;
  // Null attributes make both ends non-inheritable; Spawn makes inheritable duplicates of its own.
  if (!::CreatePipe(&r, &w, nullptr, 0)) return std::unexpected(w32::LastError("pipe"));
  return std::pair{fromHandle(r), fromHandle(w)};
}

errs::Result<size_t> ReadHandle(NativeHandle h, std::span<char> buf) {
  DWORD n = 0;
  // Without the cap a 4 GiB buffer would truncate to a DWORD of 0, and the empty read would look
  // like the end.
  DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 30));
  if (!::ReadFile(toHandle(h), buf.data(), want, &n, nullptr)) {
    DWORD e = ::GetLastError();
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return size_t{0};  // the writer closed its end
    return std::unexpected(w32::Error(e, "read |0"));
  }
  return size_t{n};
}

errs::Result<size_t> WriteHandle(NativeHandle h, std::span<const char> buf) {
  DWORD n = 0;
  // A buffer above 1 GiB is written only in part, so the caller has to go on from the returned
  // count.
  DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 30));
  if (!::WriteFile(toHandle(h), buf.data(), want, &n, nullptr)) return std::unexpected(w32::LastError("write |1"));
  return size_t{n};
}

errs::Status CloseHandle(NativeHandle h) {
  if (!::CloseHandle(toHandle(h))) return std::unexpected(w32::LastError("close"));
  return {};
}

}  // namespace kelvo::common::command::internal
