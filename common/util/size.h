// Size texts such as "500M" in settings and command lines.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/errs/errors.h"

namespace kelvo::common::util {

// A byte count from digits and an optional unit letter (case-insensitive):
// k = 2^10, m = 2^20, g = 2^30, t = 2^40, b or none = 1. No blanks, no
// fraction. Errors: "invalid size <text>" when the text has another form,
// "cannot convert number <digits>" when the digits exceed 64 bits; a size
// whose byte count exceeds 64 bits is an "invalid size" too.
errs::Result<std::int64_t> ParseSize(std::string_view text);

}  // namespace kelvo::common::util
