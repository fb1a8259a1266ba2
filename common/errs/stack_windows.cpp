// Stack capture on Windows.
//
// Return addresses come from RtlCaptureStackBackTrace, which walks the
// unwind tables (.pdata) that every x64 image carries, mingw-w64's included,
// without a lock of ours.
//
// Names and lines come from the DWARF reader (dwarf.cpp): our images are
// built by mingw-w64 with DWARF debug information, which the system's
// debug-help library cannot read. Here is the PE/COFF side of it: the
// section table (long section names such as .debug_info are "/N", an offset
// into the COFF string table), the COFF symbol table for the functions'
// full names, and the image's preferred base, to which the debug
// information's addresses refer while the loader may have put the image
// elsewhere.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/errs/stack.h"
#include "common/errs/stack_sys.h"

namespace kelvo::common::errs::stack {

// The first return address is the caller's, as on Linux: the walk starts
// in this function's own frame, which it skips.
[[gnu::noinline]] std::size_t CaptureAddresses(std::uintptr_t* out, std::size_t max) {
  void* addrs[kMaxFrames];
  const DWORD want = static_cast<DWORD>(max < kMaxFrames ? max : kMaxFrames);
  const USHORT n = RtlCaptureStackBackTrace(1, want, addrs, nullptr);
  for (USHORT i = 0; i < n; ++i) {
    // The address inside the call instruction, so that its line is the call's.
    out[i] = reinterpret_cast<std::uintptr_t>(addrs[i]) - 1;
  }
  return n;
}

namespace sys {

namespace {

std::wstring wide(const std::string& utf8) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(n > 0 ? static_cast<std::size_t>(n) : 0, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::wstring executablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
}

std::uint64_t le(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

constexpr std::size_t kSymbolSize = 18;  // one COFF symbol record

// The program's PE file, read at offsets (never mapped).
class peImage final : public dwarf::Image {
 public:
  static std::unique_ptr<peImage> Open(const std::string& utf8Path) {
    const std::wstring path = utf8Path.empty() ? executablePath() : wide(utf8Path);
    if (path.empty()) return nullptr;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    std::unique_ptr<peImage> im(new peImage(h));
    if (!im->load()) return nullptr;
    return im;
  }
  ~peImage() override { CloseHandle(file_); }

  std::uint64_t ImageBase() const { return imageBase_; }

  bool ReadAt(std::uint64_t offset, void* out, std::size_t n) const override {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(offset);
      at.OffsetHigh = static_cast<DWORD>(offset >> 32);
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
      DWORD got = 0;
      if (!ReadFile(file_, p, want, &got, &at) || got == 0) return false;
      p += got;
      n -= got;
      offset += got;
    }
    return true;
  }

  dwarf::Section Find(std::string_view name) const override {
    auto it = sections_.find(std::string(name));
    return it == sections_.end() ? dwarf::Section{} : it->second;
  }

  // COFF symbols carry no sizes: a function reaches to the next function
  // symbol of its section, the last one to the section's end.
  //
  // Code built with a section per function (the runtime libraries that are
  // linked in) also has the symbol of each such section, ".text$NAME": the
  // start of NAME, where NAME's own symbol may be missing (a library
  // built without its local symbols). Without them such a function would
  // be named after the function before it.
  std::vector<dwarf::Symbol> Functions() const override {
    struct Fn {
      std::uint64_t addr;
      int section;
      std::uint64_t record;
      bool ofSection;
    };
    std::vector<Fn> fns;
    std::vector<unsigned char> chunk(kSymbolSize * 4096);
    for (std::uint64_t i = 0; i < symbolCount_;) {
      const std::uint64_t n = std::min<std::uint64_t>(4096, symbolCount_ - i);
      if (!ReadAt(symbolTable_ + i * kSymbolSize, chunk.data(), static_cast<std::size_t>(n * kSymbolSize))) break;
      std::uint64_t skip = 0;
      for (std::uint64_t k = 0; k < n; ++k) {
        if (skip) {  // auxiliary records of the previous symbol
          --skip;
          continue;
        }
        const unsigned char* rec = chunk.data() + k * kSymbolSize;
        const auto value = static_cast<std::uint32_t>(le(rec + 8, 4));
        const auto section = static_cast<std::int16_t>(le(rec + 12, 2));
        const auto type = static_cast<std::uint16_t>(le(rec + 14, 2));
        const unsigned storage = rec[16];
        skip = rec[17];
        if (section <= 0 || static_cast<std::size_t>(section) > sectionRVAs_.size()) continue;
        const bool function = (type & 0xf0) == 0x20 && (storage == 2 || storage == 3);  // derived type: function
        const bool ofSection = !function && storage == 3 && type == 0 && skip == 1 && codeSections_[section - 1] &&
                               isFunctionSection(rec);
        if (!function && !ofSection) continue;
        fns.push_back({imageBase_ + sectionRVAs_[section - 1].first + value, section, (i + k) * kSymbolSize, ofSection});
      }
      // A symbol's auxiliary records may run into the next chunk.
      i += n + skip;
    }
    // A function's own symbol before its section's at the same address.
    std::sort(fns.begin(), fns.end(),
              [](const Fn& a, const Fn& b) { return a.addr != b.addr ? a.addr < b.addr : a.ofSection < b.ofSection; });
    std::vector<dwarf::Symbol> out;
    out.reserve(fns.size());
    for (std::size_t i = 0; i < fns.size(); ++i) {
      if (fns[i].ofSection && i > 0 && fns[i - 1].addr == fns[i].addr) continue;
      const auto& [rva, vsize] = sectionRVAs_[fns[i].section - 1];
      std::uint64_t end = imageBase_ + rva + vsize;
      for (std::size_t j = i + 1; j < fns.size(); ++j) {
        if (fns[j].addr > fns[i].addr) {
          if (fns[j].section == fns[i].section) end = std::min(end, fns[j].addr);
          break;
        }
      }
      if (end > fns[i].addr) out.push_back({fns[i].addr, end - fns[i].addr, fns[i].record});
    }
    return out;
  }

  // A stripped image has no COFF symbol table at all.
  bool HasSymbolTable() const override { return symbolCount_ > 0; }

  std::string SymbolName(const dwarf::Symbol& s) const override {
    unsigned char rec[kSymbolSize];
    if (!ReadAt(symbolTable_ + s.name, rec, sizeof rec)) return {};
    std::string name = le(rec, 4) != 0
                           ? std::string(reinterpret_cast<const char*>(rec), strnlen(reinterpret_cast<const char*>(rec), 8))
                           : stringAt(le(rec + 4, 4));
    if (name.starts_with(kFunctionSection)) name.erase(0, kFunctionSection.size());
    return name;
  }

 private:
  static constexpr std::string_view kFunctionSection = ".text$";

  explicit peImage(HANDLE h) : file_(h) {}

  // Whether a section symbol's name is ".text$" and more (such names are
  // long: the string table holds them).
  bool isFunctionSection(const unsigned char* rec) const {
    if (le(rec, 4) != 0) return false;
    const std::uint64_t off = le(rec + 4, 4);
    char head[kFunctionSection.size() + 1];
    if (off + sizeof head > stringsSize_ ||
        !ReadAt(symbolTable_ + symbolCount_ * kSymbolSize + off, head, sizeof head)) {
      return false;
    }
    return std::string_view(head, kFunctionSection.size()) == kFunctionSection && head[kFunctionSection.size()] != 0;
  }

  // A text of the COFF string table, which follows the symbol table.
  std::string stringAt(std::uint64_t off) const {
    std::string out;
    char chunk[256];
    const std::uint64_t base = symbolTable_ + symbolCount_ * kSymbolSize;
    while (off < stringsSize_ && out.size() < 64 * 1024) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, stringsSize_ - off));
      if (!ReadAt(base + off, chunk, n)) return {};
      const void* z = std::memchr(chunk, 0, n);
      if (z) return out.append(chunk, static_cast<const char*>(z) - chunk);
      out.append(chunk, n);
      off += n;
    }
    return out;
  }

  bool load() {
    unsigned char dos[64];
    if (!ReadAt(0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return false;
    const std::uint64_t pe = le(dos + 0x3c, 4);
    unsigned char head[24 + 32];
    if (!ReadAt(pe, head, sizeof head) || std::memcmp(head, "PE\0\0", 4) != 0) return false;
    const unsigned char* coff = head + 4;
    const auto sectionCount = static_cast<std::size_t>(le(coff + 2, 2));
    symbolTable_ = le(coff + 8, 4);
    symbolCount_ = le(coff + 12, 4);
    const std::uint64_t optionalSize = le(coff + 16, 2);
    const unsigned char* opt = coff + 20;
    const auto magic = static_cast<std::uint16_t>(le(opt, 2));
    if (magic == 0x20b) {
      imageBase_ = le(opt + 24, 8);
    } else if (magic == 0x10b) {
      imageBase_ = le(opt + 28, 4);
    } else {
      return false;
    }
    if (symbolTable_ && symbolCount_) {
      unsigned char size[4];
      if (ReadAt(symbolTable_ + symbolCount_ * kSymbolSize, size, sizeof size)) stringsSize_ = le(size, 4);
    }
    std::vector<unsigned char> table(sectionCount * 40);
    if (!ReadAt(pe + 24 + optionalSize, table.data(), table.size())) return false;
    for (std::size_t i = 0; i < sectionCount; ++i) {
      const unsigned char* sh = table.data() + i * 40;
      std::string name(reinterpret_cast<const char*>(sh), strnlen(reinterpret_cast<const char*>(sh), 8));
      if (name.size() > 1 && name[0] == '/') name = stringAt(std::strtoull(name.c_str() + 1, nullptr, 10));
      const std::uint64_t virtualSize = le(sh + 8, 4), rva = le(sh + 12, 4);
      const std::uint64_t rawSize = le(sh + 16, 4), rawOffset = le(sh + 20, 4);
      sectionRVAs_.emplace_back(rva, virtualSize ? virtualSize : rawSize);
      codeSections_.push_back((le(sh + 36, 4) & IMAGE_SCN_CNT_CODE) != 0);
      // The raw data is rounded up to the file alignment; the virtual size
      // is the section's own.
      const std::uint64_t size = virtualSize ? std::min(virtualSize, rawSize) : rawSize;
      // Compressed debug sections (".zdebug_") would have to be inflated
      // whole: the reader takes them as absent.
      if (name.rfind(".zdebug_", 0) == 0) {
        sections_[".debug_" + name.substr(8)].compressed = true;
        continue;
      }
      if (rawOffset && size) sections_.emplace(std::move(name), dwarf::Section{rawOffset, size});
    }
    return true;
  }

  const HANDLE file_;
  std::uint64_t imageBase_ = 0;
  std::uint64_t symbolTable_ = 0, symbolCount_ = 0, stringsSize_ = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sectionRVAs_;  // address, size of each section
  std::vector<bool> codeSections_;                                    // whether each section holds code
  std::unordered_map<std::string, dwarf::Section> sections_;
};

// The program's preferred base (from its file: the loader rewrites the one
// in memory) and where it was loaded. A program whose file cannot be read
// is still told apart from other modules, so that its frames keep their
// module and offset; its addresses are then taken as they are (no reader
// of its file needs them).
struct Loaded {
  std::uintptr_t base = 0, size = 0;
  std::uint64_t preferred = 0;
  bool known = false;
};

const Loaded& program() {
  static const Loaded l = [] {
    Loaded out;
    auto* base = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
    if (!base) return out;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    out.base = reinterpret_cast<std::uintptr_t>(base);
    out.size = nt->OptionalHeader.SizeOfImage;
    auto im = peImage::Open({});
    out.preferred = im ? im->ImageBase() : out.base;
    out.known = true;
    return out;
  }();
  return l;
}

}  // namespace

std::unique_ptr<dwarf::Reader> NewReader(const std::string& path, std::size_t cachedUnits) {
  auto image = peImage::Open(path);
  return image ? std::make_unique<dwarf::Reader>(std::move(image), cachedUnits) : nullptr;
}

std::optional<std::uint64_t> ImageAddress(std::uintptr_t pc) {
  const Loaded& l = program();
  if (!l.known || pc < l.base || pc >= l.base + l.size) return std::nullopt;
  return pc - l.base + l.preferred;
}

// Other modules' DWARF, if they have any, is not read: their frames are
// library frames, which stack texts drop.
std::string ExportedName(std::uintptr_t) { return {}; }

std::string ModuleOffset(std::uintptr_t pc) {
  char buf[48];
  HMODULE module = nullptr;
  wchar_t path[MAX_PATH];
  DWORD n = 0;
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(pc), &module)) {
    n = GetModuleFileNameW(module, path, MAX_PATH);
  }
  if (!module || n == 0 || n >= MAX_PATH) {
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(pc));
    return buf;
  }
  std::wstring file(path, n);
  file = file.substr(file.find_last_of(L"\\/") + 1);
  std::string name(static_cast<std::size_t>(WideCharToMultiByte(CP_UTF8, 0, file.data(), static_cast<int>(file.size()),
                                                                nullptr, 0, nullptr, nullptr)),
                   '\0');
  WideCharToMultiByte(CP_UTF8, 0, file.data(), static_cast<int>(file.size()), name.data(), static_cast<int>(name.size()),
                      nullptr, nullptr);
  std::snprintf(buf, sizeof buf, "+0x%llx",
                static_cast<unsigned long long>(pc - reinterpret_cast<std::uintptr_t>(module)));
  return name + buf;
}

void AtForkChild(void (*)()) {}

}  // namespace sys

}  // namespace kelvo::common::errs::stack
