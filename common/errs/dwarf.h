// A reader of a program image's own DWARF that names code addresses at a
// bounded cost: the frames of an address (the calls inlined there, then the
// function that holds them) with their files and lines.
//
// Its first use builds a small index only: the image's function symbols
// sorted by address and the address ranges of each compilation unit. Naming
// an address reads (pread) and decodes just the unit it lies in, and keeps
// the last few decoded units; nothing of a unit outlives its eviction, and
// the debug sections are never mapped as a whole.
//
// The format of the image file (ELF, PE/COFF) is the platform's part: it
// gives the reader its sections, its symbols and positioned reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/errs/stack.h"

namespace kelvo::common::errs::stack::dwarf {

// A section of the image file; size 0 when the image has none, or has it
// compressed (which the reader does not inflate).
struct Section {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool compressed = false;
};

// A function symbol: its link-time address, its size, and where its name
// is (the image's own reference, read only when the name is needed).
struct Symbol {
  std::uint64_t addr = 0;
  std::uint64_t size = 0;
  std::uint64_t name = 0;
};

class Image {
 public:
  virtual ~Image() = default;
  // Reads n bytes at offset of the file; false when it cannot.
  virtual bool ReadAt(std::uint64_t offset, void* out, std::size_t n) const = 0;
  // A debug section by its name (".debug_info"), which lies within the
  // file.
  virtual Section Find(std::string_view name) const = 0;
  // The function symbols, in any order.
  virtual std::vector<Symbol> Functions() const = 0;
  // The (mangled) name of a symbol.
  virtual std::string SymbolName(const Symbol& s) const = 0;
  // Whether the image has its full symbol table: a stripped ELF program
  // keeps only the dynamic symbols, which name few of its functions.
  virtual bool HasSymbolTable() const = 0;
};

class Reader {
 public:
  // Keeps at most cachedUnits decoded units.
  explicit Reader(std::unique_ptr<const Image> image, std::size_t cachedUnits = 4);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The frames of a link-time address, innermost first, with names as the
  // image has them (mangled), at most kMaxFrames. The last one is named from
  // the symbol table when a symbol holds the address. Empty when nothing is
  // known of it. Damaged debug information gives what can still be read;
  // what does throw is running out of memory (std::bad_alloc).
  std::vector<Frame> Name(std::uint64_t addr);

  // Whether the image's debug information can be read: without it, names
  // come from the symbol table alone, without files and lines. Damaged:
  // present, but a unit, its entries or its line program could not be
  // parsed (as far as the reader has looked: the headers of every unit, and
  // the units decoded so far), so some or all frames lack files and lines.
  enum class DebugInfo { Readable, Absent, Compressed, Damaged };
  DebugInfo Debug();

  // Whether the image has its full symbol table (see Image).
  bool HasSymbolTable() const;

  // One address of each compilation unit that has code.
  std::vector<std::uint64_t> OneAddressPerUnit();

  // Units decoded since the reader was made (the cache's misses).
  std::uint64_t UnitsDecoded() const;

  struct Unit;

 private:
  struct Range {
    std::uint64_t lo, hi;
    std::uint32_t unit;
  };
  void buildIndex();
  std::shared_ptr<const Unit> unit(std::uint32_t index);
  std::string symbolAt(std::uint64_t addr) const;

  std::unique_ptr<const Image> image_;
  const std::size_t cachedUnits_;
  mutable std::mutex mu_;
  bool indexed_ = false;
  Section info_, abbrev_, aranges_, line_, str_, lineStr_, debugRanges_, rnglists_, addr_, strOffsets_;
  static constexpr std::uint64_t kHeldLineStrMax = 1 << 20;
  std::string lineStrData_;  // .debug_line_str when it is at most kHeldLineStrMax
  std::vector<Symbol> symbols_;           // by address
  std::vector<Range> ranges_;  // by lo; ranges of different units do not overlap
  std::vector<std::uint64_t> unitOffsets_;  // in .debug_info
  std::list<std::pair<std::uint32_t, std::shared_ptr<const Unit>>> cache_;  // most recent first
  std::uint64_t decoded_ = 0;
  bool damaged_ = false;  // debug information that could not be parsed was met
};

}  // namespace kelvo::common::errs::stack::dwarf
