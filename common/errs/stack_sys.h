// The platform's part of stack capture: the reader of the running image's
// debug information. Both platforms use libbacktrace, which reads DWARF from
// ELF (Linux) and from PE/COFF (the images mingw-w64 builds for Windows).
#pragma once

// backtrace.h finds <stdint.h> by itself only with the GNU C library; every
// C library we build for has it.
#ifndef HAVE_STDINT_H
#define HAVE_STDINT_H 1
#endif
#include <backtrace.h>

namespace kelvo::common::errs::stack::sys {

// The process-wide reader of the executable's symbols and line tables, made
// on first use; none when it cannot be made (then stacks are empty).
backtrace_state* State();

// Reports of the reader (missing debug information and the like) are not
// failures of the caller: stacks simply lack names.
void OnError(void* data, const char* msg, int errnum);

}  // namespace kelvo::common::errs::stack::sys
