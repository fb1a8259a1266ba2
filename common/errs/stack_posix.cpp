// Stack capture on Linux.
//
// Return addresses are taken by walking the chain of frame pointers (the
// project is built with -fno-omit-frame-pointer): a handful of loads per
// frame, where the DWARF unwinder of the C++ runtime spends over a
// hundred nanoseconds per frame interpreting call-frame information. Frames
// of libraries built without frame pointers are skipped or end the walk;
// those are library frames that the stack text drops anyway. Every step is
// checked to stay inside the thread's own stack and to return into loaded
// code, so a broken chain ends the walk instead of reading stray memory.
//
// Names come from the program's own file (/proc/self/exe): its ELF section
// table locates the DWARF sections and the symbol table for the reader in
// dwarf.cpp. Shared libraries are named by the loader's symbols, without
// lines (stack texts drop their frames anyway).
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "common/errs/stack.h"
#include "common/errs/stack_sys.h"

namespace kelvo::common::errs::stack {

namespace {

// The bounds of the calling thread's stack, looked up once per thread.
struct StackBounds {
  std::uintptr_t lo = 0, hi = 0;
  bool known = false;
};

const StackBounds& threadStack() {
  thread_local StackBounds b;
  if (!b.known) {
    b.known = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
        b.lo = reinterpret_cast<std::uintptr_t>(addr);
        b.hi = b.lo + size;
      }
      pthread_attr_destroy(&attr);
    }
  }
  return b;
}

bool inLoadedObject(std::uintptr_t pc) {
  dl_find_object found;
  return _dl_find_object(reinterpret_cast<void*>(pc), &found) == 0;
}

}  // namespace

#if defined(__x86_64__) || defined(__aarch64__)
// A frame record on both: [fp] = the caller's frame pointer, [fp + 1] = the
// return address.
[[gnu::noinline]] std::size_t CaptureAddresses(std::uintptr_t* out, std::size_t max) {
  const StackBounds& stack = threadStack();
  if (stack.hi == 0) return 0;
  auto fp = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  std::size_t n = 0;
  while (n < max) {
    if (fp < stack.lo || fp + 2 * sizeof(std::uintptr_t) > stack.hi || fp % sizeof(std::uintptr_t) != 0) break;
    const auto* record = reinterpret_cast<const std::uintptr_t*>(fp);
    const std::uintptr_t ret = record[1];
    const std::uintptr_t next = record[0];
    if (ret == 0 || !inLoadedObject(ret)) break;
    // The address inside the call instruction, so that its line is the call's.
    out[n++] = ret - 1;
    if (next <= fp) break;  // the chain always runs toward the stack's base
    fp = next;
  }
  return n;
}
#else
// Elsewhere the C library's unwinder, which interprets call-frame
// information (slower, and it may allocate on its first use).
std::size_t CaptureAddresses(std::uintptr_t* out, std::size_t max) {
  void* addrs[kMaxFrames];
  const int n = ::backtrace(addrs, static_cast<int>(max < kMaxFrames ? max : kMaxFrames));
  for (int i = 0; i < n; ++i) out[i] = reinterpret_cast<std::uintptr_t>(addrs[i]) - 1;
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}
#endif

namespace sys {

namespace {

// The program's ELF file, read with pread only.
class elfImage final : public dwarf::Image {
 public:
  static std::unique_ptr<elfImage> Open(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::unique_ptr<elfImage> im(new elfImage(fd));
    if (!im->load()) return nullptr;
    return im;
  }
  ~elfImage() override { ::close(fd_); }

  bool ReadAt(std::uint64_t offset, void* out, std::size_t n) const override {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
      const ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(offset));
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
      offset += static_cast<std::uint64_t>(got);
    }
    return true;
  }

  dwarf::Section Find(std::string_view name) const override {
    auto it = sections_.find(std::string(name));
    return it == sections_.end() ? dwarf::Section{} : it->second;
  }

  std::vector<dwarf::Symbol> Functions() const override {
    std::vector<dwarf::Symbol> out;
    const dwarf::Section& s = symtab_;
    // Room for every symbol up front: only what is used is ever touched.
    out.reserve(static_cast<std::size_t>(s.size / sizeof(Elf64_Sym)));
    std::vector<Elf64_Sym> chunk(4096);
    for (std::uint64_t off = 0; off + sizeof(Elf64_Sym) <= s.size;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), (s.size - off) / sizeof(Elf64_Sym)));
      if (!ReadAt(s.offset + off, chunk.data(), n * sizeof(Elf64_Sym))) break;
      for (std::size_t i = 0; i < n; ++i) {
        const Elf64_Sym& sym = chunk[i];
        const unsigned type = ELF64_ST_TYPE(sym.st_info);
        if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF || sym.st_value == 0 ||
            sym.st_size == 0) {
          continue;
        }
        out.push_back({sym.st_value, sym.st_size, sym.st_name});
      }
      off += n * sizeof(Elf64_Sym);
    }
    return out;
  }

  bool HasSymbolTable() const override { return hasSymtab_; }

  std::string SymbolName(const dwarf::Symbol& s) const override {
    std::string out;
    char chunk[256];
    for (std::uint64_t off = s.name; off < symstr_.size && out.size() < 64 * 1024;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, symstr_.size - off));
      if (!ReadAt(symstr_.offset + off, chunk, n)) return {};
      const void* z = std::memchr(chunk, 0, n);
      if (z) return out.append(chunk, static_cast<const char*>(z) - chunk);
      out.append(chunk, n);
      off += n;
    }
    return out;
  }

 private:
  explicit elfImage(int fd) : fd_(fd) {}

  bool load() {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return false;
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    // A section that claims more than the file holds (a damaged or
    // truncated file) is left out: every size the reader goes by is then
    // one of bytes that exist.
    auto inFile = [&](const Elf64_Shdr& h) { return h.sh_offset <= fileSize && h.sh_size <= fileSize - h.sh_offset; };
    Elf64_Ehdr eh;
    if (!ReadAt(0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
        eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum) {
      return false;
    }
    std::vector<Elf64_Shdr> sh(eh.e_shnum);
    if (!ReadAt(eh.e_shoff, sh.data(), sh.size() * sizeof(Elf64_Shdr))) return false;
    const Elf64_Shdr& names = sh[eh.e_shstrndx];
    if (!inFile(names)) return false;
    std::vector<char> shstr(names.sh_size + 1, '\0');
    if (!ReadAt(names.sh_offset, shstr.data(), names.sh_size)) return false;
    const Elf64_Shdr* dynsym = nullptr;
    const Elf64_Shdr* symtab = nullptr;
    for (const auto& h : sh) {
      if (h.sh_name >= names.sh_size || h.sh_type == SHT_NOBITS || !inFile(h)) continue;
      if (h.sh_type == SHT_SYMTAB) symtab = &h;
      if (h.sh_type == SHT_DYNSYM) dynsym = &h;
      std::string name(shstr.data() + h.sh_name);
      // Compressed debug sections (flagged, or the older ".zdebug_" ones)
      // would have to be inflated whole: the build never makes them, and
      // the reader takes them as absent.
      if (name.starts_with(".zdebug_")) {
        sections_[".debug_" + name.substr(8)].compressed = true;
        continue;
      }
      if (h.sh_flags & SHF_COMPRESSED) {
        sections_[name].compressed = true;
        continue;
      }
      sections_.emplace(std::move(name), dwarf::Section{h.sh_offset, h.sh_size});
    }
    // A stripped program still has its dynamic symbols.
    const Elf64_Shdr* syms = symtab ? symtab : dynsym;
    if (syms && syms->sh_link < sh.size() && inFile(sh[syms->sh_link])) {
      symtab_ = {syms->sh_offset, syms->sh_size};
      symstr_ = {sh[syms->sh_link].sh_offset, sh[syms->sh_link].sh_size};
      hasSymtab_ = syms == symtab;
    }
    return true;
  }

  const int fd_;
  std::unordered_map<std::string, dwarf::Section> sections_;
  dwarf::Section symtab_, symstr_;
  bool hasSymtab_ = false;
};

// Where the loader put the program: its load bias and the address ranges
// of its loaded segments.
struct Loaded {
  std::uintptr_t bias = 0;
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> segments;
};

const Loaded& program() {
  static const Loaded* l = [] {
    auto* out = new Loaded;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
          auto* l = static_cast<Loaded*>(data);
          // The program itself comes first.
          l->bias = info->dlpi_addr;
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            const auto& ph = info->dlpi_phdr[i];
            if (ph.p_type != PT_LOAD) continue;
            l->segments.emplace_back(info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
          }
          return 1;
        },
        out);
    return out;
  }();
  return *l;
}

}  // namespace

std::unique_ptr<dwarf::Reader> NewReader(const std::string& path, std::size_t cachedUnits) {
  auto image = elfImage::Open(path.empty() ? "/proc/self/exe" : path.c_str());
  return image ? std::make_unique<dwarf::Reader>(std::move(image), cachedUnits) : nullptr;
}

std::optional<std::uint64_t> ImageAddress(std::uintptr_t pc) {
  const Loaded& l = program();
  for (const auto& [lo, hi] : l.segments) {
    if (pc >= lo && pc < hi) return pc - l.bias;
  }
  return std::nullopt;
}

std::string ExportedName(std::uintptr_t pc) {
  Dl_info info;
  if (::dladdr(reinterpret_cast<void*>(pc), &info) == 0 || !info.dli_sname) return {};
  return info.dli_sname;
}

std::string ModuleOffset(std::uintptr_t pc) {
  char buf[48];
  // The program's own addresses as the linker placed them, which is what
  // the tools that read its debug information take.
  if (auto addr = ImageAddress(pc)) {
    static const std::string* exe = [] {
      char path[4096];
      const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
      std::string p = n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string("program");
      return new std::string(p.substr(p.rfind('/') + 1));
    }();
    std::snprintf(buf, sizeof buf, "+0x%" PRIx64, *addr);
    return *exe + buf;
  }
  Dl_info info;
  if (::dladdr(reinterpret_cast<void*>(pc), &info) == 0 || !info.dli_fbase || !info.dli_fname) {
    std::snprintf(buf, sizeof buf, "0x%" PRIxPTR, pc);
    return buf;
  }
  std::snprintf(buf, sizeof buf, "+0x%" PRIxPTR, pc - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
  const std::string module = info.dli_fname;
  return module.substr(module.rfind('/') + 1) + buf;
}

void AtForkChild(void (*child)()) { ::pthread_atfork(nullptr, nullptr, child); }

}  // namespace sys

}  // namespace kelvo::common::errs::stack
