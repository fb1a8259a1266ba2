// Stack capture with the compiler's libbacktrace: it unwinds and reads the
// DWARF line tables of the running executable, inlined frames included.
#include <backtrace.h>
#include <cxxabi.h>

#include <cstdlib>
#include <mutex>

#include "common/errs/stack.h"

namespace kelvo::common::errs::stack {

namespace {

constexpr size_t kMaxFrames = 64;

void onError(void*, const char*, int) {}

backtrace_state* state() {
  static backtrace_state* s = backtrace_create_state(nullptr, /*threaded=*/1, onError, nullptr);
  return s;
}

std::string demangle(const char* name) {
  if (name[0] != '_' || name[1] != 'Z') return name;
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || !out) return name;
  std::string s(out);
  std::free(out);
  return s;
}

struct PCs {
  std::vector<uintptr_t> pcs;
};

int onPC(void* data, uintptr_t pc) {
  auto* d = static_cast<PCs*>(data);
  d->pcs.push_back(pc);
  return d->pcs.size() >= kMaxFrames ? 1 : 0;
}

// The frames of one return address: the inlined calls first, then the
// function that holds them.
int onLine(void* data, uintptr_t, const char* file, int line, const char* function) {
  auto* frames = static_cast<std::vector<Frame>*>(data);
  Frame f;
  if (function) f.function = demangle(function);
  if (file) f.file = file;
  f.line = line;
  frames->push_back(std::move(f));
  return 0;
}

void onSymbol(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
  if (symname) *static_cast<std::string*>(data) = demangle(symname);
}

// libbacktrace builds its symbol tables lazily; one lookup at a time keeps
// that simple to reason about (and the library is not instrumented for the
// thread sanitizer). Errors are not made on hot paths.
std::mutex symbolsMu;

std::vector<Frame> symbolizeLocked(backtrace_state* s, uintptr_t pc) {
  std::vector<Frame> lines;
  std::string symbol;
  if (s) {
    backtrace_pcinfo(s, pc, onLine, onError, &lines);
    backtrace_syminfo(s, pc, onSymbol, onError, &symbol);
  }
  // The debug information may name a member function without its class;
  // the symbol table has the full name of the outermost (non-inlined) one.
  if (lines.empty()) lines.push_back(Frame{});
  if (!symbol.empty()) lines.back().function = symbol;
  return lines;
}

}  // namespace

std::vector<Frame> Symbolize(std::uintptr_t pc) {
  std::lock_guard lock(symbolsMu);
  return symbolizeLocked(state(), pc);
}

std::vector<Frame> Capture() {
  std::vector<Frame> frames;
  backtrace_state* s = state();
  if (!s) return frames;
  std::lock_guard lock(symbolsMu);
  PCs pcs;
  backtrace_simple(s, 0, onPC, onError, &pcs);
  for (uintptr_t pc : pcs.pcs) {
    for (auto& f : symbolizeLocked(s, pc)) frames.push_back(std::move(f));
  }
  return frames;
}

}  // namespace kelvo::common::errs::stack
