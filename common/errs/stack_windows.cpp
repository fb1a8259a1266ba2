// Stack capture on Windows.
//
// Return addresses come from RtlCaptureStackBackTrace, which walks the
// unwind tables (.pdata) that every x64 image carries, mingw-w64's included,
// without a lock of ours.
//
// Names and lines come from libbacktrace: our images are built by mingw-w64
// with DWARF debug information, which the system's debug-help library cannot
// read; libbacktrace reads DWARF from PE/COFF images. It is given the
// executable's path, since a Windows process has no /proc to find itself
// through.
#include <windows.h>

#include <string>

#include "common/errs/stack.h"
#include "common/errs/stack_sys.h"

namespace kelvo::common::errs::stack {

std::size_t CaptureAddresses(std::uintptr_t* out, std::size_t max) {
  void* addrs[kMaxFrames];
  const DWORD want = static_cast<DWORD>(max < kMaxFrames ? max : kMaxFrames);
  const USHORT n = RtlCaptureStackBackTrace(0, want, addrs, nullptr);
  for (USHORT i = 0; i < n; ++i) {
    // The address inside the call instruction, so that its line is the call's.
    out[i] = reinterpret_cast<std::uintptr_t>(addrs[i]) - 1;
  }
  return n;
}

namespace sys {

namespace {

// The executable's path in the ANSI code page (libbacktrace opens it with
// the C library's open); none when it cannot be read.
std::string executablePath() {
  std::string path(MAX_PATH, '\0');
  for (;;) {
    DWORD n = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
}

}  // namespace

void OnError(void*, const char*, int) {}

backtrace_state* State() {
  static backtrace_state* s = [] {
    // libbacktrace keeps the pointer: the path lives as long as the state.
    static const std::string path = executablePath();
    return backtrace_create_state(path.empty() ? nullptr : path.c_str(), /*threaded=*/1, OnError, nullptr);
  }();
  return s;
}

}  // namespace sys

}  // namespace kelvo::common::errs::stack
