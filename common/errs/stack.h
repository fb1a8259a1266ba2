// Call-stack capture and the trimming rules that make it a stable stack text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvo::common::errs::stack {

struct Frame {
  std::string function;  // demangled full name, possibly with return type and parameters
  std::string file;
  int line = 0;
};

// The frames of the calling thread, innermost first (platform implementation).
std::vector<Frame> Capture();

// The frames of one code address: the calls inlined there first, then the
// function that holds them (with its full name from the symbol table).
// Never empty; an unknown address gives one frame without names.
std::vector<Frame> Symbolize(std::uintptr_t pc);

// The full name of a function without return type and without a non-empty
// parameter list: "kelvo::common::util::Retry", "main()".
std::string FunctionName(const std::string& demangled);

// Applies the trimming rules to captured frames and joins them with "\n".
std::string Trim(const std::vector<Frame>& frames);

}  // namespace kelvo::common::errs::stack
