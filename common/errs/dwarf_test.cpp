// The DWARF reader against libbacktrace, which the stack texts used before
// and which reads the same debug information: both name the same addresses
// of this test program, with the same frames.
#include "common/errs/dwarf.h"


#include <elf.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#ifndef HAVE_STDINT_H
#define HAVE_STDINT_H 1
#endif
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/errs/backtrace_reference.h"
#include "common/errs/dwarf_memory.h"
#include "common/errs/stack_sys.h"
#include "common/errs/test_alloc.h"

namespace kelvo::common::errs::stack::dwarf {
namespace {

using reference::Demangled;

// libbacktrace's frames of one address of this program.
std::vector<Frame> reference(std::uintptr_t pc) {
  static backtrace_state* state = backtrace_create_state(nullptr, 0, nullptr, nullptr);
  return reference::LibbacktraceFrames(state, pc);
}

std::string show(const std::vector<Frame>& frames) {
  std::string out;
  for (const auto& f : frames) out += Demangled(f.function) + " " + f.file + ":" + std::to_string(f.line) + "\n";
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
  // Every unit was decoded, and none of a well-built program counts as
  // damaged.
  EXPECT_EQ(r->Debug(), Reader::DebugInfo::Readable);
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

// The reader that names the process's own stacks keeps only a few decoded
// units too (a service that logs errors from all over its program must not
// end up holding every unit it ever named).
TEST(DwarfReaderTest, TheProcessReaderKeepsOnlyAFewDecodedUnits) {
  Reader* r = sys::Reader();
  ASSERT_NE(r, nullptr);
  const auto units = r->OneAddressPerUnit();
  ASSERT_GE(units.size(), 6u);
  for (std::uint64_t a : units) r->Name(a);
  const auto afterAll = r->UnitsDecoded();
  r->Name(units[0]);
  EXPECT_GT(r->UnitsDecoded(), afterAll);
}

// A program file whose section table claims more than the file holds: the
// section is left out, and the rest still names what it can.
TEST(DwarfReaderTest, ASectionPastTheFileIsLeftOut) {
  namespace fs = std::filesystem;
  std::ifstream in("/proc/self/exe", std::ios::binary);
  const std::string program((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Elf64_Ehdr eh;
  ASSERT_GE(program.size(), sizeof eh);
  std::memcpy(&eh, program.data(), sizeof eh);
  auto headerAt = [&](std::size_t i) { return eh.e_shoff + i * sizeof(Elf64_Shdr); };
  auto header = [&](std::size_t i) {
    Elf64_Shdr h;
    std::memcpy(&h, program.data() + headerAt(i), sizeof h);
    return h;
  };
  const Elf64_Shdr names = header(eh.e_shstrndx);
  const std::uint64_t addr = *sys::ImageAddress(reinterpret_cast<std::uintptr_t>(&reference));
  const fs::path damaged = fs::path(::testing::TempDir()) / "damaged-program";
  for (const std::string section : {".debug_aranges", ".symtab", ".shstrtab"}) {
    SCOPED_TRACE(section);
    std::string copy = program;
    std::size_t i = 0;
    while (i < eh.e_shnum && section != program.data() + names.sh_offset + header(i).sh_name) ++i;
    ASSERT_LT(i, eh.e_shnum);
    Elf64_Shdr h = header(i);
    h.sh_size = std::uint64_t{1} << 40;
    std::memcpy(copy.data() + headerAt(i), &h, sizeof h);
    std::ofstream(damaged, std::ios::binary | std::ios::trunc).write(copy.data(), static_cast<std::streamsize>(copy.size()));
    std::vector<Frame> frames;
    bool threw = false;
    {
      errstest::AllocationLimit limit(256 << 20);
      try {
        if (auto r = sys::NewReader(damaged.string())) frames = r->Name(addr);
      } catch (...) {
        threw = true;
      }
    }
    EXPECT_FALSE(threw);
    // Without the names of the sections nothing can be found.
    if (section == ".shstrtab") continue;
    ASSERT_FALSE(frames.empty());
    EXPECT_THAT(Demangled(frames.back().function), ::testing::HasSubstr("reference"));
  }
  fs::remove(damaged);
}

// Hand-made sections, little-endian.
struct Out {
  std::string s;
  Out& u8(unsigned v) {
    s += static_cast<char>(v & 0xff);
    return *this;
  }
  Out& fixed(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) u8(static_cast<unsigned>(v >> (8 * i)));
    return *this;
  }
  Out& u16(std::uint64_t v) { return fixed(v, 2); }
  Out& u32(std::uint64_t v) { return fixed(v, 4); }
  Out& u64(std::uint64_t v) { return fixed(v, 8); }
  Out& uleb(std::uint64_t v) {
    do {
      const unsigned b = v & 0x7f;
      v >>= 7;
      u8(v ? b | 0x80 : b);
    } while (v);
    return *this;
  }
  Out& sleb(std::int64_t v) {
    for (;;) {
      const unsigned b = static_cast<unsigned>(v) & 0x7f;
      v >>= 7;
      const bool last = (v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40));
      u8(last ? b : b | 0x80);
      if (last) return *this;
    }
  }
  Out& str(std::string_view t) {
    s += t;
    s += '\0';
    return *this;
  }
  Out& raw(std::string_view t) {
    s += t;
    return *this;
  }
  // A unit: its length (32-bit, or 64-bit after the escape), then body.
  Out& unit(const std::string& body, bool dwarf64 = false) {
    if (dwarf64) return u32(0xffffffff).u64(body.size()).raw(body);
    return u32(body.size()).raw(body);
  }
};

// A unit of one function, f at 0x1000-0x1010 on line 10 of /src/u.cpp, in
// code of the unit at 0x1000-0x1100; each case below changes a part of it.
enum : unsigned { kCu = 1, kFunc, kFuncIndirectName, kInlined, kFuncWithChildren, kFuncWithRanges };

std::string abbrevs() {
  Out o;
  auto entry = [&](unsigned code, unsigned tag, bool children, std::vector<std::pair<unsigned, unsigned>> attrs) {
    o.uleb(code).uleb(tag).u8(children);
    for (auto [name, form] : attrs) o.uleb(name).uleb(form);
    o.uleb(0).uleb(0);
  };
  // name, stmt_list, low_pc, high_pc, ranges; string, sec_offset, addr, data8, indirect
  entry(kCu, 0x11, true, {{0x03, 0x08}, {0x10, 0x17}, {0x11, 0x01}, {0x12, 0x07}});
  entry(kFunc, 0x2e, false, {{0x03, 0x08}, {0x11, 0x01}, {0x12, 0x07}});
  entry(kFuncIndirectName, 0x2e, false, {{0x03, 0x16}, {0x11, 0x01}, {0x12, 0x07}});
  entry(kInlined, 0x1d, true, {{0x11, 0x01}, {0x12, 0x07}});
  entry(kFuncWithChildren, 0x2e, true, {{0x03, 0x08}, {0x11, 0x01}, {0x12, 0x07}});
  entry(kFuncWithRanges, 0x2e, false, {{0x55, 0x17}});
  return o.uleb(0).s;
}

std::string cuEntry() { return Out().uleb(kCu).str("u.cpp").u32(0).u64(0x1000).u64(0x100).s; }
std::string fEntry() { return Out().uleb(kFunc).str("f").u64(0x1000).u64(0x10).s; }

// .debug_info of one version 5 unit with these entries.
std::string info(const std::string& entries, bool dwarf64 = false) {
  Out body;
  body.u16(5).u8(1).u8(8);
  dwarf64 ? body.u64(0) : body.u32(0);
  return Out().unit(body.raw(entries).s, dwarf64).s;
}

// The folder and file tables of a version 5 line header: paths in
// .debug_line_str ("/src", "u.cpp"), file 0 and file 1 both the unit's.
std::string lineEntries() {
  Out o;
  o.u8(1).uleb(1).uleb(0x1f).uleb(1).u32(0);
  o.u8(2).uleb(1).uleb(0x1f).uleb(2).uleb(0x0f).uleb(2).u32(5).uleb(0).u32(5).uleb(0);
  return o.s;
}

// f's rows: line 10 from 0x1000 to 0x1010, the address written in
// addressSize bytes.
std::string lineProgram(unsigned addressSize = 8) {
  Out o;
  o.u8(0).uleb(1 + addressSize).u8(2).u64(0x1000).raw(std::string(addressSize - 8, '\0'));  // set_address
  o.u8(3).sleb(9).u8(1);                                                                  // advance_line, copy
  o.u8(2).uleb(0x10).u8(0).uleb(1).u8(1);  // advance_pc, end_sequence
  return o.s;
}

// The form of a line table: version 5 unless told (version 4 when the
// entries are a version 4 header's folder and file lists).
struct LineForm {
  bool dwarf64 = false;
  unsigned version = 5, addressSize = 8;
  std::optional<std::uint64_t> headerLength;  // the header's own when none
};

std::string line(const std::string& entries, const std::string& program, LineForm form = {}) {
  Out header;
  header.u8(1).u8(1).u8(1).u8(static_cast<unsigned>(-5)).u8(14).u8(13);
  for (unsigned n : {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1}) header.u8(n);
  header.raw(entries);
  Out body;
  body.u16(form.version);
  if (form.version >= 5) body.u8(form.addressSize).u8(0);
  body.fixed(form.headerLength.value_or(header.s.size()), form.dwarf64 ? 8 : 4);
  return Out().unit(body.raw(header.s).raw(program).s, form.dwarf64).s;
}

std::map<std::string, std::string> wellFormed() {
  return {{".debug_abbrev", abbrevs()},
          {".debug_info", info(cuEntry() + fEntry() + '\0')},
          {".debug_line", line(lineEntries(), lineProgram())},
          {".debug_line_str", std::string("/src\0u.cpp\0", 11)}};
}

MATCHER_P3(IsFrame, function, file, line, "") {
  return arg.function == function && arg.file == file && arg.line == line;
}

// Damaged debug information, as a stripped, compressed or broken program
// may hold it: the reader stays in its buffers, in bounded memory, and
// ends, naming what it still can, and tells the damage where a unit or its
// line program cannot be parsed (not where it only holds more than the
// reader takes). The sanitizers of the test build catch any read outside a
// buffer.
TEST(DwarfReaderTest, DamagedSectionsStayInBounds) {
  using ::testing::ElementsAre;
  using ::testing::Le;
  using ::testing::SizeIs;
  const auto f = IsFrame("f", "/src/u.cpp", 10);
  const auto fWithoutLine = IsFrame("f", "", 0);
  const std::string longFolder(1000, 'd');
  constexpr auto readable = Reader::DebugInfo::Readable, damaged = Reader::DebugInfo::Damaged;
  struct Case {
    const char* name;
    std::function<void(std::map<std::string, std::string>&)> damage;
    ::testing::Matcher<std::vector<Frame>> want;
    Reader::DebugInfo debug;
  } cases[] = {
      {"well formed", [](auto&) {}, ElementsAre(f), readable},
      {"a 64-bit line header whose length wraps the program's start before the buffer",
       [](auto& s) {
         s[".debug_line"] = line(lineEntries(), lineProgram(), {.dwarf64 = true, .headerLength = ~std::uint64_t{15}});
       },
       ElementsAre(fWithoutLine), damaged},
      {"a 64-bit unit length that brings the next unit back to this one",
       [](auto& s) { s[".debug_info"] += Out().u32(0xffffffff).u64(~std::uint64_t{11}).s; }, ElementsAre(f), damaged},
      {"a line header with no entry formats and a huge count of entries",
       [](auto& s) { s[".debug_line"] = line(Out().u8(0).uleb(std::uint64_t{1} << 62).s + lineEntries(), lineProgram()); },
       ElementsAre(fWithoutLine), damaged},
      {"an indirect form that names the indirect form again, byte after byte",
       [](auto& s) {
         s[".debug_info"] = info(cuEntry() + Out().uleb(kFuncIndirectName).s + std::string(1 << 20, '\x16') + '\0');
       },
       ElementsAre(IsFrame("", "/src/u.cpp", 10)), damaged},
      {"paths written in the line header itself",
       [](auto& s) {
         Out e;
         e.u8(1).uleb(1).uleb(0x08).uleb(1).str("/src");
         e.u8(2).uleb(1).uleb(0x08).uleb(2).uleb(0x0f).uleb(2).str("u.cpp").uleb(0).str("u.cpp").uleb(0);
         s[".debug_line"] = line(e.s, lineProgram());
       },
       ElementsAre(f), readable},
      {"a line table with 16-byte addresses",
       [](auto& s) { s[".debug_line"] = line(lineEntries(), lineProgram(16), {.addressSize = 16}); },
       ElementsAre(f), readable},
      {"a hundred thousand calls inlined into one another",
       [](auto& s) {
         Out e;
         e.raw(cuEntry()).uleb(kFuncWithChildren).str("f").u64(0x1000).u64(0x10);
         for (int i = 0; i < 100000; ++i) e.uleb(kInlined).u64(0x1000).u64(0x10);
         s[".debug_info"] = info(e.s + std::string(100002, '\0'));
       },
       SizeIs(Le(kMaxFrames)), readable},
      {"ten thousand functions on one list of 65536 ranges",
       [](auto& s) {
         Out ranges;
         for (unsigned i = 0; i < 65536; ++i) ranges.u8(4).uleb(0x1000 + 2 * i).uleb(0x1000 + 2 * i + 1);
         s[".debug_rnglists"] = ranges.u8(0).s;
         Out e;
         e.raw(cuEntry()).raw(fEntry());
         for (int i = 0; i < 10000; ++i) e.uleb(kFuncWithRanges).u32(0);
         s[".debug_info"] = info(e.s + '\0');
       },
       ElementsAre(f), readable},
      {"half a million files in a folder with a long name",
       [&](auto& s) {
         Out e;
         e.str(longFolder).u8(0);
         for (int i = 0; i < 500000; ++i) e.str("u.cpp").uleb(1).uleb(0).uleb(0);
         s[".debug_line"] = line(e.u8(0).s, lineProgram(), {.version = 4});
       },
       ElementsAre(IsFrame("f", longFolder + "/u.cpp", 10)), readable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sections = wellFormed();
    c.damage(sections);
    std::vector<Frame> frames;
    std::optional<Reader::DebugInfo> debug;
    bool threw = false;
    {
      errstest::AllocationLimit limit(256 << 20);
      try {
        Reader r(std::make_unique<MemoryImage>(sections));
        frames = r.Name(0x1004);
        r.OneAddressPerUnit();
        debug = r.Debug();
      } catch (...) {
        threw = true;
      }
    }
    EXPECT_FALSE(threw);
    EXPECT_THAT(frames, c.want);
    EXPECT_EQ(debug, c.debug);
  }
}
}  // namespace
}  // namespace kelvo::common::errs::stack::dwarf
