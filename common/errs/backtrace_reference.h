// The reference the stack namer is checked against, for its tests and its
// benchmark (never the programs): libbacktrace's frames of an address, and
// names demangled as the stack texts show them.
#pragma once

#include <backtrace.h>
#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/errs/stack_sys.h"

namespace kelvo::common::errs::stack::reference {

inline std::string Demangled(const std::string& name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || !out) return name;
  std::string s(out);
  std::free(out);
  return s;
}

// libbacktrace's frames of one address, as the stack texts took them: the
// inlined calls first, the outermost named from the symbol table.
inline std::vector<Frame> LibbacktraceFrames(backtrace_state* state, std::uintptr_t pc) {
  std::vector<Frame> frames;
  std::string symbol;
  backtrace_pcinfo(
      state, pc,
      [](void* data, std::uintptr_t, const char* file, int line, const char* function) {
        static_cast<std::vector<Frame>*>(data)->push_back({function ? function : "", file ? file : "", line});
        return 0;
      },
      [](void*, const char*, int) {}, &frames);
  backtrace_syminfo(
      state, pc,
      [](void* data, std::uintptr_t, const char* name, std::uintptr_t, std::uintptr_t) {
        if (name) *static_cast<std::string*>(data) = name;
      },
      [](void*, const char*, int) {}, &symbol);
  if (!symbol.empty()) {
    if (frames.empty()) frames.emplace_back();
    frames.back().function = symbol;
  }
  return frames;
}

}  // namespace kelvo::common::errs::stack::reference
