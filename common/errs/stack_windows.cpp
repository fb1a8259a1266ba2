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

Frame symbolizeLocked(DWORD64 addr) {
  Frame f;
  if (!initSymbols()) return f;
  HANDLE process = GetCurrentProcess();
  alignas(SYMBOL_INFO) char buf[sizeof(SYMBOL_INFO) + MAX_SYM_NAME];
  auto* sym = reinterpret_cast<SYMBOL_INFO*>(buf);
  sym->SizeOfStruct = sizeof(SYMBOL_INFO);
  sym->MaxNameLen = MAX_SYM_NAME;
  if (SymFromAddr(process, addr, nullptr, sym)) f.function.assign(sym->Name, sym->NameLen);
  IMAGEHLP_LINE64 line{};
  line.SizeOfStruct = sizeof(line);
  DWORD displacement = 0;
  if (SymGetLineFromAddr64(process, addr, &displacement, &line)) {
    f.file = line.FileName;
    f.line = static_cast<int>(line.LineNumber);
  }
  return f;
}

}  // namespace

std::vector<Frame> Symbolize(std::uintptr_t pc) {
  std::lock_guard lock(dbgHelpMu);
  return {symbolizeLocked(static_cast<DWORD64>(pc))};
}

std::vector<Frame> Capture() {
  void* addrs[kMaxFrames];
  USHORT n = RtlCaptureStackBackTrace(0, kMaxFrames, addrs, nullptr);
  std::vector<Frame> frames;
  frames.reserve(n);
  std::lock_guard lock(dbgHelpMu);
  for (USHORT i = 0; i < n; ++i) frames.push_back(symbolizeLocked(reinterpret_cast<DWORD64>(addrs[i])));
  return frames;
}

}  // namespace kelvo::common::errs::stack
