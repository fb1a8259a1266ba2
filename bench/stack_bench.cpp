// The first naming of stacks in a process, with the agent's DWARF reader and
// with libbacktrace (the reference, which named stack texts before), side by
// side and interleaved in one run. Both name addresses of the service's own
// program file (KelvoAgent of the same build), so that the units are the
// service's.
//
// A first naming happens once per process, so each measurement runs in a
// child process of its own (forked, nothing named in it yet) that reports
// its naming time and the resident memory the naming added (VmRSS of
// /proc/self/status before and after).
//
//   BM_FirstErrorStack  the 16 addresses of a typical error stack of the
//                       service: 16 frames, each in another unit
//   BM_EveryUnit        one address in every unit of the program
//
// Counters: reader_ms / libbacktrace_ms (mean time of one first naming),
// reader_MiB / libbacktrace_MiB (resident memory it added), and
// libbacktrace_ms_per_reader_ms.
//
// With --compare, no benchmark runs: the program names every link-time
// address it reads from standard input (lines "0xADDR KINDS", as
// scripts/stack_frames.py addresses lists them) with both and prints each address
// whose frames differ, then "compared N, equal M, different K"
// (bench/stack_check.sh runs it over every address of the program).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#ifndef HAVE_STDINT_H
#define HAVE_STDINT_H 1
#endif
#include <backtrace.h>

#include "common/errs/backtrace_reference.h"
#include "common/errs/stack_sys.h"
#include "common/util/memory.h"

namespace errs = kelvo::common::errs;

namespace {

double residentMiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

struct Result {
  double ms = 0, mib = 0;
  std::size_t frames = 0;
};

// Runs fn in a forked child and returns what it measured.
template <typename Fn>
Result inChild(Fn fn) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const double before = residentMiB();
    const auto start = std::chrono::steady_clock::now();
    const std::size_t frames = fn();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    Result r{ms, residentMiB() - before, frames};
    if (::write(fds[1], &r, sizeof r) != sizeof r) std::_Exit(1);
    std::_Exit(0);
  }
  ::close(fds[1]);
  Result r;
  if (::read(fds[0], &r, sizeof r) != sizeof r) std::abort();
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return r;
}

// One link-time address of each unit, found in a child so that this
// process has built no reader state the measuring children would inherit.
const std::vector<std::uint64_t>& units() {
  static const std::vector<std::uint64_t> addrs = [] {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      auto r = errs::stack::sys::NewReader(KELVO_AGENT_IMAGE);
      if (!r) std::_Exit(1);
      for (std::uint64_t a : r->OneAddressPerUnit()) {
        if (::write(fds[1], &a, sizeof a) != sizeof a) std::_Exit(1);
      }
      std::_Exit(0);
    }
    ::close(fds[1]);
    std::vector<std::uint64_t> out;
    for (std::uint64_t a; ::read(fds[0], &a, sizeof a) == sizeof a;) out.push_back(a);
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return out;
  }();
  return addrs;
}

// libbacktrace places the executable file it is given where the running
// program is loaded.
std::uintptr_t bias() {
  const auto here = reinterpret_cast<std::uintptr_t>(&residentMiB);
  return here - *errs::stack::sys::ImageAddress(here);
}

std::size_t nameWithReader(const std::vector<std::uint64_t>& addrs) {
  auto r = errs::stack::sys::NewReader(KELVO_AGENT_IMAGE);
  std::size_t frames = 0;
  for (std::uint64_t a : addrs) frames += r->Name(a).size();
  return frames;
}

std::size_t nameWithLibbacktrace(const std::vector<std::uint64_t>& addrs) {
  backtrace_state* s = backtrace_create_state(KELVO_AGENT_IMAGE, 0, nullptr, nullptr);
  std::size_t frames = 0;
  const std::uintptr_t b = bias();
  for (std::uint64_t a : addrs) {
    backtrace_pcinfo(
        s, b + a, [](void* data, std::uintptr_t, const char*, int, const char*) { return ++*static_cast<std::size_t*>(data), 0; },
        [](void*, const char*, int) {}, &frames);
    backtrace_syminfo(
        s, b + a, [](void*, std::uintptr_t, const char*, std::uintptr_t, std::uintptr_t) {}, [](void*, const char*, int) {},
        nullptr);
  }
  return frames;
}

using errs::stack::reference::Demangled;

// Frames as the stack texts take them, one line each: the demangled
// function (a constructor's or destructor's aliases at one address differ
// only in their mangled names), its file and line.
std::string show(const std::vector<errs::stack::Frame>& frames) {
  std::string out;
  for (const auto& f : frames) out += "  " + Demangled(f.function) + " " + f.file + ":" + std::to_string(f.line) + "\n";
  return out;
}

// libbacktrace's frames of one address, as the stack texts took them: the
// inlined calls first, the outermost named from the symbol table.
std::vector<errs::stack::Frame> libbacktraceFrames(backtrace_state* s, std::uintptr_t pc) {
  std::vector<errs::stack::Frame> frames = errs::stack::reference::LibbacktraceFrames(s, pc);
  // Where it knows nothing, libbacktrace still reports one frame, empty;
  // the reader reports none.
  if (frames.size() == 1 && frames[0].function.empty() && frames[0].file.empty() && frames[0].line == 0) frames.clear();
  return frames;
}

int compareEveryAddress() {
  auto r = errs::stack::sys::NewReader(KELVO_AGENT_IMAGE);
  backtrace_state* s = backtrace_create_state(KELVO_AGENT_IMAGE, 0, nullptr, nullptr);
  if (!r || !s) {
    std::fprintf(stderr, "stack_bench: cannot read %s\n", KELVO_AGENT_IMAGE);
    return 1;
  }
  const std::uintptr_t b = bias();
  std::size_t compared = 0, equal = 0;
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    const std::uint64_t addr = std::strtoull(line.c_str(), nullptr, 16);
    const std::string got = show(r->Name(addr)), want = show(libbacktraceFrames(s, b + addr));
    ++compared;
    if (got == want) {
      ++equal;
      continue;
    }
    std::printf("different %s\n reader\n%s libbacktrace\n%s", line.c_str(), got.c_str(), want.c_str());
  }
  std::printf("compared %zu, equal %zu, different %zu\n", compared, equal, compared - equal);
  return 0;
}

void run(benchmark::State& state, const std::vector<std::uint64_t>& addrs) {
  Result reader, reference;
  std::int64_t n = 0;
  for (auto _ : state) {
    // Interleaved, each first in turn.
    Result a, b;
    if (n % 2 == 0) {
      a = inChild([&] { return nameWithReader(addrs); });
      b = inChild([&] { return nameWithLibbacktrace(addrs); });
    } else {
      b = inChild([&] { return nameWithLibbacktrace(addrs); });
      a = inChild([&] { return nameWithReader(addrs); });
    }
    state.SetIterationTime((a.ms + b.ms) / 1000.0);
    reader.ms += a.ms;
    reader.mib += a.mib;
    reference.ms += b.ms;
    reference.mib += b.mib;
    reader.frames = a.frames;
    reference.frames = b.frames;
    ++n;
  }
  state.counters["addresses"] = static_cast<double>(addrs.size());
  state.counters["reader_frames"] = static_cast<double>(reader.frames);
  state.counters["libbacktrace_frames"] = static_cast<double>(reference.frames);
  state.counters["reader_ms"] = reader.ms / static_cast<double>(n);
  state.counters["libbacktrace_ms"] = reference.ms / static_cast<double>(n);
  state.counters["reader_MiB"] = reader.mib / static_cast<double>(n);
  state.counters["libbacktrace_MiB"] = reference.mib / static_cast<double>(n);
  state.counters["libbacktrace_ms_per_reader_ms"] = reference.ms / reader.ms;
}

void BM_FirstErrorStack(benchmark::State& state) {
  // Sixteen frames in sixteen units spread over the program.
  const auto& all = units();
  std::vector<std::uint64_t> stack;
  for (std::size_t i = 0; i < 16 && !all.empty(); ++i) stack.push_back(all[(i * all.size()) / 16] + 1);
  run(state, stack);
}
BENCHMARK(BM_FirstErrorStack)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

void BM_EveryUnit(benchmark::State& state) {
  std::vector<std::uint64_t> addrs;
  for (std::uint64_t a : units()) addrs.push_back(a + 1);
  run(state, addrs);
}
BENCHMARK(BM_EveryUnit)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The allocator settings the service runs with (agent/main.cpp).
  kelvo::common::util::KeepFreedMemory();
  if (argc == 2 && std::strcmp(argv[1], "--compare") == 0) return compareEveryAddress();
  if (units().empty()) {
    std::fprintf(stderr, "stack_bench: cannot read the units of %s\n", KELVO_AGENT_IMAGE);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
