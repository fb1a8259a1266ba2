// libFuzzer target for the DWARF reader that names stack frames: whatever
// debug information a damaged program file carries, the reader stays in its
// buffers, in bounded memory, and ends. An input is an image's sections:
// records of a section's number (1 byte, kSections' order, modulo their
// count), its length (4 bytes, little-endian; cut to what the input has
// left) and its bytes; a later record of a section replaces an earlier one.
// The function symbols are a section of 16-byte records (address, size).
// make-seeds.sh turns the sections of compiled programs into this form.
// Built only where clang's libFuzzer runtime is installed (see
// CMakeLists.txt).
#include <cstdlib>
#include <iterator>
#include <map>
#include <string>

#include "common/errs/dwarf_memory.h"

namespace {

using namespace kelvo::common::errs::stack;

constexpr const char* kSections[] = {
    ".debug_info",   ".debug_abbrev", ".debug_line",     ".debug_str",  ".debug_line_str",    ".debug_aranges",
    ".debug_ranges", ".debug_rnglists", ".debug_addr", ".debug_str_offsets", ".symtab",
};

std::uint64_t le(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

void name(dwarf::Reader& r, std::uint64_t addr) {
  if (r.Name(addr).size() > kMaxFrames) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::map<std::string, std::string> sections;
  for (size_t at = 0; at + 5 <= size;) {
    const char* section = kSections[data[at] % std::size(kSections)];
    const size_t n = static_cast<size_t>(std::min<std::uint64_t>(le(data + at + 1, 4), size - at - 5));
    sections[section].assign(reinterpret_cast<const char*>(data + at + 5), n);
    at += 5 + n;
  }
  std::vector<dwarf::MemoryImage::Function> functions;
  if (auto symbols = sections.extract(".symtab")) {
    const std::string& s = symbols.mapped();
    for (size_t at = 0; at + 16 <= s.size(); at += 16) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(s.data() + at);
      functions.push_back({le(p, 8), le(p + 8, 8), "f" + std::to_string(at / 16)});
    }
  }
  // One unit kept: every unit named after another is decoded again.
  dwarf::Reader r(std::make_unique<dwarf::MemoryImage>(sections, functions), 1);
  const auto units = r.OneAddressPerUnit();
  for (size_t i = 0; i < units.size() && i < 16; ++i) {
    for (std::uint64_t d : {0, 1, 5, 17}) name(r, units[i] + d);
  }
  for (size_t i = 0; i < functions.size() && i < 8; ++i) name(r, functions[i].addr + 2);
  r.Debug();
  return 0;
}
