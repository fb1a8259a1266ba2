// A short label of the code that called into a shared component, for
// diagnostics such as the database's statement log.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/errs/stack.h"

namespace kelvo::common::util {

// Looks at up to 32 frames of the calling thread, innermost first, starting
// with the caller of CallerLabel. Only frames whose namespace-qualified
// function name starts with one of captureList count. A counted frame is
// named "<file base name>.<function>", the function without its namespaces
// and class ("tx.cpp.Done" for Tx::Done in tx.cpp).
// Frames that also start with one of skipList only provide a fallback label;
// the others join the trace as "<name>:<line>", and the first of them is the
// label. Returns (label, trace), the trace outermost first joined with "|";
// the label is "common" when nothing counted.
std::pair<std::string, std::string> CallerLabel(const std::vector<std::string>& captureList,
                                                const std::vector<std::string>& skipList);

namespace detail {
// The rules of CallerLabel applied to the given frames (innermost first).
std::pair<std::string, std::string> CallerLabelOf(std::span<const errs::stack::Frame> frames,
                                                  const std::vector<std::string>& captureList,
                                                  const std::vector<std::string>& skipList);
}  // namespace detail

}  // namespace kelvo::common::util
