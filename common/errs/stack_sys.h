// The platform's part of naming stacks: the running program's image file
// (ELF on Linux, PE/COFF on Windows) for the DWARF reader, and the loader's
// view of addresses outside it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/errs/dwarf.h"

namespace kelvo::common::errs::stack::sys {

// The process-wide reader of the program's own debug information, made on
// first use and never destroyed (stacks may be named during exit); none
// when the program's file cannot be read.
dwarf::Reader* Reader();

// A reader of its own, as Reader() makes it, of the program's own image or
// of the image file at path (the benchmarks measure a first naming with it,
// in the service's image), keeping at most cachedUnits decoded units.
std::unique_ptr<dwarf::Reader> NewReader(const std::string& path = {}, std::size_t cachedUnits = 4);

// The link-time address of a code address of the program itself; none for
// an address of a shared library (or of nothing loaded). (On Windows, of a
// program whose file cannot be read: the address as it is.)
std::optional<std::uint64_t> ImageAddress(std::uintptr_t pc);

// The loader's (mangled) name of the function at a code address outside the
// program, or empty: shared libraries are named without lines.
std::string ExportedName(std::uintptr_t pc);

// The file name of the module that holds pc and pc's offset in it
// ("KelvoAgent+0x1a2b3c"), which an administrator can name later from the
// same build; "0x..." alone when no module holds it.
std::string ModuleOffset(std::uintptr_t pc);

// Has child run in the child of every fork() of the process, before fork()
// returns there. Nothing on a platform without fork().
void AtForkChild(void (*child)());

}  // namespace kelvo::common::errs::stack::sys
