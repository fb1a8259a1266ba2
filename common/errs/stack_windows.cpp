// Stack capture on Windows: RtlCaptureStackBackTrace for the return addresses
// and the debug help library for names and lines (serialised: DbgHelp is not
// thread-safe).
#include <windows.h>
// windows.h first: dbghelp.h depends on it.
#include <dbghelp.h>

#include <mutex>

#include "common/errs/stack.h"

namespace kelvo::common::errs::stack {

namespace {

constexpr USHORT kMaxFrames = 64;
std::mutex dbgHelpMu;

bool initSymbols() {
  static bool ok = [] {
    SymSetOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES);
    return SymInitialize(GetCurrentProcess(), nullptr, TRUE) != FALSE;
  }();
  return ok;
}

}  // namespace

std::vector<Frame> Capture() {
  void* addrs[kMaxFrames];
  USHORT n = RtlCaptureStackBackTrace(0, kMaxFrames, addrs, nullptr);
  std::vector<Frame> frames;
  frames.reserve(n);

  std::lock_guard lock(dbgHelpMu);
  bool symbols = initSymbols();
  HANDLE process = GetCurrentProcess();
  alignas(SYMBOL_INFO) char buf[sizeof(SYMBOL_INFO) + MAX_SYM_NAME];
  for (USHORT i = 0; i < n; ++i) {
    Frame f;
    if (symbols) {
      auto* sym = reinterpret_cast<SYMBOL_INFO*>(buf);
      sym->SizeOfStruct = sizeof(SYMBOL_INFO);
      sym->MaxNameLen = MAX_SYM_NAME;
      DWORD64 addr = reinterpret_cast<DWORD64>(addrs[i]);
      if (SymFromAddr(process, addr, nullptr, sym)) f.function.assign(sym->Name, sym->NameLen);
      IMAGEHLP_LINE64 line{};
      line.SizeOfStruct = sizeof(line);
      DWORD displacement = 0;
      if (SymGetLineFromAddr64(process, addr, &displacement, &line)) {
        f.file = line.FileName;
        f.line = static_cast<int>(line.LineNumber);
      }
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

}  // namespace kelvo::common::errs::stack
