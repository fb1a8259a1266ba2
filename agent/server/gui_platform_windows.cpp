// The tray supervisor's processes on Windows: the Toolhelp process list,
// QueryFullProcessImageNameW, the owner from the process token, and
// CreateProcessAsUserW with the console user's token.
#include <windows.h>
#include <tlhelp32.h>

#include <vector>

#include "agent/server/gui_platform.h"
#include "common/fs/fs.h"
#include "common/fs/win32_windows.h"

namespace kelvo::agent::server {

namespace {

namespace w32 = common::fs::win32;

// Serves for process and token handles alike and closes the handle it owns. OpenProcessToken and
// StartAsUser cast the Handle they get straight to this type, so callers must pass only handles
// that this platform returned.
struct kernelHandle final : GUIPlatform::Handle {
  explicit kernelHandle(HANDLE h) : h(h) {}
  ~kernelHandle() override {
    if (h) ::CloseHandle(h);
  }
  HANDLE h;
};

// Owns the process handle from CreateProcessAsUserW. While that handle is open, Windows keeps the
// process object and does not give its PID to another process.
class winProcess final : public GUIPlatform::Process {
 public:
  winProcess(HANDLE h, DWORD pid) : h_(h), pid_(pid) {}
  ~winProcess() override { ::CloseHandle(h_); }
  std::int32_t PID() const override { return static_cast<std::int32_t>(pid_); }
  // Blocks without a time limit. Each exit code comes back as a value, so code 3 gives "exit
  // status 3"; an error means that the wait or the query itself failed.
  errs::Result<std::string> Wait() override {
    if (::WaitForSingleObject(h_, INFINITE) != WAIT_OBJECT_0) return std::unexpected(w32::LastError("wait"));
    DWORD code = 0;
    if (!::GetExitCodeProcess(h_, &code)) return std::unexpected(w32::LastError("GetExitCodeProcess"));
    return "exit status " + std::to_string(code);
  }
  // Termination is only started here: the process may still exist for a moment after the call
  // returns, and it then reports exit code 1.
  errs::Status Kill() override {
    if (!::TerminateProcess(h_, 1)) return std::unexpected(w32::LastError("TerminateProcess"));
    return {};
  }

 private:
  HANDLE h_;
  DWORD pid_;
};

std::optional<std::string> imagePath(DWORD pid) {
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return std::nullopt;
  wchar_t buf[MAX_PATH * 4];
  // Goes in as the buffer size in characters and comes back as the path length without the closing
  // zero. A path that does not fit makes the call fail, which ends in nullopt.
  DWORD n = static_cast<DWORD>(std::size(buf));
  BOOL ok = ::QueryFullProcessImageNameW(h, 0, buf, &n);
  ::CloseHandle(h);
  if (!ok) return std::nullopt;
  return w32::Narrow(std::wstring_view(buf, n));
}

// A command line in the form CreateProcess splits again: each argument
// quoted when it holds a blank or a quote.
std::wstring commandLine(const GUIPlatform::Command& cmd) {
  auto quote = [](const std::wstring& a) {
    // An empty argument must be quoted too, or it would vanish when the line is split again.
    if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) return a;
    std::wstring out = L"\"";
    size_t slashes = 0;
    for (wchar_t c : a) {
      if (c == L'\\') {
        ++slashes;
        continue;
      }
      if (c == L'"') out.append(slashes * 2 + 1, L'\\');
      else out.append(slashes, L'\\');
      slashes = 0;
      out += c;
    }
    // The closing quote comes next, and a single backslash before it would escape it and join the
    // next argument to this one.
    out.append(slashes * 2, L'\\');
    return out + L"\"";
  };
  std::wstring line = quote(w32::Wide(cmd.Path).value_or(L""));
  for (const auto& a : cmd.Args) line += L" " + quote(w32::Wide(a).value_or(L""));
  return line;
}

// Keeps no state between calls. The context parameters are not read, so a caller's deadline does
// not cut a system call short.
class winGUIPlatform final : public GUIPlatform {
 public:
  errs::Result<std::vector<Entry>> Processes(const sync::Context&) override {
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return std::unexpected(w32::LastError("CreateToolhelp32Snapshot"));
    std::vector<Entry> out;
    PROCESSENTRY32W pe{};
    // Process32FirstW fails unless the structure's size is set beforehand.
    pe.dwSize = sizeof pe;
    for (BOOL ok = ::Process32FirstW(snap, &pe); ok; ok = ::Process32NextW(snap, &pe)) {
      // A process that cannot be opened or whose path cannot be read is left out of the list,
      // without failing the call.
      if (auto path = imagePath(pe.th32ProcessID)) out.push_back({static_cast<std::int32_t>(pe.th32ProcessID), *path});
    }
    ::CloseHandle(snap);
    return out;
  }

  errs::Result<std::string> ProcessOwner(const sync::Context&, std::int32_t pid) override {
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!h) return std::unexpected(w32::LastError("OpenProcess"));
    HANDLE token = nullptr;
    BOOL ok = ::OpenProcessToken(h, TOKEN_QUERY, &token);
    ::CloseHandle(h);
    if (!ok) return std::unexpected(w32::LastError("OpenProcessToken"));
    // The first query passes no buffer and only learns the size, so its failure is expected and
    // its result ignored.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buf(size ? size : 1);
    ok = ::GetTokenInformation(token, TokenUser, buf.data(), size, &size);
    ::CloseHandle(token);
    if (!ok) return std::unexpected(w32::LastError("GetTokenInformation"));
    // The SID that user points to lies inside buf as well, so buf must live until the account
    // lookup is done.
    auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
    wchar_t name[256], domain[256];
    DWORD nameLen = 256, domainLen = 256;
    SID_NAME_USE use;
    if (!::LookupAccountSidW(nullptr, user->User.Sid, name, &nameLen, domain, &domainLen, &use)) {
      return std::unexpected(w32::LastError("LookupAccountSid"));
    }
    return w32::Narrow(domain).value_or("") + "\\" + w32::Narrow(name).value_or("");
  }

  errs::Status LookupProcess(const sync::Context&, std::int32_t pid) override {
    HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!h) return std::unexpected(w32::LastError("OpenProcess"));
    // An exited process can still be opened while someone holds a handle to it, as winProcess
    // does. The zero wait tells the two apart: a signalled handle means it has ended. SYNCHRONIZE
    // is requested above for this wait.
    DWORD state = ::WaitForSingleObject(h, 0);
    ::CloseHandle(h);
    if (state == WAIT_OBJECT_0) return std::unexpected(errs::New("process not found"));
    return {};
  }

  errs::Result<std::string> ProcessPath(const sync::Context&, std::int32_t pid) override {
    auto path = imagePath(static_cast<DWORD>(pid));
    if (!path) return std::unexpected(w32::LastError("QueryFullProcessImageName"));
    return *path;
  }

  errs::Result<std::unique_ptr<Handle>> OpenProcess(std::int32_t pid) override {
    HANDLE h = ::OpenProcess(0x400, FALSE, static_cast<DWORD>(pid));
    if (!h) return std::unexpected(w32::LastError());
    return std::unique_ptr<Handle>(std::make_unique<kernelHandle>(h));
  }

  errs::Result<std::unique_ptr<Handle>> OpenProcessToken(Handle& process) override {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(static_cast<kernelHandle&>(process).h, 0xF01FF, &token)) {
      return std::unexpected(w32::LastError());
    }
    return std::unique_ptr<Handle>(std::make_unique<kernelHandle>(token));
  }

  errs::Result<std::shared_ptr<Process>> StartAsUser(const Command& cmd, Handle& token) override {
    auto app = w32::Wide(cmd.Path);
    if (!app) return std::unexpected(w32::Error(ERROR_INVALID_NAME));
    // Kept in a variable of its own because CreateProcessAsUserW may write into the command line
    // buffer.
    std::wstring line = commandLine(cmd);
    // The environment block: each entry ends with a zero, the block with
    // one more.
    std::wstring env;
    for (const auto& e : cmd.Env) env += w32::Wide(e).value_or(L"") + L'\0';
    env += L'\0';
    // Without a desktop the new process would take the service's own,
    // whose window station shows nothing to the user.
    std::wstring desktop = w32::Wide(cmd.Desktop).value_or(L"");
    STARTUPINFOW si{};
    si.cb = sizeof si;
    // STARTUPINFOW only borrows this pointer, so desktop must outlive the call below.
    si.lpDesktop = desktop.empty() ? nullptr : desktop.data();
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessAsUserW(static_cast<kernelHandle&>(token).h, app->c_str(), line.data(), nullptr, nullptr,
                                FALSE, CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, env.data(), nullptr, &si,
                                &pi)) {
      return std::unexpected(w32::LastError());
    }
    ::CloseHandle(pi.hThread);
    // The process handle passes to winProcess, which closes it; the thread handle has no further
    // use and is already closed.
    return std::shared_ptr<Process>(std::make_shared<winProcess>(pi.hProcess, pi.dwProcessId));
  }

  std::string Getenv(const std::string& name) override {
    auto w = w32::Wide(name);
    if (!w) return "";
    wchar_t buf[32768];
    DWORD n = ::GetEnvironmentVariableW(w->c_str(), buf, static_cast<DWORD>(std::size(buf)));
    // Zero means unset or empty, and a count that reaches the buffer size means the value did not
    // fit. Both give an empty string, so callers cannot tell them apart.
    if (n == 0 || n >= std::size(buf)) return "";
    return w32::Narrow(std::wstring_view(buf, n)).value_or("");
  }

  errs::Status Stat(const std::string& path) override {
    auto w = w32::Wide(path);
    if (!w) return std::unexpected(w32::Error(ERROR_INVALID_NAME));
    if (::GetFileAttributesW(w->c_str()) == INVALID_FILE_ATTRIBUTES) return std::unexpected(w32::LastError("CreateFile " + path));
    return {};
  }

  bool IsNotExist(const errs::Err& err) override { return common::fs::IsNotExist(err); }
};

}  // namespace

std::shared_ptr<GUIPlatform> NewGUIPlatform() { return std::make_shared<winGUIPlatform>(); }

}  // namespace kelvo::agent::server
