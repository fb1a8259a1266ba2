#include "common/errs/dwarf.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>

namespace kelvo::common::errs::stack::dwarf {

namespace {

// The DWARF constants this reader needs.
enum : std::uint32_t {
  kTagEntryPoint = 0x03,
  kTagCompileUnit = 0x11,
  kTagInlinedSubroutine = 0x1d,
  kTagSubprogram = 0x2e,
  kTagPartialUnit = 0x3c,
  kTagSkeletonUnit = 0x4a,

  kAtName = 0x03,
  kAtStmtList = 0x10,
  kAtLowPc = 0x11,
  kAtHighPc = 0x12,
  kAtCompDir = 0x1b,
  kAtAbstractOrigin = 0x31,
  kAtDeclarationOf = 0x47,
  kAtRanges = 0x55,
  kAtCallFile = 0x58,
  kAtCallLine = 0x59,
  kAtLinkageName = 0x6e,
  kAtStrOffsetsBase = 0x72,
  kAtAddrBase = 0x73,
  kAtRnglistsBase = 0x74,
  kAtMipsLinkageName = 0x2007,

  kFormAddr = 0x01,
  kFormBlock2 = 0x03,
  kFormBlock4 = 0x04,
  kFormData2 = 0x05,
  kFormData4 = 0x06,
  kFormData8 = 0x07,
  kFormString = 0x08,
  kFormBlock = 0x09,
  kFormBlock1 = 0x0a,
  kFormData1 = 0x0b,
  kFormFlag = 0x0c,
  kFormSdata = 0x0d,
  kFormStrp = 0x0e,
  kFormUdata = 0x0f,
  kFormRefAddr = 0x10,
  kFormRef1 = 0x11,
  kFormRef2 = 0x12,
  kFormRef4 = 0x13,
  kFormRef8 = 0x14,
  kFormRefUdata = 0x15,
  kFormIndirect = 0x16,
  kFormSecOffset = 0x17,
  kFormExprloc = 0x18,
  kFormFlagPresent = 0x19,
  kFormStrx = 0x1a,
  kFormAddrx = 0x1b,
  kFormRefSup4 = 0x1c,
  kFormStrpSup = 0x1d,
  kFormData16 = 0x1e,
  kFormLineStrp = 0x1f,
  kFormRefSig8 = 0x20,
  kFormImplicitConst = 0x21,
  kFormLoclistx = 0x22,
  kFormRnglistx = 0x23,
  kFormRefSup8 = 0x24,
  kFormStrx1 = 0x25,
  kFormStrx2 = 0x26,
  kFormStrx3 = 0x27,
  kFormStrx4 = 0x28,
  kFormAddrx1 = 0x29,
  kFormAddrx2 = 0x2a,
  kFormAddrx3 = 0x2b,
  kFormAddrx4 = 0x2c,
  kFormGnuAddrIndex = 0x1f01,
  kFormGnuStrIndex = 0x1f02,
  kFormGnuRefAlt = 0x1f20,
  kFormGnuStrpAlt = 0x1f21,

  kLnctPath = 1,
  kLnctDirectoryIndex = 2,
};

// Bounds on what damaged input can make the reader hold or do; real units
// stay far below each. The largest piece of a section read at once (a
// unit's entries, a line program, the address range table).
constexpr std::uint64_t kMaxPiece = 64 << 20;
// The range list entries read while decoding one unit (its entries may all
// name one long list).
constexpr std::uint32_t kMaxRangeEntries = 1 << 20;
// The bytes of a unit's file and folder names (a long folder name may be
// named by every file).
constexpr std::size_t kMaxNameBytes = 4 << 20;

// Bytes read from the image: a buffer that is not zeroed first (units and
// line programs run to hundreds of KiB, about to be overwritten).
template <typename T>
struct noInit : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = noInit<U>;
  };
  noInit() = default;
  template <typename U>
  noInit(const noInit<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
using Bytes = std::vector<std::uint8_t, noInit<std::uint8_t>>;

// A cursor over bytes read from the image; running off the end marks it bad
// and every later read yields zero.
struct Buf {
  const std::uint8_t* p = nullptr;
  const std::uint8_t* end = nullptr;
  bool bad = false;

  Buf() = default;
  Buf(const std::uint8_t* b, std::size_t n) : p(b), end(b + n) {}

  std::size_t left() const { return static_cast<std::size_t>(end - p); }
  bool need(std::size_t n) {
    if (!bad && left() >= n) return true;
    bad = true;
    p = end;
    return false;
  }
  void skip(std::uint64_t n) {
    if (need(static_cast<std::size_t>(n))) p += n;
  }
  std::uint64_t fixed(std::size_t n) {  // little-endian; of a wider value (from damaged input), its low 8 bytes
    if (!need(n)) return 0;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n && i < 8; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    p += n;
    return v;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(fixed(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(fixed(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(fixed(4)); }
  std::uint64_t u64() { return fixed(8); }
  std::uint64_t uleb() {
    std::uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (!need(1)) return 0;
      const std::uint8_t b = *p++;
      if (shift < 64) v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
  }
  std::int64_t sleb() {
    std::uint64_t v = 0;
    unsigned shift = 0;
    std::uint8_t b = 0;
    do {
      if (!need(1)) return 0;
      b = *p++;
      if (shift < 64) v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      shift += 7;
    } while (b & 0x80);
    if (shift < 64 && (b & 0x40)) v |= ~std::uint64_t{0} << shift;
    return static_cast<std::int64_t>(v);
  }
  const char* cstr() {
    const void* z = bad ? nullptr : std::memchr(p, 0, left());
    if (!z) {
      need(left() + 1);
      return "";
    }
    const char* s = reinterpret_cast<const char*>(p);
    p = static_cast<const std::uint8_t*>(z) + 1;
    return s;
  }
  // A unit length: 32-bit, or 64-bit after the 0xffffffff escape.
  std::uint64_t length(bool& is64) {
    std::uint64_t n = u32();
    is64 = n == 0xffffffff;
    return is64 ? u64() : n;
  }
  std::uint64_t offset(bool is64) { return is64 ? u64() : u32(); }
};

bool isAbsolute(const std::string& path) {
  return (!path.empty() && (path[0] == '/' || path[0] == '\\')) ||
         (path.size() > 2 && path[1] == ':' && (path[2] == '/' || path[2] == '\\'));
}

std::string join(const std::string& dir, const std::string& file) {
  if (dir.empty() || isAbsolute(file)) return file;
  return dir + "/" + file;
}

// Reads of one section through a window kept between calls, for the small
// scattered reads of range lists and index tables that a unit's entries
// make close to one another.
class Window {
 public:
  Window(const Image& image, Section s) : image_(image), s_(s) {}
  // A cursor at off with at least want bytes (fewer only at the section's end).
  std::optional<Buf> At(std::uint64_t off, std::size_t want) {
    if (off >= s_.size) return std::nullopt;
    const std::uint64_t avail = s_.size - off;
    const std::size_t need = static_cast<std::size_t>(std::min<std::uint64_t>(want, avail));
    if (off < start_ || off + need > start_ + bytes_.size()) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::size_t>(need, kChunk), avail));
      bytes_.resize(n);
      if (!image_.ReadAt(s_.offset + off, bytes_.data(), n)) {
        bytes_.clear();
        return std::nullopt;
      }
      start_ = off;
    }
    const std::size_t at = static_cast<std::size_t>(off - start_);
    return Buf(bytes_.data() + at, bytes_.size() - at);
  }

 private:
  static constexpr std::size_t kChunk = 16 * 1024;
  const Image& image_;
  const Section s_;
  std::uint64_t start_ = 0;
  Bytes bytes_;
};

// Reads a whole piece of a section; empty when it cannot.
Bytes readPiece(const Image& image, Section s, std::uint64_t off, std::uint64_t n) {
  if (off > s.size || n > s.size - off || n > kMaxPiece) return {};
  Bytes out(static_cast<std::size_t>(n));
  if (n && !image.ReadAt(s.offset + off, out.data(), out.size())) return {};
  return out;
}

// A NUL-terminated string at off of a string section.
std::string readString(const Image& image, Section s, std::uint64_t off) {
  std::string out;
  char chunk[256];
  while (off < s.size && out.size() < 64 * 1024) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, s.size - off));
    if (!image.ReadAt(s.offset + off, chunk, n)) return {};
    const void* z = std::memchr(chunk, 0, n);
    if (z) return out.append(chunk, static_cast<const char*>(z) - chunk);
    out.append(chunk, n);
    off += n;
  }
  return out;
}

struct AttrSpec {
  std::uint32_t name, form;
  std::int64_t implicit;
};
struct Abbrev {
  std::uint32_t tag = 0;
  bool children = false;
  std::vector<AttrSpec> attrs;
};

// A unit's abbreviation table, by code.
struct Abbrevs {
  std::vector<Abbrev> dense;  // code - 1
  std::unordered_map<std::uint64_t, Abbrev> sparse;
  const Abbrev* Get(std::uint64_t code) const {
    if (code >= 1 && code <= dense.size()) return &dense[code - 1];
    auto it = sparse.find(code);
    return it == sparse.end() ? nullptr : &it->second;
  }
};

std::optional<Abbrevs> readAbbrevs(const Image& image, Section s, std::uint64_t off) {
  if (off >= s.size) return std::nullopt;
  for (std::uint64_t want = 16 * 1024;; want *= 4) {
    const std::uint64_t n = std::min(want, s.size - off);
    auto bytes = readPiece(image, s, off, n);
    if (bytes.empty()) return std::nullopt;
    Buf b(bytes.data(), bytes.size());
    Abbrevs out;
    bool done = false;
    while (!b.bad) {
      const std::uint64_t code = b.uleb();
      if (b.bad) break;
      if (code == 0) {
        done = true;
        break;
      }
      Abbrev a;
      a.tag = static_cast<std::uint32_t>(b.uleb());
      a.children = b.u8() != 0;
      for (;;) {
        const auto name = static_cast<std::uint32_t>(b.uleb());
        const auto form = static_cast<std::uint32_t>(b.uleb());
        std::int64_t implicit = form == kFormImplicitConst ? b.sleb() : 0;
        if (b.bad || (name == 0 && form == 0)) break;
        a.attrs.push_back({name, form, implicit});
      }
      if (code == out.dense.size() + 1) {
        out.dense.push_back(std::move(a));
      } else {
        out.sparse.emplace(code, std::move(a));
      }
    }
    if (done || n == s.size - off) return out;
  }
}

// A string as an attribute gives it: where to find its text.
struct StrRef {
  enum Kind : std::uint8_t { None, Inline, Str, LineStr, Index } kind = None;
  std::uint64_t value = 0;  // offset in the unit's entries or the section, or a string index
};

// One attribute value, as far as this reader uses it.
struct Val {
  enum Kind : std::uint8_t { None, Uint, Sint, String, Ref, AddrIndex, RnglistIndex } kind = None;
  std::uint64_t u = 0;
  StrRef str;
  std::uint32_t form = 0;
};

}  // namespace

struct Reader::Unit {
  std::uint8_t version = 0, addrSize = 8;
  bool is64 = false;
  std::uint64_t offset = 0, end = 0;  // in .debug_info
  std::uint64_t lowPc = 0, strOffsetsBase = 0, addrBase = 0, rnglistsBase = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // of the unit's top entry

  // Functions with code: concrete subprograms and inlined calls, children
  // after their parents.
  struct Func {
    std::int32_t parent = -1;
    std::uint32_t firstRange = 0, ranges = 0;
    std::uint64_t die = 0;  // where its name is found
    std::uint32_t callFile = 0, callLine = 0;
  };
  std::vector<Func> funcs;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> funcRanges;
  // The unit's entries (from infoStart in .debug_info) and abbreviations:
  // the names of its functions are read from them when asked for.
  Bytes info;
  std::uint64_t infoStart = 0;
  std::shared_ptr<const Abbrevs> abbrevs;

  struct Row {
    std::uint64_t addr;
    std::uint32_t file, line;
    std::uint32_t order;  // end-of-sequence rows sort before others at their address
  };
  std::vector<Row> rows;
  std::vector<std::string> files;

  // Its entries or its line program could not be parsed (what was read
  // before the fault is kept).
  bool damaged = false;
};

namespace {

using Unit = Reader::Unit;

constexpr std::uint32_t kEndRow = 0xffffffff;

class UnitDecoder {
 public:
  UnitDecoder(const Image& image, const Section& info, const Section& abbrev, const Section& line, const Section& str,
              const Section& lineStr, const Section& ranges, const Section& rnglists, const Section& addr,
              const Section& strOffsets, const std::string* lineStrData)
      : image_(image),
        info_(info),
        abbrev_(abbrev),
        line_(line),
        str_(str),
        lineStr_(lineStr),
        ranges_(image, ranges),
        rnglists_(image, rnglists),
        addr_(image, addr),
        strOffsets_(image, strOffsets),
        lineStrData_(lineStrData) {}

  // Decodes the unit at off; with topOnly, its first entry and nothing
  // else (its ranges land in funcRanges, no function is made).
  std::shared_ptr<Unit> Decode(std::uint64_t off, bool topOnly) {
    std::uint8_t head[24];
    const std::size_t headN = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof head, info_.size - std::min(off, info_.size)));
    if (headN < 11 || !image_.ReadAt(info_.offset + off, head, headN)) return nullptr;
    Buf h(head, headN);
    auto u = std::make_shared<Unit>();
    u->offset = off;
    const std::uint64_t len = h.length(u->is64);
    const std::uint64_t afterLength = off + (u->is64 ? 12 : 4);
    if (len < 2 || len > info_.size - afterLength) return nullptr;
    u->end = afterLength + len;
    u->version = static_cast<std::uint8_t>(h.u16());
    std::uint64_t abbrevOff = 0;
    if (u->version >= 5) {
      const std::uint8_t type = h.u8();
      u->addrSize = h.u8();
      abbrevOff = h.offset(u->is64);
      if (type != 1 && type != 3) return nullptr;  // only full and partial units carry code here
    } else if (u->version >= 2) {
      abbrevOff = h.offset(u->is64);
      u->addrSize = h.u8();
    } else {
      return nullptr;
    }
    if (h.bad || (u->addrSize != 4 && u->addrSize != 8)) return nullptr;
    const std::uint64_t dieStart = off + static_cast<std::uint64_t>(h.p - head);
    if (dieStart > u->end) return nullptr;

    auto table = readAbbrevs(image_, abbrev_, abbrevOff);
    if (!table) return nullptr;
    auto abbrevs = std::make_shared<const Abbrevs>(std::move(*table));
    u->abbrevs = abbrevs;
    // With topOnly only the first entry is needed; a few KiB hold it.
    const std::uint64_t want = topOnly ? std::min<std::uint64_t>(u->end - dieStart, 4096) : u->end - dieStart;
    u->info = readPiece(image_, info_, dieStart, want);
    u->infoStart = dieStart;
    const Bytes& bytes = u->info;
    if (bytes.empty()) return nullptr;
    unit_ = u.get();
    rangeEntriesLeft_ = kMaxRangeEntries;

    Buf b(bytes.data(), bytes.size());
    // Sized up front: growing them step by step costs more than the walk.
    u->funcs.reserve(bytes.size() / 64);
    u->funcRanges.reserve(bytes.size() / 48);
    std::vector<std::int32_t> parents;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> rs;
    std::uint64_t stmtList = ~std::uint64_t{0};
    StrRef compDir, cuName;
    bool first = true;
    while (!b.bad && b.left() > 0) {
      const std::uint64_t dieOff = dieStart + static_cast<std::uint64_t>(b.p - bytes.data());
      const std::uint64_t code = b.uleb();
      if (code == 0) {
        if (parents.empty()) break;
        parents.pop_back();
        continue;
      }
      const Abbrev* a = abbrevs->Get(code);
      if (!a) {
        u->damaged = true;
        break;
      }
      const bool funcTag = a->tag == kTagSubprogram || a->tag == kTagInlinedSubroutine || a->tag == kTagEntryPoint;
      Val low, high, rng, name, linkage, declaredAt, origin, callFile, callLine;
      Val strBase, addrBase, rngBase, stmt, dir;
      for (const auto& s : a->attrs) {
        Val v = read(b, s.form, s.implicit);
        switch (s.name) {
          case kAtLowPc: low = v; break;
          case kAtHighPc: high = v; break;
          case kAtRanges: rng = v; break;
          case kAtName: name = v; break;
          case kAtLinkageName:
          case kAtMipsLinkageName: linkage = v; break;
          case kAtDeclarationOf: declaredAt = v; break;
          case kAtAbstractOrigin: origin = v; break;
          case kAtCallFile: callFile = v; break;
          case kAtCallLine: callLine = v; break;
          case kAtStrOffsetsBase: strBase = v; break;
          case kAtAddrBase: addrBase = v; break;
          case kAtRnglistsBase: rngBase = v; break;
          case kAtStmtList: stmt = v; break;
          case kAtCompDir: dir = v; break;
          default: break;
        }
      }
      if (b.bad) {
        u->damaged = true;
        break;
      }
      if (first) {
        first = false;
        if (a->tag != kTagCompileUnit && a->tag != kTagPartialUnit && a->tag != kTagSkeletonUnit) return nullptr;
        u->strOffsetsBase = strBase.u;
        u->addrBase = addrBase.u;
        u->rnglistsBase = rngBase.u;
        if (low.kind != Val::None) u->lowPc = address(low);
        if (stmt.kind == Val::Uint) stmtList = stmt.u;
        compDir = dir.str;
        cuName = name.str;
        pcRanges(low, high, rng, u->ranges);
        if (topOnly) return u;
        if (a->children) parents.push_back(-1);
        continue;
      }
      std::int32_t self = parents.empty() ? -1 : parents.back();
      if (funcTag) {
        rs.clear();
        pcRanges(low, high, rng, rs);
        if (!rs.empty()) {
          Unit::Func f;
          f.parent = parents.empty() ? -1 : parents.back();
          f.firstRange = static_cast<std::uint32_t>(u->funcRanges.size());
          f.ranges = static_cast<std::uint32_t>(rs.size());
          for (auto& r : rs) u->funcRanges.push_back(r);
          f.die = dieOff;
          f.callFile = static_cast<std::uint32_t>(callFile.u);
          f.callLine = static_cast<std::uint32_t>(callLine.u);
          self = static_cast<std::int32_t>(u->funcs.size());
          u->funcs.push_back(f);
        }
      }
      if (a->children) parents.push_back(self);
    }
    if (stmtList != ~std::uint64_t{0}) {
      if (!readLines(*u, stmtList, resolve(compDir), resolve(cuName))) u->damaged = true;
    }
    u->funcs.shrink_to_fit();
    u->funcRanges.shrink_to_fit();
    return u;
  }

  // The name attributes of the entry at off (in .debug_info) of a decoded
  // unit.
  struct Names {
    StrRef name, linkage;
    std::uint64_t declaredAt = 0, origin = 0;  // 0: none
  };
  std::optional<Names> EntryNames(const Unit& u, std::uint64_t off) {
    unit_ = const_cast<Unit*>(&u);
    if (off < u.infoStart || off >= u.infoStart + u.info.size()) return std::nullopt;
    Buf b(u.info.data() + (off - u.infoStart), u.info.size() - static_cast<std::size_t>(off - u.infoStart));
    const Abbrev* a = u.abbrevs->Get(b.uleb());
    if (!a) return std::nullopt;
    Names n;
    for (const auto& attr : a->attrs) {
      Val v = read(b, attr.form, attr.implicit);
      if (b.bad) return std::nullopt;
      switch (attr.name) {
        case kAtName: n.name = v.str; break;
        case kAtLinkageName:
        case kAtMipsLinkageName: n.linkage = v.str; break;
        case kAtDeclarationOf: n.declaredAt = v.kind == Val::Ref ? v.u : 0; break;
        case kAtAbstractOrigin: n.origin = v.kind == Val::Ref ? v.u : 0; break;
        default: break;
      }
    }
    return n;
  }

  std::string Resolve(const Unit& u, const StrRef& s) {
    unit_ = const_cast<Unit*>(&u);
    return resolve(s);
  }

 private:
  Val read(Buf& b, std::uint32_t form, std::int64_t implicit) {
    Val v;
    v.form = form;
    auto uint = [&](std::uint64_t x) {
      v.kind = Val::Uint;
      v.u = x;
    };
    auto ref = [&](std::uint64_t x) {
      v.kind = Val::Ref;
      v.u = unit_->offset + x;
    };
    auto str = [&](StrRef::Kind k, std::uint64_t x) {
      v.kind = Val::String;
      v.str = {k, x};
    };
    switch (form) {
      case kFormAddr: uint(b.fixed(unit_->addrSize)); break;
      case kFormBlock2: b.skip(b.u16()); break;
      case kFormBlock4: b.skip(b.u32()); break;
      case kFormData2: uint(b.u16()); break;
      case kFormData4: uint(b.u32()); break;
      case kFormData8: uint(b.u64()); break;
      case kFormString: {
        const char* s = b.cstr();
        str(StrRef::Inline, static_cast<std::uint64_t>(reinterpret_cast<const std::uint8_t*>(s) - unit_->info.data()));
        break;
      }
      case kFormBlock:
      case kFormExprloc: b.skip(b.uleb()); break;
      case kFormBlock1: b.skip(b.u8()); break;
      case kFormData1:
      case kFormFlag: uint(b.u8()); break;
      case kFormSdata:
        v.kind = Val::Sint;
        v.u = static_cast<std::uint64_t>(b.sleb());
        break;
      case kFormStrp: str(StrRef::Str, b.offset(unit_->is64)); break;
      case kFormLineStrp: str(StrRef::LineStr, b.offset(unit_->is64)); break;
      case kFormUdata: uint(b.uleb()); break;
      case kFormRefAddr:
        v.kind = Val::Ref;
        v.u = unit_->version <= 2 ? b.fixed(unit_->addrSize) : b.offset(unit_->is64);
        break;
      case kFormRef1: ref(b.u8()); break;
      case kFormRef2: ref(b.u16()); break;
      case kFormRef4: ref(b.u32()); break;
      case kFormRef8: ref(b.u64()); break;
      case kFormRefUdata: ref(b.uleb()); break;
      case kFormIndirect: {
        // The form is named in the entry; naming the indirect form again
        // would let every byte of a unit nest one call deeper.
        const auto named = static_cast<std::uint32_t>(b.uleb());
        if (named == kFormIndirect) {
          b.bad = true;
          break;
        }
        return read(b, named, implicit);
      }
      case kFormSecOffset: uint(b.offset(unit_->is64)); break;
      case kFormFlagPresent: uint(1); break;
      case kFormStrx:
      case kFormGnuStrIndex: str(StrRef::Index, b.uleb()); break;
      case kFormStrx1: str(StrRef::Index, b.u8()); break;
      case kFormStrx2: str(StrRef::Index, b.u16()); break;
      case kFormStrx3: str(StrRef::Index, b.fixed(3)); break;
      case kFormStrx4: str(StrRef::Index, b.u32()); break;
      case kFormAddrx:
      case kFormGnuAddrIndex:
        v.kind = Val::AddrIndex;
        v.u = b.uleb();
        break;
      case kFormAddrx1: v.kind = Val::AddrIndex, v.u = b.u8(); break;
      case kFormAddrx2: v.kind = Val::AddrIndex, v.u = b.u16(); break;
      case kFormAddrx3: v.kind = Val::AddrIndex, v.u = b.fixed(3); break;
      case kFormAddrx4: v.kind = Val::AddrIndex, v.u = b.u32(); break;
      case kFormRefSup4: b.skip(4); break;
      case kFormRefSup8: b.skip(8); break;
      case kFormStrpSup:
      case kFormGnuRefAlt:
      case kFormGnuStrpAlt: b.skip(unit_->is64 ? 8 : 4); break;
      case kFormData16: b.skip(16); break;
      case kFormRefSig8: b.skip(8); break;
      case kFormImplicitConst:
        v.kind = Val::Sint;
        v.u = static_cast<std::uint64_t>(implicit);
        break;
      case kFormLoclistx: uint(b.uleb()); break;
      case kFormRnglistx:
        v.kind = Val::RnglistIndex;
        v.u = b.uleb();
        break;
      default: b.bad = true; break;  // an unknown form: the rest cannot be parsed
    }
    return v;
  }

  std::uint64_t address(const Val& v) {
    if (v.kind != Val::AddrIndex) return v.u;
    auto b = addr_.At(unit_->addrBase + v.u * unit_->addrSize, unit_->addrSize);
    return b ? b->fixed(unit_->addrSize) : 0;
  }

  std::string resolve(const StrRef& s) {
    switch (s.kind) {
      case StrRef::None: return {};
      case StrRef::Inline: {
        if (s.value >= unit_->info.size()) return {};
        const auto* p = reinterpret_cast<const char*>(unit_->info.data() + s.value);
        return std::string(p, strnlen(p, unit_->info.size() - static_cast<std::size_t>(s.value)));
      }
      case StrRef::Str: return readString(image_, str_, s.value);
      case StrRef::LineStr:
        if (lineStrData_) {
          return s.value < lineStrData_->size() ? std::string(lineStrData_->c_str() + s.value) : std::string();
        }
        return readString(image_, lineStr_, s.value);
      case StrRef::Index: {
        const unsigned w = unit_->is64 ? 8 : 4;
        auto b = strOffsets_.At(unit_->strOffsetsBase + s.value * w, w);
        return b ? readString(image_, str_, b->offset(unit_->is64)) : std::string();
      }
    }
    return {};
  }

  // The code ranges of an entry: low/high, or a range list.
  void pcRanges(const Val& low, const Val& high, const Val& rng, std::vector<std::pair<std::uint64_t, std::uint64_t>>& out) {
    if (low.kind != Val::None && high.kind != Val::None) {
      const std::uint64_t lo = address(low);
      const std::uint64_t hi = high.form == kFormAddr || high.kind == Val::AddrIndex ? address(high) : lo + high.u;
      if (hi > lo && lo != 0) out.emplace_back(lo, hi);
      return;
    }
    if (rng.kind == Val::None) return;
    if (unit_->version < 5) {
      rangesV4(rng.u, out);
    } else if (rng.kind == Val::RnglistIndex) {
      const unsigned w = unit_->is64 ? 8 : 4;
      auto b = rnglists_.At(unit_->rnglistsBase + rng.u * w, w);
      if (b) rnglistsV5(unit_->rnglistsBase + b->offset(unit_->is64), out);
    } else {
      rnglistsV5(rng.u, out);
    }
  }

  void rangesV4(std::uint64_t off, std::vector<std::pair<std::uint64_t, std::uint64_t>>& out) {
    const unsigned w = unit_->addrSize;
    const std::uint64_t maxAddr = w == 8 ? ~std::uint64_t{0} : 0xffffffffu;
    std::uint64_t base = unit_->lowPc;
    for (int guard = 0; guard < 1 << 16 && rangeEntriesLeft_ > 0; ++guard, off += 2 * w) {
      --rangeEntriesLeft_;
      auto b = ranges_.At(off, 2 * w);
      if (!b || b->left() < 2 * w) return;
      const std::uint64_t lo = b->fixed(w), hi = b->fixed(w);
      if (lo == 0 && hi == 0) return;
      if (lo == maxAddr) {
        base = hi;
        continue;
      }
      if (hi > lo && base + lo != 0) out.emplace_back(base + lo, base + hi);
    }
  }

  void rnglistsV5(std::uint64_t off, std::vector<std::pair<std::uint64_t, std::uint64_t>>& out) {
    std::uint64_t base = unit_->lowPc;
    const unsigned w = unit_->addrSize;
    for (int guard = 0; guard < 1 << 16 && rangeEntriesLeft_ > 0; ++guard) {
      --rangeEntriesLeft_;
      auto b = rnglists_.At(off, 1 + 2 * 10);
      if (!b) return;
      const std::uint8_t* startP = b->p;
      const std::uint8_t kind = b->u8();
      std::uint64_t lo = 0, hi = 0;
      bool range = false;
      auto addrx = [&](std::uint64_t i) { return address(Val{Val::AddrIndex, i, {}, 0}); };
      switch (kind) {
        case 0: return;  // end of list
        case 1: base = addrx(b->uleb()); break;
        case 2:
          lo = addrx(b->uleb());
          hi = addrx(b->uleb());
          range = true;
          break;
        case 3:
          lo = addrx(b->uleb());
          hi = lo + b->uleb();
          range = true;
          break;
        case 4:
          lo = base + b->uleb();
          hi = base + b->uleb();
          range = true;
          break;
        case 5: base = b->fixed(w); break;
        case 6:
          lo = b->fixed(w);
          hi = b->fixed(w);
          range = true;
          break;
        case 7:
          lo = b->fixed(w);
          hi = lo + b->uleb();
          range = true;
          break;
        default: return;
      }
      if (b->bad) return;
      if (range && hi > lo && lo != 0) out.emplace_back(lo, hi);
      off += static_cast<std::uint64_t>(b->p - startP);
    }
  }

  // Reads the unit's line program; false when it cannot be parsed (the
  // unit then lacks some or all of its files and lines).
  bool readLines(Unit& u, std::uint64_t off, const std::string& compDir, const std::string& cuName) {
    std::uint8_t head[12];
    const std::size_t headN = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof head, line_.size - std::min(off, line_.size)));
    if (headN < 4 || !image_.ReadAt(line_.offset + off, head, headN)) return false;
    Buf h(head, headN);
    bool is64 = false;
    const std::uint64_t len = h.length(is64);
    const std::uint64_t start = off + (is64 ? 12 : 4);
    auto bytes = readPiece(image_, line_, start, len);
    if (bytes.empty()) return false;
    Buf b(bytes.data(), bytes.size());
    const std::uint16_t version = b.u16();
    if (version < 2 || version > 5) return false;
    unsigned addrSize = u.addrSize;
    if (version >= 5) {
      addrSize = b.u8();
      b.u8();  // segment selector size
    }
    const std::uint64_t headerLength = b.offset(is64);
    if (b.bad || headerLength > b.left()) return false;
    const std::uint8_t* program = b.p + headerLength;
    const std::uint8_t minInst = b.u8();
    const std::uint8_t maxOps = version >= 4 ? b.u8() : 1;
    (void)maxOps;
    b.u8();  // default is_stmt
    const auto lineBase = static_cast<std::int8_t>(b.u8());
    const std::uint8_t lineRange = b.u8();
    const std::uint8_t opcodeBase = b.u8();
    std::vector<std::uint8_t> opLengths(opcodeBase > 0 ? opcodeBase - 1 : 0);
    for (auto& l : opLengths) l = b.u8();
    if (b.bad || lineRange == 0) return false;

    std::vector<std::string> dirs;
    std::vector<std::string>& files = u.files;
    // Names past kMaxNameBytes in all are left empty, and no more are read.
    std::size_t nameBytes = 0;
    auto named = [&](const std::string& dir, const std::string& name) {
      const std::size_t n = dir.size() + 1 + name.size();
      if (n > kMaxNameBytes - nameBytes) {
        nameBytes = kMaxNameBytes;
        return std::string();
      }
      nameBytes += n;
      return join(dir, name);
    };
    auto folder = [&](std::uint64_t i) -> const std::string& {
      static const std::string none;
      return i < dirs.size() ? dirs[i] : none;
    };
    Unit* saved = unit_;
    unit_ = &u;
    if (version >= 5) {
      auto entries = [&](bool areDirs) {
        const std::uint8_t nFormats = b.u8();
        std::vector<std::pair<std::uint64_t, std::uint64_t>> formats(nFormats);
        for (auto& f : formats) {
          f.first = b.uleb();
          f.second = b.uleb();
        }
        const std::uint64_t count = b.uleb();
        // An entry takes at least a byte of the header (its path does).
        if (count > b.left()) b.bad = true;
        for (std::uint64_t i = 0; i < count && !b.bad; ++i) {
          std::string path;
          std::uint64_t dir = 0;
          for (const auto& f : formats) {
            if (f.second == kFormString) {  // the text is here, in the header
              const char* text = b.cstr();
              if (f.first == kLnctPath) path = text;
              continue;
            }
            Val v = read(b, static_cast<std::uint32_t>(f.second), 0);
            if (f.first == kLnctPath && nameBytes < kMaxNameBytes) path = resolve(v.str);
            if (f.first == kLnctDirectoryIndex) dir = v.u;
          }
          if (areDirs) {
            dirs.push_back(named({}, path));
          } else {
            files.push_back(named(folder(dir), path));
          }
        }
      };
      entries(true);
      entries(false);
    } else {
      dirs.push_back(named({}, compDir));
      for (;;) {
        std::string d = b.cstr();
        if (b.bad || d.empty()) break;
        dirs.push_back(named(isAbsolute(d) ? std::string() : compDir, d));
      }
      files.push_back(named({}, cuName));  // index 0: the unit itself (the files count from 1)
      for (;;) {
        std::string f = b.cstr();
        if (b.bad || f.empty()) break;
        const std::uint64_t dir = b.uleb();
        b.uleb();
        b.uleb();
        files.push_back(named(folder(dir), f));
      }
    }
    unit_ = saved;
    if (b.bad || program > bytes.data() + bytes.size()) return false;

    // The line program. Rows are kept in program order; sorted by address
    // below.
    Buf p(program, static_cast<std::size_t>(bytes.data() + bytes.size() - program));
    u.rows.reserve(p.left() / 2);
    std::uint64_t address = 0;
    std::uint32_t file = 1, line = 1;
    std::uint32_t order = 0;
    std::size_t seqBegin = 0;
    auto row = [&](bool end) { u.rows.push_back({address, end ? kEndRow : file, line, end ? 0 : ++order}); };
    auto reset = [&] {
      address = 0;
      file = 1;
      line = 1;
    };
    while (!p.bad && p.left() > 0) {
      const std::uint8_t op = p.u8();
      if (op >= opcodeBase) {
        const unsigned adj = op - opcodeBase;
        address += static_cast<std::uint64_t>(adj / lineRange) * minInst;
        line = static_cast<std::uint32_t>(static_cast<std::int64_t>(line) + lineBase + static_cast<int>(adj % lineRange));
        row(false);
        continue;
      }
      switch (op) {
        case 0: {  // extended
          const std::uint64_t n = p.uleb();
          if (n == 0 || p.left() < n) {
            p.bad = true;
            break;
          }
          const std::uint8_t* next = p.p + n;
          const std::uint8_t sub = p.u8();
          if (sub == 1) {  // end_sequence
            // The linker leaves the sequences of code it dropped (a second
            // copy of an inline function) at address 0, or at -1 or -2.
            if (seqBegin < u.rows.size() && (u.rows[seqBegin].addr == 0 || u.rows[seqBegin].addr >= ~std::uint64_t{1})) {
              u.rows.resize(seqBegin);
            } else {
              row(true);
            }
            reset();
            seqBegin = u.rows.size();
          } else if (sub == 2) {  // set_address
            address = p.fixed(std::min<std::size_t>(addrSize, static_cast<std::size_t>(n - 1)));
          }
          p.p = next;
          break;
        }
        case 1: row(false); break;                      // copy
        case 2: address += p.uleb() * minInst; break;   // advance_pc
        case 3: line = static_cast<std::uint32_t>(line + static_cast<std::uint64_t>(p.sleb())); break;
        case 4: file = static_cast<std::uint32_t>(p.uleb()); break;
        case 5: p.uleb(); break;                        // set_column
        case 6: case 7: case 10: case 11: break;        // is_stmt, basic_block, prologue, epilogue
        case 8: address += static_cast<std::uint64_t>((255 - opcodeBase) / lineRange) * minInst; break;
        case 9: address += p.u16(); break;
        default:  // an opcode this reader does not know: skip its operands
          for (std::uint8_t i = 0; op - 1u < opLengths.size() && i < opLengths[op - 1u]; ++i) p.uleb();
          break;
      }
    }
    const bool ranPastEnd = p.bad;  // its last rows are lost
    // Rows at one address: an end of sequence first (the next sequence may
    // start there), then the others in program order; the last one counts.
    // A sequence's rows come in that order already, and sequences cover
    // ranges of their own: the runs are put in order, not the rows, unless
    // they overlap.
    auto before = [](const Unit::Row& a, const Unit::Row& b) {
      return a.addr != b.addr ? a.addr < b.addr : a.order < b.order;
    };
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t start = 0, i = 1; i <= u.rows.size(); ++i) {
      if (i == u.rows.size() || before(u.rows[i], u.rows[i - 1])) {
        runs.emplace_back(start, i);
        start = i;
      }
    }
    std::vector<Unit::Row> ordered;
    if (runs.size() > 1) {
      std::sort(runs.begin(), runs.end(), [&](const auto& a, const auto& b) { return before(u.rows[a.first], u.rows[b.first]); });
      ordered.reserve(u.rows.size());
      for (const auto& [b, e] : runs) ordered.insert(ordered.end(), u.rows.begin() + b, u.rows.begin() + e);
      if (!std::is_sorted(ordered.begin(), ordered.end(), before)) std::sort(ordered.begin(), ordered.end(), before);
      u.rows = std::move(ordered);
    } else {
      u.rows.shrink_to_fit();
    }
    for (auto& r : u.rows) r.order = 0;
    return !ranPastEnd;
  }

  const Image& image_;
  const Section info_, abbrev_, line_, str_, lineStr_;
  Window ranges_, rnglists_;
  Window addr_, strOffsets_;
  const std::string* lineStrData_;  // the whole section, when the reader holds it
  Unit* unit_ = nullptr;
  std::uint32_t rangeEntriesLeft_ = kMaxRangeEntries;  // of the unit being decoded
};

bool contains(const Unit& u, const Unit::Func& f, std::uint64_t pc) {
  for (std::uint32_t i = 0; i < f.ranges; ++i) {
    const auto& r = u.funcRanges[f.firstRange + i];
    if (pc >= r.first && pc < r.second) return true;
  }
  return false;
}

}  // namespace

Reader::Reader(std::unique_ptr<const Image> image, std::size_t cachedUnits)
    : image_(std::move(image)), cachedUnits_(std::max<std::size_t>(cachedUnits, 1)) {}

Reader::~Reader() = default;

void Reader::buildIndex() {
  // Made again from the start after a build that ran out of memory.
  lineStrData_.clear();
  symbols_.clear();
  ranges_.clear();
  unitOffsets_.clear();
  const Image& im = *image_;
  info_ = im.Find(".debug_info");
  abbrev_ = im.Find(".debug_abbrev");
  aranges_ = im.Find(".debug_aranges");
  line_ = im.Find(".debug_line");
  str_ = im.Find(".debug_str");
  lineStr_ = im.Find(".debug_line_str");
  // The file and folder names of the line tables: small, and read for
  // every unit, name by name, where the reader does not hold them.
  if (lineStr_.size > 0 && lineStr_.size <= kHeldLineStrMax) {
    lineStrData_.resize(static_cast<std::size_t>(lineStr_.size));
    if (!im.ReadAt(lineStr_.offset, lineStrData_.data(), lineStrData_.size())) lineStrData_.clear();
    // Every name ends within the section.
    if (!lineStrData_.empty() && lineStrData_.back() != '\0') lineStrData_.push_back('\0');
  }
  debugRanges_ = im.Find(".debug_ranges");
  rnglists_ = im.Find(".debug_rnglists");
  addr_ = im.Find(".debug_addr");
  strOffsets_ = im.Find(".debug_str_offsets");

  symbols_ = im.Functions();
  std::sort(symbols_.begin(), symbols_.end(), [](const Symbol& a, const Symbol& b) { return a.addr < b.addr; });

  // The units: their headers only. They follow one another to the
  // section's very end; a header that does not fit loses the units from
  // there on.
  std::unordered_map<std::uint64_t, std::uint32_t> unitIndex;
  std::uint64_t off = 0;
  while (off + 11 < info_.size) {
    std::uint8_t head[12];
    if (!im.ReadAt(info_.offset + off, head, sizeof head)) break;
    Buf h(head, sizeof head);
    bool is64 = false;
    const std::uint64_t len = h.length(is64);
    const std::uint64_t header = is64 ? 12 : 4;
    if (h.bad || len == 0 || len > info_.size - off - header) break;
    unitIndex.emplace(off, static_cast<std::uint32_t>(unitOffsets_.size()));
    unitOffsets_.push_back(off);
    off += header + len;
  }
  if (off != info_.size) damaged_ = true;

  // Their code ranges, from the address range table.
  std::vector<bool> covered(unitOffsets_.size());
  if (aranges_.size) {
    auto bytes = readPiece(im, aranges_, 0, aranges_.size);
    Buf b(bytes.data(), bytes.size());
    while (!b.bad && b.left() > 0) {
      const std::uint8_t* setStart = b.p;
      bool is64 = false;
      const std::uint64_t len = b.length(is64);
      if (b.bad || len > b.left()) break;
      const std::uint8_t* setEnd = b.p + len;
      b.u16();  // version
      const std::uint64_t infoOff = b.offset(is64);
      const std::uint8_t addrSize = b.u8();
      const std::uint8_t segSize = b.u8();
      const std::size_t tuple = 2u * addrSize + segSize;
      auto it = unitIndex.find(infoOff);
      if (tuple == 0 || (addrSize != 4 && addrSize != 8) || it == unitIndex.end()) {
        b.p = setEnd;
        continue;
      }
      // The tuples start at a multiple of their size from the set's start.
      const std::size_t head = static_cast<std::size_t>(b.p - setStart);
      b.skip((tuple - head % tuple) % tuple);
      while (!b.bad && b.p + tuple <= setEnd) {
        b.skip(segSize);
        const std::uint64_t lo = b.fixed(addrSize), n = b.fixed(addrSize);
        if (lo == 0 && n == 0) break;
        // The linker leaves 0 where a discarded piece was.
        if (lo == 0 || n == 0) continue;
        ranges_.push_back({lo, lo + n, it->second});
        covered[it->second] = true;
      }
      b.p = setEnd;
    }
  }
  // A unit without an entry there: the ranges of its top entry.
  UnitDecoder dec(im, info_, abbrev_, line_, str_, lineStr_, debugRanges_, rnglists_, addr_, strOffsets_,
                  lineStrData_.empty() ? nullptr : &lineStrData_);
  for (std::uint32_t i = 0; i < unitOffsets_.size(); ++i) {
    if (covered[i]) continue;
    auto u = dec.Decode(unitOffsets_[i], /*topOnly=*/true);
    if (!u) continue;
    for (auto& r : u->ranges) ranges_.push_back({r.first, r.second, i});
  }
  std::sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) { return a.lo < b.lo; });
  ranges_.shrink_to_fit();
  indexed_ = true;
}

std::shared_ptr<const Reader::Unit> Reader::unit(std::uint32_t index) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->first == index) {
      cache_.splice(cache_.begin(), cache_, it);
      return cache_.front().second;
    }
  }
  UnitDecoder dec(*image_, info_, abbrev_, line_, str_, lineStr_, debugRanges_, rnglists_, addr_, strOffsets_,
                  lineStrData_.empty() ? nullptr : &lineStrData_);
  std::shared_ptr<const Unit> u = dec.Decode(unitOffsets_[index], /*topOnly=*/false);
  ++decoded_;
  // A unit that holds code (the address ranges lead here) and cannot be
  // decoded is damaged.
  if (!u || u->damaged) damaged_ = true;
  if (!u) return nullptr;
  cache_.emplace_front(index, u);
  while (cache_.size() > cachedUnits_) cache_.pop_back();
  return u;
}

std::string Reader::symbolAt(std::uint64_t addr) const {
  auto it = std::upper_bound(symbols_.begin(), symbols_.end(), addr,
                             [](std::uint64_t a, const Symbol& s) { return a < s.addr; });
  // Several symbols may start at one address (aliases); any that holds it.
  while (it != symbols_.begin()) {
    --it;
    if (addr < it->addr + it->size) return image_->SymbolName(*it);
    if (it->addr + (std::uint64_t{1} << 20) < addr) break;  // no function is that large
  }
  return {};
}

std::vector<Frame> Reader::Name(std::uint64_t addr) {
  std::lock_guard lock(mu_);
  if (!indexed_) buildIndex();
  std::vector<Frame> frames;
  std::shared_ptr<const Unit> u;
  auto r = std::upper_bound(ranges_.begin(), ranges_.end(), addr, [](std::uint64_t a, const Range& x) { return a < x.lo; });
  for (int back = 0; r != ranges_.begin() && back < 4 && !u; ++back) {
    --r;
    if (addr < r->hi) u = unit(r->unit);
  }
  if (u) {
    // The line: the last row at or before the address, unless that ends a
    // sequence.
    std::string file;
    std::uint32_t line = 0;
    auto row = std::upper_bound(u->rows.begin(), u->rows.end(), addr,
                                [](std::uint64_t a, const Unit::Row& x) { return a < x.addr; });
    if (row != u->rows.begin()) {
      --row;
      if (row->file != kEndRow) {
        if (row->file < u->files.size()) file = u->files[row->file];
        line = row->line;
      }
    }
    // The innermost function entry that holds the address, then its parents.
    std::int32_t inner = -1;
    for (std::size_t i = 0; i < u->funcs.size(); ++i) {
      const auto& f = u->funcs[i];
      // Children follow their parents: a later match lies deeper or is a
      // sibling of an earlier one's chain.
      if (contains(*u, f, addr)) inner = static_cast<std::int32_t>(i);
    }
    UnitDecoder dec(*image_, info_, abbrev_, line_, str_, lineStr_, debugRanges_, rnglists_, addr_, strOffsets_,
                  lineStrData_.empty() ? nullptr : &lineStrData_);
    auto nameOf = [&](std::uint64_t die) {
      // The linkage name first, then the name of what this entry specifies
      // or is an instance of, then its own name.
      std::string name;
      auto n = dec.EntryNames(*u, die);
      for (int depth = 0; n && depth < 8; ++depth) {
        if (n->linkage.kind != StrRef::None) return dec.Resolve(*u, n->linkage);
        if (name.empty() && n->name.kind != StrRef::None) name = dec.Resolve(*u, n->name);
        const std::uint64_t next = n->declaredAt ? n->declaredAt : (depth == 0 ? n->origin : 0);
        if (!next) break;
        auto m = dec.EntryNames(*u, next);
        if (!m) break;
        // A referenced entry's own name wins over the referrer's.
        if (m->linkage.kind == StrRef::None && m->name.kind != StrRef::None) name = dec.Resolve(*u, m->name);
        n = m;
      }
      return name;
    };
    if (inner < 0) {
      frames.push_back({{}, file, static_cast<int>(line), {}});
    } else {
      for (std::int32_t i = inner; i >= 0 && frames.size() < kMaxFrames; i = u->funcs[static_cast<std::size_t>(i)].parent) {
        const auto& f = u->funcs[static_cast<std::size_t>(i)];
        frames.push_back({nameOf(f.die), file, static_cast<int>(line), {}});
        file = f.callFile < u->files.size() ? u->files[f.callFile] : std::string();
        line = f.callLine;
      }
    }
  }
  // The symbol table has the full name of the outermost function.
  std::string symbol = symbolAt(addr);
  if (!symbol.empty()) {
    if (frames.empty()) frames.emplace_back();
    frames.back().function = std::move(symbol);
  }
  return frames;
}

std::vector<std::uint64_t> Reader::OneAddressPerUnit() {
  std::lock_guard lock(mu_);
  if (!indexed_) buildIndex();
  std::vector<std::uint64_t> out;
  std::vector<bool> seen(unitOffsets_.size());
  for (const auto& r : ranges_) {
    if (seen[r.unit]) continue;
    seen[r.unit] = true;
    out.push_back(r.lo);
  }
  return out;
}

Reader::DebugInfo Reader::Debug() {
  std::lock_guard lock(mu_);
  if (!indexed_) buildIndex();
  if (info_.size > 0 && line_.size > 0) return damaged_ ? DebugInfo::Damaged : DebugInfo::Readable;
  return image_->Find(".debug_info").compressed || image_->Find(".debug_line").compressed ? DebugInfo::Compressed
                                                                                       : DebugInfo::Absent;
}

bool Reader::HasSymbolTable() const { return image_->HasSymbolTable(); }

std::uint64_t Reader::UnitsDecoded() const {
  std::lock_guard lock(mu_);
  return decoded_;
}

}  // namespace kelvo::common::errs::stack::dwarf
