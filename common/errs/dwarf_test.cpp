// The DWARF reader against libbacktrace, which the stack texts used before
// and which reads the same debug information: both name the same addresses
// of this test program, with the same frames.
#include "common/errs/dwarf.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#ifndef HAVE_STDINT_H
#define HAVE_STDINT_H 1
#endif
#include <backtrace.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/errs/stack_sys.h"

namespace kelvo::common::errs::stack::dwarf {
namespace {

std::string demangled(const std::string& name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || !out) return name;
  std::string s(out);
  std::free(out);
  return s;
}

// libbacktrace's frames of one address, as the stack texts took them: the
// inlined calls first, the outermost named from the symbol table.
std::vector<Frame> reference(std::uintptr_t pc) {
  static backtrace_state* state = backtrace_create_state(nullptr, 0, nullptr, nullptr);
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

std::string show(const std::vector<Frame>& frames) {
  std::string out;
  for (const auto& f : frames) out += demangled(f.function) + " " + f.file + ":" + std::to_string(f.line) + "\n";
  return out;
}

// The run-time address of a link-time one of this program.
std::uintptr_t runtime(std::uint64_t addr) {
  const auto here = reinterpret_cast<std::uintptr_t>(&reference);
  return here - *sys::ImageAddress(here) + addr;
}

TEST(DwarfReaderTest, NamesEveryUnitAsLibbacktraceDoes) {
  Reader* r = sys::Reader();
  ASSERT_NE(r, nullptr);
  const auto units = r->OneAddressPerUnit();
  // The test's own units and the library's (a batched build has as few as
  // one of each).
  ASSERT_GE(units.size(), 2u);
  // Addresses all over the program's code, from its first unit's start to
  // past its last one's (library code without debug information included):
  // functions, inlined calls, the lines between them.
  size_t named = 0, inlined = 0, compared = 0;
  const std::uint64_t lo = *std::min_element(units.begin(), units.end());
  const std::uint64_t hi = *std::max_element(units.begin(), units.end()) + (1u << 16);
  for (std::uint64_t addr = lo; addr < hi; addr += 53) {
    const std::vector<Frame> want = reference(runtime(addr));
    // Past a function's end (the padding before the next) libbacktrace
    // still gives the last line before; no return address lies there.
    if (want.empty() || want.back().function.empty()) continue;
    const std::vector<Frame> got = r->Name(addr);
    ++compared;
    // Names as the stack texts show them: a constructor's or destructor's
    // aliases at one address differ only in their mangled names.
    EXPECT_EQ(show(got), show(want)) << "address 0x" << std::hex << addr;
    if (!got.empty() && !got.back().function.empty()) ++named;
    if (got.size() > 1) ++inlined;
  }
  // The comparison saw named functions and inlined calls, not only blanks.
  EXPECT_GT(named, compared / 2);
  EXPECT_GT(inlined, 0u);
}

// The reader keeps a few decoded units, not every unit it ever decoded: a
// unit named again after more others than it keeps is decoded again, one
// named again at once is not.
TEST(DwarfReaderTest, KeepsOnlyAFewDecodedUnits) {
  auto r = sys::NewReader({}, 1);
  ASSERT_NE(r, nullptr);
  const auto units = r->OneAddressPerUnit();
  ASSERT_GE(units.size(), 2u);
  r->Name(units[0]);
  const auto before = r->UnitsDecoded();
  r->Name(units[0] + 1);
  EXPECT_EQ(r->UnitsDecoded(), before);
  for (std::size_t i = 1; i < units.size(); ++i) r->Name(units[i]);
  const auto afterAll = r->UnitsDecoded();
  r->Name(units[0]);
  EXPECT_EQ(r->UnitsDecoded(), afterAll + 1);
}

}  // namespace
}  // namespace kelvo::common::errs::stack::dwarf
