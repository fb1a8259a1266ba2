// A small program that names its own stacks the way the service does, built
// for Linux and for Windows (mingw-w64) by scripts/check-stack-wine.sh,
// which runs the Windows build under wine and compares the two.
//
//   stack-probe           prints the stacks of a few places of its own code:
//                         each captured address of the program up to main,
//                         with its inlined calls (marked "inlined"), then
//                         the trimmed stack text an error made there shows
//   stack-probe --name    names the link-time addresses read from standard
//                         input ("0xADDR ..." lines) with the program's own
//                         reader, one block per address, as
//                         scripts/check-stack-wine.sh compares them with
//                         binutils' addr2line
//
// The places: calls inlined two deep, a lambda, a member function of a
// class template, a function of an anonymous namespace, a call through
// std::function and a thread's function, all below a few functions that are
// never inlined.
#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/errs/errors.h"
#include "common/errs/stack.h"
#include "common/errs/stack_sys.h"

namespace stack = kelvo::common::errs::stack;

namespace kelvo::stackprobe {

std::string demangled(const std::string& name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || !out) return name;
  std::string s(out);
  std::free(out);
  return s;
}

std::string show(const stack::Frame& f) { return f.function + " " + f.file + ":" + std::to_string(f.line); }

// The calling thread's stack, named: every address of the program itself
// up to main's or to the standard library's start of a thread (below them
// lie each platform's C runtime and thread library).
[[gnu::noinline]] void PrintStack(const char* place) {
  std::uintptr_t pcs[stack::kMaxFrames];
  const std::size_t n = stack::CaptureAddresses(pcs, stack::kMaxFrames);
  std::printf("stack %s\n", place);
  bool atBottom = false;
  for (std::size_t i = 0; i < n && !atBottom; ++i) {
    if (!stack::sys::ImageAddress(pcs[i])) continue;
    const auto frames = stack::Symbolize(pcs[i]);
    // Below a thread's function: the standard library's start of a
    // thread, which on Linux lies outside the program (libstdc++.so).
    if (frames.back().function == "execute_native_thread_routine") break;
    for (std::size_t k = 0; k < frames.size(); ++k) {
      std::printf("  %s%s\n", k + 1 < frames.size() ? "inlined " : "", show(frames[k]).c_str());
      atBottom = atBottom || frames[k].function == "main";
    }
  }
  std::printf("text %s\n%s\n", place, kelvo::common::errs::Stack().c_str());
}

[[gnu::always_inline]] inline void InnerStep(const char* place) { PrintStack(place); }
[[gnu::always_inline]] inline void OuterStep(const char* place) { InnerStep(place); }

[[gnu::noinline]] void ThroughInlinedCalls() { OuterStep("inlined calls"); }

[[gnu::noinline]] int ThroughLambda(int v) {
  auto step = [&](int x) {
    PrintStack("lambda");
    return x + v;
  };
  return step(v);
}

template <typename T>
struct Volume {
  T size;
  [[gnu::noinline]] T Grow(T by) {
    PrintStack("member of a class template");
    return size + by;
  }
};

namespace {
[[gnu::noinline]] void Hidden() { PrintStack("anonymous namespace"); }
}  // namespace

[[gnu::noinline]] void ThroughFunction(const std::function<void()>& fn) { fn(); }

[[gnu::noinline]] int Run() {
  ThroughInlinedCalls();
  int v = ThroughLambda(2);
  Volume<long> vol{4};
  v += static_cast<int>(vol.Grow(3));
  Hidden();
  ThroughFunction([] { PrintStack("std::function"); });
  std::thread([] { PrintStack("thread"); }).join();
  return v;
}

int NameAddresses() {
  auto* r = stack::sys::Reader();
  if (!r) {
    std::fprintf(stderr, "stack-probe: cannot read the program's own file\n");
    return 1;
  }
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    std::printf("%s\n", line.c_str());
    for (auto f : r->Name(std::strtoull(line.c_str(), nullptr, 16))) {
      f.function = demangled(f.function);
      std::printf("  %s\n", show(f).c_str());
    }
  }
  return 0;
}

}  // namespace kelvo::stackprobe

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--name") == 0) return kelvo::stackprobe::NameAddresses();
  return kelvo::stackprobe::Run() == 0 ? 1 : 0;
}
